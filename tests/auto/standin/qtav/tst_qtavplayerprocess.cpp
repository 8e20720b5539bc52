// The player process the player library plays in: a file whose structures crash or swamp the demuxer
// when playing reaches them ends that process, never this one, and the run fails with the reason; a player
// process that breaks the protocol (a picture not sealed, shorter than it says, too large, a file beside a
// report, a kind that does not exist), spends processor time without going on, or dies, fails the run and
// is ended; the next run starts a new one and plays. Its life ends with the player's, and with this
// process's however it ends.
#include <QtAV/AVPlayer.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>
#include <QtAVStandInSeam.h>

#include "ChildProcesses.h"
#include "CostlyMedia.h"
#include "GuiTurnWatch.h"
#include "MediaFixtures.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <csignal>
#include <cstring>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

using QtAV::AVPlayer;

namespace {

// Generous bounds for a loaded machine; a player process starts in well under a second when idle, but
// GStreamer's first look at its plugins may take tens of seconds on a busy one.
constexpr int kWaitMs = 90000;

// The player processes this process started that are still there (their entries in /proc, zombies too).
QList<pid_t> playerProcesses()
{
    QList<pid_t> found;
    for (const ChildEntry& child : childrenOfThisProcess()) {
        if (child.name == "media-player")
            found << child.pid;
    }
    return found;
}

// This process's peak resident memory so far, in MB.
qint64 peakMb()
{
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// What a player told of one run (while this object lives).
struct Run
{
    explicit Run(AVPlayer* player)
    {
        QObject::connect(player, &AVPlayer::started, &context, [this] { started = true; });
        QObject::connect(player, &AVPlayer::stopped, &context, [this] { stopped = true; });
        QObject::connect(player, &AVPlayer::positionChanged, &context, [this](qint64 ms) { lastMs = ms; });
        QObject::connect(player, &AVPlayer::error, &context, [this](const QtAV::AVError& e) { errors << e.string(); });
    }
    QObject context;
    bool started = false;
    bool stopped = false;
    qint64 lastMs = -1;
    QStringList errors;
};

// A player process of our own making, as one that reads a hostile file might behave once taken over: it
// says it is ready, and answers the start with its misdeed (python3).
QString fakePlayer(const QTemporaryDir& dir, const QString& misdeed)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return QString();
    const QString path = dir.filePath(QStringLiteral("fake-player-%1").arg(misdeed));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return QString();
    script.write(QStringLiteral("#!%1\n").arg(python).toUtf8());
    script.write(R"(import fcntl, os, socket, struct, sys, time
misdeed = sys.argv[0].rsplit('fake-player-', 1)[1]
s = socket.socket(fileno=0)
s.send(b'R')
if misdeed == 'deaf':
    # ready, then never reads a command again
    while True:
        time.sleep(1)
SEALS = 1 | 2 | 4 | 8   # seal, shrink, grow, write
def memory(size, sealed):
    fd = os.memfd_create('picture', os.MFD_ALLOW_SEALING)
    os.ftruncate(fd, size)
    if sealed:
        fcntl.fcntl(fd, 1033, SEALS)   # F_ADD_SEALS
    return fd
while True:
    msg = s.recv(70000)
    if not msg:
        break
    if msg[:1] != b'G':
        continue
    run = msg[1:5]
    s.send(b'O' + run)
    if misdeed == 'unsealed':
        socket.send_fds(s, [b'I' + struct.pack('<ii', 2, 2)], [memory(16, False)])
    elif misdeed == 'short':
        socket.send_fds(s, [b'I' + struct.pack('<ii', 64, 64)], [memory(64 * 4, True)])
    elif misdeed == 'huge':
        socket.send_fds(s, [b'I' + struct.pack('<ii', 100000, 100000)], [memory(16, True)])
    elif misdeed == 'pipe':
        r, w = os.pipe()
        socket.send_fds(s, [b'I' + struct.pack('<ii', 2, 2)], [r])
    elif misdeed == 'file-beside-report':
        socket.send_fds(s, [b'p' + run + struct.pack('<q', 100)], [memory(16, True)])
    elif misdeed == 'unknown-kind':
        s.send(b'?' + run)
    elif misdeed == 'cut-short':
        s.send(b'p' + run + b'\0\0')
    elif misdeed == 'negative-position':
        s.send(b'p' + run + struct.pack('<q', -5))
    elif misdeed == 'second-ready':
        s.send(b'R')
    elif misdeed == 'picture-flood':
        # the largest pictures, as fast as the socket takes them, never waiting for them to be taken
        while True:
            socket.send_fds(s, [b'I' + run + struct.pack('<ii', 4096, 4096)], [memory(4096 * 4096 * 4, True)])
    elif misdeed == 'report-flood':
        s.setblocking(False)
        sent = 0
        while sent < 200000:
            try:
                s.send(b'p' + run + struct.pack('<q', sent % 1000))
                sent += 1
            except BlockingIOError:
                pass
    elif misdeed == 'lingering-socket':
        # a connection whose close would wait an hour for its unsent bytes: nobody reads them
        listening = socket.socket()
        listening.bind(('127.0.0.1', 0))
        listening.listen(1)
        conn = socket.create_connection(listening.getsockname())
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 3600))
        conn.setblocking(False)
        try:
            while True:
                conn.send(b'x' * 65536)
        except BlockingIOError:
            pass
        socket.send_fds(s, [b'p' + run + struct.pack('<q', 100)], [conn.fileno()])
        conn.close()
        while True:
            time.sleep(1)
    elif misdeed == 'two-files':
        socket.send_fds(s, [b'I' + run + struct.pack('<ii', 2, 2)], [memory(16, True), memory(16, True)])
    elif misdeed == 'busy':
        while True:
            pass
    elif misdeed == 'dies':
        os.kill(os.getpid(), 11)
)");
    script.close();
    if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QString();
    return path;
}

} // namespace

class tst_QtAVPlayerProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void hostileStructureMidwayEndsOnlyThePlayer_data();
    void hostileStructureMidwayEndsOnlyThePlayer();
    void brokenProtocolEndsOnlyTheProcess_data();
    void brokenProtocolEndsOnlyTheProcess();
    void endsOfThePlayerProcess_data();
    void endsOfThePlayerProcess();
    void pausedRunCostsNothing();
    void pictureFloodKeepsTheWindowTurning();
    void processThatStopsReadingIsEnded();
    void honestUseIsNeverEnded_data();
    void honestUseIsNeverEnded();
    void endsWithThisProcess();

private:
    // Plays file (the honest one by default) to its first report, the run's end or an error; true when it
    // started.
    bool playHonest(AVPlayer* player, Run* run, const QString& file = QString());
    QTemporaryDir m_dir;
    QString m_honest;
    // 20 s of moving pictures with sound, 1 s between key frames, as MP4 fragmented at each, as Matroska
    // written to a pipe (clusters, a segment of unknown size) and as FLV.
    QByteArray m_fragmented;
    QByteArray m_matroska;
    QByteArray m_flv;
};

void tst_QtAVPlayerProcess::initTestCase()
{
    if (!hasFfmpeg())
        QSKIP("ffmpeg is needed to make the media");
    QVERIFY(m_dir.isValid());
    QtAV::setLogLevel(QtAV::LogOff);
    m_honest = m_dir.filePath(QStringLiteral("honest.mp4"));
    // 20 s of a blue picture with a tone: long enough to be playing when a test looks.
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "color=c=blue:s=160x120:r=25:d=20", "-f", "lavfi", "-i",
                       "sine=sample_rate=48000:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", m_honest}));

    const QString clip = m_dir.filePath(QStringLiteral("clip.mp4"));
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=20", "-f", "lavfi", "-i",
                       "sine=f=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", clip}));
    const QString fragmented = m_dir.filePath(QStringLiteral("fragmented.mp4"));
    const QString flv = m_dir.filePath(QStringLiteral("clip.flv"));
    QVERIFY(
        runFfmpeg({"-i", clip, "-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof", fragmented}));
    QVERIFY(runFfmpeg({"-i", clip, "-c", "copy", flv}));
    QProcess toPipe;
    toPipe.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-nostdin", "-i", clip, "-c", "copy", "-f", "matroska", "pipe:1"});
    QVERIFY(toPipe.waitForFinished(120000) && toPipe.exitCode() == 0);
    m_matroska = toPipe.readAllStandardOutput();
    m_fragmented = readFile(fragmented);
    m_flv = readFile(flv);
    QVERIFY(!m_matroska.isEmpty() && !m_fragmented.isEmpty() && !m_flv.isEmpty());
}

void tst_QtAVPlayerProcess::hostileStructureMidwayEndsOnlyThePlayer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("count");      // levels, or samples
    QTest::addColumn<bool>("seekThere"); // seeks half-way at once, or plays through
    QTest::addColumn<bool>("hostile");

    // Each crashed the program itself, its demuxer recursing past an 8 MB stack, when playing or a seek
    // got half-way; the judgement of a file before it plays reads only its start.
    QTest::newRow("Matroska, chapters nested 100,000 deep half-way, sought") << "mkv" << 100000 << true << true;
    QTest::newRow("FLV, metadata nested 150,000 deep half-way, sought") << "flv" << 150000 << true << true;
    QTest::newRow("fragmented MP4, clip boxes nested 100,000 deep half-way, sought")
        << "clip" << 100000 << true << true;
    QTest::newRow("Matroska, chapters nested 100,000 deep half-way, played through")
        << "mkv" << 100000 << false << true;
    // Cost the program 28 s of processor time and 600 MB, played through.
    QTest::newRow("fragmented MP4, 1,000,000 samples half-way, played through") << "trun" << 1000000 << false << true;
    QTest::newRow("Matroska, honest, sought") << "mkv" << 0 << true << false;
    QTest::newRow("FLV, honest, sought") << "flv" << 0 << true << false;
    QTest::newRow("fragmented MP4, honest, played through") << "clip" << 0 << false << false;
}

// A hostile structure half-way through a file ends the player process when playing meets it (sought
// there or played through): the run fails with the reason, within 60 s, and this process neither ends nor
// grows by 64 MB beyond what the same file without it made it grow. The same files without it play to
// their end.
void tst_QtAVPlayerProcess::hostileStructureMidwayEndsOnlyThePlayer()
{
    QFETCH(QString, kind);
    QFETCH(int, count);
    QFETCH(bool, seekThere);
    QFETCH(bool, hostile);
    const QString path =
        m_dir.filePath(QStringLiteral("midway-%1-%2").arg(kind).arg(count) + (kind == "mkv"   ? ".mkv"
                                                                              : kind == "flv" ? ".flv"
                                                                                              : ".mp4"));
    if (kind == "trun") {
        QVERIFY(CostlyMedia::lateCountedFragment(path, m_fragmented, quint32(count), 0.5));
    } else {
        const QByteArray honest = kind == "mkv" ? m_matroska : kind == "flv" ? m_flv : m_fragmented;
        const QByteArray bytes = !hostile        ? honest
                                 : kind == "mkv" ? CostlyMedia::lateNestedChapters(honest, count, 0.5)
                                 : kind == "flv" ? CostlyMedia::lateNestedMetadata(honest, count, 0.5)
                                                 : CostlyMedia::lateNestedClip(honest, count, 0.5);
        QVERIFY(!bytes.isEmpty());
        QVERIFY(writeFile(path, bytes));
    }

    AVPlayer player;
    const auto play = [&](const QString& file, Run* run) {
        player.play(file);
        if (!QTest::qWaitFor([&] { return run->lastMs > 0 || run->stopped; }, kWaitMs) || !run->started)
            return false;
        if (seekThere)
            player.seek(qint64(10000));
        return QTest::qWaitFor([&] { return run->stopped; }, kWaitMs);
    };
    if (hostile) {
        // The same file without the structure, played the same way first: what this process grows by
        // for a run's pictures (a sanitizer build keeps what was freed for a while) is paid by then.
        const QString honest = m_dir.filePath(QStringLiteral("honest-counterpart"));
        QVERIFY(writeFile(honest, kind == "mkv" ? m_matroska : kind == "flv" ? m_flv : m_fragmented));
        Run warm(&player);
        QVERIFY(play(honest, &warm));
        QVERIFY2(warm.errors.isEmpty(), qPrintable(warm.errors.join(' ')));
    }
    const qint64 peakBefore = peakMb();
    Run run(&player);
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(play(path, &run), qPrintable(run.errors.join(' ')));
    if (hostile) {
        QCOMPARE(run.errors.size(), 1);
        QVERIFY2(run.errors.first().contains(QStringLiteral("the player ended")) ||
                     run.errors.first().contains(QStringLiteral("processor time")),
                 qPrintable(run.errors.first()));
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    } else {
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join(' ')));
        QVERIFY2(run.lastMs >= 19000, qPrintable(QString::number(run.lastMs)));
    }
    QVERIFY2(peakMb() - peakBefore < 64, qPrintable(QStringLiteral("grew by %1 MB").arg(peakMb() - peakBefore)));
}

void tst_QtAVPlayerProcess::cleanup()
{
    QtAVStandInSeam::setPlayerProgram(QString());
}

bool tst_QtAVPlayerProcess::playHonest(AVPlayer* player, Run* run, const QString& file)
{
    player->play(file.isEmpty() ? m_honest : file);
    return QTest::qWaitFor([&] { return run->lastMs > 0 || run->stopped; }, kWaitMs) && run->started &&
           run->errors.isEmpty();
}

void tst_QtAVPlayerProcess::brokenProtocolEndsOnlyTheProcess_data()
{
    QTest::addColumn<QString>("misdeed");
    QTest::newRow("a picture in a memory file not sealed") << "unsealed";
    QTest::newRow("a picture shorter than its size (64x64 in 256 bytes)") << "short";
    QTest::newRow("a picture of 100000x100000") << "huge";
    QTest::newRow("a picture in a pipe") << "pipe";
    QTest::newRow("a file beside a position") << "file-beside-report";
    QTest::newRow("a kind of message that does not exist") << "unknown-kind";
    QTest::newRow("a position cut short") << "cut-short";
    QTest::newRow("a negative position") << "negative-position";
    QTest::newRow("ready a second time") << "second-ready";
    QTest::newRow("two files beside a picture") << "two-files";
    QTest::newRow("reports as fast as the socket takes them") << "report-flood";
    QTest::newRow("a connection set to linger an hour on close, beside a report") << "lingering-socket";
}

// The run fails as "broke its protocol" (or says the process sent too much), the process is ended and
// collected, the window never stands still for it, and this process reads nothing it was not given (a
// picture it mapped that shrank would end it): the next run, with the real player process, plays.
void tst_QtAVPlayerProcess::brokenProtocolEndsOnlyTheProcess()
{
    QFETCH(QString, misdeed);
    const QString fake = fakePlayer(m_dir, misdeed);
    if (fake.isEmpty())
        QSKIP("python3 is needed for the fake player process");
    QtAVStandInSeam::setPlayerProgram(fake);
    {
        GuiTurnWatch turns;
        AVPlayer player;
        Run run(&player);
        player.play(m_honest);
        QVERIFY(QTest::qWaitFor([&] { return run.stopped; }, kWaitMs));
        QCOMPARE(run.errors.size(), 1);
        const QString expected = misdeed == "report-flood"
                                     ? QStringLiteral("the player sends more than 2000 reports a second")
                                     : QStringLiteral("the player broke its protocol");
        QVERIFY2(run.errors.first().contains(expected), qPrintable(run.errors.first()));
        QVERIFY(QTest::qWaitFor([] { return playerProcesses().isEmpty(); }, 5000));
        // The window never stood still for it (a sanity bound of 2 s on a loaded machine).
        QVERIFY2(turns.longestGapMs() < 2000, qPrintable(QString::number(turns.longestGapMs())));
    }
    QtAVStandInSeam::setPlayerProgram(QString());
    AVPlayer player;
    Run run(&player);
    QVERIFY2(playHonest(&player, &run), qPrintable(run.errors.join(' ')));
}

void tst_QtAVPlayerProcess::endsOfThePlayerProcess_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("reason");
    QTest::newRow("killed from outside") << "killed"
                                         << "the player ended by signal 9";
    QTest::newRow("crashes") << "dies"
                             << "the player ended by signal 11";
    QTest::newRow("spends its processor time and plays nothing") << "busy"
                                                                 << "s of processor time without going on";
}

// However the player process ends while it plays, the run fails with the reason, at once or, for one
// that spends without going on, once it spent 2 s of processor time for each processor it may use, four
// at most (a bound of 60 s here, for a loaded machine); the same player then plays again in a new process.
void tst_QtAVPlayerProcess::endsOfThePlayerProcess()
{
    QFETCH(QString, end);
    QFETCH(QString, reason);
    AVPlayer player;
    Run run(&player);
    if (end == "killed") {
        QVERIFY2(playHonest(&player, &run), qPrintable(run.errors.join(' ')));
        const QList<pid_t> running = playerProcesses();
        QCOMPARE(running.size(), 1);
        ::kill(running.first(), SIGKILL);
    } else {
        const QString fake = fakePlayer(m_dir, end);
        if (fake.isEmpty())
            QSKIP("python3 is needed for the fake player process");
        QtAVStandInSeam::setPlayerProgram(fake);
        player.play(m_honest);
    }
    QElapsedTimer clock;
    clock.start();
    QVERIFY(QTest::qWaitFor([&] { return run.stopped; }, kWaitMs));
    QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors.first().contains(reason), qPrintable(run.errors.first()));
    QVERIFY(QTest::qWaitFor([] { return playerProcesses().isEmpty(); }, 5000));

    QtAVStandInSeam::setPlayerProgram(QString());
    Run again(&player);
    QVERIFY2(playHonest(&player, &again), qPrintable(again.errors.join(' ')));
    QCOMPARE(playerProcesses().size(), 1);
}

// A paused run spends nothing and is never ended for it: 5 s paused, then it plays on.
void tst_QtAVPlayerProcess::pausedRunCostsNothing()
{
    AVPlayer player;
    Run run(&player);
    QVERIFY2(playHonest(&player, &run), qPrintable(run.errors.join(' ')));
    player.pause(true);
    QTest::qWait(5000);
    QVERIFY(!run.stopped);
    const qint64 at = run.lastMs;
    player.pause(false);
    QVERIFY(QTest::qWaitFor([&] { return run.lastMs > at + 500 || run.stopped; }, kWaitMs));
    QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join(' ')));
    QVERIFY(!run.stopped);
}

// A process that sends 4096 x 4096 pictures as fast as the socket takes them, never waiting for them to
// be taken, is read one picture a turn of the window, each where it lies (not copied): the window never
// stands still 2 s in 5 s of it, and the process goes with the player.
void tst_QtAVPlayerProcess::pictureFloodKeepsTheWindowTurning()
{
    const QString fake = fakePlayer(m_dir, QStringLiteral("picture-flood"));
    if (fake.isEmpty())
        QSKIP("python3 is needed for the fake player process");
    QtAVStandInSeam::setPlayerProgram(fake);
    std::unique_ptr<QtAV::VideoRenderer> renderer(QtAV::VideoRenderer::create(QtAV::VideoRendererId_Widget));
    {
        AVPlayer player;
        player.setRenderer(renderer.get());
        Run run(&player);
        player.play(m_honest);
        QVERIFY(QTest::qWaitFor([&] { return run.started || run.stopped; }, kWaitMs));
        GuiTurnWatch turns;
        QTest::qWait(5000);
        QVERIFY2(turns.longestGapMs() < 2000, qPrintable(QString::number(turns.longestGapMs())));
        player.setRenderer(nullptr);
    }
    QVERIFY(QTest::qWaitFor([] { return playerProcesses().isEmpty(); }, 5000));
}

// A process that says it is ready and then never reads a command: the starts given to it meanwhile (each
// with its own copy of the open file it plays) wait until it has taken none for 10 s, then the run fails
// as "the player does not answer" (a bound of 60 s here) and every copy is closed.
void tst_QtAVPlayerProcess::processThatStopsReadingIsEnded()
{
    const QString fake = fakePlayer(m_dir, QStringLiteral("deaf"));
    if (fake.isEmpty())
        QSKIP("python3 is needed for the fake player process");
    const auto openFiles = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System).size(); };
    QtAVStandInSeam::setPlayerProgram(fake);
    QFile file(m_honest);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const int before = openFiles();
    AVPlayer player;
    Run run(&player);
    player.setIODevice(&file);
    for (int i = 0; i < 200 && run.errors.isEmpty(); ++i) {
        player.play();
        QCoreApplication::processEvents();
    }
    QElapsedTimer clock;
    clock.start();
    QVERIFY(QTest::qWaitFor([&] { return !run.errors.isEmpty(); }, 60000));
    QVERIFY2(run.errors.last().contains(QStringLiteral("the player does not answer")), qPrintable(run.errors.last()));
    QVERIFY(QTest::qWaitFor([] { return playerProcesses().isEmpty(); }, 5000));
    // Its socket and this player's own copy of the file stay: 3 more at most.
    QVERIFY2(openFiles() <= before + 3, qPrintable(QStringLiteral("%1 open, %2 before").arg(openFiles()).arg(before)));
}

void tst_QtAVPlayerProcess::honestUseIsNeverEnded_data()
{
    QTest::addColumn<QString>("use");
    // Each seek lands a few seconds after a key picture, decoded from there before it shows: a new seek
    // every 300 ms comes before the last one showed anything.
    QTest::newRow("20 seeks 300 ms apart in 1080p with 10 s between key pictures") << "seeks";
    // Each start and stop is a few commands the process takes its time over.
    QTest::newRow("started and stopped every 60 ms for 8 s") << "starts";
}

// An honest user's pace is never taken for a file that costs without going on, nor for a process that
// does not answer: the run plays on afterwards to its end, without an error.
void tst_QtAVPlayerProcess::honestUseIsNeverEnded()
{
    QFETCH(QString, use);
    AVPlayer player;
    auto run = std::make_unique<Run>(&player);
    QString file = m_honest;
    if (use == "seeks") {
        file = m_dir.filePath(QStringLiteral("long-gop.mp4"));
        if (!QFile::exists(file)) {
            QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=20", "-c:v", "libx264",
                               "-preset", "ultrafast", "-g", "250", "-pix_fmt", "yuv420p", file}));
        }
        QVERIFY2(playHonest(&player, run.get(), file), qPrintable(run->errors.join(' ')));
        for (int i = 0; i < 20; ++i) {
            player.seek(qint64(i % 2 == 0 ? 9000 : 19000));
            QTest::qWait(300);
        }
        player.seek(qint64(9000));
    } else {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 8000) {
            player.play(file);
            QTest::qWait(30);
            player.stop();
            QTest::qWait(30);
        }
        run = std::make_unique<Run>(&player);
        QVERIFY2(playHonest(&player, run.get(), file), qPrintable(run->errors.join(' ')));
    }
    // It plays on to its end.
    QVERIFY(QTest::qWaitFor([&] { return run->stopped; }, kWaitMs));
    QVERIFY2(run->errors.isEmpty(), qPrintable(run->errors.join(' ')));
    QVERIFY2(run->lastMs >= 19000, qPrintable(QString::number(run->lastMs)));
}

// The player process goes with its player at once, and with this process however it ends (here: a copy of
// this suite killed with SIGKILL while it plays).
void tst_QtAVPlayerProcess::endsWithThisProcess()
{
    {
        AVPlayer player;
        Run run(&player);
        QVERIFY2(playHonest(&player, &run), qPrintable(run.errors.join(' ')));
        QCOMPARE(playerProcesses().size(), 1);
    }
    QVERIFY(playerProcesses().isEmpty()); // collected before the player was gone

    QProcess copy;
    copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    copy.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--play-and-wait"), m_honest});
    QVERIFY(copy.waitForStarted(30000));
    QVERIFY(copy.waitForReadyRead(kWaitMs));
    const QList<QByteArray> told = copy.readAll().trimmed().split(' ');
    QCOMPARE(told.size(), 2);
    const pid_t playerPid = pid_t(told.at(1).toInt());
    QVERIFY(playerPid > 0);
    QVERIFY(::kill(playerPid, 0) == 0);
    ::kill(pid_t(copy.processId()), SIGKILL);
    QVERIFY(copy.waitForFinished(30000));
    // Its player process is not this process's child: it is gone once it cannot be signalled.
    QVERIFY(QTest::qWaitFor([&] { return ::kill(playerPid, 0) != 0; }, 5000));
}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--play-and-wait") == 0) {
        // The copy: plays, says which player process plays, and waits to be killed.
        QtAV::setLogLevel(QtAV::LogOff);
        AVPlayer player;
        QObject::connect(&player, &AVPlayer::positionChanged, [] {
            static bool told = false;
            const QList<pid_t> running = playerProcesses();
            if (told || running.size() != 1)
                return;
            told = true;
            QTextStream(stdout) << "player " << running.first() << '\n' << Qt::flush;
        });
        player.play(QString::fromLocal8Bit(argv[2]));
        return app.exec();
    }
    tst_QtAVPlayerProcess test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_qtavplayerprocess.moc"
