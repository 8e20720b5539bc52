#include "PackageMedia.h"
#include "RtcPeer.h"
#include "TestAudioFile.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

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

bool isState(const RtcEvent& e, int state)
{
    return e.args.at(0).toInt() == state;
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
    m_now.fetchAndAddOrdered(700);
    QCOMPARE(peer.setObject("che.audio.start_file_as_playout", startJson(m_wav).constData()), 0);
    QCOMPARE(played(peer), 0);
    QTRY_COMPARE_WITH_TIMEOUT(peer.timeline().count("AudioMixingStateChanged"), 3, RtcTimeline::kWaitMs);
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
    QCOMPARE(length(peer), 300);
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

QTEST_GUILESS_MAIN(tst_RtcMixing)
#include "tst_rtcmixing.moc"
