// The player's logic on the fake back end: what it asks of the back end, the signals it reports and
// their order, seeking and volume arithmetic, what the renderer shows at a file's end, renderers and
// players destroyed in either order, and the log switch. Nothing is decoded.
#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>
#include <QtAVStandInFakeBackend.h>
#include <QtAVStandInSeam.h>

#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <limits>
#include <memory>

using QtAV::AVPlayer;
using QtAV::VideoRenderer;

// Tests AVPlayer's logic against a fake back end that a seam installs in place of the real one.
// Each test builds a Rig, which makes a player, finds its fake back end, records every signal the
// player emits as text and forgets the back-end calls made so far. Script rows drive the player
// and the fake through runStep. Reports are delivered as posted events, so each test flushes them
// with sendPostedEvents before comparing the recorded reports, the fake's call list and the
// player's state. Renderer tests grab the widget and compare pixels, and the two metatype
// declarations let QFETCH carry MediaEndAction and LogLevel columns.
Q_DECLARE_METATYPE(QtAV::MediaEndAction)
Q_DECLARE_METATYPE(QtAV::LogLevel)

namespace {

// Everything a player reports, in order, as text.
QStringList* recordReports(AVPlayer* player)
{
    // The list lives on the heap and is deleted when the player is destroyed, so it must not be
    // read after the player is gone; the player is also the context of each lambda, so recording
    // stops with it.
    auto* log = new QStringList;
    QObject::connect(player, &QObject::destroyed, [log] { delete log; });
    QObject::connect(player, &AVPlayer::started, player, [log] { *log << "started"; });
    QObject::connect(player, &AVPlayer::stopped, player, [log] { *log << "stopped"; });
    QObject::connect(player, &AVPlayer::paused, player,
                     [log](bool p) { *log << (p ? "paused(true)" : "paused(false)"); });
    QObject::connect(player, &AVPlayer::positionChanged, player,
                     [log](qint64 ms) { *log << QStringLiteral("position(%1)").arg(ms); });
    QObject::connect(player, &AVPlayer::durationChanged, player,
                     [log](qint64 ms) { *log << QStringLiteral("duration(%1)").arg(ms); });
    QObject::connect(player, &AVPlayer::error, player, [log](const QtAV::AVError& e) {
        // Maps the error kind to a short word, with any other kind written as "none", and appends
        // the error's text: a fake failure during play reads "error(read: broken)".
        const char* code = e.error() == QtAV::AVError::OpenError   ? "open"
                           : e.error() == QtAV::AVError::ReadError ? "read"
                                                                   : "none";
        *log << QStringLiteral("error(%1: %2)").arg(QLatin1String(code), e.string());
    });
    return log;
}

// Runs one step of a script against the player and its fake back end.
void runStep(const QString& step, AVPlayer& player, QtAVStandInFakeBackend& fake)
{
    // "setFile:/v/a.mp4" gives verb "setFile" and arg "/v/a.mp4"; section(':', 1) keeps everything
    // after the first colon, so a path containing colons stays whole. "play" with no colon leaves
    // arg empty and plays the current file.
    const QString verb = step.section(':', 0, 0);
    const QString arg = step.section(':', 1);
    if (verb == "setFile")
        player.setFile(arg);
    else if (verb == "play" && arg.isEmpty())
        player.play();
    else if (verb == "play")
        player.play(arg);
    else if (verb == "pause")
        player.pause(true);
    else if (verb == "resume")
        player.pause(false);
    else if (verb == "toggle")
        player.togglePause();
    else if (verb == "stop")
        player.stop();
    else if (verb == "holdOpen")
        fake.setOpenOnStart(false);
    else if (verb == "open")
        fake.reportOpened();
    else if (verb == "pos")
        fake.reportPosition(arg.toLongLong());
    else if (verb == "dur")
        fake.reportDuration(arg.toLongLong());
    else if (verb == "end")
        fake.reportFinished();
    else if (verb == "fail")
        fake.reportFailure(QStringLiteral("broken"));
    else
        QFAIL(qPrintable("unknown step " + step));
}

// A solid RGB32 picture, 16x12 unless given a size, used as a frame the fake hands to the
// renderer.
QImage filled(const QColor& colour, const QSize& size = QSize(16, 12))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Renders the widget to an image and reads its middle pixel; for a 32x24 widget that is (16, 12).
QColor centreOf(QWidget* widget)
{
    const QImage shot = widget->grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

// Messages gathered by captureLog, which keeps only those whose category equals the library's
// category string and drops the rest.
QStringList g_logged;
void captureLog(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (context.category && QByteArray(context.category) == "tolvane.qtav")
        g_logged << message;
}

} // namespace

// Test class whose slots each build their own players; initTestCase must run first so every player
// gets the fake back end.
class tst_QtAVPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void script_data();
    void script();
    void signalsArriveAfterTheCall();
    void seekRelative_data();
    void seekRelative();
    void seekAbsolute_data();
    void seekAbsolute();
    void volume_data();
    void volume();
    void pictureAfterRun_data();
    void pictureAfterRun();
    void pictureFitsWithBars();
    void rendererDestroyedDetachesFromThePlayer();
    void rendererMovesBetweenPlayers();
    void playerDestroyedBeforeItsRenderer();
    void playerDestroyedWithReportsPending();
    void logLevel_data();
    void logLevel();
    void seamChoosesTheBackend();

private:
    // Player plus its fake back end plus its report log. The player member is declared before
    // fake, so it is built first and fakeBackendOf receives a live player.
    struct Rig
    {
        Rig() : player(new AVPlayer), fake(QtAVStandInSeam::fakeBackendOf(player.get()))
        {
            log = recordReports(player.get());
            // Forgets the calls the new player made while constructing, such as its initial
            // volume, so expected call lists start at the test's own steps.
            fake->clearCalls();
        }
        // A file of the given length, playing or not, with the calls so far forgotten so that a
        // test sees only what its seek makes.
        void openForSeek(qint64 durationMs, bool started)
        {
            // Only setFile, play and the duration report go in; clearCalls after them means the
            // calls list afterwards holds nothing but the seek under test.
            player->setFile(QStringLiteral("/a"));
            if (started)
                player->play();
            fake->reportDuration(durationMs);
            fake->clearCalls();
        }
        // Held by unique_ptr so a test can destroy the player early with reset and see how a
        // renderer or another player copes.
        std::unique_ptr<AVPlayer> player;
        // Not deleted by Rig; it is looked up through the seam from the player.
        QtAVStandInFakeBackend* fake;
        QStringList* log;
    };
};

void tst_QtAVPlayer::initTestCase()
{
    // Set before any player exists; every AVPlayer made afterwards takes the fake back end.
    QtAVStandInSeam::useFakeBackend();
}

void tst_QtAVPlayer::cleanupTestCase()
{
    // Returns the seam to the real back end after the last test.
    QtAVStandInSeam::reset();
}

void tst_QtAVPlayer::script_data()
{
    // steps feed runStep in order; reports is the expected signal log; calls is what the player
    // asked of the fake; playing and paused are the player's state at the end.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<bool>("paused");

    QTest::newRow("setFile alone") << QStringList{"setFile:/v/a.mp4"} << QStringList{}
                                   << QStringList{"setFile(/v/a.mp4)"} << false << false;
    QTest::newRow("play(path)") << QStringList{"play:/v/a.mp4"} << QStringList{"started"}
                                << QStringList{"setFile(/v/a.mp4)", "play()"} << true << false;
    QTest::newRow("setFile then play") << QStringList{"setFile:/v/a.mp4", "play"} << QStringList{"started"}
                                       << QStringList{"setFile(/v/a.mp4)", "play()"} << true << false;
    QTest::newRow("play without a file") << QStringList{"play"} << QStringList{} << QStringList{} << false << false;
    QTest::newRow("pause, resume, stop") << QStringList{"play:/a", "pause", "resume", "stop"}
                                         << QStringList{"started", "paused(true)", "paused(false)", "stopped"}
                                         << QStringList{"setFile(/a)", "play()", "pause(true)", "pause(false)",
                                                        "stop()"}
                                         << false << false;
    QTest::newRow("toggle once") << QStringList{"play:/a", "toggle"} << QStringList{"started", "paused(true)"}
                                 << QStringList{"setFile(/a)", "play()", "pause(true)"} << true << true;
    QTest::newRow("toggle twice") << QStringList{"play:/a", "toggle", "toggle"}
                                  << QStringList{"started", "paused(true)", "paused(false)"}
                                  << QStringList{"setFile(/a)", "play()", "pause(true)", "pause(false)"} << true
                                  << false;
    QTest::newRow("pause twice") << QStringList{"play:/a", "pause", "pause"} << QStringList{"started", "paused(true)"}
                                 << QStringList{"setFile(/a)", "play()", "pause(true)"} << true << true;
    QTest::newRow("resume while playing") << QStringList{"play:/a", "resume"} << QStringList{"started"}
                                          << QStringList{"setFile(/a)", "play()"} << true << false;
    QTest::newRow("play to the end") << QStringList{"play:/a", "dur:1000", "pos:400", "pos:800", "end"}
                                     << QStringList{"started", "duration(1000)", "position(400)", "position(800)",
                                                    "stopped"}
                                     << QStringList{"setFile(/a)", "play()"} << false << false;
    QTest::newRow("play again after the end")
        << QStringList{"play:/a", "end", "play"} << QStringList{"started", "stopped", "started"}
        << QStringList{"setFile(/a)", "play()", "play()"} << true << false;
    // A second play while playing makes the player stop first, so stopped is reported before the
    // new started.
    QTest::newRow("play while playing starts over")
        << QStringList{"play:/a", "pos:300", "play"} << QStringList{"started", "position(300)", "stopped", "started"}
        << QStringList{"setFile(/a)", "play()", "stop()", "play()"} << true << false;
    QTest::newRow("next file: stop, setFile, play")
        << QStringList{"play:/a", "stop", "setFile:/b", "play"} << QStringList{"started", "stopped", "started"}
        << QStringList{"setFile(/a)", "play()", "stop()", "setFile(/b)", "play()"} << true << false;
    // While nothing plays, pause, resume, toggle and stop reach neither the back end nor the
    // report log; only setFile is passed on.
    QTest::newRow("calls while stopped do nothing") << QStringList{"setFile:/a", "pause", "resume", "toggle", "stop"}
                                                    << QStringList{} << QStringList{"setFile(/a)"} << false << false;
    QTest::newRow("stop twice") << QStringList{"play:/a", "stop", "stop"} << QStringList{"started", "stopped"}
                                << QStringList{"setFile(/a)", "play()", "stop()"} << false << false;
    QTest::newRow("stop while paused") << QStringList{"play:/a", "pause", "stop"}
                                       << QStringList{"started", "paused(true)", "stopped"}
                                       << QStringList{"setFile(/a)", "play()", "pause(true)", "stop()"} << false
                                       << false;
    // The fake is held before opening, so a failure there is an open error and no started is ever
    // reported.
    QTest::newRow("failure while opening")
        << QStringList{"holdOpen", "play:/a", "fail"} << QStringList{"error(open: broken)", "stopped"}
        << QStringList{"setFile(/a)", "play()"} << false << false;
    QTest::newRow("failure while playing")
        << QStringList{"play:/a", "fail"} << QStringList{"started", "error(read: broken)", "stopped"}
        << QStringList{"setFile(/a)", "play()"} << false << false;
    // A pause before the file opens is still forwarded and reported, and the player ends paused
    // once open arrives.
    QTest::newRow("pause while opening") << QStringList{"holdOpen", "play:/a", "pause", "open"}
                                         << QStringList{"started", "paused(true)"}
                                         << QStringList{"setFile(/a)", "play()", "pause(true)"} << true << true;
    // A position reported before the file opens is dropped; only position(200), after open, is
    // reported.
    QTest::newRow("positions while opening")
        << QStringList{"holdOpen", "play:/a", "pos:100", "open", "pos:200"} << QStringList{"started", "position(200)"}
        << QStringList{"setFile(/a)", "play()"} << true << false;
    // Once stopped, later position, open, end and failure reports from the fake produce nothing.
    QTest::newRow("reports after stop") << QStringList{"play:/a", "stop", "pos:500", "open", "end", "fail"}
                                        << QStringList{"started", "stopped"}
                                        << QStringList{"setFile(/a)", "play()", "stop()"} << false << false;
    // After a failure has already stopped the player, a further end adds no second stopped.
    QTest::newRow("end after failure") << QStringList{"play:/a", "fail", "end"}
                                       << QStringList{"started", "error(read: broken)", "stopped"}
                                       << QStringList{"setFile(/a)", "play()"} << false << false;
    QTest::newRow("opened twice") << QStringList{"play:/a", "open"} << QStringList{"started"}
                                  << QStringList{"setFile(/a)", "play()"} << true << false;
    QTest::newRow("setFile while playing") << QStringList{"play:/a", "setFile:/b"} << QStringList{"started"}
                                           << QStringList{"setFile(/a)", "play()", "setFile(/b)"} << true << false;
    // A duration is reported even while nothing plays and costs no back-end call.
    QTest::newRow("duration while stopped")
        << QStringList{"dur:5000"} << QStringList{"duration(5000)"} << QStringList{} << false << false;
}

void tst_QtAVPlayer::script()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, reports);
    QFETCH(QStringList, calls);
    QFETCH(bool, playing);
    QFETCH(bool, paused);

    Rig rig;
    for (const QString& step : steps)
        runStep(step, *rig.player, *rig.fake);
    // Reports are posted, not emitted inside the calls, so they must be flushed before the log is
    // compared.
    QCoreApplication::sendPostedEvents();

    QCOMPARE(*rig.log, reports);
    QCOMPARE(rig.fake->calls(), calls);
    QCOMPARE(rig.player->isPlaying(), playing);
    QCOMPARE(rig.player->isPaused(), paused);
}

void tst_QtAVPlayer::signalsArriveAfterTheCall()
{
    Rig rig;
    QStringList seenInsideCalls;
    // Separate from the Rig log so the test can see whether anything fires while play, pause and
    // stop are still running.
    connect(rig.player.get(), &AVPlayer::started, rig.player.get(), [&] { seenInsideCalls << "started"; });
    connect(rig.player.get(), &AVPlayer::stopped, rig.player.get(), [&] { seenInsideCalls << "stopped"; });

    rig.player->play(QStringLiteral("/v/a.mp4"));
    rig.player->pause(true);
    rig.player->stop();
    // Both lists are empty here because no event has been processed yet; the three reports arrive
    // only after the flush, in call order.
    QVERIFY(seenInsideCalls.isEmpty());
    QVERIFY(rig.log->isEmpty());
    QCoreApplication::sendPostedEvents();
    QCOMPARE(*rig.log, (QStringList{"started", "paused(true)", "stopped"}));
    // The path passed to play(path) stays the player's file after stop.
    QCOMPARE(rig.player->file(), QStringLiteral("/v/a.mp4"));
}

void tst_QtAVPlayer::seekRelative_data()
{
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<bool>("started");
    QTest::addColumn<double>("relative");
    QTest::addColumn<QStringList>("calls");

    // The relative seek multiplies the fraction by the duration: 0.5 of 1000 ms gives seek(500).
    QTest::newRow("half of 1000 ms") << qint64(1000) << true << 0.5 << QStringList{"seek(500)"};
    QTest::newRow("a third of 90000 ms") << qint64(90000) << true << 1.0 / 3 << QStringList{"seek(30000)"};
    // 0.999 × 7 = 6.993 ms, which becomes 7, so the result is rounded, not truncated to 6.
    QTest::newRow("0.999 of 7 ms rounds") << qint64(7) << true << 0.999 << QStringList{"seek(7)"};
    QTest::newRow("start") << qint64(1000) << true << 0.0 << QStringList{"seek(0)"};
    // Fractions outside 0..1 are clamped: 1.5 becomes the full 1000 ms and -0.25 becomes 0.
    QTest::newRow("above 1") << qint64(1000) << true << 1.5 << QStringList{"seek(1000)"};
    QTest::newRow("below 0") << qint64(1000) << true << -0.25 << QStringList{"seek(0)"};
    // NaN and infinity, an unknown length of 0 ms, and a stopped player each lead to no seek call
    // at all.
    QTest::newRow("not a number") << qint64(1000) << true << std::numeric_limits<double>::quiet_NaN() << QStringList{};
    QTest::newRow("infinite") << qint64(1000) << true << std::numeric_limits<double>::infinity() << QStringList{};
    QTest::newRow("length unknown") << qint64(0) << true << 0.5 << QStringList{};
    QTest::newRow("stopped") << qint64(1000) << false << 0.5 << QStringList{};
}

void tst_QtAVPlayer::seekRelative()
{
    QFETCH(qint64, duration);
    QFETCH(bool, started);
    QFETCH(double, relative);
    QFETCH(QStringList, calls);

    Rig rig;
    rig.openForSeek(duration, started);

    // qreal is the overload that treats the value as a fraction rather than as milliseconds.
    rig.player->seek(qreal(relative));
    QCOMPARE(rig.fake->calls(), calls);
}

void tst_QtAVPlayer::seekAbsolute_data()
{
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<bool>("started");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<qint64>("position");

    // position is what the player reports right after the seek, with no position report from the
    // fake and no event flush.
    QTest::newRow("inside") << qint64(1000) << true << qint64(400) << QStringList{"seek(400)"} << qint64(400);
    // A target past a known length is clamped to it: 5000 ms in a 1000 ms file seeks to 1000, and
    // -20 seeks to 0.
    QTest::newRow("past the end") << qint64(1000) << true << qint64(5000) << QStringList{"seek(1000)"} << qint64(1000);
    QTest::newRow("negative") << qint64(1000) << true << qint64(-20) << QStringList{"seek(0)"} << qint64(0);
    // With the length unknown there is no upper limit, so 5000 ms passes as asked.
    QTest::newRow("length unknown") << qint64(0) << true << qint64(5000) << QStringList{"seek(5000)"} << qint64(5000);
    // A stopped player sends nothing and its position stays 0.
    QTest::newRow("stopped") << qint64(1000) << false << qint64(400) << QStringList{} << qint64(0);
}

void tst_QtAVPlayer::seekAbsolute()
{
    QFETCH(qint64, duration);
    QFETCH(bool, started);
    QFETCH(qint64, ms);
    QFETCH(QStringList, calls);
    QFETCH(qint64, position);

    Rig rig;
    rig.openForSeek(duration, started);

    rig.player->seek(ms);
    QCOMPARE(rig.fake->calls(), calls);
    QCOMPARE(rig.player->position(), position);
}

void tst_QtAVPlayer::volume_data()
{
    QTest::addColumn<double>("asked");
    QTest::addColumn<double>("kept");
    QTest::addColumn<QStringList>("calls");

    // kept is the volume after clamping to 0..1; the fake writes the value without trailing zeros,
    // as setVolume(0.5) or setVolume(1).
    QTest::newRow("half") << 0.5 << 0.5 << QStringList{"setVolume(0.5)"};
    QTest::newRow("silent") << 0.0 << 0.0 << QStringList{"setVolume(0)"};
    QTest::newRow("full") << 1.0 << 1.0 << QStringList{"setVolume(1)"};
    QTest::newRow("above full") << 2.0 << 1.0 << QStringList{"setVolume(1)"};
    QTest::newRow("below silent") << -1.0 << 0.0 << QStringList{"setVolume(0)"};
    // NaN is ignored: the volume stays at the starting 1 and no call is made.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 1.0 << QStringList{};
}

void tst_QtAVPlayer::volume()
{
    QFETCH(double, asked);
    QFETCH(double, kept);
    QFETCH(QStringList, calls);

    // Built without a Rig, since Rig would clear the construction-time volume call this test
    // checks.
    AVPlayer player;
    QtAVStandInFakeBackend* fake = QtAVStandInSeam::fakeBackendOf(&player);
    QVERIFY(fake);
    // A new player starts at full volume and says so to its back end.
    QCOMPARE(fake->calls(), QStringList{"setVolume(1)"});
    // Cleared so the comparison below sees only the call made by setVolume.
    fake->clearCalls();
    QVERIFY(player.audio());

    player.audio()->setVolume(qreal(asked));
    QCOMPARE(player.audio()->volume(), qreal(kept));
    QCOMPARE(fake->calls(), calls);
    // The fake's own stored volume matches the player's, so the clamped value is what reaches the
    // back end.
    QCOMPARE(fake->volume(), qreal(kept));
}

void tst_QtAVPlayer::pictureAfterRun_data()
{
    QTest::addColumn<QtAV::MediaEndAction>("endAction");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QColor>("shown");

    // Red is the last frame shown; black means the renderer has cleared its picture.
    const QColor red(255, 0, 0);
    const QColor black(0, 0, 0);
    // Keep display holds the last frame only when the file ends by itself; a stop call, a failure
    // or a new play clears it even with that setting.
    QTest::newRow("end, keep display") << QtAV::MediaEndAction_KeepDisplay << "end" << red;
    QTest::newRow("end, default") << QtAV::MediaEndAction_Default << "end" << black;
    QTest::newRow("stop by a call, keep display") << QtAV::MediaEndAction_KeepDisplay << "stop" << black;
    QTest::newRow("failure, keep display") << QtAV::MediaEndAction_KeepDisplay << "fail" << black;
    // Pausing leaves the picture in place even under the default action.
    QTest::newRow("pause, default") << QtAV::MediaEndAction_Default << "pause" << red;
    QTest::newRow("play again, keep display") << QtAV::MediaEndAction_KeepDisplay << "play" << black;
}

void tst_QtAVPlayer::pictureAfterRun()
{
    QFETCH(QtAV::MediaEndAction, endAction);
    QFETCH(QString, step);
    QFETCH(QColor, shown);

    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    QVERIFY(renderer && renderer->widget());
    // A fixed size makes the centre pixel (16, 12) in every row.
    renderer->widget()->resize(32, 24);
    Rig rig;
    rig.player->setRenderer(renderer.get());
    rig.player->setMediaEndAction(endAction);
    rig.player->play(QStringLiteral("/a"));
    // Before any frame arrives the widget shows black.
    QCOMPARE(centreOf(renderer->widget()), QColor(0, 0, 0));
    rig.fake->reportFrame(filled(Qt::red));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(centreOf(renderer->widget()), QColor(255, 0, 0));

    // The same step words as the script test drive the fake or the player here.
    runStep(step, *rig.player, *rig.fake);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(centreOf(renderer->widget()), shown);
}

void tst_QtAVPlayer::pictureFitsWithBars()
{
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    QWidget* widget = renderer->widget();
    Rig rig;
    rig.player->setRenderer(renderer.get());
    rig.player->play(QStringLiteral("/a"));
    // A 160x120 frame has a 4:3 shape, so any box of another shape needs bars.
    rig.fake->reportFrame(filled(Qt::green, QSize(160, 120)));
    QCoreApplication::sendPostedEvents();

    // 4:3 in a square: bars above and below; in a wide box: bars left and right.
    widget->resize(200, 200);
    // In 200x200 the frame scales to 200 wide and 150 high, leaving 25-pixel bars: y 10 and y 190
    // fall in them and y 30 in the picture.
    QImage shot = widget->grab().toImage();
    QCOMPARE(shot.pixelColor(100, 10), QColor(0, 0, 0));
    QCOMPARE(shot.pixelColor(100, 30), QColor(0, 255, 0));
    QCOMPARE(shot.pixelColor(100, 190), QColor(0, 0, 0));
    widget->resize(400, 150);
    // In 400x150 the frame scales to 200 wide and 150 high, leaving 100-pixel bars: x 50 and x 350
    // fall in them and x 200 in the picture.
    shot = widget->grab().toImage();
    QCOMPARE(shot.pixelColor(50, 75), QColor(0, 0, 0));
    QCOMPARE(shot.pixelColor(200, 75), QColor(0, 255, 0));
    QCOMPARE(shot.pixelColor(350, 75), QColor(0, 0, 0));
}

void tst_QtAVPlayer::rendererDestroyedDetachesFromThePlayer()
{
    Rig rig;
    // Kept as a raw pointer: once its widget is parented to the view, resetting the view is what
    // ends the renderer here.
    VideoRenderer* renderer = VideoRenderer::create(QtAV::VideoRendererId_Widget);
    auto view = std::make_unique<QWidget>();
    renderer->widget()->setParent(view.get());
    rig.player->setRenderer(renderer);
    QVERIFY(rig.fake->hasVideoSurface());
    rig.player->play(QStringLiteral("/a"));

    // The view takes the renderer with it while the file plays.
    view.reset();
    // The fake loses its video surface as soon as the renderer goes, so the frame reported next
    // has nowhere to land, and the player still stops normally.
    QVERIFY(!rig.fake->hasVideoSurface());
    rig.fake->reportFrame(filled(Qt::red));
    rig.player->stop();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(*rig.log, (QStringList{"started", "stopped"}));

    // A new renderer attaches as usual.
    std::unique_ptr<VideoRenderer> next(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    // A fresh renderer gives the fake a surface again after the earlier one was destroyed.
    rig.player->setRenderer(next.get());
    QVERIFY(rig.fake->hasVideoSurface());
}

void tst_QtAVPlayer::rendererMovesBetweenPlayers()
{
    Rig first;
    Rig second;
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    first.player->setRenderer(renderer.get());
    // Setting the renderer on a second player takes it away from the first, whose fake loses its
    // surface.
    second.player->setRenderer(renderer.get());
    QVERIFY(!first.fake->hasVideoSurface());
    QVERIFY(second.fake->hasVideoSurface());

    // The first player no longer holds it: its end must not clear the second's picture.
    renderer->widget()->resize(32, 24);
    first.player->play(QStringLiteral("/a"));
    second.player->play(QStringLiteral("/b"));
    second.fake->reportFrame(filled(Qt::red));
    // The first player's end, flushed after the second's red frame, must leave the red picture in
    // place.
    first.fake->reportFinished();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(centreOf(renderer->widget()), QColor(255, 0, 0));

    // The first player goes first; the second then lets go of the renderer explicitly before the
    // renderer itself is destroyed.
    first.player.reset();
    second.player->setRenderer(nullptr);
    QVERIFY(!second.fake->hasVideoSurface());
    renderer.reset();
}

void tst_QtAVPlayer::playerDestroyedBeforeItsRenderer()
{
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    renderer->widget()->resize(32, 24);
    {
        Rig rig;
        rig.player->setRenderer(renderer.get());
        rig.player->play(QStringLiteral("/a"));
        rig.fake->reportFrame(filled(Qt::red));
        // Flushed inside the scope so the red frame is drawn before the Rig and its player are
        // destroyed.
        QCoreApplication::sendPostedEvents();
    }
    // The renderer outlives the player, keeps its picture and can serve another.
    QCOMPARE(centreOf(renderer->widget()), QColor(255, 0, 0));
    // Another player can take the same renderer, and destroying the renderer removes the surface
    // from that player's fake.
    Rig other;
    other.player->setRenderer(renderer.get());
    QVERIFY(other.fake->hasVideoSurface());
    renderer.reset();
    QVERIFY(!other.fake->hasVideoSurface());
}

void tst_QtAVPlayer::playerDestroyedWithReportsPending()
{
    // The watcher outlives the player and is the receiver, so any delivered report would still
    // reach the counter.
    QObject watcher;
    int reports = 0;
    auto player = std::make_unique<AVPlayer>();
    connect(player.get(), &AVPlayer::started, &watcher, [&reports] { ++reports; });
    connect(player.get(), &AVPlayer::stopped, &watcher, [&reports] { ++reports; });
    player->play(QStringLiteral("/a"));
    player->stop();
    player.reset();
    // started and stopped were posted before the player was destroyed; none is delivered
    // afterwards, so the count stays 0.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(reports, 0);
}

void tst_QtAVPlayer::logLevel_data()
{
    QTest::addColumn<QtAV::LogLevel>("level");
    QTest::addColumn<bool>("logs");

    QTest::newRow("all") << QtAV::LogAll << true;
    QTest::newRow("off") << QtAV::LogOff << false;
}

void tst_QtAVPlayer::logLevel()
{
    QFETCH(QtAV::LogLevel, level);
    QFETCH(bool, logs);

    // The level is set before the player exists and the handler is installed before the failing
    // play, so any message from the open error is caught.
    QtAV::setLogLevel(level);
    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureLog);
    {
        Rig rig;
        // Opening this path fails with the message "cannot open /broken.mp4", as the report below
        // shows.
        rig.fake->setFailingSource(QStringLiteral("/broken.mp4"));
        rig.player->play(QStringLiteral("/broken.mp4"));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(*rig.log, (QStringList{"error(open: cannot open /broken.mp4)", "stopped"}));
    }
    // The previous handler and the LogAll level are restored before the comparison, so a failing
    // check cannot leave them changed for later tests.
    qInstallMessageHandler(previous);
    QtAV::setLogLevel(QtAV::LogAll);
    QCOMPARE(!g_logged.isEmpty(), logs);
}

void tst_QtAVPlayer::seamChoosesTheBackend()
{
    // A subclass of the fake, so fakeBackendOf still finds it while the counter shows the factory
    // was used.
    class Counting : public QtAVStandInFakeBackend
    {
    };
    int made = 0;
    // The factory runs once for each player made while it is installed: one player gives made ==
    // 1.
    QtAVStandInSeam::setBackendFactory([&made] {
        ++made;
        return new Counting;
    });
    {
        AVPlayer player;
        QCOMPARE(made, 1);
        QVERIFY(QtAVStandInSeam::fakeBackendOf(&player));
    }
    // Back to the real one: a back end, not the fake.
    QtAVStandInSeam::reset();
    {
        AVPlayer player;
        // After reset a player has a back end that is not the fake, and the factory is not called
        // again.
        QVERIFY(QtAVStandInSeam::backendOf(&player));
        QVERIFY(!QtAVStandInSeam::fakeBackendOf(&player));
        QCOMPARE(made, 1);
    }
    // Puts the fake back for whatever runs next; the player built below shows it is in effect
    // again.
    QtAVStandInSeam::useFakeBackend();
    AVPlayer player;
    QVERIFY(QtAVStandInSeam::fakeBackendOf(&player));
}

// QTEST_MAIN creates the application object and runs each private slot in turn, calling the _data
// slot before each data-driven test.
QTEST_MAIN(tst_QtAVPlayer)
#include "tst_qtavplayer.moc"
