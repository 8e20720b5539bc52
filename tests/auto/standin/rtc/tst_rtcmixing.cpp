#include "PackageMedia.h"
#include "RtcPeer.h"
#include "SlowMediaJudge.h"
#include "TestAudioFile.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QAtomicInteger>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <sys/resource.h>

using namespace agora::rtc;

namespace {

QByteArray startJson(const QString& path, int cycle = 1)
{
    // As the media library writes it: the path between quotes as it is.
    return QStringLiteral(R"({"filePath":"%1","loopback":false,"replace":false,"cycle":%2})")
        .arg(path)
        .arg(cycle)
        .toUtf8();
}

// The most memory this process has held so far, in kilobytes.
qint64 peakMemoryKb()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool isState(const RtcEvent& e, int state)
{
    return e.args.at(0).toInt() == state;
}

// The mixing states reported, each as "state/error".
QStringList statesOf(const RtcTimeline& timeline)
{
    QStringList states;
    for (const RtcEvent& e : timeline.events("AudioMixingStateChanged"))
        states << QStringLiteral("%1/%2").arg(e.args.at(0).toInt()).arg(e.args.at(1).toInt());
    return states;
}

} // namespace

// Audio mixing: a real file played into the call for its real length, its states and positions.
// Positions follow an injected clock, so every step is exact and nothing waits for time to pass.
class tst_RtcMixing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void statesAndPositions_data();
    void statesAndPositions();
    void stopIsReportedOnce();
    void unreadableFileFails_data();
    void unreadableFileFails();
    void filesNamingOthersAreNotFollowed_data();
    void filesNamingOthersAreNotFollowed();
    void cyclesRepeatTheFile();
    void startReplacesThePlayingFile();
    void realClockPlaysTheFileOut();
    void hostileFileHoldsNoCaller_data();
    void hostileFileHoldsNoCaller();
    void lengthIsFoundWithinBounds_data();
    void lengthIsFoundWithinBounds();

private:
    int played(RtcPeer& peer);
    int length(RtcPeer& peer);

    QTemporaryDir m_dir;
    QString m_wav;
    QAtomicInteger<qint64> m_now{100000};
};

void tst_RtcMixing::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_wav = m_dir.filePath(QStringLiteral("second.wav"));
    QVERIFY(TestAudioFile::writeSineWav(m_wav, 1000));
}

void tst_RtcMixing::init()
{
    RtcStandInSeam::reset();
    RtcStandInSeam::setClock([this] { return int64_t(m_now.loadAcquire()); });
}

void tst_RtcMixing::cleanup()
{
    RtcStandInSeam::reset();
}

int tst_RtcMixing::played(RtcPeer& peer)
{
    int value = 0;
    const int rc = peer.getInt("che.audio.get_mixing_file_played_ms", &value);
    return rc == 0 ? value : rc;
}

int tst_RtcMixing::length(RtcPeer& peer)
{
    int value = 0;
    const int rc = peer.getInt("che.audio.get_mixing_file_length_ms", &value);
    return rc == 0 ? value : rc;
}

void tst_RtcMixing::statesAndPositions_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("expectedLengthMs");
    QTest::addColumn<int>("toleranceMs");
    QTest::newRow("wav") << QStringLiteral("wav") << 1000 << 0;
    QTest::newRow("mp3") << QStringLiteral("mp3") << 1000 << 60;
}

void tst_RtcMixing::statesAndPositions()
{
    QFETCH(QString, file);
    QFETCH(int, expectedLengthMs);
    QFETCH(int, toleranceMs);
    QString path = m_wav;
    if (file == QLatin1String("mp3")) {
        path = m_dir.filePath(QStringLiteral("second.mp3"));
        if (!QFile::exists(path) && !TestAudioFile::writeSineMp3(path, 1000))
            QSKIP("the ffmpeg command could not make an MP3 file");
    }
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(length(peer), -kErrNotReady);

    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(path).constData()), 0);
    QVERIFY(peer.timeline()
                .waitFor("AudioMixingStateChanged",
                         [](const RtcEvent& e) {
                             return isState(e, kMixingPlaying) && e.args.at(1).toInt() == 0;
                         })
                .seq >= 0);
    const int total = length(peer);
    QVERIFY2(std::abs(total - expectedLengthMs) <= toleranceMs, qPrintable(QString::number(total)));
    QCOMPARE(played(peer), 0);
    m_now.fetchAndAddOrdered(250);
    QCOMPARE(played(peer), 250);

    // Paused, the position stands still whatever the clock does.
    QCOMPARE(peer.setBool("che.audio.pause_file_as_playout", true), 0);
    QVERIFY(
        peer.timeline()
            .waitFor("AudioMixingStateChanged", [](const RtcEvent& e) { return isState(e, kMixingPaused); })
            .seq >= 0);
    m_now.fetchAndAddOrdered(500);
    QCOMPARE(played(peer), 250);
    bool paused = false;
    QCOMPARE(peer.getBool("che.audio.pause_file_as_playout", &paused), 0);
    QVERIFY(paused);

    const qint64 beforeResume = peer.timeline().nextSeq() - 1;
    QCOMPARE(peer.setBool("che.audio.pause_file_as_playout", false), 0);
    QVERIFY(peer.timeline()
                .waitFor(
                    "AudioMixingStateChanged", [](const RtcEvent& e) { return isState(e, kMixingPlaying); },
                    beforeResume)
                .seq >= 0);
    m_now.fetchAndAddOrdered(300);
    QCOMPARE(played(peer), 550);

    // Past the end: stopped, then finished, and the file is gone.
    m_now.fetchAndAddOrdered(total);
    const RtcEvent finished = peer.timeline().waitFor("AudioMixingFinished");
    QVERIFY(finished.seq >= 0);
    const QVector<RtcEvent> states = peer.timeline().events("AudioMixingStateChanged");
    QVERIFY(isState(states.last(), kMixingStopped));
    QVERIFY(states.last().seq < finished.seq);
    QCOMPARE(length(peer), -kErrNotReady);
    QCOMPARE(played(peer), -kErrNotReady);
}

void tst_RtcMixing::stopIsReportedOnce()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(m_wav).constData()), 0);
    // Stopped while it plays (a stop while the file is opened is a case of hostileFileHoldsNoCaller).
    QVERIFY(peer.timeline()
                .waitFor("AudioMixingStateChanged", [](const RtcEvent& e) { return isState(e, kMixingPlaying); })
                .seq >= 0);
    QCOMPARE(peer.setBool("che.audio.stop_file_as_playout", true), 0);
    QCOMPARE(peer.setBool("che.audio.stop_file_as_playout", true), 0);
    QCOMPARE(peer.setBool("che.audio.pause_file_as_playout", true), -kErrNotReady);
    peer.syncPoint();
    const QVector<RtcEvent> states = peer.timeline().events("AudioMixingStateChanged");
    QCOMPARE(states.size(), 2);
    QVERIFY(isState(states.at(0), kMixingPlaying));
    QVERIFY(isState(states.at(1), kMixingStopped));
    QCOMPARE(peer.timeline().count("AudioMixingFinished"), 0);
}

void tst_RtcMixing::unreadableFileFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("missing file") << QStringLiteral("missing.mp3") << QByteArray();
    QTest::newRow("text file") << QStringLiteral("words.mp3") << QByteArray("no sound in here\n");
}

void tst_RtcMixing::unreadableFileFails()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const QString path = m_dir.filePath(name);
    if (!content.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // Accepted: the failure comes as a state, as a real playout's would.
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(path).constData()), 0);
    const RtcEvent failed = peer.timeline().waitFor("AudioMixingStateChanged");
    QVERIFY(isState(failed, kMixingFailed));
    QCOMPARE(failed.args.at(1).toInt(), int(kMixingCannotOpen));
    QCOMPARE(length(peer), -kErrNotReady);
}

// The files mixed are a courseware package's sounds. One that names another file (a playlist, a concat
// list, a movie whose data lie elsewhere) fails to open, and the file it names is never opened: the
// engine would otherwise send that file's sound to the whole class.
void tst_RtcMixing::filesNamingOthersAreNotFollowed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("hls playlist named .mp3") << QStringLiteral("hls playlist");
    QTest::newRow("hls playlist, relative path") << QStringLiteral("hls playlist, relative path");
    QTest::newRow("ffconcat list named .mp3") << QStringLiteral("ffconcat list");
    QTest::newRow("mp4 with an external data reference") << QStringLiteral("external data reference");
    QTest::newRow("reference movie named .mp3") << QStringLiteral("reference movie");
}

void tst_RtcMixing::filesNamingOthersAreNotFollowed()
{
    QFETCH(QString, kind);
    // Beside the package; a segment list reader takes ".wav" and an ffconcat reader any name.
    const QString outside = m_dir.filePath(QStringLiteral("outside/secret.wav"));
    QVERIFY(QDir().mkpath(QFileInfo(outside).absolutePath()));
    QVERIFY(TestAudioFile::writeSineWav(outside, 500));
    const QString path = m_dir.filePath(QStringLiteral("package/data/pres/song.mp3"));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QByteArray bytes;
    if (kind == QLatin1String("hls playlist"))
        bytes = PackageMedia::hlsPlaylist(outside);
    else if (kind == QLatin1String("hls playlist, relative path"))
        bytes = PackageMedia::hlsPlaylist(QStringLiteral("../../../outside/secret.wav"));
    else if (kind == QLatin1String("ffconcat list"))
        bytes = PackageMedia::ffconcatList(QStringLiteral("../../../outside/secret.wav"));
    else if (kind == QLatin1String("reference movie"))
        bytes = PackageMedia::referenceMovie(outside);
    else
        bytes = PackageMedia::externalReferenceMovie(outside);
    QVERIFY(PackageMedia::writeBytes(path, bytes));
    PackageMedia::OpenWatch watch(outside);
    QVERIFY(watch.isValid());

    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(path).constData()), 0);
    const RtcEvent failed = peer.timeline().waitFor("AudioMixingStateChanged");
    QVERIFY(isState(failed, kMixingFailed));
    QCOMPARE(failed.args.at(1).toInt(), int(kMixingCannotOpen));
    QVERIFY2(!watch.opened(), "the file the list names was opened");
}

void tst_RtcMixing::cyclesRepeatTheFile()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(m_wav, 2).constData()), 0);
    QVERIFY(peer.timeline().waitFor("AudioMixingStateChanged").seq >= 0);
    m_now.fetchAndAddOrdered(1000);
    // The second cycle starts from the beginning without a stop in between.
    QTRY_COMPARE_WITH_TIMEOUT(played(peer), 0, RtcTimeline::kWaitMs);
    QCOMPARE(peer.timeline().count("AudioMixingFinished"), 0);
    QCOMPARE(peer.timeline().count("AudioMixingStateChanged"), 1);
    m_now.fetchAndAddOrdered(600);
    QCOMPARE(played(peer), 600);
    m_now.fetchAndAddOrdered(400);
    QVERIFY(peer.timeline().waitFor("AudioMixingFinished").seq >= 0);
}

void tst_RtcMixing::startReplacesThePlayingFile()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(m_wav).constData()), 0);
    QVERIFY(peer.timeline().waitFor("AudioMixingStateChanged").seq >= 0);
    m_now.fetchAndAddOrdered(700);
    QCOMPARE(played(peer), 700);
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(m_wav).constData()), 0);
    QTRY_COMPARE_WITH_TIMEOUT(peer.timeline().count("AudioMixingStateChanged"), 3, RtcTimeline::kWaitMs);
    QCOMPARE(played(peer), 0);
    const QVector<RtcEvent> states = peer.timeline().events("AudioMixingStateChanged");
    QVERIFY(isState(states.at(0), kMixingPlaying));
    QVERIFY(isState(states.at(1), kMixingStopped));
    QVERIFY(isState(states.at(2), kMixingPlaying));
}

void tst_RtcMixing::realClockPlaysTheFileOut()
{
    RtcStandInSeam::setClock(nullptr);
    const QString shortWav = m_dir.filePath(QStringLiteral("short.wav"));
    QVERIFY(TestAudioFile::writeSineWav(shortWav, 300));
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(shortWav).constData()), 0);
    QVERIFY(peer.timeline().waitFor("AudioMixingStateChanged").seq >= 0);
    // Its length while it plays; a machine so loaded that the 300 ms passed before this look finds it
    // played out (checked below).
    const int total = length(peer);
    if (total != -kErrNotReady)
        QCOMPARE(total, 300);
    int last = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const int position = played(peer);
            if (position >= 0) {
                if (position < last || position > 300)
                    return true; // reported below
                last = position;
            }
            return peer.timeline().count("AudioMixingFinished") > 0;
        },
        RtcTimeline::kWaitMs));
    QVERIFY(peer.timeline().count("AudioMixingFinished") == 1);
    QVERIFY(last <= 300);
}

void tst_RtcMixing::hostileFileHoldsNoCaller_data()
{
    // use: "mixing" or "playback test". end: what ends the start while its file is judged ("stop", "new
    // start" of an honest file, "pause, then stop", "release" of the engine), or "judged out" when
    // nothing does and the judge refuses it at its limit.
    QTest::addColumn<QString>("use");
    QTest::addColumn<QString>("end");
    QTest::newRow("mixing stopped while judged") << "mixing"
                                                 << "stop";
    QTest::newRow("mixing replaced while judged") << "mixing"
                                                  << "new start";
    QTest::newRow("mixing paused, then stopped while judged") << "mixing"
                                                              << "pause, then stop";
    QTest::newRow("mixing's engine released while judged") << "mixing"
                                                           << "release";
    QTest::newRow("mixing judged out") << "mixing"
                                       << "judged out";
    QTest::newRow("playback test stopped while judged") << "playback test"
                                                        << "stop";
    QTest::newRow("playback test started again while judged") << "playback test"
                                                              << "new start";
    QTest::newRow("playback test's engine released while judged") << "playback test"
                                                                  << "release";
    QTest::newRow("playback test judged out") << "playback test"
                                              << "judged out";
}

// A file is judged by what opening it costs before the engine opens it, which for a hostile file takes
// the judge's limit of 8 s. The call that starts a mixing or a playback test (the program makes it on
// its GUI thread) returns at once and its caller's events keep coming meanwhile; a stop, a new start or
// the engine's release ends the judgement at once (the judge's child is killed), and an open stopped so
// never starts to play. The judge here takes its 8 s on any file; one that runs out refuses the file,
// which is reported as the engine's failures are.
void tst_RtcMixing::hostileFileHoldsNoCaller()
{
    QFETCH(QString, use);
    QFETCH(QString, end);
    const bool mixing = use == QLatin1String("mixing");
    SlowMediaJudge judge(&RtcStandInSeam::setMediaJudgeProgram);
    QVERIFY(judge.isValid());

    auto peer = std::make_unique<RtcPeer>();
    QCOMPARE(peer->initialize(), 0);
    agora::rtc::InterfaceHandle<IAudioDeviceManager> audio;
    QVERIFY(audio.queryInterface(peer->engine(), kAudioDeviceManagerId));
    const auto start = [&](const QString& path) {
        return mixing ? peer->setObject("che.audio.start_file_as_playout", startJson(path).constData())
                      : audio->startPlaybackDeviceTest(path.toUtf8().constData());
    };
    const auto stop = [&] {
        return mixing ? peer->setBool("che.audio.stop_file_as_playout", true) : audio->stopPlaybackDeviceTest();
    };

    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, &ticker, [&ticks] { ++ticks; });
    ticker.start(10);
    QElapsedTimer clock;
    clock.start();
    const int started = start(m_wav);
    // Sanity bounds, here and below: the judgement takes 8 s, which the fault holds the caller for; 3 s
    // holds on a loaded 2-core machine under the sanitizer.
    const qint64 startMs = clock.elapsed();
    qInfo("the start returned in %lld ms", startMs);
    QVERIFY2(startMs < 3000, qPrintable(QStringLiteral("the start took %1 ms").arg(startMs)));
    QCOMPARE(started, 0);
    QTRY_VERIFY_WITH_TIMEOUT(judge.started() > 0, RtcTimeline::kWaitMs);
    const pid_t child = judge.started();
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 2, 3000);
    QVERIFY2(SlowMediaJudge::runs(child), "the judgement is over before the caller's events came");
    QCOMPARE(RtcStandInSeam::playbackTestPositionMs(peer->engine()), -1);
    if (mixing) {
        int lengthMs = 0;
        QCOMPARE(peer->getInt("che.audio.get_mixing_file_length_ms", &lengthMs), -kErrNotReady);
    }

    clock.restart();
    if (end == QLatin1String("stop")) {
        QCOMPARE(stop(), 0);
    } else if (end == QLatin1String("pause, then stop")) {
        // Taken while the file is opened: it would start paused.
        QCOMPARE(peer->setBool("che.audio.pause_file_as_playout", true), 0);
        bool paused = false;
        QCOMPARE(peer->getBool("che.audio.pause_file_as_playout", &paused), 0);
        QVERIFY(paused);
        QCOMPARE(stop(), 0);
    } else if (end == QLatin1String("new start")) {
        RtcStandInSeam::setMediaJudgeProgram(std::string());
        const QString honest = m_dir.filePath(QStringLiteral("honest.wav"));
        QVERIFY(QFile::exists(honest) || TestAudioFile::writeSineWav(honest, 500));
        QCOMPARE(start(honest), 0);
    } else if (end == QLatin1String("release")) {
        peer->release();
    }
    if (end != QLatin1String("judged out")) {
        const qint64 endMs = clock.elapsed();
        qInfo("the %s returned in %lld ms", qPrintable(end), endMs);
        QVERIFY2(endMs < 3000, qPrintable(QStringLiteral("the %1 took %2 ms").arg(end).arg(endMs)));
        QTRY_VERIFY2_WITH_TIMEOUT(!SlowMediaJudge::runs(child), "the judge still runs 3 s after the end", 3000);
    }

    if (end == QLatin1String("new start")) {
        // The honest file plays, and only it.
        if (mixing) {
            QVERIFY(
                peer->timeline()
                    .waitFor("AudioMixingStateChanged", [](const RtcEvent& e) { return isState(e, kMixingPlaying); })
                    .seq >= 0);
            QCOMPARE(length(*peer), 500);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(RtcStandInSeam::playbackTestPositionMs(peer->engine()) >= 0, RtcTimeline::kWaitMs);
        }
    } else if (end == QLatin1String("judged out")) {
        // Refused at the judge's 8 s; 30 s is the sanity bound.
        if (mixing) {
            QVERIFY(peer->timeline().waitFor("AudioMixingStateChanged", nullptr, -1, 30000).seq >= 0);
        } else {
            const RtcEvent error = peer->timeline().waitFor("Error", nullptr, -1, 30000);
            QVERIFY(error.seq >= 0);
            QCOMPARE(error.args.at(0).toInt(), int(kErrInvalidArgument));
            QCOMPARE(RtcStandInSeam::playbackTestPositionMs(peer->engine()), -1);
        }
        QVERIFY(!SlowMediaJudge::runs(child));
    }

    // Released, the engine has ended every open: what it reported is all it ever will.
    peer->release();
    const QStringList states = statesOf(peer->timeline());
    const QString stopped = QStringLiteral("%1/0").arg(kMixingStopped);
    QStringList expected;
    if (mixing) {
        if (end == QLatin1String("stop"))
            expected = QStringList{stopped};
        else if (end == QLatin1String("pause, then stop"))
            expected = QStringList{QStringLiteral("%1/0").arg(kMixingPaused), stopped};
        else if (end == QLatin1String("new start"))
            expected = QStringList{stopped, QStringLiteral("%1/0").arg(kMixingPlaying)};
        else if (end == QLatin1String("judged out"))
            expected = QStringList{QStringLiteral("%1/%2").arg(kMixingFailed).arg(kMixingCannotOpen)};
    }
    QCOMPARE(states, expected);
    QCOMPARE(peer->timeline().count("Error"), !mixing && end == QLatin1String("judged out") ? 1 : 0);
}

void tst_RtcMixing::lengthIsFoundWithinBounds_data()
{
    // file: how it is made. expectedLengthMs: the length it plays for; toleranceMs: how far the length
    // found may be off.
    // mayRunOut: the count may run out of its 2 s of processor time instead, and the file is refused.
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("expectedLengthMs");
    QTest::addColumn<int>("toleranceMs");
    QTest::addColumn<bool>("mayRunOut");
    // Hostile: 10 hours of 96 kHz 7.1 silence in 1.9 MB, with no length in the file. Decoded to count its
    // samples it took 43 s and 213 MB to open. Its count took 1.98 s of processor time under the
    // sanitizer, so a loaded machine may take it past the budget: found or refused, it stays in bounds.
    QTest::newRow("10 h flac without a length") << "10 h flac" << 36000000 << 1000 << true;
    // Counted in 0.15 s under the sanitizer: found.
    QTest::newRow("1 h flac without a length") << "1 h flac" << 3600000 << 1000 << false;
    QTest::newRow("wav with a length") << "wav" << 1000 << 0 << false;
    QTest::newRow("mp3 with a length") << "mp3" << 1000 << 60 << false;
    QTest::newRow("short flac without a length") << "short flac" << 1500 << 0 << false;
    // Neither a length nor packets that carry their durations: decoded to count the samples.
    QTest::newRow("short nut without a length or packet durations") << "short nut" << 1500 << 0 << false;
}

// A sound whose file gives no length is read through once to find it. A file of a few megabytes can
// hold hours of audio: the open takes under 30 s (at most 2 s of the opening thread's processor time,
// which on a loaded machine under the sanitizer has come to 8 s of the clock, after the judge's start),
// the process grows by less than 128 MB, and the length is right (or, where the count may run past its
// budget, the file is refused as one that cannot be opened).
// The 10 h file's count takes about 12 MB; the sanitizer keeps what is freed meanwhile for a while,
// which comes to some 70 MB more. Decoded whole, it grew by 280 MB in its first 8 s.
void tst_RtcMixing::lengthIsFoundWithinBounds()
{
    QFETCH(QString, file);
    QFETCH(int, expectedLengthMs);
    QFETCH(int, toleranceMs);
    QFETCH(bool, mayRunOut);
    QString path = m_wav;
    const QString silence = QStringLiteral("anullsrc=r=96000:cl=7.1");
    const QString sine = QStringLiteral("sine=frequency=440:sample_rate=44100");
    const QStringList longFrames{QStringLiteral("-frame_size"), QStringLiteral("65535")};
    bool made = true;
    if (file == QLatin1String("10 h flac")) {
        path = m_dir.filePath(QStringLiteral("ten-hours.flac"));
        made = TestAudioFile::writeLengthlessFlac(path, silence, 60, 600, longFrames);
    } else if (file == QLatin1String("1 h flac")) {
        path = m_dir.filePath(QStringLiteral("one-hour.flac"));
        made = TestAudioFile::writeLengthlessFlac(path, silence, 60, 60, longFrames);
    } else if (file == QLatin1String("mp3")) {
        path = m_dir.filePath(QStringLiteral("second.mp3"));
        made = QFile::exists(path) || TestAudioFile::writeSineMp3(path, 1000);
    } else if (file == QLatin1String("short flac")) {
        path = m_dir.filePath(QStringLiteral("short.flac"));
        made = TestAudioFile::writeLengthlessFlac(path, sine, 1.5);
    } else if (file == QLatin1String("short nut")) {
        path = m_dir.filePath(QStringLiteral("short.nut"));
        made = TestAudioFile::writeUntimedNut(path, sine, 1.5);
    }
    if (!made)
        QSKIP("the ffmpeg command could not make the file");

    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    const qint64 memoryBefore = peakMemoryKb();
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(path).constData()), 0);
    const RtcEvent opened = peer.timeline().waitFor("AudioMixingStateChanged", nullptr, -1, 30000);
    const qint64 openMs = clock.elapsed();
    const qint64 grownKb = peakMemoryKb() - memoryBefore;
    qInfo("opened in %lld ms, the process grew by %lld KB", openMs, grownKb);
    QVERIFY2(opened.seq >= 0, "the file was not open 30 s after the start");
    QVERIFY2(grownKb < 128 * 1024, qPrintable(QStringLiteral("the process grew by %1 KB").arg(grownKb)));
    if (mayRunOut && isState(opened, kMixingFailed)) {
        QCOMPARE(opened.args.at(1).toInt(), int(kMixingCannotOpen));
        return;
    }
    QVERIFY2(isState(opened, kMixingPlaying), qPrintable(statesOf(peer.timeline()).join(QLatin1Char(' '))));
    const int total = length(peer);
    QVERIFY2(std::abs(total - expectedLengthMs) <= toleranceMs, qPrintable(QString::number(total)));

    // It plays from its start; a short one out at its length (a long one would be decoded for hours).
    m_now.fetchAndAddOrdered(250);
    QCOMPARE(played(peer), 250);
    if (total <= 2000) {
        m_now.fetchAndAddOrdered(total);
        QVERIFY(peer.timeline().waitFor("AudioMixingFinished").seq >= 0);
        const QStringList states = statesOf(peer.timeline());
        QCOMPARE(states.last(), QStringLiteral("%1/0").arg(kMixingStopped));
    }
}

QTEST_GUILESS_MAIN(tst_RtcMixing)
#include "tst_rtcmixing.moc"
