// Real playback through Qt Multimedia of small files made by ffmpeg at test time: the pictures the
// widget renderer paints, the player's reports, a file's end with and without the last frame kept,
// seeking, files that cannot be played, and the GUI thread of a fresh process on an X server while its
// first video starts.
#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>
#include <QtAVStandInSeam.h>

#include "GuiTurnWatch.h"
#include "PictureShade.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <time.h>

using QtAV::AVPlayer;
using QtAV::VideoRenderer;

namespace {

// Everything a player reports, in order.
struct Reports
{
    explicit Reports(AVPlayer* player)
    {
        QObject::connect(player, &AVPlayer::started, player, [this] { log << "started"; });
        QObject::connect(player, &AVPlayer::stopped, player, [this] { log << "stopped"; });
        QObject::connect(player, &AVPlayer::paused, player,
                         [this](bool p) { log << (p ? "paused(true)" : "paused(false)"); });
        QObject::connect(player, &AVPlayer::positionChanged, player, [this](qint64 ms) { positions << ms; });
        QObject::connect(player, &AVPlayer::durationChanged, player, [this](qint64 ms) { durations << ms; });
    }
    QStringList log;
    QList<qint64> positions;
    QList<qint64> durations;
};

const char* shadeName(Shade s)
{
    switch (s) {
    case Shade::Black: return "black";
    case Shade::Green: return "green";
    case Shade::Red: return "red";
    case Shade::Other: return "other";
    }
    return "?";
}

// Where a run's screenshots go: beside the test program, in the build folder.
QString screenshotPath(const QString& name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

constexpr char kPlayFirstVideo[] = "--play-first-video";

// What the calling thread has done since the process started, as Linux's scheduler counts it.
struct ThreadTimes
{
    qint64 wallNs = 0;
    qint64 runningNs = 0; // on a processor
    qint64 queuedNs = 0;  // ready, waiting for a processor
    qint64 sleeps = 0;    // times it gave up its processor to wait (voluntary context switches)
};

ThreadTimes threadTimes()
{
    ThreadTimes t;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    t.wallNs = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    QFile schedstat(QStringLiteral("/proc/thread-self/schedstat"));
    if (schedstat.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = schedstat.readAll().simplified().split(' ');
        t.runningNs = fields.value(0).toLongLong();
        t.queuedNs = fields.value(1).toLongLong();
    }
    QFile status(QStringLiteral("/proc/thread-self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                t.sleeps = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return t;
}

// The child of firstVideoOnAnXServerKeepsTheGuiTurning: a fresh process on the display it was given plays
// one file to its end, as the program plays a page's first video: with its window up, a player made in a
// turn of the event loop. Then a second player, made once GStreamer is up (as the recording previewer's
// is, or a player without sound after a sound output failed), plays it again. It prints the platform and
// the window output variables the player library left in its environment, and for each play how long the
// GUI thread went without turning its event loop from just before the player was made to the file's end,
// and how long and how often it slept (neither running nor waiting for a processor) while the player was
// made.
int playFirstVideo(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QtAV::setLogLevel(QtAV::LogOff);
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    renderer->widget()->resize(160, 120);
    renderer->widget()->show();
    const QString file = QString::fromLocal8Bit(argv[2]);
    std::unique_ptr<GuiTurnWatch> watch;
    std::unique_ptr<AVPlayer> player;
    QStringList told;
    std::function<void()> play = [&] {
        watch = std::make_unique<GuiTurnWatch>();
        QTimer::singleShot(200, &app, [&] {
            const ThreadTimes before = threadTimes();
            player = std::make_unique<AVPlayer>();
            const ThreadTimes after = threadTimes();
            const qint64 asleepNs = (after.wallNs - before.wallNs) - (after.runningNs - before.runningNs) -
                                    (after.queuedNs - before.queuedNs);
            const QString n = QString::number(told.size() / 3 + 1);
            told << QStringLiteral("asleep-ms-%1 %2").arg(n).arg(asleepNs / 1000000)
                 << QStringLiteral("sleeps-%1 %2").arg(n).arg(after.sleeps - before.sleeps);
            player->setRenderer(renderer.get());
            player->audio()->setVolume(0.0);
            QObject::connect(player.get(), &AVPlayer::stopped, &app, [&, n] {
                told << QStringLiteral("gap-ms-%1 %2").arg(n).arg(watch->longestGapMs());
                if (told.size() == 6)
                    app.quit();
                else
                    QTimer::singleShot(0, &app, play);
            });
            player->play(file);
        });
    };
    // The window's first turns (the connection to the X server, the first paint) are not the player's.
    QTimer::singleShot(200, &app, play);
    QTimer::singleShot(90000, &app, [&app] { app.exit(2); });
    const int status = app.exec();
    QTextStream out(stdout);
    out << "platform " << QGuiApplication::platformName() << '\n'
        << "window-sink " << qgetenv("QT_GSTREAMER_WINDOW_VIDEOSINK") << '\n'
        << "widget-sink " << qgetenv("QT_GSTREAMER_WIDGET_VIDEOSINK") << '\n'
        << told.join(QLatin1Char('\n')) << '\n';
    out.flush();
    player.reset();
    return status;
}

} // namespace

Q_DECLARE_METATYPE(Shade)
Q_DECLARE_METATYPE(QtAV::MediaEndAction)

class tst_QtAVPlayback : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void playsToTheEnd_data();
    void playsToTheEnd();
    void pauseHoldsTheFirstPictures();
    void seekHalfWayLandsNearTheMiddle();
    void unplayableFileReportsStopped_data();
    void unplayableFileReportsStopped();
    void widgetMovesBetweenParentsWhilePlaying();
    void rendererDestroyedWhilePlaying();
    void silentServerGivesUpAfterTheOpenTimeout();
    void openFileIsPlayedWhateverTakesItsName_data();
    void openFileIsPlayedWhateverTakesItsName();
    void allowedContainerPlaysToTheEnd_data();
    void allowedContainerPlaysToTheEnd();
    void firstVideoOnAnXServerKeepsTheGuiTurning_data();
    void firstVideoOnAnXServerKeepsTheGuiTurning();

private:
    bool ffmpeg(const QStringList& args);
    QTemporaryDir m_dir;
    QString m_video;
    QString m_videoWithSound;
    QString m_soundOnly;
    QString m_randomBytes;
    QString m_truncated;
    QString m_empty;
};

bool tst_QtAVPlayback::ffmpeg(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-nostdin", "-y"} + args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning() << "ffmpeg failed:" << p.readAllStandardError();
        return false;
    }
    return true;
}

void tst_QtAVPlayback::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        QSKIP("ffmpeg is needed to make the test files");
    QVERIFY(m_dir.isValid());
    QtAV::setLogLevel(QtAV::LogOff);
    // Short enough that a broken file whose error GStreamer loses ends inside the waits below (two loads),
    // long enough for a loaded machine to open a good file in one.
    QtAVStandInSeam::setOpenTimeoutMs(10000);

    // One second, 160x120 at 25 fps: green for the first half, red for the second.
    const QStringList picture{"-f", "lavfi", "-i", "color=c=0x00ff00:s=160x120:r=25:d=0.5",
                              "-f", "lavfi", "-i", "color=c=0xff0000:s=160x120:r=25:d=0.5"};
    const QStringList encode{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5"};
    m_video = m_dir.filePath("silent.mp4");
    QVERIFY(ffmpeg(picture + QStringList{"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]"} + encode +
                   QStringList{m_video}));
    m_videoWithSound = m_dir.filePath("sound.mp4");
    QVERIFY(ffmpeg(picture +
                   QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-filter_complex",
                               "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a", "-c:a", "aac"} +
                   encode + QStringList{m_videoWithSound}));
    QVERIFY(QFile::copy(m_video, m_dir.filePath(QStringLiteral("课 堂 #1.mp4"))));
    m_soundOnly = m_dir.filePath("sound.mp3");
    QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", m_soundOnly}));

    QByteArray noise(64 * 1024, Qt::Uninitialized);
    QRandomGenerator gen(20261213);
    for (char& c : noise)
        c = char(gen.bounded(256));
    m_randomBytes = m_dir.filePath("noise.mp4");
    QFile noiseFile(m_randomBytes);
    QVERIFY(noiseFile.open(QIODevice::WriteOnly) && noiseFile.write(noise) == noise.size());
    noiseFile.close();

    QFile whole(m_video);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    m_truncated = m_dir.filePath("truncated.mp4");
    QFile cut(m_truncated);
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write(whole.read(whole.size() / 3));
    cut.close();

    m_empty = m_dir.filePath("empty.mp4");
    QFile empty(m_empty);
    QVERIFY(empty.open(QIODevice::WriteOnly));
}

void tst_QtAVPlayback::playsToTheEnd_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QtAV::MediaEndAction>("endAction");
    QTest::addColumn<Shade>("afterEnd");

    QTest::newRow("silent video, keep display")
        << QStringLiteral("silent.mp4") << QtAV::MediaEndAction_KeepDisplay << Shade::Red;
    QTest::newRow("silent video, default")
        << QStringLiteral("silent.mp4") << QtAV::MediaEndAction_Default << Shade::Black;
    QTest::newRow("video with sound, keep display")
        << QStringLiteral("sound.mp4") << QtAV::MediaEndAction_KeepDisplay << Shade::Red;
    QTest::newRow("video with sound, default")
        << QStringLiteral("sound.mp4") << QtAV::MediaEndAction_Default << Shade::Black;
    QTest::newRow("name with spaces, CJK and #")
        << QStringLiteral("课 堂 #1.mp4") << QtAV::MediaEndAction_KeepDisplay << Shade::Red;
    QTest::newRow("sound only, keep display")
        << QStringLiteral("sound.mp3") << QtAV::MediaEndAction_KeepDisplay << Shade::Black;
}

void tst_QtAVPlayback::playsToTheEnd()
{
    QFETCH(QString, file);
    QFETCH(QtAV::MediaEndAction, endAction);
    QFETCH(Shade, afterEnd);

    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    QWidget* widget = renderer->widget();
    // Square, so the 4:3 picture has black bars above and below.
    widget->resize(200, 200);
    widget->show();
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(endAction);
    player.audio()->setVolume(0.0);
    Reports reports(&player);

    player.play(m_dir.filePath(file));
    QVERIFY(player.isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);

    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));
    QVERIFY(!player.isPlaying());
    QVERIFY(!reports.durations.isEmpty());
    QVERIFY2(qAbs(reports.durations.last() - 1000) <= 100, qPrintable(QString::number(reports.durations.last())));
    QVERIFY2(reports.positions.size() >= 2, qPrintable(QString::number(reports.positions.size())));
    for (int i = 1; i < reports.positions.size(); ++i)
        QVERIFY(reports.positions.at(i) >= reports.positions.at(i - 1));
    QVERIFY(reports.positions.last() > reports.positions.first());

    // The end is painted by the time stopped() arrives; later repaints must not change it.
    QCoreApplication::processEvents();
    const Shade shade = centreShade(widget);
    QVERIFY2(shade == afterEnd, shadeName(shade));
    const QImage shot = widget->grab().toImage();
    QCOMPARE(shadeOf(shot.pixelColor(100, 10)), Shade::Black);
    if (endAction == QtAV::MediaEndAction_KeepDisplay && afterEnd == Shade::Red && file == "silent.mp4")
        QVERIFY(shot.save(screenshotPath(QStringLiteral("qtav-last-frame-kept.png"))));
}

void tst_QtAVPlayback::pauseHoldsTheFirstPictures()
{
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    renderer->widget()->resize(160, 120);
    renderer->widget()->show();
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.audio()->setVolume(0.0);
    Reports reports(&player);
    connect(&player, &AVPlayer::started, &player, [&player] { player.pause(true); });

    player.play(m_video);
    QTRY_COMPARE_WITH_TIMEOUT(reports.log, (QStringList{"started", "paused(true)"}), 30000);
    QVERIFY(player.isPaused());
    // Paused within the first half: the picture is green and stays so.
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(renderer->widget()), Shade::Green, 10000);

    player.pause(false);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);
    QCOMPARE(reports.log, (QStringList{"started", "paused(true)", "paused(false)", "stopped"}));
}

void tst_QtAVPlayback::seekHalfWayLandsNearTheMiddle()
{
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player.audio()->setVolume(0.0);
    Reports reports(&player);
    connect(&player, &AVPlayer::started, &player, [&player] { player.pause(true); });

    player.play(m_videoWithSound);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("paused(true)") && player.duration() > 0, 30000);
    reports.positions.clear();
    player.seek(qreal(0.5));
    QTRY_VERIFY_WITH_TIMEOUT(!reports.positions.isEmpty() && qAbs(player.position() - 500) <= 100, 10000);
    QVERIFY2(qAbs(reports.positions.last() - 500) <= 100, qPrintable(QString::number(reports.positions.last())));

    player.pause(false);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);
    QCOMPARE(centreShade(renderer->widget()), Shade::Red);
}

void tst_QtAVPlayback::unplayableFileReportsStopped_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("vanishes");

    QTest::newRow("random bytes") << QStringLiteral("noise.mp4") << false;
    QTest::newRow("first third of a video") << QStringLiteral("truncated.mp4") << false;
    QTest::newRow("empty file") << QStringLiteral("empty.mp4") << false;
    QTest::newRow("file removed after setFile") << QStringLiteral("vanishing.mp4") << true;
    QTest::newRow("missing file") << QStringLiteral("never-made.mp4") << false;
    QTest::newRow("named pipe nobody writes") << QStringLiteral("pipe.mp4") << false;
}

void tst_QtAVPlayback::unplayableFileReportsStopped()
{
    QFETCH(QString, file);
    QFETCH(bool, vanishes);

    const QString path = m_dir.filePath(file);
    if (file == "pipe.mp4" && !QFile::exists(path))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (vanishes)
        QVERIFY(QFile::copy(m_video, path));
    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    renderer->widget()->resize(160, 120);
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    Reports reports(&player);

    player.setFile(path);
    if (vanishes)
        QVERIFY(QFile::remove(path));
    player.play();
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);
    QVERIFY(!player.isPlaying());
    QVERIFY2(!reports.log.contains("started") || file == "truncated.mp4", qPrintable(reports.log.join(',')));
    QCOMPARE(centreShade(renderer->widget()), Shade::Black);

    // The player is usable afterwards.
    reports.log.clear();
    player.play(m_video);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);
    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));
    QCOMPARE(centreShade(renderer->widget()), Shade::Red);
}

void tst_QtAVPlayback::widgetMovesBetweenParentsWhilePlaying()
{
    auto first = std::make_unique<QWidget>();
    auto second = std::make_unique<QWidget>();
    first->resize(160, 120);
    second->resize(320, 240);
    first->show();
    second->show();
    VideoRenderer* renderer = VideoRenderer::create(QtAV::VideoRendererId_Widget);
    std::unique_ptr<VideoRenderer> owner(renderer);
    QWidget* widget = renderer->widget();
    widget->setParent(first.get());
    widget->resize(first->size());
    widget->show();

    AVPlayer player;
    player.setRenderer(renderer);
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player.audio()->setVolume(0.0);
    Reports reports(&player);
    bool moved = false;
    connect(&player, &AVPlayer::positionChanged, &player, [&](qint64) {
        if (moved)
            return;
        moved = true;
        widget->setParent(second.get());
        widget->resize(second->size());
        widget->show();
    });

    player.play(m_video);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);
    QVERIFY(moved);
    QCOMPARE(widget->parentWidget(), second.get());
    QCOMPARE(centreShade(widget), Shade::Red);
    QCOMPARE(centreShade(second.get()), Shade::Red);

    // Both views go; the widget, taken out first, outlives them and still shows the last frame.
    widget->setParent(nullptr);
    first.reset();
    second.reset();
    QCOMPARE(centreShade(widget), Shade::Red);
}

void tst_QtAVPlayback::rendererDestroyedWhilePlaying()
{
    auto view = std::make_unique<QWidget>();
    VideoRenderer* renderer = VideoRenderer::create(QtAV::VideoRendererId_Widget);
    renderer->widget()->setParent(view.get());
    view->show();
    AVPlayer player;
    player.setRenderer(renderer);
    player.audio()->setVolume(0.0);
    Reports reports(&player);
    connect(&player, &AVPlayer::positionChanged, view.get(), [&view](qint64) { view.reset(); });

    player.play(m_video);
    // The view takes the renderer with it; the player plays on without it.
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);
    QVERIFY(!view);
    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));
    // It played to the end rather than failing when its output went away.
    QVERIFY2(reports.positions.last() >= 600, qPrintable(QString::number(reports.positions.last())));
}

void tst_QtAVPlayback::silentServerGivesUpAfterTheOpenTimeout()
{
    // Accepts the player's requests and never answers them: the media framework would wait on its own
    // network timeout, longer than the wait below.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    connect(&server, &QTcpServer::newConnection, &server, [&server, &connections] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++connections;
            socket->setParent(&server);
        }
    });
    QtAVStandInSeam::setOpenTimeoutMs(300);
    AVPlayer player;
    Reports reports(&player);

    player.play(QStringLiteral("http://127.0.0.1:%1/lesson.mp4").arg(server.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 10000);
    QtAVStandInSeam::setOpenTimeoutMs(10000);
    QCOMPARE(reports.log, QStringList{"stopped"});
    QVERIFY(!player.isPlaying());
    QVERIFY(connections >= 1);
}

// An open file given to the player is what it plays, whatever happens to the name the file was opened
// by; a device that is not an open file is not played.
void tst_QtAVPlayback::openFileIsPlayedWhateverTakesItsName_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("plays");

    QTest::newRow("nothing") << "nothing" << true;
    QTest::newRow("another file renamed over it") << "another file renamed over it" << true;
    QTest::newRow("file removed") << "file removed" << true;
    QTest::newRow("device closed by the caller") << "device closed by the caller" << true;
    QTest::newRow("a buffer, not a file") << "a buffer, not a file" << false;
}

void tst_QtAVPlayback::openFileIsPlayedWhateverTakesItsName()
{
    QFETCH(QString, change);
    QFETCH(bool, plays);

    const QString path =
        m_dir.filePath(QStringLiteral("open-%1.mp4").arg(QString(QTest::currentDataTag()).replace(' ', '_')));
    QVERIFY(QFile::copy(m_video, path));
    std::unique_ptr<QIODevice> device;
    if (change == "a buffer, not a file") {
        QFile whole(path);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(whole.readAll());
        device = std::move(buffer);
    } else {
        device = std::make_unique<QFile>(path);
    }
    QVERIFY(device->open(QIODevice::ReadOnly));

    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    renderer->widget()->resize(160, 120);
    renderer->widget()->show();
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player.audio()->setVolume(0.0);
    Reports reports(&player);
    player.setIODevice(device.get());

    if (change == "another file renamed over it") {
        QVERIFY(QFile::copy(m_randomBytes, path + ".new"));
        QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
    } else if (change == "file removed") {
        QVERIFY(QFile::remove(path));
    } else if (change == "device closed by the caller") {
        device.reset();
    }

    player.play();
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);
    if (!plays) {
        QCOMPARE(reports.log, QStringList{"stopped"});
        return;
    }
    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));
    QCOMPARE(centreShade(renderer->widget()), Shade::Red);
}

// Every container a courseware package's media may come in (the page-medium check allows mov, matroska,
// mpegts, mpeg, avi, flv, mp3, aac, wav, ogg and flac; it refuses NUT, whose GStreamer demuxer never ends
// the stream), each with codecs it usually carries, plays through the player to its end: one second, green
// then red for the pictures.
void tst_QtAVPlayback::allowedContainerPlaysToTheEnd_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("codecs");
    QTest::addColumn<bool>("hasPicture");
    QTest::addColumn<bool>("tellsLength");

    const auto video = [](const char* v, const char* a) { return QStringList{"-c:v", v, "-c:a", a}; };
    const QStringList h264{"-pix_fmt", "yuv420p", "-g", "5"};
    QTest::newRow("mov: H.264 and AAC") << "c.mov" << video("libx264", "aac") + h264 << true << true;
    QTest::newRow("matroska: H.264 and MP3") << "c.mkv" << video("libx264", "libmp3lame") + h264 << true << true;
    QTest::newRow("matroska (webm): VP8 and Vorbis") << "c.webm" << video("libvpx", "libvorbis") << true << true;
    // GStreamer's MPEG-TS demuxer (gstreamer1.0-plugins-bad) plays it to its end but tells no length.
    QTest::newRow("mpegts: H.264 and AAC") << "c.ts" << video("libx264", "aac") + h264 << true << false;
    QTest::newRow("mpeg (program stream): MPEG-2 and MP2")
        << "c.mpg" << video("mpeg2video", "mp2") + QStringList{"-f", "mpeg"} << true << true;
    QTest::newRow("avi: MPEG-4 and MP3") << "c.avi" << video("mpeg4", "libmp3lame") << true << true;
    QTest::newRow("flv: H.264 and AAC") << "c.flv" << video("libx264", "aac") + h264 << true << true;
    QTest::newRow("ogg: Theora and Vorbis") << "c.ogv" << video("libtheora", "libvorbis") << true << true;
    QTest::newRow("mp3") << "c.mp3" << QStringList{"-c:a", "libmp3lame"} << false << true;
    QTest::newRow("aac (ADTS)") << "c.aac" << QStringList{"-c:a", "aac", "-f", "adts"} << false << true;
    QTest::newRow("wav: PCM") << "c.wav" << QStringList{"-c:a", "pcm_s16le"} << false << true;
    QTest::newRow("ogg: Vorbis") << "c.ogg" << QStringList{"-c:a", "libvorbis"} << false << true;
    QTest::newRow("flac") << "c.flac" << QStringList{"-c:a", "flac"} << false << true;
}

void tst_QtAVPlayback::allowedContainerPlaysToTheEnd()
{
    QFETCH(QString, file);
    QFETCH(QStringList, codecs);
    QFETCH(bool, hasPicture);
    QFETCH(bool, tellsLength);

    const QString path = m_dir.filePath(file);
    const QStringList tone{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"};
    if (hasPicture) {
        QVERIFY(ffmpeg(QStringList{"-f", "lavfi", "-i", "color=c=0x00ff00:s=160x120:r=25:d=0.5", "-f", "lavfi", "-i",
                                   "color=c=0xff0000:s=160x120:r=25:d=0.5"} +
                       tone +
                       QStringList{"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a"} +
                       codecs + QStringList{path}));
    } else {
        QVERIFY(ffmpeg(tone + codecs + QStringList{path}));
    }

    std::unique_ptr<VideoRenderer> renderer(VideoRenderer::create(QtAV::VideoRendererId_Widget));
    QWidget* widget = renderer->widget();
    widget->resize(160, 120);
    widget->show();
    AVPlayer player;
    player.setRenderer(renderer.get());
    player.setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player.audio()->setVolume(0.0);
    Reports reports(&player);

    player.play(path);
    QTRY_VERIFY_WITH_TIMEOUT(reports.log.contains("stopped"), 30000);

    QCOMPARE(reports.log, (QStringList{"started", "stopped"}));
    // The last report comes with the end, where Qt Multimedia sets the position to the length, or to 0 for a
    // stream that tells none; until then the clock only goes forward, over the whole second.
    QVERIFY2(reports.positions.size() >= 3, qPrintable(QString::number(reports.positions.size())));
    const QList<qint64> running = reports.positions.mid(0, reports.positions.size() - 1);
    for (int i = 1; i < running.size(); ++i)
        QVERIFY(running.at(i) >= running.at(i - 1));
    QVERIFY2(running.last() - running.first() >= 500,
             qPrintable(QStringLiteral("%1 .. %2").arg(running.first()).arg(running.last())));
    QEXPECT_FAIL("mpegts: H.264 and AAC", "GStreamer gives MPEG streams' positions from their own start time",
                 Continue);
    QEXPECT_FAIL("mpeg (program stream): MPEG-2 and MP2",
                 "GStreamer gives MPEG streams' positions from their own start time", Continue);
    // The first report comes with the first picture; 400 ms is a sanity bound a loaded sanitizer run meets
    // (125 ms seen), and still far below the stream start times that are the fault here (0.56 s for a
    // program stream, 1.5 s for a transport stream, which stay expected failures).
    QVERIFY2(running.first() <= 400, qPrintable(QString::number(running.first())));
    if (tellsLength) {
        QVERIFY(!reports.durations.isEmpty());
        QVERIFY2(qAbs(reports.durations.last() - 1000) <= 150, qPrintable(QString::number(reports.durations.last())));
    }
    QCoreApplication::processEvents();
    // Named, so a failure says which picture stayed (green: the last frames never came; black: none did).
    const Shade shade = centreShade(widget);
    QVERIFY2(shade == (hasPicture ? Shade::Red : Shade::Black), shadeName(shade));
}

// The first video a process plays on an X server that has no window video sink of its own (Xvfb: no XVideo,
// no DRM device) must not hold the GUI thread while the player is made: Qt's GStreamer player used to try
// video sinks for native window outputs this player never uses, and GStreamer's KMS sink held the thread
// in libdrm for seconds per output, with every player made. A fresh process, as the program makes its
// page player once per run; with the file's sound. A window output variable the user set is kept.
void tst_QtAVPlayback::firstVideoOnAnXServerKeepsTheGuiTurning_data()
{
    QTest::addColumn<QByteArray>("userWindowSink");
    QTest::addColumn<QByteArray>("windowSink");

    QTest::newRow("no window output set") << QByteArray() << QByteArray("fakevideosink");
    QTest::newRow("window output set by the user") << QByteArray("fakesink") << QByteArray("fakesink");
}

void tst_QtAVPlayback::firstVideoOnAnXServerKeepsTheGuiTurning()
{
    QFETCH(QByteArray, userWindowSink);
    QFETCH(QByteArray, windowSink);

    // GStreamer's list of plugins is made by its first start on a machine and kept on disk: made here,
    // in this process (offscreen, where Qt tries no window sink), the child's GUI thread does not pay
    // for that scan.
    {
        AVPlayer warm;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The child's leaks are this suite's other tests' business: a leak check at its end (whose tracer a
    // loaded machine can crash) would only cloud its verdict.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    // This process's player library set its own values; the child's must set them again.
    env.remove(QStringLiteral("QT_GSTREAMER_WINDOW_VIDEOSINK"));
    env.remove(QStringLiteral("QT_GSTREAMER_WIDGET_VIDEOSINK"));
    if (!userWindowSink.isEmpty())
        env.insert(QStringLiteral("QT_GSTREAMER_WINDOW_VIDEOSINK"), QString::fromLatin1(userWindowSink));
    const QStringList childArgs{QString::fromLatin1(kPlayFirstVideo), m_videoWithSound};
    QProcess child;
    const QString display = qEnvironmentVariable("TOLVANE_TEST_DISPLAY");
    if (!display.isEmpty()) {
        env.insert(QStringLiteral("DISPLAY"), display);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), childArgs);
    } else {
        child.setProcessEnvironment(env);
        child.start(QStringLiteral("xvfb-run"), QStringList{"-a", "-s", "-screen 0 640x480x24 -nolisten tcp",
                                                            QCoreApplication::applicationFilePath()} +
                                                    childArgs);
    }
    QVERIFY2(child.waitForStarted(30000), "xvfb-run (Debian's xvfb) is needed without TOLVANE_TEST_DISPLAY");
    QVERIFY2(child.waitForFinished(180000), "the child did not end");
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(err.right(4000)));

    QMap<QString, QString> told;
    for (const QString& line : QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const int space = line.indexOf(QLatin1Char(' '));
        if (space > 0)
            told.insert(line.left(space), line.mid(space + 1));
    }
    QCOMPARE(told.value("platform"), QStringLiteral("xcb"));
    for (const char* play : {"1", "2"}) {
        const QString n = QString::fromLatin1(play);
        QVERIFY2(told.contains("gap-ms-" + n), qPrintable("play " + n + " did not end"));
        const qint64 asleepMs = told.value("asleep-ms-" + n).toLongLong();
        const qint64 sleeps = told.value("sleeps-" + n).toLongLong();
        qInfo("play %s: the GUI thread went %lld ms without a turn; while the player was made it slept "
              "%lld times, %lld ms in all",
              play, told.value("gap-ms-" + n).toLongLong(), sleeps, asleepMs);
        // The fault is sleeping: each player made slept about 27,000 times on the GUI thread (two window
        // outputs, each about 13,600 sleeps of 20 us in libdrm, which Linux's default timer slack stretches
        // to 70 us at the least): 1.9 s and more however fast or idle the machine, 3.2 s of a 7.1 s stall
        // here. How long the GUI thread goes without a turn depends on the load as well: a loaded sanitizer
        // run without the fault went up to 4.9 s in the first play, which starts GStreamer, and 1 s in the
        // second, so that figure is only shown; the time and the times it slept do not. Without the fault
        // it slept at most 17 times, 104 ms, at loads up to 24. Sanity bounds: 1 s, and 2,000 times (the
        // fault: 13,600 with one window output left to it).
        QVERIFY2(asleepMs < 1000 && sleeps < 2000,
                 qPrintable(QStringLiteral("play %1: asleep %2 ms in %3 sleeps while the player was made")
                                .arg(n)
                                .arg(asleepMs)
                                .arg(sleeps)));
    }
    QCOMPARE(told.value("window-sink"), QString::fromLatin1(windowSink));
    QCOMPARE(told.value("widget-sink"), QStringLiteral("fakevideosink"));
}

int main(int argc, char* argv[])
{
    if (argc == 3 && std::strcmp(argv[1], kPlayFirstVideo) == 0)
        return playFirstVideo(argc, argv);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_QtAVPlayback test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_qtavplayback.moc"
