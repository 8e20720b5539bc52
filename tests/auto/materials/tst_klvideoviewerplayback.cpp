// The recording player playing a real recording made by ffmpeg at test time (two seconds, green for the
// first and red for the second): it plays, pauses on the green, seeks from the bar into the red, and
// ends with the last (red) picture kept and the clock back at zero.
#include "KLVideoViewer.h"

#include "KLVideoManager.h"
#include "PictureShade.h"
#include "QtAVStandInSeam.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/VideoRenderer.h>

#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int waitMs = 30000;

} // namespace

class tst_KLVideoViewerPlayback : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void playsSeeksAndEndsOnItsLastFrame();

private:
    QTemporaryDir m_dir;
    QString m_recording;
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
                                            "-filter_complex",
                                            "[0:v][1:v]concat=n=2:v=1:a=0[v]",
                                            "-map",
                                            "[v]",
                                            "-c:v",
                                            "libx264",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-g",
                                            "5",
                                            m_recording});
    QVERIFY(ffmpeg.waitForFinished(waitMs));
    QCOMPARE(ffmpeg.exitCode(), 0);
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

    // Paused as soon as it starts: the first second's green shows.
    connect(
        player, &QtAV::AVPlayer::started, this, [player] { player->pause(true); }, Qt::QueuedConnection);
    play->click();
    QVERIFY(!picture->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(player->isPaused() && !play->isChecked() && player->duration() > 0, waitMs);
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

QTEST_MAIN(tst_KLVideoViewerPlayback)
#include "tst_klvideoviewerplayback.moc"
