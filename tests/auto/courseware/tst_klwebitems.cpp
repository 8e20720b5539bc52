#include "KLVideoManager.h"
#include "KLWebGifItem.h"
#include "KLWebImageItem.h"
#include "KLWebVideoItem.h"
#include "MediaJudge.h"
#include "SlowMediaJudge.h"
#include "TimedMediaJudge.h"
#include "mediasupport/GuiTurnWatch.h"
#include "mediasupport/MediaFixtures.h"

#include "KLMediaInput.h"
#include "KLPageMediaCheck.h"
#include "KLPageMediaGate.h"
#include "PackageMedia.h"
#include "TaggedMedia.h"

#include "AgoraFakes.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/VideoRenderer.h>
#include <QtAVStandInFakeBackend.h>
#include <QtAVStandInSeam.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

FakeMediaEngine& engine()
{
    static FakeMediaEngine fake; // the live control keeps its engine for the rest of the run
    return fake;
}

QtAV::AVPlayer* player()
{
    return KLVideoManager::instance()->getVideoPlayer();
}

QtAVStandInFakeBackend* backend()
{
    return QtAVStandInSeam::fakeBackendOf(player());
}

QStringList playerCalls()
{
    QStringList calls = backend()->calls();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const QString& call) { return call.startsWith(QLatin1String("setVolume(")); }),
                calls.end());
    return calls;
}

bool writePicture(const QString& path, QColor color, QSize size = QSize(4, 2))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image.save(path, "PNG");
}

// An animated GIF of solid frames (at most four colours). Each pixel is coded as a clear code and its
// colour index, so the LZW codes stay three bits wide and no string table is needed.
QByteArray drawGif(QSize size, const QVector<QColor>& frames)
{
    QByteArray out("GIF89a");
    const auto le16 = [&out](int value) {
        out.append(char(value & 0xff));
        out.append(char((value >> 8) & 0xff));
    };
    le16(size.width());
    le16(size.height());
    out.append(char(0xF1)); // global table of 4 entries
    out.append(char(0));
    out.append(char(0));
    for (int i = 0; i < 4; ++i) {
        const QColor c = i < frames.size() ? frames[i] : QColor(Qt::black);
        out.append(char(c.red()));
        out.append(char(c.green()));
        out.append(char(c.blue()));
    }
    out.append(QByteArray::fromHex("21FF0B") + "NETSCAPE2.0" + QByteArray::fromHex("0301000000"));
    for (int index = 0; index < frames.size(); ++index) {
        out.append(QByteArray::fromHex("21F904000A000000")); // 100 ms a frame
        out.append(char(0x2C));
        le16(0);
        le16(0);
        le16(size.width());
        le16(size.height());
        out.append(char(0));
        out.append(char(2)); // minimum code size
        QByteArray codes;
        quint32 bits = 0;
        int count = 0;
        const auto put = [&](int code) {
            bits |= quint32(code) << count;
            count += 3;
            while (count >= 8) {
                codes.append(char(bits & 0xff));
                bits >>= 8;
                count -= 8;
            }
        };
        for (int pixel = 0; pixel < size.width() * size.height(); ++pixel) {
            put(4);
            put(index);
        }
        put(5);
        if (count > 0)
            codes.append(char(bits & 0xff));
        for (int at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            out.append(char(block.size()));
            out.append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3B));
    return out;
}

KLWebDecoratorItemInfo record(const QString& package, const QString& data, int type, QRect units = {0, 0, 10000, 10000})
{
    KLWebDecoratorItemInfo info;
    info.page = 1;
    info.x = units.x();
    info.y = units.y();
    info.w = units.width();
    info.h = units.height();
    info.id = QFileInfo(data).baseName();
    info.data = data;
    info.path = package + data;
    info.type = type;
    return info;
}

bool near(QRgb pixel, QColor color)
{
    return qAbs(qRed(pixel) - color.red()) < 40 && qAbs(qGreen(pixel) - color.green()) < 40 &&
           qAbs(qBlue(pixel) - color.blue()) < 40;
}

// A play request waits for the check of its media, made on a worker; on a loaded machine the media
// judge's child may take seconds to start (it is allowed 15 s).
// A judge's start may take up to its 60-s limit on a loaded machine, then 8 s a file.
bool judged(const KLWebVideoItem* item)
{
    return QTest::qWaitFor([item] { return !item->isJudging(); }, 75000);
}

QRgb centrePixel(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    return image.pixel(image.width() / 2, image.height() / 2);
}

} // namespace

class tst_KLWebItems : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void placement_data();
    void placement();
    void imageItemShowsItsPicture();
    void gifItemShowsItsAnimationAndPlacesOnFirstFrame();
    void picturesOutsideThePackageAreNotOpened_data();
    void picturesOutsideThePackageAreNotOpened();

    void videoManagerSetsThePlayerUp();
    void sharedPlayerFollowsTheItemThatPlays();
    void deletingAnItemThatLostThePlayerLeavesItAlone();
    void pauseOfAnItemWithoutThePlayerTouchesNothing();
    void playMediaDecisions_data();
    void playMediaDecisions();
    void syncPosition_data();
    void syncPosition();
    void revealAfter300Ms_data();
    void revealAfter300Ms();
    void stopHidesTheVideo();
    void stalePositionOfAnotherFileDoesNotReveal();
    void clicks_data();
    void clicks();
    void mp3Path_data();
    void mp3Path();
    void posterSetting_data();
    void posterSetting();
    void posterFromARealVideo_data();
    void posterFromARealVideo();
    void videosOutsideThePackageAreRefused_data();
    void videosOutsideThePackageAreRefused();
    void companionFilesLinkedOutOfThePackageAreNotUsed();
    void mediaNamingFilesElsewhereAreNotHandedOn_data();
    void mediaNamingFilesElsewhereAreNotHandedOn();
    void playerReadsTheFileThatWasChecked_data();
    void playerReadsTheFileThatWasChecked();
    void linkPutInPlaceAfterTheNameWasJudged_data();
    void linkPutInPlaceAfterTheNameWasJudged();
    void slowJudgementLeavesTheWindowTurning_data();
    void slowJudgementLeavesTheWindowTurning();
    void pageOfSlowMediaHoldsUpNoOtherCheck_data();
    void pageOfSlowMediaHoldsUpNoOtherCheck();
    // Last: a stop of all judgements holds for the rest of the process, as it does for a closing program.
    void closingDuringAJudgementEndsItAtOnce();

private:
    // Starts playing a video on the slow judge, and watches the GUI thread for 3 s of its judgement.
    void playOnASlowJudge(const SlowMediaJudge& judge, const GuiTurnWatch& turns, KLWebVideoItem** item, pid_t* child);

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<QTemporaryDir> m_package;
    std::unique_ptr<QWidget> m_host;
};

void tst_KLWebItems::initTestCase()
{
    QtAVStandInSeam::useFakeBackend();
    QVERIFY(backend() != nullptr);

    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine(); });
    live.initAgora("app1", "token", {"Ann", "Mac", "1000", "macOS 10.15", "", "3.4.3"});
}

void tst_KLWebItems::init()
{
    m_data = std::make_unique<QTemporaryDir>();
    m_package = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid() && m_package->isValid());
    KLConfig::setAppDataPathOverride(m_data->path() + "/School/Teacher");
    KLConfig::setIniValue("captureFrame", "FALSE"); // posters only where a test asks for them
    KLAppConfig::instance()->getSelfInfo().role = 0;
    KLAppConfig::instance()->setRoomInfo(KLAppRoomInfo());
    engine().joined = false;
    engine().calls.clear();
    backend()->clearCalls();
    m_host = std::make_unique<QWidget>();
    m_host->resize(1000, 600);
}

void tst_KLWebItems::cleanup()
{
    m_host.reset();                       // deletes the items, giving the shared player back
    QCoreApplication::sendPostedEvents(); // the player's last reports belong to this test
    QVERIFY(KLVideoManager::instance()->currentOwner() == nullptr);
    KLConfig::setAppDataPathOverride(QString());
    m_package.reset();
    m_data.reset();
}

void tst_KLWebItems::placement_data()
{
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QSize>("view");
    QTest::addColumn<QRect>("geometry");

    QTest::newRow("right half of 1000x600")
        << QRect(5000, 0, 5000, 10000) << QSize(1000, 600) << QRect(500, 0, 500, 600);
    QTest::newRow("x 3333 on width 1000") << QRect(3333, 0, 100, 100) << QSize(1000, 600) << QRect(333, 0, 10, 6);
    QTest::newRow("quarter of 1920x1080")
        << QRect(2500, 2500, 5000, 5000) << QSize(1920, 1080) << QRect(480, 270, 960, 540);
    QTest::newRow("odd 641x479 truncates")
        << QRect(5000, 5000, 3333, 3333) << QSize(641, 479) << QRect(320, 239, 213, 159);
    QTest::newRow("huge units stay bounded")
        << QRect(2000000000, 0, 10, 10) << QSize(16000000, 600) << QRect(1000000000, 0, 16000, 0);
}

void tst_KLWebItems::placement()
{
    QFETCH(QRect, units);
    QFETCH(QSize, view);
    QFETCH(QRect, geometry);

    m_host->resize(view);
    for (int type : {KLWebDecoratorItemInfo::Image, KLWebDecoratorItemInfo::Video}) {
        KLWebItem* item = type == KLWebDecoratorItemInfo::Image
                              ? static_cast<KLWebItem*>(new KLWebImageItem(m_host.get()))
                              : new KLWebVideoItem(m_host.get());
        item->setupInfo(record(m_package->path(), "/data/a.png", type, units));
        QCOMPARE(item->geometry(), geometry);
        QCOMPARE(KLWebItem::placement(item->getItemInfo(), view), geometry);
        delete item;
    }
}

void tst_KLWebItems::imageItemShowsItsPicture()
{
    QVERIFY(writePicture(m_package->path() + "/data/img/pic #1?%20 b.png", QColor(0, 200, 0)));
    auto* item = new KLWebImageItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/img/pic #1?%20 b.png", 1, QRect(5000, 0, 5000, 10000)));
    m_host->show();
    QCOMPARE(item->geometry(), QRect(500, 0, 500, 600));
    const QLabel* label = item->findChild<QLabel*>();
    QVERIFY(label != nullptr);
    QCOMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(500, 600)); // stretched to the item, proportions not kept
    QCOMPARE(label->size(), QSize(500, 600));
    QVERIFY(near(centrePixel(item), QColor(0, 200, 0)));
}

void tst_KLWebItems::gifItemShowsItsAnimationAndPlacesOnFirstFrame()
{
    const QColor red(220, 0, 0);
    const QColor blue(0, 0, 220);
    QVERIFY(writeFileWithFolders(m_package->path() + "/data/anim #1.gif", drawGif(QSize(8, 6), {red, blue})));
    auto* item = new KLWebGifItem(m_host.get());
    const QRect before = item->geometry();
    item->setupInfo(record(m_package->path(), "/data/anim #1.gif", 2, QRect(5000, 0, 5000, 10000)));
    m_host->show();
    QTRY_COMPARE(item->geometry(), QRect(500, 0, 500, 600));
    QVERIFY(before != item->geometry());
    QVERIFY(item->getMovie()->isValid());
    // The animation is stretched over the whole item; either frame may be showing.
    QCOMPARE(item->getMovie()->scaledSize(), QSize(500, 600));
    QTRY_COMPARE(item->getMovie()->currentPixmap().size(), QSize(500, 600));
    const QRgb pixel = centrePixel(item);
    QVERIFY2(near(pixel, red) || near(pixel, blue), qPrintable(QColor(pixel).name()));
}

void tst_KLWebItems::picturesOutsideThePackageAreNotOpened_data()
{
    QTest::addColumn<QString>("data");

    QTest::newRow("folder link out") << "/data/out/secret";
    QTest::newRow("file link out") << "/data/secret";
    QTest::newRow("dot dot") << "/../outside/secret";
    QTest::newRow("empty") << "";
}

void tst_KLWebItems::picturesOutsideThePackageAreNotOpened()
{
    QFETCH(QString, data);

    const QString package = m_package->path() + "/package";
    const QString outside = m_package->path() + "/outside";
    QVERIFY(writePicture(outside + "/secret.png", Qt::green));
    QVERIFY(writeFileWithFolders(outside + "/secret.gif", drawGif(QSize(2, 2), {Qt::green})));
    QVERIFY(QDir().mkpath(package + "/data"));
    QVERIFY(QFile::link(outside, package + "/data/out"));
    QVERIFY(QFile::link(outside + "/secret.png", package + "/data/secret.png"));
    QVERIFY(QFile::link(outside + "/secret.gif", package + "/data/secret.gif"));

    auto* image = new KLWebImageItem(m_host.get());
    image->setupInfo(record(package, data.isEmpty() ? data : data + ".png", 1));
    const QLabel* label = image->findChild<QLabel*>();
    QVERIFY(label->pixmap(Qt::ReturnByValue).isNull());

    auto* gif = new KLWebGifItem(m_host.get());
    gif->setupInfo(record(package, data.isEmpty() ? data : data + ".gif", 2));
    QVERIFY(gif->getMovie()->fileName().isEmpty());
}

void tst_KLWebItems::videoManagerSetsThePlayerUp()
{
    KLVideoManager* manager = KLVideoManager::instance();
    QCOMPARE(manager, KLVideoManager::instance());
    QVERIFY(manager->getVideoPlayer() != nullptr);
    QVERIFY(manager->getRender() != nullptr);
    QVERIFY(manager->getRender()->widget() != nullptr);
}

void tst_KLWebItems::sharedPlayerFollowsTheItemThatPlays()
{
    const QString pathA = m_package->path() + "/data/pres/a #1.mp4";
    const QString pathB = m_package->path() + "/data/pres/b?%20 x.mp4";
    QWidget boxA(m_host.get());
    QWidget boxB(m_host.get());
    auto* a = new KLWebVideoItem(&boxA);
    auto* b = new KLWebVideoItem(&boxB);
    a->setupInfo(record(m_package->path(), "/data/pres/a #1.mp4", 0));
    b->setupInfo(record(m_package->path(), "/data/pres/b?%20 x.mp4", 0));
    QPointer<QWidget> widget = KLVideoManager::instance()->getRender()->widget();

    a->playMedia(true);
    QVERIFY(judged(a));
    QCOMPARE(player()->file(), pathA);
    QCOMPARE(backend()->source(), pathA);
    QCOMPARE(widget->parentWidget(), a->getVideoBox());

    b->playMedia(true);
    QVERIFY(judged(b));
    QCOMPARE(player()->file(), pathB);
    QCOMPARE(widget->parentWidget(), b->getVideoBox());
    QVERIFY(player()->isPlaying());
    QVERIFY(!a->isPlaying());

    // The player's reports reach the item that plays, not the one that played before.
    backend()->reportPosition(400);
    QTRY_VERIFY(!b->isVideoHidden());
    QVERIFY(a->isVideoHidden());

    backend()->clearCalls();
    a->playMedia(true);
    QVERIFY(judged(a));
    QCOMPARE(player()->file(), pathA);
    QCOMPARE(widget->parentWidget(), a->getVideoBox());
    QCOMPARE(playerCalls(), QStringList({"stop()", "setFile(" + pathA + ")", "play()"}));
    QVERIFY(b->isVideoHidden());
    QVERIFY(!b->isPlaying());
    backend()->reportPosition(500);
    QTRY_VERIFY(!a->isVideoHidden());
    QVERIFY(b->isVideoHidden());
    QVERIFY(a->isPlaying()); // the stop report of b's file does not stop a

    delete a;
    QVERIFY(!player()->isPlaying());
    QVERIFY(!widget.isNull());
    QCOMPARE(widget->parentWidget(), nullptr);
}

void tst_KLWebItems::deletingAnItemThatLostThePlayerLeavesItAlone()
{
    engine().joined = true;
    auto* a = new KLWebVideoItem(m_host.get());
    auto* b = new KLWebVideoItem(m_host.get());
    a->setupInfo(record(m_package->path(), "/data/pres/a.mp4", 0));
    b->setupInfo(record(m_package->path(), "/data/pres/b.mp4", 0));
    QPointer<QWidget> widget = KLVideoManager::instance()->getRender()->widget();

    b->playMedia(true);
    QVERIFY(judged(b));
    a->playMedia(true);
    QVERIFY(judged(a));
    backend()->clearCalls();
    engine().calls.clear();

    delete b;
    QVERIFY(player()->isPlaying());
    QCOMPARE(player()->file(), m_package->path() + "/data/pres/a.mp4");
    QCOMPARE(widget->parentWidget(), a->getVideoBox());
    QVERIFY(playerCalls().isEmpty());
    QVERIFY(engine().calls.isEmpty());

    delete a;
    QVERIFY(!player()->isPlaying());
    QVERIFY(!widget.isNull());
    QCOMPARE(engine().calls, QStringList{"stopAudioMixing()"});
}

void tst_KLWebItems::pauseOfAnItemWithoutThePlayerTouchesNothing()
{
    engine().joined = true;
    auto* a = new KLWebVideoItem(m_host.get());
    auto* b = new KLWebVideoItem(m_host.get());
    a->setupInfo(record(m_package->path(), "/data/pres/a.mp4", 0));
    b->setupInfo(record(m_package->path(), "/data/pres/b.mp4", 0));
    a->playMedia(true);
    QVERIFY(judged(a));
    backend()->clearCalls();
    engine().calls.clear();

    b->playMedia(false);
    b->syncPosition(50000);
    QVERIFY(playerCalls().isEmpty());
    QVERIFY(engine().calls.isEmpty());
    QVERIFY(!player()->isPaused());
    QCOMPARE(player()->file(), m_package->path() + "/data/pres/a.mp4");
}

void tst_KLWebItems::playMediaDecisions_data()
{
    QTest::addColumn<bool>("joined");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("pageVideo");
    QTest::addColumn<QString>("before"); // "stopped", "playing" or "paused"
    QTest::addColumn<bool>("play");
    QTest::addColumn<QStringList>("mixing"); // "MP3" stands for the sound track's path
    QTest::addColumn<bool>("started");       // the player opened the file anew
    QTest::addColumn<bool>("pausedAfter");

    const QStringList none;
    QTest::newRow("play new page video, joined teacher")
        << true << 0 << true << "stopped" << true << QStringList{"startAudioMixing(MP3,0,0,1)"} << true << false;
    QTest::newRow("play new page video, joined student")
        << true << 1 << true << "stopped" << true << none << true << false;
    QTest::newRow("play new overlay video, joined student")
        << true << 1 << false << "stopped" << true << QStringList{"startAudioMixing(MP3,1,0,1)"} << true << false;
    QTest::newRow("play new overlay video, joined teacher")
        << true << 0 << false << "stopped" << true << QStringList{"startAudioMixing(MP3,1,0,1)"} << true << false;
    QTest::newRow("play new video, not joined") << false << 0 << true << "stopped" << true << none << true << false;
    QTest::newRow("resume paused overlay video, joined teacher")
        << true << 0 << false << "paused" << true << QStringList{"resumeAudioMixing()"} << false << false;
    QTest::newRow("resume paused overlay video, joined student")
        << true << 1 << false << "paused" << true << QStringList{"resumeAudioMixing()"} << false << false;
    QTest::newRow("resume paused page video, joined student")
        << true << 1 << true << "paused" << true << none << false << false;
    QTest::newRow("resume paused page video, joined teacher")
        << true << 0 << true << "paused" << true << QStringList{"resumeAudioMixing()"} << false << false;
    QTest::newRow("play playing overlay video, joined")
        << true << 1 << false << "playing" << true << QStringList{"resumeAudioMixing()"} << false << false;
    QTest::newRow("resume paused video, not joined")
        << false << 1 << false << "paused" << true << none << false << false;
    QTest::newRow("pause playing video, joined")
        << true << 1 << true << "playing" << false << QStringList{"pauseAudioMixing()"} << false << true;
    QTest::newRow("pause playing video, not joined")
        << false << 0 << false << "playing" << false << none << false << true;
}

void tst_KLWebItems::playMediaDecisions()
{
    QFETCH(bool, joined);
    QFETCH(int, role);
    QFETCH(bool, pageVideo);
    QFETCH(QString, before);
    QFETCH(bool, play);
    QFETCH(QStringList, mixing);
    QFETCH(bool, started);
    QFETCH(bool, pausedAfter);

    engine().joined = joined;
    KLAppConfig::instance()->getSelfInfo().role = role;
    KLWebDecoratorItemInfo info = record(m_package->path(), "/data/pres/intro.part1.mp4", 0);
    if (pageVideo)
        info.webKey = "intro";
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(info);
    if (before != "stopped") {
        item->playMedia(true);
        QVERIFY(judged(item));
    }
    if (before == "paused")
        item->playMedia(false);
    backend()->clearCalls();
    engine().calls.clear();

    item->playMedia(play);
    QVERIFY(judged(item));

    mixing.replaceInStrings("MP3", m_package->path() + "/data/pres/intro.mp3");
    QCOMPARE(engine().calls, mixing);
    QCOMPARE(backend()->calls().contains("play()"), started);
    QVERIFY(player()->isPlaying());
    QCOMPARE(player()->isPaused(), pausedAfter);
    QCOMPARE(item->isPlaying(), play);
    QCOMPARE(player()->audio()->volume(), joined ? 0.0 : 1.0);
}

void tst_KLWebItems::syncPosition_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("target");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("9500 to 10000 stays") << qint64(9500) << qint64(10000) << QStringList();
    QTest::newRow("9499 to 10000 seeks") << qint64(9499) << qint64(10000) << QStringList{"seek(10000)"};
    QTest::newRow("10500 to 10000 stays") << qint64(10500) << qint64(10000) << QStringList();
    QTest::newRow("10501 to 10000 seeks") << qint64(10501) << qint64(10000) << QStringList{"seek(10000)"};
    QTest::newRow("same position stays") << qint64(3000) << qint64(3000) << QStringList();
}

void tst_KLWebItems::syncPosition()
{
    QFETCH(qint64, position);
    QFETCH(qint64, target);
    QFETCH(QStringList, calls);

    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/pres/v.mp4", 0));
    item->playMedia(true);
    QVERIFY(judged(item));
    backend()->reportDuration(60000);
    backend()->reportPosition(position);
    backend()->clearCalls();
    item->syncPosition(target);
    QCOMPARE(playerCalls(), calls);

    // An item that does not play must not move another item's video.
    auto* other = new KLWebVideoItem(m_host.get());
    other->setupInfo(record(m_package->path(), "/data/pres/w.mp4", 0));
    backend()->clearCalls();
    other->syncPosition(position + 5000);
    QVERIFY(playerCalls().isEmpty());
}

void tst_KLWebItems::revealAfter300Ms_data()
{
    QTest::addColumn<qint64>("position");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<bool>("shown");

    QTest::newRow("300 ms stays hidden") << qint64(300) << false << false;
    QTest::newRow("301 ms shows") << qint64(301) << false << true;
    QTest::newRow("paused item at 5000 ms stays hidden") << qint64(5000) << true << false;
}

void tst_KLWebItems::revealAfter300Ms()
{
    QFETCH(qint64, position);
    QFETCH(bool, paused);
    QFETCH(bool, shown);

    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/pres/v.mp4", 0));
    m_host->show();
    item->show();
    item->playMedia(true);
    QVERIFY(judged(item));
    if (paused)
        item->playMedia(false);
    QSignalSpy reports(player(), &QtAV::AVPlayer::positionChanged);
    backend()->reportPosition(position);
    QTRY_VERIFY(reports.contains(QVariantList{position}));
    QCOMPARE(!item->isVideoHidden(), shown);
    QCOMPARE(item->getVideoBox()->isVisible(), shown);
}

void tst_KLWebItems::stopHidesTheVideo()
{
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/pres/v.mp4", 0));
    item->playMedia(true);
    QVERIFY(judged(item));
    backend()->reportPosition(1000);
    QTRY_VERIFY(!item->isVideoHidden());
    player()->stop();
    QTRY_VERIFY(item->isVideoHidden());
    QVERIFY(!item->isPlaying());
}

void tst_KLWebItems::stalePositionOfAnotherFileDoesNotReveal()
{
    auto* a = new KLWebVideoItem(m_host.get());
    auto* b = new KLWebVideoItem(m_host.get());
    a->setupInfo(record(m_package->path(), "/data/pres/a.mp4", 0));
    b->setupInfo(record(m_package->path(), "/data/pres/b.mp4", 0));
    a->playMedia(true);
    QVERIFY(judged(a));
    QSignalSpy reports(player(), &QtAV::AVPlayer::positionChanged);
    b->playMedia(true);
    // b's answer is on its way (the pool has only b's check to run) before a's last report is sent: b
    // takes the player over while the report of a's file is still queued.
    QVERIFY(KLPageMediaCheck::pool()->waitForDone(30000));
    backend()->reportPosition(5000);
    QTRY_VERIFY(reports.contains(QVariantList{qint64(5000)}));
    QVERIFY(b->isVideoHidden());
    QVERIFY(a->isVideoHidden());
    backend()->reportPosition(301);
    QTRY_VERIFY(!b->isVideoHidden());
}

void tst_KLWebItems::clicks_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("inRoom");
    QTest::addColumn<bool>("teacherOnline");
    QTest::addColumn<bool>("onVideoBox");
    QTest::addColumn<bool>("toggles");

    QTest::newRow("student, teacher online") << 1 << true << true << false << false;
    QTest::newRow("student on the video, teacher online") << 1 << true << true << true << false;
    QTest::newRow("student, teacher left") << 1 << true << false << false << true;
    QTest::newRow("student, no room") << 1 << false << true << false << true;
    QTest::newRow("teacher in class") << 0 << true << true << false << true;
    QTest::newRow("teacher on the video, in class") << 0 << true << true << true << true;
    QTest::newRow("student on the video, no room") << 1 << false << true << true << true;
    QTest::newRow("staff, teacher online") << 3 << true << true << false << false;
}

void tst_KLWebItems::clicks()
{
    QFETCH(int, role);
    QFETCH(bool, inRoom);
    QFETCH(bool, teacherOnline);
    QFETCH(bool, onVideoBox);
    QFETCH(bool, toggles);

    KLAppConfig::instance()->getSelfInfo().role = role;
    KLAppRoomInfo room;
    if (inRoom)
        room.channel = "4242";
    KLAppUserInfo teacher;
    teacher.role = 0;
    teacher.uid = 8;
    teacher.online = teacherOnline;
    room.users = {teacher};
    KLAppConfig::instance()->setRoomInfo(room);

    KLWebDecoratorItemInfo info = record(m_package->path(), "/data/pres/v.mp4", 0, QRect(100, 200, 300, 400));
    info.webKey = "v";
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(info);
    m_host->show();
    QSignalSpy spy(item, &KLWebItem::onPlayMedia);

    QWidget* target = onVideoBox ? item->getVideoBox() : item;
    target->show();
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QVERIFY(judged(item));
    QCOMPARE(item->isPlaying(), toggles);
    QCOMPARE(spy.count(), toggles ? 1 : 0);
    if (toggles) {
        const QVariantMap expected{{"webKey", "v"}, {"content", "/data/pres/v.mp4"}, {"x", 100}, {"y", 200}, {"w", 300},
                                   {"h", 400}};
        QCOMPARE(spy.first().at(0).toString(), QString("/data/pres/v.mp4"));
        QCOMPARE(spy.first().at(1).toMap(), expected);
        QCOMPARE(spy.first().at(2).toBool(), true);
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
        QVERIFY(!item->isPlaying());
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.last().at(2).toBool(), false);
    }
}

void tst_KLWebItems::mp3Path_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("mp3");

    QTest::newRow("intro.part1.mp4") << "/data/pres/intro.part1.mp4"
                                     << "/data/pres/intro.mp3";
    QTest::newRow("blanks # ? %") << "/data/pres/a b#1?%20.mp4"
                                  << "/data/pres/a b#1?%20.mp3";
}

void tst_KLWebItems::mp3Path()
{
    QFETCH(QString, data);
    QFETCH(QString, mp3);

    KLWebVideoItem item;
    item.setupInfo(record(m_package->path(), data, 0));
    QCOMPARE(item.getMp3Path(), m_package->path() + mp3);
}

void tst_KLWebItems::posterSetting_data()
{
    QTest::addColumn<QVariant>("setting"); // invalid: key absent
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("poster");

    QTest::newRow("absent") << QVariant() << "TRUE" << true;
    QTest::newRow("TRUE") << QVariant("TRUE") << "TRUE" << true;
    QTest::newRow("FALSE") << QVariant("FALSE") << "FALSE" << false;
    QTest::newRow("lower-case true") << QVariant("true") << "true" << false;
}

void tst_KLWebItems::posterSetting()
{
    QFETCH(QVariant, setting);
    QFETCH(QString, after);
    QFETCH(bool, poster);

    if (setting.isValid())
        KLConfig::setIniValue("captureFrame", setting);
    else
        KLConfig::removeIniValue("captureFrame");
    // A poster already beside the video is answered from inside the request.
    QVERIFY(writePicture(m_package->path() + "/data/pres/clip.png", Qt::red));
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/pres/clip.mp4", 0));
    QCOMPARE(KLConfig::getIniValue("captureFrame").toString(), after);
    QCOMPARE(!item->getPoster().isNull(), poster);
}

void tst_KLWebItems::posterFromARealVideo_data()
{
    QTest::addColumn<QString>("data");

    QTest::newRow("plain name") << "/data/pres/clip.mp4";
    QTest::newRow("name with # ? % and blanks") << "/data/pres 1/clip #1?%20 x.mp4";
}

void tst_KLWebItems::posterFromARealVideo()
{
    QFETCH(QString, data);

    if (!hasFfmpeg())
        QSKIP("the ffmpeg command makes the fixture video and is not installed");
    KLConfig::setIniValue("captureFrame", "TRUE");
    const QString path = m_package->path() + data;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(runFfmpeg(
        {"-f", "lavfi", "-i", "color=c=0xCC2020:s=64x48:r=10:d=0.5", "-pix_fmt", "yuv420p", "-c:v", "libx264", path}));

    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), data, 0, QRect(0, 0, 5000, 5000)));
    m_host->show();
    // Taken through the media judge, whose start may take up to its 60-s limit on a loaded machine.
    QTRY_VERIFY_WITH_TIMEOUT(!item->getPoster().isNull(), 75000);
    QCOMPARE(item->getPoster().size(), QSize(64, 48));
    QVERIFY(item->getVideoBox()->isHidden());
    const QRgb pixel = centrePixel(item);
    QVERIFY2(near(pixel, QColor(0xCC, 0x20, 0x20)), qPrintable(QColor(pixel).name()));
}

void tst_KLWebItems::videosOutsideThePackageAreRefused_data()
{
    QTest::addColumn<QString>("data");

    QTest::newRow("folder link out") << "/data/out/clip.mp4";
    QTest::newRow("file link out") << "/data/clip.mp4";
    QTest::newRow("dot dot from an element id") << "/data/pres/../../../outside/clip.mp4";
    QTest::newRow("empty element id") << "/data/pres/.mp4";
}

void tst_KLWebItems::videosOutsideThePackageAreRefused()
{
    QFETCH(QString, data);

    KLConfig::setIniValue("captureFrame", "TRUE");
    const QString package = m_package->path() + "/package";
    const QString outside = m_package->path() + "/outside";
    QVERIFY(writeFileWithFolders(outside + "/clip.mp4", "x"));
    QVERIFY(writePicture(outside + "/clip.png", Qt::red)); // would be answered at once if asked for
    QVERIFY(writePicture(package + "/data/pres/.png", Qt::red));
    QVERIFY(QFile::link(outside, package + "/data/out"));
    QVERIFY(QFile::link(outside + "/clip.mp4", package + "/data/clip.mp4"));
    QVERIFY(QFile::link(outside + "/clip.png", package + "/data/clip.png"));

    KLWebDecoratorItemInfo info = record(package, data, 0);
    info.webKey = "clip";
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(info);
    QVERIFY(item->getPoster().isNull());

    item->playMedia(true);
    QVERIFY(judged(item));
    QVERIFY(!item->isPlaying());
    QVERIFY(backend()->calls().isEmpty());
    QVERIFY(engine().calls.isEmpty());
    QVERIFY(KLVideoManager::instance()->currentOwner() == nullptr);
}

void tst_KLWebItems::companionFilesLinkedOutOfThePackageAreNotUsed()
{
    KLConfig::setIniValue("captureFrame", "TRUE");
    engine().joined = true;
    const QString package = m_package->path() + "/package";
    const QString outside = m_package->path() + "/outside";
    QVERIFY(writePicture(outside + "/clip.png", Qt::red)); // would be answered at once if asked for
    QVERIFY(writeFileWithFolders(outside + "/clip.mp3", "x"));
    QVERIFY(writeFileWithFolders(package + "/data/pres/clip.mp4", PackageMedia::selfContainedMovie()));
    QVERIFY(QFile::link(outside + "/clip.png", package + "/data/pres/clip.png"));
    QVERIFY(QFile::link(outside + "/clip.mp3", package + "/data/pres/clip.mp3"));

    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(package, "/data/pres/clip.mp4", 0));
    QVERIFY(item->getPoster().isNull());

    item->playMedia(true);
    QVERIFY(judged(item));
    QVERIFY(item->isPlaying());
    QCOMPARE(player()->file(), package + "/data/pres/clip.mp4");
    QVERIFY(engine().calls.isEmpty());
}

// A video, or the sound track beside it, that names a file elsewhere (a playlist, a reference movie, an
// external data reference) would make the player or the mixer open that file: neither gets it. A sound
// track refused leaves the video itself playing.
void tst_KLWebItems::mediaNamingFilesElsewhereAreNotHandedOn_data()
{
    QTest::addColumn<QString>("refused"); // "video" or "sound track"
    QTest::addColumn<QString>("kind");

    for (const char* refused : {"video", "sound track"}) {
        for (const char* kind : {"hls playlist", "ffconcat list", "reference movie", "external data reference",
                                 "reference movie behind an ID3v2 tag", "reference movie behind two ID3v2 tags",
                                 "reference movie with an ID3v1 trailer"})
            QTest::addRow("%s as %s", refused, kind) << refused << kind;
    }
    QTest::newRow("neither") << ""
                             << "";
}

void tst_KLWebItems::mediaNamingFilesElsewhereAreNotHandedOn()
{
    QFETCH(QString, refused);
    QFETCH(QString, kind);

    engine().joined = true;
    const QString outside = m_data->path() + "/outside/secret.mp4";
    QVERIFY(writeFileWithFolders(outside, PackageMedia::selfContainedMovie()));
    QByteArray named;
    if (kind == "hls playlist")
        named = PackageMedia::hlsPlaylist(outside);
    else if (kind == "ffconcat list")
        named = PackageMedia::ffconcatList(outside);
    else if (kind == "reference movie")
        named = PackageMedia::referenceMovie(outside);
    else if (kind == "reference movie behind an ID3v2 tag")
        named = TaggedMedia::id3v2(4) + PackageMedia::referenceMovie(outside);
    else if (kind == "reference movie behind two ID3v2 tags")
        named = TaggedMedia::id3v2(4) + TaggedMedia::id3v2(3) + PackageMedia::referenceMovie(outside);
    else if (kind == "reference movie with an ID3v1 trailer")
        named = PackageMedia::referenceMovie(outside) + TaggedMedia::id3v1();
    else
        named = PackageMedia::externalReferenceMovie(outside);
    const QString video = m_package->path() + "/data/pres/clip.mov";
    const QString sound = m_package->path() + "/data/pres/clip.mp3";
    QVERIFY(writeFileWithFolders(video, refused == "video" ? named : PackageMedia::selfContainedMovie()));
    QVERIFY(writeFileWithFolders(sound, refused == "sound track" ? named : PackageMedia::silentMp3()));

    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/pres/clip.mov", 0));
    item->playMedia(true);
    QVERIFY(judged(item));

    const QStringList mixing{"startAudioMixing(" + sound + ",1,0,1)"};
    if (refused == "video") {
        QVERIFY(!item->isPlaying());
        QVERIFY(backend()->calls().isEmpty());
        QVERIFY(engine().calls.isEmpty());
        QVERIFY(KLVideoManager::instance()->currentOwner() == nullptr);
        return;
    }
    QVERIFY(item->isPlaying());
    QCOMPARE(player()->file(), video);
    QCOMPARE(engine().calls, refused.isEmpty() ? mixing : QStringList());
}

// The player is handed the file that passed the check, not its name: a reference movie put in its place
// by name right after the check is never what the player reads.
void tst_KLWebItems::playerReadsTheFileThatWasChecked_data()
{
    QTest::addColumn<QByteArray>("checked");

    QTest::newRow("movie") << PackageMedia::selfContainedMovie();
    QTest::newRow("movie behind an ID3v2 tag") << TaggedMedia::id3v2(4) + PackageMedia::selfContainedMovie();
}

void tst_KLWebItems::playerReadsTheFileThatWasChecked()
{
    QFETCH(QByteArray, checked);

    const QString outside = m_data->path() + "/outside/secret.mp4";
    const QString video = m_package->path() + "/data/pres/clip.mp4";
    const QString swap = m_package->path() + "/data/pres/swap.mp4";
    QVERIFY(writeFileWithFolders(outside, PackageMedia::selfContainedMovie()));
    QVERIFY(writeFileWithFolders(video, checked));
    QVERIFY(writeFileWithFolders(swap, PackageMedia::referenceMovie(outside)));
    struct stat original;
    QVERIFY(::stat(QFile::encodeName(video).constData(), &original) == 0);

    int swaps = 0;
    KLMediaInput::setAllowedHook([&](const QString& path) {
        if (path == video && ::rename(QFile::encodeName(swap).constData(), QFile::encodeName(video).constData()) == 0)
            ++swaps;
    });
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/pres/clip.mp4", 0));
    item->playMedia(true);
    // The hook is called on the check's worker.
    QVERIFY(judged(item));
    KLMediaInput::setAllowedHook(nullptr);

    QCOMPARE(swaps, 1);
    QVERIFY(item->isPlaying());
    QCOMPARE(player()->file(), video);
    QVERIFY(backend()->sourceIsOpenFile());
    QCOMPARE(backend()->sourceDevice(), quint64(original.st_dev));
    QCOMPARE(backend()->sourceInode(), quint64(original.st_ino));
}

void tst_KLWebItems::linkPutInPlaceAfterTheNameWasJudged_data()
{
    QTest::addColumn<QString>("swapped"); // "video" or "sound track"
    QTest::addColumn<QString>("at");      // "file" or "folder": what becomes a link

    for (const char* swapped : {"video", "sound track"}) {
        for (const char* at : {"file", "folder"})
            QTest::addRow("%s, its %s swapped for a link", swapped, at) << QString(swapped) << QString(at);
    }
}

// The video's name was judged to lie in the package; between that and the open, the video or its sound
// track (or the folder holding it) becomes a link to a medium outside that passes the check by itself.
// Neither the player nor the mixer gets it; a sound track refused leaves the video playing.
void tst_KLWebItems::linkPutInPlaceAfterTheNameWasJudged()
{
    QFETCH(QString, swapped);
    QFETCH(QString, at);

    engine().joined = true;
    const QString outside = m_data->path() + "/outside/data/pres";
    QVERIFY(writeFileWithFolders(outside + "/clip.mp4", PackageMedia::selfContainedMovie()));
    QVERIFY(writeFileWithFolders(outside + "/clip.mp3", PackageMedia::silentMp3()));
    const QString video = m_package->path() + "/data/pres/clip.mp4";
    const QString sound = m_package->path() + "/data/pres/clip.mp3";
    QVERIFY(writeFileWithFolders(video, PackageMedia::selfContainedMovie()));
    QVERIFY(writeFileWithFolders(sound, PackageMedia::silentMp3()));
    const QString target = swapped == "video" ? video : sound;

    int swaps = 0;
    KLMediaInput::setOpeningHook([&](const QString& path) {
        if (path != target)
            return;
        const QString replaced = at == "file" ? path : QFileInfo(path).absolutePath();
        const QString to = at == "file" ? outside + '/' + QFileInfo(path).fileName() : outside;
        if (QDir().rename(replaced, m_package->path() + "/judged") && QFile::link(to, replaced))
            ++swaps;
    });
    auto* item = new KLWebVideoItem(m_host.get());
    item->setupInfo(record(m_package->path(), "/data/pres/clip.mp4", 0));
    item->playMedia(true);
    // The hook is called on the check's worker.
    QVERIFY(judged(item));
    KLMediaInput::setOpeningHook(nullptr);

    QCOMPARE(swaps, 1);
    QVERIFY(engine().calls.isEmpty());
    if (swapped == "video") {
        QVERIFY(!item->isPlaying());
        QVERIFY(backend()->calls().isEmpty());
        QVERIFY(KLVideoManager::instance()->currentOwner() == nullptr);
        return;
    }
    QVERIFY(item->isPlaying());
    QCOMPARE(player()->file(), video);
}

void tst_KLWebItems::playOnASlowJudge(const SlowMediaJudge& judge, const GuiTurnWatch& turns, KLWebVideoItem** item,
                                      pid_t* child)
{
    QVERIFY(judge.isValid());
    QVERIFY(writeFileWithFolders(m_package->path() + "/data/pres/clip.mp4", PackageMedia::selfContainedMovie()));
    *item = new KLWebVideoItem(m_host.get());
    (*item)->setupInfo(record(m_package->path(), "/data/pres/clip.mp4", 0));
    (*item)->playMedia(true);
    QVERIFY(QTest::qWaitFor([&] { return judge.started() > 0; }, 30000));
    *child = judge.started();
    // This judge holds a judgement for 8 s of the clock; 3 s of it are watched. Judged on the GUI thread,
    // the play request alone would hold the thread those 8 s: 2 s is a bound a loaded machine meets.
    const qint64 watchedFrom = turns.elapsedMs();
    QVERIFY(QTest::qWaitFor([&] { return turns.elapsedMs() - watchedFrom >= 3000; }, 10000));
    QVERIFY2(turns.longestGapMs() < 2000,
             qPrintable(QString("the GUI thread stood still for %1 ms").arg(turns.longestGapMs())));
    QVERIFY((*item)->isJudging());
    QVERIFY(SlowMediaJudge::runs(*child));
    QVERIFY((*item)->isPlaying()); // asked for, and still waiting for its answer
    QVERIFY(backend()->calls().isEmpty());
}

void tst_KLWebItems::slowJudgementLeavesTheWindowTurning_data()
{
    QTest::addColumn<QString>("end"); // what ends the request before the judge answers

    QTest::newRow("pause") << "pause";
    QTest::newRow("item deleted") << "item deleted";
    QTest::newRow("another item takes the player") << "another item takes the player";
}

// A video whose judgement takes long (this judge answers only at the limit of 8 s) leaves the GUI thread
// turning; a pause, the item's deletion or another item taking the player over drops the request and
// ends its judgement at once: nothing waits for it, and it never plays.
void tst_KLWebItems::slowJudgementLeavesTheWindowTurning()
{
    QFETCH(QString, end);

    SlowMediaJudge judge(&MediaJudge::setProgram);
    GuiTurnWatch turns;
    KLWebVideoItem* item = nullptr;
    pid_t child = 0;
    playOnASlowJudge(judge, turns, &item, &child);
    if (QTest::currentTestFailed())
        return;
    QPointer<KLWebVideoItem> watched = item;

    QElapsedTimer ending;
    ending.start();
    if (end == "pause") {
        item->playMedia(false);
        QVERIFY(!item->isJudging());
    } else if (end == "item deleted") {
        delete item;
    } else {
        // The other item's own check: a missing file, handed on without a judge.
        auto* other = new KLWebVideoItem(m_host.get());
        other->setupInfo(record(m_package->path(), "/data/pres/other.mp4", 0));
        other->playMedia(true);
        QVERIFY(judged(other));
        QCOMPARE(KLVideoManager::instance()->currentOwner(), other);
    }
    // Ended at once, and the judge's child with it: on this judge the judgement would hold it 5 s more.
    // 3 s leave a loaded machine room.
    QVERIFY2(ending.elapsed() < 3000, qPrintable(QString("took %1 ms").arg(ending.elapsed())));
    QVERIFY2(QTest::qWaitFor([&] { return !SlowMediaJudge::runs(child); }, 3000),
             "the judgement goes on: its judge's child still runs");
    QVERIFY(KLPageMediaCheck::pool()->waitForDone(3000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (end != "item deleted") {
        QVERIFY(!watched.isNull());
        QVERIFY(!watched->isJudging());
        QVERIFY(!watched->isPlaying());
    }
    QVERIFY(KLVideoManager::instance()->currentOwner() != watched.data() || watched.isNull());
    QVERIFY(!backend()->calls().contains("setFile(" + m_package->path() + "/data/pres/clip.mp4)"));
}

void tst_KLWebItems::closingDuringAJudgementEndsItAtOnce()
{
    SlowMediaJudge judge(&MediaJudge::setProgram);
    GuiTurnWatch turns;
    KLWebVideoItem* item = nullptr;
    pid_t child = 0;
    playOnASlowJudge(judge, turns, &item, &child);
    if (QTest::currentTestFailed())
        return;

    // What the program does when it closes (aboutToQuit): its event loop is free to get there.
    QElapsedTimer ending;
    ending.start();
    MediaJudge::stopAll();
    // The answer comes back, refused unjudged, and the worker is done: the program's end waits for no
    // judge. On this judge the fault holds the close 8 s; 3 s leave a loaded machine room.
    QVERIFY(QTest::qWaitFor([&] { return !item->isJudging(); }, 3000));
    QVERIFY(KLPageMediaCheck::pool()->waitForDone(3000));
    QVERIFY2(ending.elapsed() < 3000, qPrintable(QString("took %1 ms").arg(ending.elapsed())));
    QVERIFY2(QTest::qWaitFor([&] { return !SlowMediaJudge::runs(child); }, 3000),
             "the judgement goes on: its judge's child still runs");
    QVERIFY(!item->isPlaying());
    QVERIFY(backend()->calls().isEmpty());
    QVERIFY(KLVideoManager::instance()->currentOwner() == nullptr);
}

void tst_KLWebItems::pageOfSlowMediaHoldsUpNoOtherCheck_data()
{
    // other: whose check comes while the page's slow media are judged ("check" of its own, as a video
    // item's or the decorator's, or "another gate"'s). then: what is looked at after it ("the page's own
    // honest medium", judged after its slow ones, or "a check once the page is turned away").
    // slowSeconds: what each slow medium takes the judge. pages: how many pages of 16 slow media.
    // withinMs: how soon the other owner's check is answered.
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("then");
    QTest::addColumn<double>("slowSeconds");
    QTest::addColumn<int>("pages");
    QTest::addColumn<int>("withinMs");
    // Behind sixteen 2-s media on the pool's four threads, a check waited some 8 s: 3 s is the bound.
    // Behind one page that took every thread, it waited for one of them to end, 2 s: so the other
    // check is answered before any of their verdicts too.
    QTest::newRow("a check of its own") << "check"
                                        << "the page's own honest medium" << 2.0 << 1 << 3000;
    QTest::newRow("another gate's check") << "another gate"
                                          << "the page's own honest medium" << 2.0 << 1 << 3000;
    QTest::newRow("a check of its own, then the page turned away") << "check"
                                                                   << "page turned away" << 2.0 << 1 << 3000;
    // Two such pages take two threads each, every thread of a pool of four: on one pool, the check
    // waited for a slow medium's end (these are ended at the judge's own limit of 8 s of the clock).
    // Every judge kept is busy then, so the check starts a judge of its own, while the four slow ones
    // run: that is what is checked. Its answer waits for that judge's start, 5.7 s seen beside twelve
    // suites and four busy loops on eight cores, so 20 s is only a sanity bound.
    QTest::newRow("a check of its own beside two pages of media that run out the judge's time")
        << "check"
        << "page turned away" << 20.0 << 2 << 20000;
}

// A page may name many media, each judged on the pool the overlays' checks share. Sixteen that each take
// the judge 2 s to refuse hold up no check of another owner: it is answered within 3 s (behind all of
// them it waited some 8 s). The page's own honest medium, named after them, is still allowed; once the
// page is turned away, a new check is answered as soon.
void tst_KLWebItems::pageOfSlowMediaHoldsUpNoOtherCheck()
{
    QFETCH(QString, other);
    QFETCH(QString, then);
    QFETCH(double, slowSeconds);
    QFETCH(int, pages);
    QFETCH(int, withinMs);
    TimedMediaJudge judge(&MediaJudge::setProgram, slowSeconds);
    if (!judge.isValid())
        QSKIP("python3 is needed for the judge stand-in");
    QTemporaryDir packages;
    QVERIFY(packages.isValid());
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
               file.write(bytes) == bytes.size();
    };
    const QString hostilePackage = packages.filePath("hostile");
    const QString honestPackage = packages.filePath("honest");
    QStringList hostile;
    for (int i = 0; i < 16; ++i) {
        hostile << hostilePackage + QStringLiteral("/media/slow%1.wav").arg(i);
        QVERIFY(write(hostile.last(), "SLOW and costly"));
    }
    const QString ownHonest = hostilePackage + "/media/honest.wav";
    QVERIFY(write(ownHonest, "RIFF an honest sound"));
    // Each honest file is judged once: an allowed file is allowed again without a judgement.
    for (const char* name : {"/media/sound.wav", "/media/sound2.wav", "/media/sound3.wav"})
        QVERIFY(write(honestPackage + name, "RIFF an honest sound"));
    // The judge's children are started first, as many as the pool's threads, so that the times below are
    // those of the checks, not of a child's start.
    {
        std::vector<std::unique_ptr<KLPageMediaCheck>> warmUp;
        for (int i = 0; i < 4; ++i) {
            const QString name = QStringLiteral("media/warm%1.wav").arg(i);
            QVERIFY(write(honestPackage + "/" + name, "RIFF an honest sound"));
            warmUp.push_back(std::make_unique<KLPageMediaCheck>(honestPackage, QStringList{name}));
        }
        for (const auto& check : warmUp)
            QTRY_VERIFY_WITH_TIMEOUT(check->isFinished(), 10000);
    }
    const int warmUpRequests = judge.requests();

    auto gate = std::make_unique<KLPageMediaGate>();
    gate->setPackageFolder(hostilePackage);
    QSignalSpy judged(gate.get(), &KLPageMediaGate::judged);
    for (const QString& path : hostile)
        QVERIFY(!gate->mayLoad(QUrl::fromLocalFile(path), KLPageMediaGate::Request::Media));
    QVERIFY(!gate->mayLoad(QUrl::fromLocalFile(ownHonest), KLPageMediaGate::Request::Media));
    std::unique_ptr<KLPageMediaGate> secondPage;
    std::unique_ptr<QSignalSpy> secondJudged;
    if (pages == 2) {
        const QString secondPackage = packages.filePath("hostile2");
        QStringList slow;
        for (int i = 0; i < 16; ++i) {
            slow << secondPackage + QStringLiteral("/media/slow%1.wav").arg(i);
            QVERIFY(write(slow.last(), "SLOW and costly"));
        }
        secondPage = std::make_unique<KLPageMediaGate>();
        secondPage->setPackageFolder(secondPackage);
        secondJudged = std::make_unique<QSignalSpy>(secondPage.get(), &KLPageMediaGate::judged);
        for (const QString& path : qAsConst(slow))
            QVERIFY(!secondPage->mayLoad(QUrl::fromLocalFile(path), KLPageMediaGate::Request::Media));
    }
    // The slow media are being judged, two of each page's at once.
    QTRY_VERIFY_WITH_TIMEOUT(judge.requests() >= warmUpRequests + 2 * pages, 10000);

    // Another owner's honest medium.
    const auto checkOfAnother = [&](const QString& package, const QString& name) -> qint64 {
        QElapsedTimer clock;
        clock.start();
        if (other == QLatin1String("another gate")) {
            KLPageMediaGate another;
            another.setPackageFolder(package);
            QSignalSpy allowed(&another, &KLPageMediaGate::allowed);
            const QString path = package + "/" + name;
            if (another.mayLoad(QUrl::fromLocalFile(path), KLPageMediaGate::Request::Media))
                return clock.elapsed();
            if (!allowed.wait(30000))
                return -1;
            return clock.elapsed();
        }
        KLPageMediaCheck check(package, {name});
        QSignalSpy finished(&check, &KLPageMediaCheck::finished);
        if (!finished.wait(30000) || check.answers().first().medium != KLMediaInput::Medium::Allowed)
            return -1;
        return clock.elapsed();
    };
    // The most judges seen at once before any slow medium's verdict, while the other owner's check ran.
    int judgesBeforeVerdicts = 0;
    QTimer looks;
    looks.setInterval(20);
    connect(&looks, &QTimer::timeout, [&] {
        if (judged.isEmpty() && (secondJudged == nullptr || secondJudged->isEmpty()))
            judgesBeforeVerdicts = std::max(judgesBeforeVerdicts, judge.running());
    });
    looks.start();
    const qint64 otherMs = checkOfAnother(honestPackage, "media/sound.wav");
    looks.stop();
    qInfo("the other owner's check was answered in %lld ms; %d judges at once", otherMs, judgesBeforeVerdicts);
    QVERIFY2(otherMs >= 0, "the other owner's check was not allowed within 30 s");
    QVERIFY2(otherMs < withinMs, qPrintable(QStringLiteral("the other owner's check took %1 ms").arg(otherMs)));
    if (pages == 1) {
        // Nor did it wait for any of them: waiting for one slow medium's end is within the bound.
        QVERIFY2(judged.isEmpty(), "a slow medium's verdict came before the other owner's check was answered");
    } else {
        // Four judges busy with the pages' slow media, and a fifth for the other owner's check.
        QVERIFY2(
            judgesBeforeVerdicts >= 5,
            qPrintable(
                QStringLiteral("%1 judges at most before the first slow medium's verdict").arg(judgesBeforeVerdicts)));
    }

    if (then == QLatin1String("the page's own honest medium")) {
        // Behind its 16 slow media, two at a time: some 16 s; 40 s is the sanity bound.
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(judged.size() == 17, 40000);
        qInfo("the page's media were judged in %lld ms more", clock.elapsed());
        int refused = 0;
        bool ownAllowed = false;
        for (const QList<QVariant>& verdict : qAsConst(judged)) {
            if (verdict.at(0).toString() == ownHonest)
                ownAllowed = verdict.at(1).toBool();
            else if (!verdict.at(1).toBool())
                ++refused;
        }
        QCOMPARE(refused, 16);
        QVERIFY(ownAllowed);
        QVERIFY(gate->mayLoad(QUrl::fromLocalFile(ownHonest), KLPageMediaGate::Request::Media));
    } else {
        // Turned away: its judgements end, and no penalty stays behind.
        gate->setPackageFolder(QString());
        if (secondPage != nullptr)
            secondPage->setPackageFolder(QString());
        const qint64 afterMs = checkOfAnother(honestPackage, "media/sound2.wav");
        qInfo("a check after the page was turned away was answered in %lld ms", afterMs);
        QVERIFY2(afterMs >= 0, "the check was not allowed within 30 s");
        QVERIFY2(afterMs < withinMs, qPrintable(QStringLiteral("the check took %1 ms").arg(afterMs)));
        // The same gate's next page too.
        gate->setPackageFolder(honestPackage);
        QSignalSpy allowed(gate.get(), &KLPageMediaGate::allowed);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(
            !gate->mayLoad(QUrl::fromLocalFile(honestPackage + "/media/sound3.wav"), KLPageMediaGate::Request::Media));
        QVERIFY(allowed.wait(30000));
        QVERIFY2(clock.elapsed() < withinMs, qPrintable(QStringLiteral("took %1 ms").arg(clock.elapsed())));
    }
    gate.reset();
    secondPage.reset();
    QVERIFY(KLPageMediaCheck::pool()->waitForDone(30000));
    QVERIFY(KLPageMediaCheck::ownersPool()->waitForDone(30000));
}

QTEST_MAIN(tst_KLWebItems)
#include "tst_klwebitems.moc"
