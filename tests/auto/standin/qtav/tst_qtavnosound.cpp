// Playback through Qt Multimedia on a machine without a sound output: the sound server named by
// PULSE_SERVER refuses every connection (the suite's environment points it at a socket nobody listens
// on, so a machine that has a sound server behaves the same), and OpenAL Soft is given no back end.
// The suite runs twice: with Qt's own choice of sound output (GStreamer's autoaudiosink), and with the
// sound server's own element as playbin's sound output (QT_GSTREAMER_PLAYBIN_AUDIOSINK=pulsesink), which
// fails the whole pipeline when it cannot connect. Either way files play their pictures to the end
// without sound, in time, and a file that cannot be played says why.
#include <QtAV/AVError.h>
#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>
#include <QtAVStandInSeam.h>

#include "PictureShade.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <memory>

using QtAV::AVPlayer;
using QtAV::VideoRenderer;

namespace {

constexpr int kWaitMs = 30000;

// Everything a player reports, in order.
struct Reports
{
    explicit Reports(AVPlayer* player)
    {
        QObject::connect(player, &AVPlayer::started, player, [this] { log << "started"; });
        QObject::connect(player, &AVPlayer::stopped, player, [this] { log << "stopped"; });
        QObject::connect(player, &AVPlayer::paused, player,
                         [this](bool p) { log << (p ? "paused(true)" : "paused(false)"); });
        QObject::connect(player, &AVPlayer::error, player, [this](const QtAV::AVError& e) {
            log << "error";
            errors << e;
        });
        QObject::connect(player, &AVPlayer::positionChanged, player, [this](qint64 ms) { positions << ms; });
        QObject::connect(player, &AVPlayer::durationChanged, player, [this](qint64 ms) { durations << ms; });
    }
    QStringList log;
    QList<QtAV::AVError> errors;
    QList<qint64> positions;
    QList<qint64> durations;
};

} // namespace

class tst_QtAVNoSound : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void playsWithoutSound_data();
    void playsWithoutSound();
    void playsAgainAndPausesWithoutSound();
    void pauseWhileOpeningHolds();
    void unplayableFileSaysWhy_data();
    void unplayableFileSaysWhy();

private:
    bool ffmpeg(const QStringList& args);
    QTemporaryDir m_dir;
};

bool tst_QtAVNoSound::ffmpeg(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-nostdin", "-y"} + args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning() << "ffmpeg failed:" << p.readAllStandardError();
        return false;
    }
    return true;
}

void tst_QtAVNoSound::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        QSKIP("ffmpeg is needed to make the test files");
    // The suite's environment sets this; by hand, nothing must reach a real sound server either.
    QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "PULSE_SERVER must name a socket that refuses");
    QVERIFY(m_dir.isValid());
    QtAVStandInSeam::setOpenTimeoutMs(10000);

    // One second, 160x120 at 25 fps: green for the first half, red for the second; sound as a class
    // recording has it (AAC) or as MP3.
    const QStringList picture{"-f", "lavfi", "-i", "color=c=0x00ff00:s=160x120:r=25:d=0.5",
                              "-f", "lavfi", "-i", "color=c=0xff0000:s=160x120:r=25:d=0.5"};
    const QStringList concat{"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]"};
    const QStringList encode{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5"};
    const QStringList tone{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"};
    QVERIFY(ffmpeg(picture + tone + concat + QStringList{"-map", "2:a", "-c:a", "aac"} + encode +
                   QStringList{m_dir.filePath("h264-aac.mp4")}));
    QVERIFY(ffmpeg(picture + tone + concat + QStringList{"-map", "2:a", "-c:a", "libmp3lame"} + encode +
                   QStringList{m_dir.filePath("h264-mp3.mkv")}));
    QVERIFY(ffmpeg(picture + concat + encode + QStringList{m_dir.filePath("h264-silent.mp4")}));
    QVERIFY(ffmpeg(tone + QStringList{"-c:a", "aac", m_dir.filePath("aac-only.m4a")}));

    QByteArray noise(64 * 1024, Qt::Uninitialized);
    QRandomGenerator gen(20261215);
    for (char& c : noise)
        c = char(gen.bounded(256));
    QFile noiseFile(m_dir.filePath("noise.mp4"));
    QVERIFY(noiseFile.open(QIODevice::WriteOnly) && noiseFile.write(noise) == noise.size());
    noiseFile.close();
    QFile whole(m_dir.filePath("h264-aac.mp4"));
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QFile cut(m_dir.filePath("truncated.mp4"));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write(whole.read(whole.size() / 3));
    cut.close();
    QFile empty(m_dir.filePath("empty.mp4"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
}

void tst_QtAVNoSound::playsWithoutSound_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("hasPicture");

    QTest::newRow("H.264 and AAC in MP4") << QStringLiteral("h264-aac.mp4") << true;
    QTest::newRow("H.264 and MP3 in Matroska") << QStringLiteral("h264-mp3.mkv") << true;
    QTest::newRow("H.264 without sound in MP4") << QStringLiteral("h264-silent.mp4") << true;
    QTest::newRow("AAC alone in MP4") << QStringLiteral("aac-only.m4a") << false;
}

void tst_QtAVNoSound::playsWithoutSound()
{
    QFETCH(QString, file);
    QFETCH(bool, hasPicture);

    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    QWidget* widget = renderer->widget();
    widget->resize(160, 120);
    widget->show();
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player.audio()->setVolume(1.0);
    Reports reports(&player);
    bool sawGreen = false;
    connect(&player, &AVPlayer::positionChanged, widget,
            [&](qint64) { sawGreen |= centreShade(widget) == Shade::Green; });

    QElapsedTimer clock;
    clock.start();
    player.play(m_dir.filePath(file));
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    const qint64 tookMs = clock.elapsed();

    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));
    QVERIFY(!reports.durations.isEmpty());
    QVERIFY2(qAbs(reports.durations.last() - 1000) <= 100, qPrintable(QString::number(reports.durations.last())));
    QVERIFY2(reports.positions.size() >= 2, qPrintable(QString::number(reports.positions.size())));
    for (int i = 1; i < reports.positions.size(); ++i)
        QVERIFY(reports.positions.at(i) >= reports.positions.at(i - 1));
    QVERIFY2(reports.positions.last() >= 600, qPrintable(QString::number(reports.positions.last())));
    // In time with the clock: a pipeline whose sound went nowhere unpaced would race through it.
    QVERIFY2(tookMs >= 900, qPrintable(QString::number(tookMs)));
    QCoreApplication::processEvents();
    if (hasPicture) {
        QVERIFY(sawGreen);
        QCOMPARE(centreShade(widget), Shade::Red);
    } else {
        QCOMPARE(centreShade(widget), Shade::Black);
    }
}

void tst_QtAVNoSound::playsAgainAndPausesWithoutSound()
{
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    QWidget* widget = renderer->widget();
    widget->resize(160, 120);
    widget->show();
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    Reports reports(&player);
    const QString file = m_dir.filePath("h264-aac.mp4");

    player.play(file);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));

    // Played again on the same player, paused at its start: the first half's green holds.
    reports.log.clear();
    connect(&player, &AVPlayer::started, &player, [&player] { player.pause(true); });
    player.play(file);
    QTRY_COMPARE_WITH_TIMEOUT(reports.log, (QStringList{"started", "paused(true)"}), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(widget), Shade::Green, kWaitMs);
    player.pause(false);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    QCOMPARE(reports.log, (QStringList{"started", "paused(true)", "paused(false)", "stopped"}));
    QCOMPARE(centreShade(widget), Shade::Red);
}

// Paused before it opened: the run that has to be loaded again without sound opens paused too.
void tst_QtAVNoSound::pauseWhileOpeningHolds()
{
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    QWidget* widget = renderer->widget();
    widget->resize(160, 120);
    widget->show();
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    Reports reports(&player);

    player.play(m_dir.filePath("h264-aac.mp4"));
    player.pause(true);
    QTRY_COMPARE_WITH_TIMEOUT(reports.log, (QStringList{"started", "paused(true)"}), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(widget), Shade::Green, kWaitMs);
    QVERIFY(player.isPaused());
    // Held: while the same file, started only now on a second player, plays to its end, the paused one
    // does not end.
    AVPlayer reference;
    Reports referenceReports(&reference);
    reference.play(m_dir.filePath("h264-aac.mp4"));
    QTRY_VERIFY_WITH_TIMEOUT(referenceReports.log.contains("stopped"), kWaitMs);
    QCOMPARE(referenceReports.log, (QStringList{"started", "stopped"}));
    QCOMPARE(reports.log, (QStringList{"started", "paused(true)"}));
    QCOMPARE(centreShade(widget), Shade::Green);
    player.pause(false);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    QCOMPARE(reports.log, (QStringList{"started", "paused(true)", "paused(false)", "stopped"}));
    QCOMPARE(centreShade(widget), Shade::Red);
}

void tst_QtAVNoSound::unplayableFileSaysWhy_data()
{
    QTest::addColumn<QString>("file");

    QTest::newRow("random bytes") << QStringLiteral("noise.mp4");
    QTest::newRow("first third of a video with sound") << QStringLiteral("truncated.mp4");
    QTest::newRow("empty file") << QStringLiteral("empty.mp4");
    QTest::newRow("missing file") << QStringLiteral("never-made.mp4");
}

void tst_QtAVNoSound::unplayableFileSaysWhy()
{
    QFETCH(QString, file);

    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    renderer->widget()->resize(160, 120);
    AVPlayer player;
    player.setRenderer(renderer.get());
    Reports reports(&player);

    player.play(m_dir.filePath(file));
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    QVERIFY(!player.isPlaying());
    // The first third holds the first pictures: it may start before it fails.
    if (reports.log.first() == "started")
        reports.log.removeFirst();
    QCOMPARE(reports.log, (QStringList{"error", "stopped"}));
    QCOMPARE(reports.errors.size(), 1);
    QVERIFY(reports.errors.first().error() != QtAV::AVError::NoError);
    QVERIFY(!reports.errors.first().string().isEmpty());
    qInfo().noquote() << file << "->" << reports.errors.first().string();
}

QTEST_MAIN(tst_QtAVNoSound)
#include "tst_qtavnosound.moc"
