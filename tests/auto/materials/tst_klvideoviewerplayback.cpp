// The recording player playing a real recording made by ffmpeg at test time (two seconds, green for the
// first and red for the second, with AAC sound as a class recording has): it plays, pauses on the green,
// seeks from the bar into the red, and ends with the last (red) picture kept and the clock back at zero.
// The suite runs without a sound output: the sound server refuses (PULSE_SERVER) and is playbin's own
// sound output (QT_GSTREAMER_PLAYBIN_AUDIOSINK=pulsesink), as on a machine without sound. A recording
// that cannot be played (broken, or not a plain file at its name) is named in a message box with why,
// and one button to close it, and in the log. A recording of a minute and more at the classroom's size plays
// on without a box on a machine slow to turn its frames into images, and to its end.
#include "KLVideoViewer.h"

#include "KLMessageBox.h"
#include "KLVideoManager.h"
#include "PictureShade.h"
#include "QtAVStandInSeam.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/VideoRenderer.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int waitMs = 30000;

QStringList g_logged;
QtMessageHandler g_previousHandler = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("recording player:")))
        g_logged << message;
    if (g_previousHandler != nullptr)
        g_previousHandler(type, context, message);
}

} // namespace

class tst_KLVideoViewerPlayback : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void playsSeeksAndEndsOnItsLastFrame();
    void classSizedRecordingPlaysOnASlowMachine();
    void unplayableRecordingIsNamed_data();
    void unplayableRecordingIsNamed();

private:
    QTemporaryDir m_dir;
    QTemporaryDir m_elsewhere;
    QString m_recording;
    QString m_classSized;
    // The texts of the message boxes the current test raised, answered by the hook init() sets, so that
    // no test raises a real modal box (one nobody closes would hold the suite to its timeout).
    QStringList m_shown;
    // The texts of the visible buttons of each box raised.
    QStringList m_buttons;
};

void tst_KLVideoViewerPlayback::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        QSKIP("ffmpeg is needed to make the recording");
    QVERIFY(m_dir.isValid());
    QtAVStandInSeam::reset();
    m_recording = m_dir.filePath(QStringLiteral("2019-06-07-10-00-00-12345.mp4"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v",
                                            "error",
                                            "-nostdin",
                                            "-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "color=c=0x00ff00:s=160x120:r=25:d=1",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "color=c=0xff0000:s=160x120:r=25:d=1",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "anullsrc=channel_layout=mono:sample_rate=48000",
                                            "-filter_complex",
                                            "[0:v][1:v]concat=n=2:v=1:a=0[v]",
                                            "-map",
                                            "[v]",
                                            "-map",
                                            "2:a",
                                            "-t",
                                            "2",
                                            "-c:a",
                                            "aac",
                                            "-c:v",
                                            "libx264",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-g",
                                            "5",
                                            m_recording});
    QVERIFY(ffmpeg.waitForFinished(waitMs));
    QCOMPARE(ffmpeg.exitCode(), 0);
    QVERIFY(m_elsewhere.isValid());
    QVERIFY(QFile::copy(m_recording, m_elsewhere.filePath(QStringLiteral("lesson.mp4"))));

    // As the recorder writes a class recording of a minute and more: the classroom's size (1280x720) at
    // 15 fps, the sound input first, with the recorder's own encoder settings; 56 s green, then 6 s red.
    m_classSized = m_dir.filePath(QStringLiteral("2019-06-07-11-00-00-12345.mp4"));
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "anullsrc=channel_layout=mono:sample_rate=48000",
                  "-f", "lavfi", "-i", "color=c=0x00ff00:s=1280x720:r=15:d=56", "-f", "lavfi", "-i",
                  "color=c=0xff0000:s=1280x720:r=15:d=6", "-filter_complex", "[1:v][2:v]concat=n=2:v=1:a=0[v]", "-map",
                  "[v]", "-map", "0:a", "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-f", "mp4",
                  m_classSized});
    QVERIFY(ffmpeg.waitForFinished(2 * waitMs));
    QCOMPARE(ffmpeg.exitCode(), 0);
}

void tst_KLVideoViewerPlayback::init()
{
    m_shown.clear();
    m_buttons.clear();
    KLMessageBox::setAnswerHook([this](const QString& text) {
        m_shown << text;
        if (QWidget* box = QApplication::activeModalWidget()) {
            for (const QPushButton* button : box->findChildren<QPushButton*>()) {
                if (button->isVisible())
                    m_buttons << button->text();
            }
        }
        return false;
    });
}

void tst_KLVideoViewerPlayback::cleanup()
{
    KLMessageBox::setAnswerHook(nullptr);
}

// A recording of a minute and more, each frame taking 400 ms to become an image, longer than Qt's video
// sink waits for the page to take a frame (300 ms), as a large frame does on a busy machine: the
// recording plays on without sound and without a box, its clock going on past 6 s, and from near its end
// plays to its end and keeps a picture. (A run that fails does so at its first frames, with a box; 6 s
// of the recording play in the 60 s bound many times over.)
void tst_KLVideoViewerPlayback::classSizedRecordingPlaysOnASlowMachine()
{
    QtAVStandInSeam::setFrameImageDelayMs(400);
    const auto noDelay = qScopeGuard([] { QtAVStandInSeam::setFrameImageDelayMs(0); });
    const QStringList& shown = m_shown;

    KLVideoViewer viewer;
    viewer.setVideoList({m_classSized});
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QWidget* picture = KLVideoManager::instance()->getRender()->widget();
    QtAV::AVPlayer* player = KLVideoManager::instance()->getVideoPlayer();
    auto* play = viewer.findChild<QPushButton*>(QStringLiteral("btnPlay"));
    auto* clock = viewer.findChild<QLabel*>(QStringLiteral("labelTime"));
    auto* bar = viewer.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    play->click();
    QTRY_VERIFY_WITH_TIMEOUT((player->isPlaying() && player->position() >= 6000) || !shown.isEmpty(), 2 * waitMs);
    QVERIFY2(shown.isEmpty(), qPrintable(shown.join('\n')));
    QVERIFY(player->isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(clock->text().endsWith(QLatin1String("| 01 : 02")), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(picture), Shade::Green, waitMs);
    // A press near the end of the bar: the last 2 s or so play and it ends on its own.
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() * 97 / 100, bar->height() / 2));
    QTRY_VERIFY_WITH_TIMEOUT(!player->isPlaying(), waitMs);
    QVERIFY2(shown.isEmpty(), qPrintable(shown.join('\n')));
    // A picture of the recording stays. Which one is the machine's: a decoder that falls behind on a loaded
    // machine drops the frames it is late for, and the 2-second recording above checks the last one.
    const Shade kept = centreShade(picture);
    QVERIFY(kept == Shade::Red || kept == Shade::Green);
}

void tst_KLVideoViewerPlayback::playsSeeksAndEndsOnItsLastFrame()
{
    KLVideoViewer viewer;
    viewer.setVideoList({m_recording});
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QWidget* picture = KLVideoManager::instance()->getRender()->widget();
    QtAV::AVPlayer* player = KLVideoManager::instance()->getVideoPlayer();
    auto* play = viewer.findChild<QPushButton*>(QStringLiteral("btnPlay"));
    auto* clock = viewer.findChild<QLabel*>(QStringLiteral("labelTime"));
    auto* bar = viewer.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    QVERIFY(picture->isHidden());

    // Paused as soon as it starts: the first second's green shows. (Undone however the test ends, so
    // that no later test's player pauses.)
    connect(
        player, &QtAV::AVPlayer::started, this, [player] { player->pause(true); }, Qt::QueuedConnection);
    const auto unhook = qScopeGuard([this, player] { disconnect(player, &QtAV::AVPlayer::started, this, nullptr); });
    play->click();
    // The picture shows once the judge allowed the recording.
    QTRY_VERIFY_WITH_TIMEOUT(!picture->isHidden() || !m_shown.isEmpty(), waitMs);
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join('\n')));
    // A box (the file did not open) fails the test at once rather than after the wait.
    QTRY_VERIFY_WITH_TIMEOUT((player->isPaused() && !play->isChecked() && player->duration() > 0) || !m_shown.isEmpty(),
                             waitMs);
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join('\n')));
    disconnect(player, &QtAV::AVPlayer::started, this, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(clock->text().endsWith(QLatin1String("| 00 : 02")), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(centreShade(picture), Shade::Green, waitMs);

    // A press at three quarters of the bar moves into the red second.
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() * 3 / 4, bar->height() / 2));
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(player->position() - 1500) <= 150, waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= 65, waitMs);

    // Resumed, it runs to the end and keeps its last picture.
    play->click();
    QTRY_VERIFY_WITH_TIMEOUT(!player->isPlaying(), waitMs);
    QVERIFY2(m_shown.isEmpty(), qPrintable(m_shown.join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(!play->isChecked(), waitMs);
    QCOMPARE(clock->text(), QStringLiteral("00 : 00 | 00 : 02"));
    QCOMPARE(bar->value(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(centreShade(picture), Shade::Red);
    const QString shots = QStringLiteral(QT_TESTCASE_BUILDDIR "/screenshots");
    QDir().mkpath(shots);
    QVERIFY(viewer.grab().save(shots + QStringLiteral("/recording-player-ended.png")));

    // Play again starts from the beginning.
    play->click();
    QTRY_VERIFY_WITH_TIMEOUT(player->isPlaying() && play->isChecked(), waitMs);
}

void tst_KLVideoViewerPlayback::unplayableRecordingIsNamed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // what the message and the log give as why; empty: the framework's

    QTest::newRow("random bytes") << "random bytes" << QString();
    QTest::newRow("first third of a recording") << "first third of a recording" << QString();
    QTest::newRow("empty file") << "empty file" << QString();
    QTest::newRow("missing file") << "missing file" << QStringLiteral("no such file");
    QTest::newRow("named pipe") << "named pipe" << QStringLiteral("not a plain file");
    QTest::newRow("device") << "device" << QStringLiteral("not a plain file");
    QTest::newRow("folder") << "folder" << QStringLiteral("not a plain file");
    QTest::newRow("link to a recording elsewhere")
        << "link to a recording elsewhere" << QStringLiteral("a link, not a recording");
}

void tst_KLVideoViewerPlayback::unplayableRecordingIsNamed()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    const QString name = QStringLiteral("2019-06-08-10-00-00-%1.mp4").arg(QTest::currentDataTag()).replace(' ', '_');
    const QString path = m_dir.filePath(name);
    const QByteArray native = QFile::encodeName(path);
    if (kind == "random bytes" || kind == "first third of a recording" || kind == "empty file") {
        QFile whole(m_recording);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        QByteArray bytes;
        if (kind == "random bytes") {
            bytes.resize(64 * 1024);
            QRandomGenerator gen(20261215);
            for (char& c : bytes)
                c = char(gen.bounded(256));
        } else if (kind == "first third of a recording") {
            bytes = whole.read(whole.size() / 3);
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    } else if (kind == "named pipe") {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == "device") {
        // The null device's numbers, made in the test's own folder.
        if (::mknod(native.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP("making a device node needs root");
    } else if (kind == "folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == "link to a recording elsewhere") {
        QVERIFY(QFile::link(m_elsewhere.filePath(QStringLiteral("lesson.mp4")), path));
    }

    const QStringList& shown = m_shown;
    const QStringList& buttons = m_buttons;
    g_logged.clear();
    g_previousHandler = qInstallMessageHandler(captureLog);
    {
        KLVideoViewer viewer;
        viewer.setVideoList({path});
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        QtAV::AVPlayer* player = KLVideoManager::instance()->getVideoPlayer();
        auto* play = viewer.findChild<QPushButton*>(QStringLiteral("btnPlay"));
        play->click();
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!player->isPlaying() && !play->isChecked(), waitMs);
        // No picture, and none left from the recording played before.
        QWidget* picture = KLVideoManager::instance()->getRender()->widget();
        QVERIFY(picture->isHidden() || centreShade(picture) == Shade::Black);
    }
    qInstallMessageHandler(g_previousHandler);

    QCOMPARE(shown.size(), 1);
    // Only a message: one button that closes it.
    QCOMPARE(buttons, QStringList{QStringLiteral("OK")});
    QVERIFY2(shown.first().startsWith(QStringLiteral("This recording cannot be played: %1\n").arg(name)),
             qPrintable(shown.first()));
    const QString why = shown.first().section(QLatin1Char('\n'), 1);
    QVERIFY2(!why.isEmpty(), qPrintable(shown.first()));
    if (!reason.isEmpty())
        QCOMPARE(why, reason);
    QCOMPARE(g_logged.size(), 1);
    QCOMPARE(g_logged.first(), QStringLiteral("recording player: %1 cannot be played: %2").arg(path, why));
}

QTEST_MAIN(tst_KLVideoViewerPlayback)
#include "tst_klvideoviewerplayback.moc"
