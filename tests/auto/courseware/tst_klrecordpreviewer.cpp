/*
 * Tests KLRecordPreviewer, a frameless window that shows a recorded picture or video with its
 * path, plays a video when its preview button is pressed and asks the desktop to open the folder
 * that holds the file. Before every test, init swaps the QtAV player's back end for a fake through
 * QtAVStandInSeam, so a test can read the calls the player made and inject frames or an end of
 * stream. cleanup restores the seam, and the last test runs the real back end on a clip made by
 * ffmpeg. Desktop requests for file URLs go to a UrlCatcher for the whole run, so no folder is
 * really opened.
 */
#include "KLRecordPreviewer.h"
#include "mediasupport/MediaFixtures.h"

#include "QtAVStandInFakeBackend.h"
#include "QtAVStandInSeam.h"

#include <QtAV/AVPlayer.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include <memory>

namespace {

// Receives what the previewer asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    // Every URL passed to the handler, in the order received; init clears it before each test.
    QList<QUrl> opened;
public slots:
    // The slot name must match the "open" given to setUrlHandler, which invokes it by name with
    // the requested URL.
    void open(const QUrl& url) { opened.append(url); }
};

// A fake back end that keeps, past its own destruction, the calls the player made of it.
QStringList lastBackendCalls;
class RememberingBackend : public QtAVStandInFakeBackend
{
public:
    // Copies the recorded calls into lastBackendCalls as the back end is destroyed, so a test can
    // read them after the player and the previewer are gone.
    ~RememberingBackend() override { lastBackendCalls = calls(); }
};

// Takes the renderer as the first item of contentWidget's layout; returns null when that widget,
// its layout or any item is missing, or when the item holds no widget.
QWidget* rendererWidget(KLRecordPreviewer& previewer)
{
    auto* content = previewer.findChild<QWidget*>("contentWidget");
    QLayout* layout = content ? content->layout() : nullptr;
    if (!layout || layout->count() == 0)
        return nullptr;
    return layout->itemAt(0)->widget();
}

QRgb centrePixel(QWidget* widget)
{
    // grab() renders the widget as it is drawn, so this reads what the user would see at its
    // centre.
    const QImage picture = widget->grab().toImage();
    return picture.pixel(picture.width() / 2, picture.height() / 2);
}

bool isReddish(QRgb pixel)
{
    // Loose bounds, so a red that has passed through JPEG or video encoding and scaling still
    // counts.
    return qRed(pixel) > 180 && qGreen(pixel) < 90 && qBlue(pixel) < 90;
}

QPushButton* button(KLRecordPreviewer& previewer, const char* name)
{
    // Null when no child has that object name; the tests dereference the result directly.
    return previewer.findChild<QPushButton*>(name);
}

} // namespace

class tst_KLRecordPreviewer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void form();
    void picture_data();
    void picture();
    void emptyPreviewerOpensNothing();
    void videoPlaysOnlyOnRequest();
    void secondVideoKeepsOnePlayer();
    void lastFrameStaysAtTheEnd();
    void playerStoppedBeforeDestruction_data();
    void playerStoppedBeforeDestruction();
    void onlyTheCloseButtonEndsTheRun();
    void realRecordingPlaysToItsLastFrame();

private:
    // Holds every folder and file made during the run, and is removed when the test object is
    // destroyed.
    QTemporaryDir m_dir;
    UrlCatcher m_catcher;
};

void tst_KLRecordPreviewer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Registered for the whole run, so every QDesktopServices::openUrl of a local file reaches
    // m_catcher.
    QDesktopServices::setUrlHandler("file", &m_catcher, "open");
}

void tst_KLRecordPreviewer::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler("file");
}

void tst_KLRecordPreviewer::init()
{
    m_catcher.opened.clear();
    // Each test starts on the fake back end; realRecordingPlaysToItsLastFrame resets the seam
    // again to use the real one.
    QtAVStandInSeam::useFakeBackend();
}

void tst_KLRecordPreviewer::cleanup()
{
    QtAVStandInSeam::reset();
}

void tst_KLRecordPreviewer::form()
{
    KLRecordPreviewer previewer(nullptr);
    QCOMPARE(previewer.objectName(), QString("KLRecordPreviewer"));
    QVERIFY(previewer.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(previewer.testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(button(previewer, "btnPreview")->text(), QString::fromUtf8("预览"));
    QCOMPARE(button(previewer, "btnFilePath")->text(), QString::fromUtf8("打开"));
    QCOMPARE(button(previewer, "btnClose")->size(), QSize(20, 20));
    QCOMPARE(previewer.findChild<QLineEdit*>("lineEditFilePath")->focusPolicy(), Qt::TabFocus);
    // No player exists until a video is set.
    QVERIFY(!previewer.player());
}

void tst_KLRecordPreviewer::picture_data()
{
    // Folder names with blanks, parentheses, #, %, ? and quotes, which carry meaning inside URLs;
    // the folder that is opened must still map back to the same local path.
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain folder") << "shots";
    QTest::newRow("folder with blanks") << "my shots";
    QTest::newRow("folder with parentheses") << "shots (1)";
    QTest::newRow("folder with hash") << "class #12";
    QTest::newRow("folder with percent") << "100% done";
    QTest::newRow("folder with question mark") << "why?";
    QTest::newRow("folder with quote") << "say \"cheese\"";
}

// The picture fills the preview area; the play button does nothing; the folder button opens the
// folder that holds the picture, whatever its name holds.
void tst_KLRecordPreviewer::picture()
{
    QFETCH(QString, folder);

    const QString dir = m_dir.path() + "/" + folder;
    QVERIFY(QDir().mkpath(dir));
    const QString file = dir + "/20260304_102030.jpg";
    QImage red(80, 60, QImage::Format_RGB32);
    red.fill(Qt::red);
    // Saved as JPEG, so the shown picture has been through lossy compression before isReddish
    // checks it.
    QVERIFY(red.save(file, "jpg"));

    KLRecordPreviewer previewer(nullptr);
    previewer.setImageFile(file);
    previewer.show();
    QCOMPARE(previewer.imageFile(), file);
    QCOMPARE(previewer.findChild<QLineEdit*>("lineEditFilePath")->text(), file);
    QVERIFY(isReddish(centrePixel(previewer.findChild<QWidget*>("contentWidget"))));

    // Pressing preview on a picture creates no player, neither one held by the previewer nor any
    // child.
    button(previewer, "btnPreview")->click();
    QVERIFY(!previewer.player());
    QVERIFY(!previewer.findChild<QtAV::AVPlayer*>());

    button(previewer, "btnFilePath")->click();
    QCOMPARE(m_catcher.opened.size(), 1);
    // Checking both the URL and its conversion back to a path catches a folder URL built from
    // text, where # or ? would be read as a fragment or a query.
    QCOMPARE(m_catcher.opened.first(), QUrl::fromLocalFile(dir));
    QCOMPARE(m_catcher.opened.first().toLocalFile(), dir);
}

void tst_KLRecordPreviewer::emptyPreviewerOpensNothing()
{
    KLRecordPreviewer previewer(nullptr);
    button(previewer, "btnFilePath")->click();
    // With no file set, neither button asks the desktop for anything or creates a player.
    button(previewer, "btnPreview")->click();
    QVERIFY(m_catcher.opened.isEmpty());
    QVERIFY(!previewer.player());
}

void tst_KLRecordPreviewer::videoPlaysOnlyOnRequest()
{
    // The folder 77 is never created: on the fake back end the video need not exist.
    const QString file = m_dir.path() + "/77/20260304_102030.mp4";
    KLRecordPreviewer previewer(nullptr);
    previewer.setVideoFile(file);
    QCOMPARE(previewer.videoFile(), file);
    QCOMPARE(previewer.findChild<QLineEdit*>("lineEditFilePath")->text(), file);
    QtAV::AVPlayer* player = previewer.player();
    QVERIFY(player);
    // Setting a video alone creates the player as the previewer's child, puts a renderer in the
    // layout and gives the fake a video surface, but starts no playback.
    QCOMPARE(player->parent(), &previewer);
    QVERIFY(rendererWidget(previewer));
    QtAVStandInFakeBackend* fake = QtAVStandInSeam::fakeBackendOf(player);
    QVERIFY(fake);
    QVERIFY(fake->hasVideoSurface());
    QVERIFY(!fake->calls().contains("play()"));
    QVERIFY(!player->isPlaying());

    // Only the click starts playback, with the file as the fake's source.
    button(previewer, "btnPreview")->click();
    QVERIFY(player->isPlaying());
    QCOMPARE(fake->source(), file);
    QVERIFY(fake->calls().contains("play()"));

    button(previewer, "btnFilePath")->click();
    // The desktop is asked for the folder that holds the video, not for the video itself.
    QCOMPARE(m_catcher.opened, QList<QUrl>{QUrl::fromLocalFile(m_dir.path() + "/77")});
}

void tst_KLRecordPreviewer::secondVideoKeepsOnePlayer()
{
    KLRecordPreviewer previewer(nullptr);
    previewer.setVideoFile(m_dir.path() + "/a/first.mp4");
    QtAV::AVPlayer* player = previewer.player();
    QWidget* renderer = rendererWidget(previewer);
    // A second video reuses the same player and renderer instead of adding another to the layout.
    previewer.setVideoFile(m_dir.path() + "/b/second.mp4");
    QCOMPARE(previewer.player(), player);
    QCOMPARE(previewer.findChildren<QtAV::AVPlayer*>().size(), 1);
    QCOMPARE(previewer.findChild<QWidget*>("contentWidget")->layout()->count(), 1);
    QCOMPARE(rendererWidget(previewer), renderer);

    button(previewer, "btnPreview")->click();
    // The next play uses the second file, and the folder button opens that file's folder.
    QCOMPARE(QtAVStandInSeam::fakeBackendOf(player)->source(), m_dir.path() + "/b/second.mp4");
    button(previewer, "btnFilePath")->click();
    QCOMPARE(m_catcher.opened, QList<QUrl>{QUrl::fromLocalFile(m_dir.path() + "/b")});
}

void tst_KLRecordPreviewer::lastFrameStaysAtTheEnd()
{
    KLRecordPreviewer previewer(nullptr);
    previewer.resize(320, 240);
    previewer.setVideoFile(m_dir.path() + "/clip.mp4");
    previewer.show();
    button(previewer, "btnPreview")->click();
    QtAVStandInFakeBackend* fake = QtAVStandInSeam::fakeBackendOf(previewer.player());
    QImage red(64, 48, QImage::Format_RGB32);
    red.fill(Qt::red);
    // The fake delivers a red frame as if it were decoded; QTRY_VERIFY polls because the renderer
    // repaints through the event loop.
    fake->reportFrame(red);
    QWidget* renderer = rendererWidget(previewer);
    QTRY_VERIFY(isReddish(centrePixel(renderer)));

    QSignalSpy stopped(previewer.player(), &QtAV::AVPlayer::stopped);
    // The end of stream makes the player emit stopped, and after that the renderer must still show
    // the last frame.
    fake->reportFinished();
    QVERIFY(stopped.wait());
    QVERIFY(isReddish(centrePixel(renderer)));
}

void tst_KLRecordPreviewer::playerStoppedBeforeDestruction_data()
{
    QTest::addColumn<bool>("play");
    QTest::newRow("while playing") << true;
    QTest::newRow("never played") << false;
}

void tst_KLRecordPreviewer::playerStoppedBeforeDestruction()
{
    QFETCH(bool, play);

    lastBackendCalls.clear();
    // Every back end made from here on is a RememberingBackend, so its calls outlive it.
    QtAVStandInSeam::setBackendFactory([] { return new RememberingBackend; });
    auto previewer = std::make_unique<KLRecordPreviewer>(nullptr);
    previewer->setVideoFile(m_dir.path() + "/clip.mp4");
    if (play)
        button(*previewer, "btnPreview")->click();
    // A QPointer turns null when the player is destroyed along with its parent.
    QPointer<QtAV::AVPlayer> player = previewer->player();
    previewer.reset();
    QVERIFY(player.isNull());
    // lastBackendCalls was cleared above and is filled only by a RememberingBackend's destructor.
    QVERIFY2(!lastBackendCalls.isEmpty(), "the back end was not destroyed");
    QCOMPARE(lastBackendCalls.contains("play()"), play);
    // A player that never started has nothing to stop.
    if (play)
        QCOMPARE(lastBackendCalls.last(), QString("stop()"));
}

void tst_KLRecordPreviewer::onlyTheCloseButtonEndsTheRun()
{
    KLRecordPreviewer previewer(nullptr);
    previewer.setVideoFile(m_dir.path() + "/clip.mp4");
    bool stillOpenAfterEscape = false;
    // Zero-delay timers fire only once exec() runs its loop; the nested timer lets the Escape key
    // be handled before the visibility is read.
    QTimer::singleShot(0, &previewer, [&] {
        QTest::keyClick(&previewer, Qt::Key_Escape);
        QTimer::singleShot(0, &previewer, [&] {
            stillOpenAfterEscape = previewer.isVisible();
            // Preview is pressed first, so the close button ends a previewer that is playing.
            button(previewer, "btnPreview")->click();
            button(previewer, "btnClose")->click();
        });
    });
    // Runs a modal loop until the previewer is closed, here by the close button.
    previewer.exec();
    QVERIFY(stillOpenAfterEscape);
    QVERIFY(!previewer.isVisible());
}

// A short recording made here by ffmpeg plays on the real back end and leaves its last picture.
void tst_KLRecordPreviewer::realRecordingPlaysToItsLastFrame()
{
    // Undoes init's fake back end, so the player below decodes the real file.
    QtAVStandInSeam::reset();
    const QString file = m_dir.path() + "/real/20260304_102030.mp4";
    QVERIFY(QDir().mkpath(m_dir.path() + "/real"));
    // ffmpeg's lavfi colour source gives one second of solid red 64x48 video at 15 pictures a
    // second, encoded as H.264.
    QVERIFY(runFfmpeg(
        {"-f", "lavfi", "-i", "color=c=red:s=64x48:r=15:d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", file}));

    KLRecordPreviewer previewer(nullptr);
    previewer.resize(320, 240);
    previewer.setVideoFile(file);
    previewer.show();
    QSignalSpy started(previewer.player(), &QtAV::AVPlayer::started);
    QSignalSpy stopped(previewer.player(), &QtAV::AVPlayer::stopped);
    button(previewer, "btnPreview")->click();
    // Waits up to 30 seconds for the real decoder to reach the end of the clip.
    QVERIFY(stopped.wait(30000));
    // Exactly one start: the real player went through the file once.
    QCOMPARE(started.count(), 1);
    // After stopping, the renderer still shows the clip's last red picture.
    QVERIFY(isReddish(centrePixel(rendererWidget(previewer))));
}

QTEST_MAIN(tst_KLRecordPreviewer)
#include "tst_klrecordpreviewer.moc"
