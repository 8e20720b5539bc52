// Playback through Qt Multimedia on a machine without a sound output: the sound server named by
// PULSE_SERVER refuses every connection (the suite's environment points it at a socket nobody listens
// on, so a machine that has a sound server behaves the same), and OpenAL Soft is given no back end.
// The suite runs twice: with Qt's own choice of sound output (GStreamer's autoaudiosink), and with the
// sound server's own element as playbin's sound output (QT_GSTREAMER_PLAYBIN_AUDIOSINK=pulsesink), which
// fails the whole pipeline when it cannot connect. Either way files play their pictures to the end
// without sound, in time, and a file that cannot be played says why. A recording of more than a minute
// plays on without sound, whenever its sound output fails, even when the program holds its pictures up
// for a moment or the machine is slow to turn its frames into images, and ends on its last picture; the
// position it tells never goes back, even when the program sees it open again without sound late.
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
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <memory>

using QtAV::AVPlayer;
using QtAV::VideoRenderer;

namespace {

// Sanity bounds for a loaded machine (a 1 s file, or 6 s of a recording, play within them many times
// over); the faults end a run at once with an error. A file that loses its error is loaded twice with the
// open bound below, within this one.
constexpr int kWaitMs = 60000;
// Where a row that holds up the main thread does so, in the recording.
constexpr qint64 kHoldUpAtMs = 500;

// Everything a player reports, in order.
// A player whose pictures go to a widget of 160x120 on the screen, ending as it is told.
struct ShownPlayer
{
    explicit ShownPlayer(QtAV::MediaEndAction endAction)
        : renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget)), widget(renderer->widget())
    {
        widget->resize(160, 120);
        widget->show();
        player.setRenderer(renderer.get());
        player.setMediaEndAction(endAction);
    }

    std::unique_ptr<VideoRenderer> renderer;
    QWidget* widget;
    AVPlayer player; // goes before the renderer it draws on
};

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
    void longRecordingPlaysWithoutSound_data();
    void longRecordingPlaysWithoutSound();
    void longRecordingPlaysOnABusyMachine_data();
    void longRecordingPlaysOnABusyMachine();
    void longRecordingGoesOnWhereItWasSent_data();
    void longRecordingGoesOnWhereItWasSent();
    void unplayableFileSaysWhy_data();
    void unplayableFileSaysWhy();

private:
    bool ffmpeg(const QStringList& args);
    static void addLongRecordingColumns();
    void playLongRecording();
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
    QtAVStandInSeam::setOpenTimeoutMs(20000);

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
    // 62 s as the recorder writes a class recording: the classroom's size (1280x720) at 15 fps, the sound
    // input first, encoded with the recorder's own settings; green for 56 s, red for the last 6 s. Frames
    // this large take the main thread long enough to turn into images that Qt's video sink, which waits a
    // bounded time for each one, gave up on them.
    QVERIFY(ffmpeg(QStringList{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=62", "-f", "lavfi",
                               "-i", "color=c=0x00ff00:s=1280x720:r=15:d=56", "-f", "lavfi", "-i",
                               "color=c=0xff0000:s=1280x720:r=15:d=6", "-filter_complex",
                               "[1:v][2:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "0:a", "-shortest",
                               "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt",
                               "yuv420p", "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-f", "mp4",
                               m_dir.filePath("long-recording.mp4")}));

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

    ShownPlayer shown(QtAV::MediaEndAction_KeepDisplay);
    AVPlayer& player = shown.player;
    QWidget* widget = shown.widget;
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
    ShownPlayer shown(QtAV::MediaEndAction_KeepDisplay);
    AVPlayer& player = shown.player;
    QWidget* widget = shown.widget;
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
    // The pause comes from a queued report of the start: a loaded machine may have played into the red half
    // by then. Sent back to its start while paused, it shows the green.
    player.seek(qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(widget), Shade::Green, kWaitMs);
    QVERIFY(player.isPaused());
    player.pause(false);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    QCOMPARE(reports.log, (QStringList{"started", "paused(true)", "paused(false)", "stopped"}));
    QCOMPARE(centreShade(widget), Shade::Red);
}

// Paused before it opened: the run that has to be loaded again without sound opens paused too.
void tst_QtAVNoSound::pauseWhileOpeningHolds()
{
    ShownPlayer shown(QtAV::MediaEndAction_KeepDisplay);
    AVPlayer& player = shown.player;
    QWidget* widget = shown.widget;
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

// Qt Test's bound on one test function (300 s) holds for all of its rows together: the rows are split
// between two functions, each a small part of that bound even on a machine five times slower.
void tst_QtAVNoSound::addLongRecordingColumns()
{
    QTest::addColumn<bool>("pausedFirst");
    QTest::addColumn<int>("holdUpMs"); // the main thread is held up this long once it runs; 0: never
    QTest::addColumn<int>("imageDelayMs"); // each frame takes this much longer to become an image
    QTest::addColumn<int>("soundFailsAtMs"); // a player with sound loses its sound output here; -1: never
    QTest::addColumn<bool>("toTheEnd"); // after playing on, skips to its last 3 s and plays to the end; else stops
    // the run that lost its sound output is sent back to where it was this long after it opened again
    QTest::addColumn<int>("resumeSeekDelayMs");
}

void tst_QtAVNoSound::longRecordingPlaysWithoutSound_data()
{
    addLongRecordingColumns();
    // The sound server refuses: a player with sound fails as it opens the file (with Qt's own choice of
    // sound output, the machine's fallback plays it on).
    QTest::newRow("played") << false << 0 << 0 << -1 << true << 0;
    QTest::newRow("paused as it starts") << true << 0 << 0 << -1 << false << 0;
    // The sound output goes away after the length is known, 2 s into the run: it goes on without sound
    // from there (when the server refused at once, it already plays without sound).
    QTest::newRow("sound output fails after 2 s") << false << 0 << 0 << 2000 << true << 0;
}

void tst_QtAVNoSound::longRecordingPlaysWithoutSound()
{
    playLongRecording();
}

void tst_QtAVNoSound::longRecordingPlaysOnABusyMachine_data()
{
    addLongRecordingColumns();
    // A busy program: the pictures wait on the main thread for longer than Qt's video sink waits for
    // one (300 ms); a slow machine only waits longer.
    QTest::newRow("main thread held up for 600 ms") << false << 600 << 0 << -1 << false << 0;
    // A slow or busy machine: a frame takes longer to become an image than the sink waits for it to be
    // taken (300 ms). Made inside present() while the sink waited, the first one failed the pipeline as
    // a stream error; a faster machine only hides it.
    QTest::newRow("frames take 400 ms to become images") << false << 0 << 400 << -1 << true << 0;
    // A busy program or a loaded machine sees the run that lost its sound output open again late, and
    // sends it back to where it was (2 s) late: 3 s after it opened. The positions told go on from there,
    // never through the new pipeline's own from before the seek took effect (its start, or wherever it
    // played on to). A slower machine only makes the wait longer.
    QTest::newRow("seek back 3 s late as the sound output fails after 2 s") << false << 0 << 0 << 2000 << false << 3000;
}

void tst_QtAVNoSound::longRecordingPlaysOnABusyMachine()
{
    playLongRecording();
}

// A recording of more than a minute at the classroom's size, whenever the sound output fails (as it opens,
// or after the length is known and the run has played on): the run goes on without sound where it was,
// with its picture, its length and no error, and ends on its last picture. The run is followed for 6 s of
// the recording past the last fault, which is where the faults end it (at once, with an error), not to
// its end: only the rows that check its end skip to its last 3 s. The row's data come from the caller's
// table.
void tst_QtAVNoSound::playLongRecording()
{
    QFETCH(bool, pausedFirst);
    QFETCH(int, holdUpMs);
    QFETCH(int, imageDelayMs);
    QFETCH(int, soundFailsAtMs);
    QFETCH(bool, toTheEnd);
    QFETCH(int, resumeSeekDelayMs);
    QtAVStandInSeam::setFrameImageDelayMs(imageDelayMs);
    QtAVStandInSeam::setSoundOutputFailsAtMs(soundFailsAtMs);
    QtAVStandInSeam::setResumeSeekDelayMs(resumeSeekDelayMs);
    const auto noSeams = qScopeGuard([] {
        QtAVStandInSeam::setFrameImageDelayMs(0);
        QtAVStandInSeam::setSoundOutputFailsAtMs(-1);
        QtAVStandInSeam::setResumeSeekDelayMs(0);
    });

    ShownPlayer shown(QtAV::MediaEndAction_KeepDisplay);
    AVPlayer& player = shown.player;
    QWidget* widget = shown.widget;
    Reports reports(&player);
    bool heldUp = false;
    if (holdUpMs > 0) {
        connect(&player, &AVPlayer::positionChanged, &player, [&heldUp, holdUpMs](qint64 ms) {
            if (heldUp || ms < kHoldUpAtMs)
                return;
            heldUp = true;
            QThread::msleep(holdUpMs);
        });
    }
    // Where the run was when its length was first told (-1 before it was told).
    qint64 lengthToldAtMs = -1;
    connect(&player, &AVPlayer::durationChanged, &player, [&](qint64 ms) {
        if (ms > 0 && lengthToldAtMs < 0)
            lengthToldAtMs = reports.positions.isEmpty() ? 0 : reports.positions.last();
    });
    if (pausedFirst)
        connect(&player, &AVPlayer::started, &player, [&player] { player.pause(true); });

    player.play(m_dir.filePath("long-recording.mp4"));
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("started") || reports.log.contains("stopped"), kWaitMs);
    const auto said = [&reports] {
        QStringList what = reports.log;
        for (const QtAV::AVError& e : qAsConst(reports.errors))
            what << e.string();
        return what.join(QStringLiteral(", "));
    };
    QVERIFY2(reports.log.first() == "started", qPrintable(said()));
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(widget), Shade::Green, kWaitMs);
    if (pausedFirst) {
        QTRY_COMPARE_WITH_TIMEOUT(reports.log, (QStringList{"started", "paused(true)"}), kWaitMs);
        player.pause(false);
    }
    // Running: 6 s of the recording go by past the last fault (a failed run stops at once and reports an
    // error; a run that started over would not get there).
    const qint64 lastFaultMs = std::max<qint64>({0, soundFailsAtMs, holdUpMs > 0 ? kHoldUpAtMs : 0});
    const qint64 playedMs = lastFaultMs + 6000;
    QTRY_VERIFY_WITH_TIMEOUT(
        (!reports.positions.isEmpty() && reports.positions.last() >= playedMs) || !player.isPlaying(), kWaitMs);
    QVERIFY2(player.isPlaying(), qPrintable(said()));
    QVERIFY2(reports.errors.isEmpty(), qPrintable(said()));
    QCOMPARE(heldUp, holdUpMs > 0);
    QVERIFY(!reports.durations.isEmpty());
    QVERIFY2(qAbs(reports.durations.last() - 62000) <= 200, qPrintable(QString::number(reports.durations.last())));
    // The length was known before the sound output failed.
    if (soundFailsAtMs >= 0)
        QVERIFY2(lengthToldAtMs >= 0 && lengthToldAtMs < soundFailsAtMs, qPrintable(QString::number(lengthToldAtMs)));

    // The run did not start over when it went on without sound, and its length stayed.
    for (int i = 1; i < reports.positions.size(); ++i) {
        QVERIFY2(reports.positions.at(i) >= reports.positions.at(i - 1),
                 qPrintable(QStringLiteral("%1 after %2").arg(reports.positions.at(i)).arg(reports.positions.at(i - 1))));
    }
    const int known = reports.durations.indexOf(reports.durations.last());
    for (int i = known; i < reports.durations.size(); ++i)
        QCOMPARE(reports.durations.at(i), reports.durations.last());
    // Its picture is still there (green up to 56 s).
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(widget), Shade::Green, kWaitMs);

    QStringList expected{"started"};
    if (pausedFirst)
        expected << "paused(true)" << "paused(false)";
    expected << "stopped";
    if (!toTheEnd) {
        player.stop();
        QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
        QCOMPARE(reports.log, expected);
        QVERIFY2(reports.errors.isEmpty(), qPrintable(said()));
        return;
    }
    // Near its end and on to it: the last picture (red) stays. The 3 s left play in time with the clock,
    // in a bound twenty times that; the faults end the run at once with an error, or never end it.
    player.seek(qint64(59000));
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    QCOMPARE(reports.log, expected);
    QVERIFY2(reports.errors.isEmpty(), qPrintable(said()));
    QVERIFY2(reports.positions.last() >= 59000, qPrintable(QString::number(reports.positions.last())));
    QCOMPARE(reports.durations.last(), player.duration());
    QCoreApplication::processEvents();
    QCOMPARE(centreShade(widget), Shade::Red);
}

void tst_QtAVNoSound::longRecordingGoesOnWhereItWasSent_data()
{
    QTest::addColumn<QList<qint64>>("seeksFromMs"); // once the run has played this far ...
    QTest::addColumn<QList<qint64>>("seeksToMs"); // ... it is sent here
    QTest::addColumn<QList<qint64>>("errorsAtMs"); // its pipeline fails with a stream error here, in order

    // The error comes as the run gets where it was sent, before it reported a position there (with Qt's
    // own choice of sound output, its sound output fails; without sound, the sink gives up on a frame).
    QTest::newRow("stream error as it gets where it was sent")
        << QList<qint64>{1000} << QList<qint64>{30000} << QList<qint64>{30000};
    // It went on from 20 s after an error there, was sent back to 3 s, and fails again at 6 s: away from
    // where it last went on, so it goes on again.
    QTest::newRow("stream error after a seek back before where it went on")
        << QList<qint64>{1000, 21500} << QList<qint64>{20000, 3000} << QList<qint64>{20000, 6000};
}

// A run sent elsewhere that fails there goes on from where it was sent, without sound, and never from
// where it was before it was sent; a run sent back fails no sooner for having gone on further along.
void tst_QtAVNoSound::longRecordingGoesOnWhereItWasSent()
{
    QFETCH(QList<qint64>, seeksFromMs);
    QFETCH(QList<qint64>, seeksToMs);
    QFETCH(QList<qint64>, errorsAtMs);
    QCOMPARE(seeksFromMs.size(), seeksToMs.size());
    QtAVStandInSeam::setStreamErrorsAtMs(errorsAtMs);
    const auto noSeams = qScopeGuard([] { QtAVStandInSeam::setStreamErrorsAtMs({}); });

    ShownPlayer shown(QtAV::MediaEndAction_Default);
    AVPlayer& player = shown.player;
    QWidget* widget = shown.widget;
    Reports reports(&player);
    const auto said = [&reports] {
        QStringList what = reports.log;
        for (const QtAV::AVError& e : qAsConst(reports.errors))
            what << e.string();
        return what.join(QStringLiteral(", "));
    };
    // Where each seek was made in the reports: a forward seek's run that reports a position well between
    // where it was and where it was sent went on from the old place (a report left from before the seek
    // lies at the old place).
    QList<int> seekIndexes;
    const auto wentThrough = [&]() -> QString {
        for (int i = 0; i < seekIndexes.size(); ++i) {
            const int end = i + 1 < seekIndexes.size() ? seekIndexes.at(i + 1) : reports.positions.size();
            for (int k = seekIndexes.at(i); k < end; ++k) {
                const qint64 ms = reports.positions.at(k);
                if (ms > seeksFromMs.at(i) + 1000 && ms < seeksToMs.at(i) - 1000)
                    return QStringLiteral("%1 ms after a seek from %2 to %3").arg(ms).arg(seeksFromMs.at(i)).arg(seeksToMs.at(i));
            }
        }
        return QString();
    };

    player.play(m_dir.filePath("long-recording.mp4"));
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("started") || reports.log.contains("stopped"), kWaitMs);
    QVERIFY2(reports.log.first() == "started", qPrintable(said()));
    for (int i = 0; i < seeksFromMs.size(); ++i) {
        const int since = reports.positions.size();
        // Reports after the last seek only: one left from before it could lie past where this one starts.
        QTRY_VERIFY_WITH_TIMEOUT((reports.positions.size() > since && reports.positions.last() >= seeksFromMs.at(i) &&
                                  reports.positions.last() < seeksFromMs.at(i) + 8000) ||
                                     !player.isPlaying() || !wentThrough().isEmpty(),
                                 kWaitMs);
        QVERIFY2(player.isPlaying(), qPrintable(said()));
        QVERIFY2(wentThrough().isEmpty(), qPrintable(wentThrough()));
        seekIndexes << reports.positions.size();
        player.seek(seeksToMs.at(i));
    }
    // 6 s of the recording past the last error (a report left from before the last seek lies outside).
    const qint64 playedMs = errorsAtMs.last() + 6000;
    QTRY_VERIFY_WITH_TIMEOUT((reports.positions.size() > seekIndexes.last() && reports.positions.last() >= playedMs &&
                              reports.positions.last() < playedMs + 8000) ||
                                 !player.isPlaying() || !wentThrough().isEmpty(),
                             kWaitMs);
    QVERIFY2(player.isPlaying(), qPrintable(said()));
    QVERIFY2(reports.errors.isEmpty(), qPrintable(said()));
    QVERIFY2(wentThrough().isEmpty(), qPrintable(wentThrough()));
    // Every error came: the run went on without sound past each (a position before any left, then one past
    // it, would use one up).
    QVERIFY(!QtAVStandInSeam::takeStreamErrorAt(-1) && !QtAVStandInSeam::takeStreamErrorAt(std::numeric_limits<qint64>::max()));
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(widget), Shade::Green, kWaitMs);
    player.stop();
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), kWaitMs);
    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));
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
