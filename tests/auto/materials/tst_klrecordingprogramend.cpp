// The class recording when the teacher's program ends: a copy of the program shaped as it is in class
// (the classroom window on the display, as many threads as the program runs in class, the class recorder
// on its main thread with the real encoder) records, and is ended in every way a program ends without
// stopping its recording, or stops it while its window changes under the grab. The next start places the
// recording under its name, and it plays to its end: its picture and its sound each last as long as the
// recording ran.
#include "RecordingTracks.h"
#include "support/ChildProcess.h"
#include "support/UnwholeLines.h"

#include "KLRecordingFile.h"
#include "KLRecordingRecovery.h"
#include "KLWriterLock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>

#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 60000;
// A copy of the program starting its recording: a sanitized program and an encoder, on a loaded machine.
constexpr int kCopyStartMs = 180000;
constexpr int kFramesPerSecond = 15;
// The teacher's program in class runs some dozens of threads (web engine, live stand-ins, Qt's own).
constexpr int kProgramThreads = 60;
constexpr int kUserId = 12;
const QString kChannel = QStringLiteral("3456");

bool processGone(qint64 pid)
{
    return ChildProcess::gone(pid);
}

QString lineFrom(QProcess& process, int waitMs = kWaitMs)
{
    return ChildProcess::nextLine(process, waitMs);
}

// A program started in a process group of its own, as a terminal starts a command: a terminal's Ctrl-C
// goes to every process of that group.
class OwnGroupProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

using Tracks = RecordingTracks;

Tracks tracksOf(const QString& path)
{
    return recordingTracksOf(path, kWaitMs);
}

// Tracks of a recording that ran for at least minS and at most maxS seconds last that long, within 1 s or
// 5 %, whichever is more, and the picture holds the frames of its duration at the recording's rate.
QString tracksDisagree(const Tracks& tracks, double minS, double maxS)
{
    const auto slack = [](double s) { return std::max(1.0, 0.05 * s); };
    const QString seen = QStringLiteral("video %1 s, audio %2 s, %3 frames; it ran %4 to %5 s")
                             .arg(tracks.videoS)
                             .arg(tracks.audioS)
                             .arg(tracks.frames)
                             .arg(minS)
                             .arg(maxS);
    for (const double s : {tracks.videoS, tracks.audioS}) {
        if (s < minS - slack(minS) || s > maxS + slack(maxS))
            return seen;
    }
    if (std::abs(tracks.videoS - tracks.audioS) > slack(std::max(tracks.videoS, tracks.audioS)))
        return seen;
    const double framesS = double(tracks.frames) / kFramesPerSecond;
    if (std::abs(framesS - tracks.videoS) > slack(tracks.videoS))
        return seen;
    return QString();
}

enum class Ending
{
    Kill,           // SIGKILL to the program
    Terminate,      // SIGTERM to the program
    Interrupt,      // SIGINT to its process group, as a terminal's Ctrl-C
    Hangup,         // SIGHUP to its process group, as a closed terminal
    DisplayLost,    // its X server goes away
    Segfault,       // SIGSEGV
    Abort,          // abort() in the program
    Stop,           // the program stops its recording (no end)
    StopAfterResize // the program stops its recording after its window shrank
};

} // namespace

Q_DECLARE_METATYPE(Ending)

class tst_KLRecordingProgramEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void recordingOfAnEndedProgramPlaysWhole_data();
    void recordingOfAnEndedProgramPlaysWhole();

private:
    // Starts an X server of the test's own; its display name, empty when it did not start.
    QString startDisplay(QProcess& server);

    QTemporaryDir m_root;
};

void tst_KLRecordingProgramEnd::initTestCase()
{
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "this suite runs on an X server");
    QVERIFY(m_root.isValid());
}

QString tst_KLRecordingProgramEnd::startDisplay(QProcess& server)
{
    // The server picks a free display number and prints it.
    server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    if (!server.waitForStarted(kWaitMs))
        return QString();
    const QString number = lineFrom(server);
    return number.isEmpty() ? QString() : QLatin1Char(':') + number;
}

void tst_KLRecordingProgramEnd::recordingOfAnEndedProgramPlaysWhole_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::newRow("SIGKILL") << Ending::Kill;
    QTest::newRow("SIGTERM") << Ending::Terminate;
    QTest::newRow("SIGINT to the process group (Ctrl-C)") << Ending::Interrupt;
    QTest::newRow("SIGHUP to the process group (terminal closed)") << Ending::Hangup;
    QTest::newRow("display lost") << Ending::DisplayLost;
    QTest::newRow("SIGSEGV") << Ending::Segfault;
    QTest::newRow("abort") << Ending::Abort;
    QTest::newRow("stopped") << Ending::Stop;
    QTest::newRow("stopped after its window shrank") << Ending::StopAfterResize;
}

void tst_KLRecordingProgramEnd::recordingOfAnEndedProgramPlaysWhole()
{
    QFETCH(Ending, ending);
    const QString data = m_root.filePath(QString::fromUtf8(QTest::currentDataTag()).replace(QLatin1Char(' '), '-'));
    QVERIFY(QDir().mkpath(data));

    // The display-lost copy runs on a server of its own, which goes away.
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (ending == Ending::DisplayLost) {
        const QString display = startDisplay(server);
        QVERIFY2(!display.isEmpty(), "Xvfb did not start");
        env.insert(QStringLiteral("DISPLAY"), display);
    }

    OwnGroupProcess copy;
    copy.setProcessEnvironment(env);
    copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    // The recordings of <data>/org/Teacher go to <data>/org/Record.
    copy.start(QCoreApplication::applicationDirPath() + QStringLiteral("/recordingprogram_copy"),
               {data + QStringLiteral("/org/Teacher"), QString::number(kUserId), kChannel,
                QString::number(kProgramThreads), "640x360"});
    QVERIFY(copy.waitForStarted(kWaitMs));
    const QString threadsLine = lineFrom(copy, kCopyStartMs);
    QVERIFY2(threadsLine.startsWith(QLatin1String("threads ")), qPrintable(threadsLine));
    QVERIFY2(threadsLine.mid(8).toInt() > kProgramThreads, qPrintable(threadsLine));
    const QString encoderLine = lineFrom(copy);
    QVERIFY2(encoderLine.startsWith(QLatin1String("encoder ")), qPrintable(encoderLine));
    const qint64 encoder = encoderLine.mid(8).toLongLong();
    QVERIFY(encoder > 0);
    const QString recordingLine = lineFrom(copy);
    QVERIFY2(recordingLine.startsWith(QLatin1String("recording ")), qPrintable(recordingLine));
    QElapsedTimer recorded;
    recorded.start();
    const QString written = recordingLine.mid(10);
    QVERIFY(KLWriterLock::isHeld(written));

    // Some seconds of recording; the window shrinks half way.
    if (ending == Ending::StopAfterResize) {
        copy.write("frames 30\n");
        QCOMPARE(lineFrom(copy), QStringLiteral("frames 30"));
        copy.write("resize 320 200\n");
    }
    copy.write("frames 60\n");
    QCOMPARE(lineFrom(copy), QStringLiteral("frames 60"));
    const double minS = double(recorded.elapsed()) / 1000.0;

    QString final = KLRecordingFile::finalFileOf(written);
    switch (ending) {
    case Ending::Kill: QCOMPARE(::kill(pid_t(copy.processId()), SIGKILL), 0); break;
    case Ending::Terminate: QCOMPARE(::kill(pid_t(copy.processId()), SIGTERM), 0); break;
    case Ending::Interrupt: QCOMPARE(::kill(-pid_t(copy.processId()), SIGINT), 0); break;
    case Ending::Hangup: QCOMPARE(::kill(-pid_t(copy.processId()), SIGHUP), 0); break;
    case Ending::DisplayLost: server.kill(); break;
    case Ending::Segfault: QCOMPARE(::kill(pid_t(copy.processId()), SIGSEGV), 0); break;
    case Ending::Abort: copy.write("abort\n"); break;
    case Ending::Stop:
    case Ending::StopAfterResize: {
        copy.write("stop\n");
        const QString stopped = lineFrom(copy);
        QVERIFY2(stopped.startsWith(QLatin1String("stopped ")), qPrintable(stopped));
        final = stopped.mid(8);
        break;
    }
    }
    const bool stopped = ending == Ending::Stop || ending == Ending::StopAfterResize;
    QVERIFY(copy.waitForFinished(kWaitMs));
    if (!stopped)
        QCOMPARE(copy.exitStatus() == QProcess::CrashExit || copy.exitCode() != 0, true);
    // While the encoder finishes the file after its program, it holds the program's lock on it.
    const bool held = KLWriterLock::isHeld(written);
    if (!processGone(encoder))
        QVERIFY(held || stopped);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(encoder), kWaitMs);
    const double maxS = double(sinceLaunch.elapsed()) / 1000.0;
    // Its last thread may still be closing its files when the process already shows as ended.
    QTRY_VERIFY_WITH_TIMEOUT(!KLWriterLock::isHeld(written), kWaitMs);

    // The program is started again: the recording comes into place, whole.
    if (!stopped) {
        UnwholeLines told;
        const KLRecordingRecovery::Result result = KLRecordingRecovery().recover(data + QStringLiteral("/org/Record"));
        QCOMPARE(result.unwhole, QStringList());
        QCOMPARE(told.lines(), QStringList());
        QCOMPARE(result.placed, QStringList{final});
    }
    QVERIFY(!QFileInfo::exists(written));
    QVERIFY(KLRecordingRecovery::isWhole(final));
    const Tracks tracks = tracksOf(final);
    const QString disagreement = tracksDisagree(tracks, minS, maxS);
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
}

QTEST_MAIN(tst_KLRecordingProgramEnd)
#include "tst_klrecordingprogramend.moc"
