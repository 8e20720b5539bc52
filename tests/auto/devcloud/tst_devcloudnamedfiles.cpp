#include "DevcloudFilesSeed.h"
#include "NamedFileAdversary.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const QString kExecutable = QStringLiteral(TOLVANE_DEVCLOUD_EXE);

// What a devcloud start may take on a loaded machine under the sanitizers; a FIFO used to hold it for good.
constexpr int kReadyWithinMs = 60000;
// Its peak memory under the sanitizers (about 80 MB) stays below this; a zero device read whole took 2 GB.
constexpr qint64 kPeakMemoryBytes = 256LL * 1024 * 1024;

// The user's folder of records in a state home, as devcloud keeps it there.
QString recordFolder(const QString& stateHome)
{
    return QDir(stateHome).filePath(QStringLiteral("tolvane-devcloud"));
}

// A devcloud process with its own state home, printing to the test.
struct Devcloud
{
    QProcess process;
    QByteArray output; // both channels, as read so far

    void start(const QString& dataDir, const QString& stateHome)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(kExecutable, {QStringLiteral("--data-dir"), dataDir});
    }
    // True on the "ready" line; false when devcloud ended or printed none within timeoutMs.
    bool waitForReady(int timeoutMs)
    {
        (void)QTest::qWaitFor(
            [&] {
                output += process.readAll();
                return output.contains("\nready\n") || output.startsWith("ready\n") ||
                       process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        output += process.readAll();
        return output.contains("\nready\n") || output.startsWith("ready\n");
    }
    bool waitForEnd(int timeoutMs)
    {
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
        output += process.readAll();
        return ended;
    }
    // The most memory the process held so far (VmHWM), in bytes; -1 when it cannot be read.
    qint64 peakMemoryBytes() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        return -1;
    }
    ~Devcloud()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(30000);
        }
    }
};

int weekOf(const QString& dataDir)
{
    QFile state(QDir(dataDir).filePath(QStringLiteral("school-state.json")));
    if (!state.open(QIODevice::ReadOnly))
        return 0;
    return QJsonDocument::fromJson(state.readAll()).object().value(QStringLiteral("generation")).toInt();
}

} // namespace

// devcloud started as a process past whatever stands at the names of the small files it reads and writes
// by name, and its record of lesson ids shared by every data folder of the user.
class tst_DevcloudNamedFiles : public QObject
{
    Q_OBJECT

private slots:
    void startsPastWhatStandsAtAName_data();
    void startsPastWhatStandsAtAName();
    void foldersUnderDifferentParentsGetDifferentWeeks();
    void aStartWaitsForTheRecordsLock();
    void aWeekThatCannotBeRecordedEndsTheStart();
    void aStartRemovesThePartsKilledStartsLeft();
};

void tst_DevcloudNamedFiles::startsPastWhatStandsAtAName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    const QStringList names = {QStringLiteral("school-sessions.json"), QStringLiteral("devcloud-last-week.json"),
                               QStringLiteral("school-state.json"), QStringLiteral("school-reports.jsonl"),
                               QStringLiteral("devcloud-ports.json")};
    for (const QString& name : names) {
        for (const QString& kind : NamedFileAdversary::kinds())
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(kind, name))) << name << kind;
    }
}

// devcloud is ready in time, with one line naming the file it refused and why, holds little memory, stops
// on SIGTERM, and has put a file of its own at the name: a link's target (a device node, another file) is
// untouched.
void tst_DevcloudNamedFiles::startsPastWhatStandsAtAName()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    const QString stateHome = temp.filePath(QStringLiteral("state"));
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere"));
    DevcloudFilesSeed::copyInto(dataDir);
    QVERIFY(QDir().mkpath(elsewhere));
    const QString path = name == QLatin1String("devcloud-last-week.json") ? QDir(recordFolder(stateHome)).filePath(name)
                                                                          : QDir(dataDir).filePath(name);
    if (name == QLatin1String("devcloud-last-week.json")) {
        QVERIFY(QDir().mkpath(recordFolder(stateHome)));
        QVERIFY(QFile::setPermissions(recordFolder(stateHome), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    NamedFileAdversary placed;
    const QString why = NamedFileAdversary::place(kind, path, elsewhere, &placed);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));

    Devcloud devcloud;
    QElapsedTimer started;
    started.start();
    devcloud.start(dataDir, stateHome);
    QVERIFY2(devcloud.waitForReady(kReadyWithinMs), devcloud.output.constData());
    const qint64 peak = devcloud.peakMemoryBytes();
    qInfo("ready after %lld ms, peak memory %lld MB", started.elapsed(), peak / 1024 / 1024);
    QVERIFY(peak > 0);
    QVERIFY2(peak < kPeakMemoryBytes, qPrintable(QStringLiteral("%1 MB").arg(peak / 1024 / 1024)));
    devcloud.process.terminate();
    QVERIFY2(devcloud.waitForEnd(30000), devcloud.output.constData());
    QCOMPARE(devcloud.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(devcloud.process.exitCode(), 0);

    const QByteArray refusal = QFile::encodeName(path) + " is not read: it is ";
    QCOMPARE(devcloud.output.count(refusal), 1);
    QCOMPARE(placed.targetChange(), QString());
    // devcloud's own file stands at the name now.
    const QFileInfo written(path);
    QVERIFY2(written.isFile() && !written.isSymLink(), qPrintable(path));
}

// Four fresh data folders under different parents, started at once in the same minute: each schedules a
// week of its own, so no lesson id repeats.
void tst_DevcloudNamedFiles::foldersUnderDifferentParentsGetDifferentWeeks()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString stateHome = temp.filePath(QStringLiteral("state"));
    std::vector<std::unique_ptr<Devcloud>> devclouds;
    QStringList dataDirs;
    for (int i = 0; i < 4; ++i) {
        const QString dataDir = temp.filePath(QStringLiteral("parent-%1/devcloud").arg(i));
        DevcloudFilesSeed::copyInto(dataDir);
        dataDirs << dataDir;
    }
    for (const QString& dataDir : qAsConst(dataDirs)) {
        devclouds.push_back(std::make_unique<Devcloud>());
        devclouds.back()->start(dataDir, stateHome);
    }
    QSet<int> weeks;
    for (int i = 0; i < 4; ++i) {
        QVERIFY2(devclouds[i]->waitForReady(kReadyWithinMs), devclouds[i]->output.constData());
        const int week = weekOf(dataDirs[i]);
        QVERIFY(week > 0);
        QVERIFY2(!weeks.contains(week), qPrintable(QStringLiteral("week %1 twice").arg(week)));
        weeks.insert(week);
    }
    // The record holds the highest of them, in a folder of the user's alone.
    QFile record(QDir(recordFolder(stateHome)).filePath(QStringLiteral("devcloud-last-week.json")));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(record.readAll()).object().value(QStringLiteral("lastWeek")).toInt(),
             *std::max_element(weeks.cbegin(), weeks.cend()));
    struct stat folder;
    QCOMPARE(::stat(QFile::encodeName(recordFolder(stateHome)).constData(), &folder), 0);
    QCOMPARE(folder.st_mode & 0777, mode_t(0700));
    for (auto& devcloud : devclouds) {
        devcloud->process.terminate();
        QVERIFY(devcloud->waitForEnd(30000));
    }
}

// While another process holds the record's lock, devcloud waits for it, and gives up after 10 s with a
// line that says so, never scheduling a week on a record it did not lock.
void tst_DevcloudNamedFiles::aStartWaitsForTheRecordsLock()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString stateHome = temp.filePath(QStringLiteral("state"));
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir);
    QVERIFY(QDir().mkpath(recordFolder(stateHome)));
    QVERIFY(QFile::setPermissions(recordFolder(stateHome), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray lockName =
        QFile::encodeName(QDir(recordFolder(stateHome)).filePath(QStringLiteral("devcloud-last-week.lock")));
    const int held = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);

    Devcloud devcloud;
    QElapsedTimer started;
    started.start();
    devcloud.start(dataDir, stateHome);
    const bool ready = devcloud.waitForReady(kReadyWithinMs + 10000);
    ::close(held);
    QVERIFY2(!ready, devcloud.output.constData());
    QVERIFY(devcloud.waitForEnd(30000));
    QVERIFY(devcloud.process.exitCode() != 0);
    QVERIFY2(started.elapsed() >= 10000, qPrintable(QString::number(started.elapsed())));
    QVERIFY2(devcloud.output.contains("devcloud-last-week.lock is not locked: another process holds it"),
             devcloud.output.constData());
    QCOMPARE(weekOf(dataDir), 0);
}

// A new week that cannot be written into the record (here a folder at its name, as a full disk fails the
// write too) ends devcloud before it serves, with a line naming the record and why, and a non-zero exit:
// it used to serve that week's ids, which the next data folder handed out again.
void tst_DevcloudNamedFiles::aWeekThatCannotBeRecordedEndsTheStart()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString stateHome = temp.filePath(QStringLiteral("state"));
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir);
    const QString record = QDir(recordFolder(stateHome)).filePath(QStringLiteral("devcloud-last-week.json"));
    QVERIFY(QDir().mkpath(QDir(record).filePath(QStringLiteral("inside"))));
    QVERIFY(QFile::setPermissions(recordFolder(stateHome), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    Devcloud devcloud;
    devcloud.start(dataDir, stateHome);
    QVERIFY2(!devcloud.waitForReady(kReadyWithinMs), devcloud.output.constData());
    QVERIFY(devcloud.waitForEnd(30000));
    QCOMPARE(devcloud.process.exitStatus(), QProcess::NormalExit);
    QVERIFY(devcloud.process.exitCode() != 0);
    QVERIFY2(devcloud.output.contains("cannot write the record of lesson ids " + QFile::encodeName(record)),
             devcloud.output.constData());
    QCOMPARE(weekOf(dataDir), 0);
}

// devcloud killed during its start left ".devcloud-ports.json.<...>.part" in its data folder, and clean
// starts kept it for good. A start removes what a writer that is gone left there, and nothing else of
// such a name: a FIFO, a link (nor its target), a part of a live process.
void tst_DevcloudNamedFiles::aStartRemovesThePartsKilledStartsLeft()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString stateHome = temp.filePath(QStringLiteral("state"));
    const QString dataDir = temp.filePath(QStringLiteral("devcloud"));
    DevcloudFilesSeed::copyInto(dataDir);
    QVERIFY(QDir().mkpath(dataDir));
    // A process number no process has: a child that has ended and been waited for.
    const pid_t gone = ::fork();
    QVERIFY(gone >= 0);
    if (gone == 0)
        ::_exit(0);
    int status = 0;
    QCOMPARE(::waitpid(gone, &status, 0), gone);
    const auto part = [&](const QString& name, qint64 pid) {
        return QFile::encodeName(QDir(dataDir).filePath(QStringLiteral(".%1.%2.k2x9.part").arg(name).arg(pid)));
    };
    const QByteArray left = part(QStringLiteral("devcloud-ports.json"), gone);
    const QByteArray leftState = part(QStringLiteral("school-state.json"), gone);
    const QByteArray live = part(QStringLiteral("devcloud-ports.json"), ::getpid());
    const QByteArray fifo = part(QStringLiteral("school-sessions.json"), gone);
    const QByteArray link = part(QStringLiteral("school-secrets.json"), gone);
    const QString outside = temp.filePath(QStringLiteral("outside.json"));
    for (const QByteArray& name : {left, leftState, live}) {
        QFile file(QFile::decodeName(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("{\"https\":") > 0);
    }
    {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("outside") == 7);
    }
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QCOMPARE(::symlink(QFile::encodeName(outside).constData(), link.constData()), 0);

    Devcloud devcloud;
    devcloud.start(dataDir, stateHome);
    QVERIFY2(devcloud.waitForReady(kReadyWithinMs), devcloud.output.constData());
    devcloud.process.terminate();
    QVERIFY2(devcloud.waitForEnd(30000), devcloud.output.constData());
    QVERIFY(!QFileInfo::exists(QFile::decodeName(left)));
    QVERIFY(!QFileInfo::exists(QFile::decodeName(leftState)));
    QVERIFY2(devcloud.output.contains(left + " removed: a part of a file its writer left behind"),
             devcloud.output.constData());
    QVERIFY(QFileInfo::exists(QFile::decodeName(live)));
    QVERIFY(QFileInfo(QFile::decodeName(fifo)).exists());
    QVERIFY(QFileInfo(QFile::decodeName(link)).isSymLink());
    QFile target(outside);
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), QByteArray("outside"));
}

QTEST_GUILESS_MAIN(tst_DevcloudNamedFiles)
#include "tst_devcloudnamedfiles.moc"
