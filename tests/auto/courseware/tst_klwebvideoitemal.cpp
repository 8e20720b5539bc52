/*
 * Tests KLWebVideoItemAL against a real KLVideoPlayer using one clip that ffmpeg makes in
 * initTestCase. Each test gets a new player and a new 400x300 host widget from init. Items are
 * made as children of the host and placed from a record. The tests then wait up to kWaitMs for a
 * reddish poster or rendered frame before checking play, pause, clicks, end of file, paths outside
 * the package and deletion. Cleanup resets the host first, which deletes its child items before
 * the player they were given.
 */
#include "KLWebVideoItemAL.h"

#include "KLVideoPlayer.h"
#include "KLVideoRender.h"

#include "playersupport/PlayerFixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

KLWebDecoratorItemInfo record(const QString& package, const QString& data)
{
    KLWebDecoratorItemInfo info;
    info.page = 1;
    info.x = 1000;
    info.y = 2000;
    info.w = 5000;
    info.h = 5000;
    info.id = QFileInfo(data).baseName();
    info.data = data;
    info.path = package + data;
    info.type = KLWebDecoratorItemInfo::Video;
    return info;
}

// Samples only the centre pixel and gives each channel a tolerance of 16. A null image, meaning no
// poster or frame yet, returns false, so the QTRY waits keep polling.
bool reddish(const QImage& image)
{
    if (image.isNull())
        return false;
    const QRgb c = image.pixel(image.width() / 2, image.height() / 2);
    return near(qRed(c), 0xC8, 16) && near(qGreen(c), 0x32, 16) && near(qBlue(c), 0x32, 16);
}

} // namespace

// Media is decoded and played on threads of their own; loaded or sanitized machines are slow.
constexpr int kWaitMs = 30000;

class tst_KLWebVideoItemAL : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firstPictureBecomesThePosterPaused();
    void playAndPause();
    void clickTogglesAndReports();
    void endOfFileReturnsToTheFirstPicture();
    void mediaOutsideThePackageIsNeverOpened();
    void deletedWhilePlayingStopsThePlayer();

private:
    KLWebVideoItemAL* makeItem(const QString& data = QStringLiteral("/data/pres/v.mp4"));

    QTemporaryDir m_package;
    std::unique_ptr<QWidget> m_host;
    std::unique_ptr<KLVideoPlayer> m_player;
};

void tst_KLWebVideoItemAL::initTestCase()
{
    if (!hasFfmpeg())
        QSKIP("the ffmpeg command makes the fixtures");
    QVERIFY(m_package.isValid());
    // The result of mkpath is not checked; makeClip on the next line fails if the folder is
    // missing.
    QDir().mkpath(m_package.filePath("data/pres"));
    QVERIFY(makeClip(m_package.filePath("data/pres/v.mp4"), ClipRecipe()));
}

void tst_KLWebVideoItemAL::init()
{
    m_player = std::make_unique<KLVideoPlayer>();
    m_host = std::make_unique<QWidget>();
    m_host->resize(400, 300);
}

void tst_KLWebVideoItemAL::cleanup()
{
    m_host.reset();
    m_player.reset();
}

KLWebVideoItemAL* tst_KLWebVideoItemAL::makeItem(const QString& data)
{
    // The host is shown only after setupInfo, and the item is shown with it.
    auto* item = new KLWebVideoItemAL(m_host.get(), m_player.get());
    item->setupInfo(record(m_package.path(), data));
    m_host->show();
    return item;
}

void tst_KLWebVideoItemAL::firstPictureBecomesThePosterPaused()
{
    KLWebVideoItemAL* item = makeItem();
    // Worked example on the 400x300 host: 1000 of 10000 of 400 gives x 40, 2000 of 10000 of 300
    // gives y 60, and 5000 gives 200 by 150.
    QCOMPARE(item->geometry(), QRect(40, 60, 200, 150));
    QTRY_VERIFY_WITH_TIMEOUT(reddish(item->getPoster()), kWaitMs);
    QVERIFY(!item->isPlaying());
    QVERIFY(item->isVideoHidden());
    QVERIFY(item->getVideoBox()->isHidden());
    QCOMPARE(item->getVideoBox()->size(), item->size());
    // The poster is what the item paints.
    QImage shot(item->size(), QImage::Format_ARGB32);
    static_cast<QWidget*>(item)->render(&shot);
    QVERIFY(reddish(shot));
}

void tst_KLWebVideoItemAL::playAndPause()
{
    KLWebVideoItemAL* item = makeItem();
    QTRY_VERIFY_WITH_TIMEOUT(reddish(item->getPoster()), kWaitMs);
    item->playMedia(true);
    QVERIFY(item->isPlaying());
    QVERIFY(!item->isVideoHidden());
    QVERIFY(!item->getVideoBox()->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(reddish(item->getRender()->getFrame()), kWaitMs);
    item->playMedia(false);
    QVERIFY(!item->isPlaying());
    QVERIFY(item->isVideoHidden());
    // Pausing keeps the last rendered frame as the poster, so the picture does not jump back.
    QCOMPARE(item->getPoster(), item->getRender()->getFrame());
}

void tst_KLWebVideoItemAL::clickTogglesAndReports()
{
    KLWebVideoItemAL* item = makeItem();
    QTRY_VERIFY_WITH_TIMEOUT(reddish(item->getPoster()), kWaitMs);
    // Each report carries the data path, an empty map and the new playing state.
    QSignalSpy reports(item, &KLWebItem::onPlayMedia);
    QTest::mouseClick(item, Qt::LeftButton);
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.at(0).at(0).toString(), QStringLiteral("/data/pres/v.mp4"));
    QVERIFY(reports.at(0).at(1).toMap().isEmpty());
    QCOMPARE(reports.at(0).at(2).toBool(), true);
    QVERIFY(item->isPlaying());
    // While the item plays, the video box is shown over it, so the second click must go to the
    // box.
    QTest::mouseClick(item->getVideoBox(), Qt::LeftButton);
    QCOMPARE(reports.count(), 2);
    QCOMPARE(reports.at(1).at(2).toBool(), false);
    QVERIFY(!item->isPlaying());
}

void tst_KLWebVideoItemAL::endOfFileReturnsToTheFirstPicture()
{
    KLWebVideoItemAL* item = makeItem();
    QSignalSpy firsts(m_player.get(), &KLVideoPlayer::onVideoFirstFrame);
    QTRY_VERIFY_WITH_TIMEOUT(reddish(item->getPoster()), kWaitMs);
    // The first picture arrives once on load, for the poster; a second one after playMedia marks
    // the return to the start at end of file.
    QTRY_COMPARE_WITH_TIMEOUT(firsts.count(), 1, kWaitMs);
    item->playMedia(true);
    QTRY_COMPARE_WITH_TIMEOUT(firsts.count(), 2, 15000);
    QVERIFY(!item->isPlaying());
    QVERIFY(item->isVideoHidden());
    QVERIFY(reddish(item->getPoster()));
}

void tst_KLWebVideoItemAL::mediaOutsideThePackageIsNeverOpened()
{
    QTemporaryDir outside;
    QVERIFY(makeClip(outside.filePath("x.mp4"), ClipRecipe()));
    QDir().mkpath(m_package.filePath("data/link"));
    QVERIFY(QFile::link(outside.filePath("x.mp4"), m_package.filePath("data/link/x.mp4")));
    // One path climbs out of the package with "..", the other is a link inside it to a file
    // outside; neither may give the player a demuxer.
    for (const QString& data : {QStringLiteral("/../outside.mp4"), QStringLiteral("/data/link/x.mp4")}) {
        KLWebVideoItemAL* item = makeItem(data);
        QVERIFY2(!m_player->hasDemuxer(), qPrintable(data));
        delete item;
    }
}

void tst_KLWebVideoItemAL::deletedWhilePlayingStopsThePlayer()
{
    KLWebVideoItemAL* item = makeItem();
    QTRY_VERIFY_WITH_TIMEOUT(reddish(item->getPoster()), kWaitMs);
    item->playMedia(true);
    QTRY_VERIFY_WITH_TIMEOUT(reddish(item->getRender()->getFrame()), kWaitMs);
    delete item;
    // Deleting a playing item must make the shared player drop its demuxer.
    QTRY_VERIFY_WITH_TIMEOUT(!m_player->hasDemuxer(), kWaitMs);
}

QTEST_MAIN(tst_KLWebVideoItemAL)
#include "tst_klwebvideoitemal.moc"
