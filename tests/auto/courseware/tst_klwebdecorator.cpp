#include "KLWebDecorator.h"

#include "FakeWebView.h"
#include "KLMediaInput.h"
#include "KLPageMediaCheck.h"
#include "KLVideoManager.h"
#include "KLWebDecoratorModel.h"
#include "KLWebGifItem.h"
#include "KLWebImageItem.h"
#include "KLWebItem.h"
#include "KLWebVideoItem.h"
#include "MediaJudge.h"
#include "PackageMedia.h"
#include "PaneFixture.h"
#include "SlowMediaJudge.h"
#include "mediasupport/GuiTurnWatch.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "QtAVStandInFakeBackend.h"
#include "QtAVStandInSeam.h"

#include <QtAV/AVPlayer.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

namespace {

using namespace PaneFixture;

QStringList capturedWarnings;

void captureMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg)
        capturedWarnings.append(message);
}

QString silence(const QString& id)
{
    return QString("document.getElementById(\"%1\").currentTime = 0;document.getElementById(\"%1\").volume = 0;"
                   "document.getElementById(\"%1\").pause();")
        .arg(id);
}

QJsonObject overlay(const QString& id, const QString& data, int type, int x = 1000, int y = 1000, int w = 2000,
                    int h = 2000)
{
    return QJsonObject{{"id", id}, {"data", data}, {"type", type}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
}

QJsonObject pageEntry(int page, int frame, const QJsonArray& overlays)
{
    return QJsonObject{{"page", page}, {"frame", frame}, {"data", overlays}};
}

QtAVStandInFakeBackend* fakePlayer()
{
    return QtAVStandInSeam::fakeBackendOf(KLVideoManager::instance()->getVideoPlayer());
}

// Page media are checked on a worker before the page is decorated, and the overlay a page video becomes
// checks its own media before it plays; on a loaded machine the media judge's child may take seconds to
// start (it is allowed 15 s).
bool settled(const KLWebDecorator* decorator)
{
    return QTest::qWaitFor(
        [decorator] {
            if (!decorator->judgedMedium().isEmpty())
                return false;
            for (KLWebItem* item : decorator->getItems()) {
                const auto* video = dynamic_cast<const KLWebVideoItem*>(item);
                if (video != nullptr && video->isJudging())
                    return false;
            }
            return true;
        },
        30000);
}

} // namespace

class tst_KLWebDecorator : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loadFindsThePackageFolder_data();
    void loadFindsThePackageFolder();
    void pageVideoBecomesANativeOverlay_data();
    void pageVideoBecomesANativeOverlay();
    void pageVideoReportedTwiceChangesNothing();
    void pageAudioStartsPausesResumesAndRestarts();
    void pageAudioLivesOnItsPage();
    void mixStateDrivesThePositionTimer_data();
    void mixStateDrivesThePositionTimer();
    void positionReportsFollowTheMixedVideo();
    void positionReportsComeFromTheTimer();
    void pageAudioWithoutOverlaySendsNoPosition();
    void overlaysFollowPageAndStep();
    void sameStepTwiceShowsEachRecordOnce();
    void pageMediaOnAPageWithOverlaysIsNotLost();
    void pageVideoWithTheIdOfAnOverlayIsAnnounced();
    void positionReportCreatesTheMissingOverlay();
    void closingStopsThePageAudio();
    void destructionStopsThePageAudio();
    void destructionLeavesAnotherMixingAlone();
    void hostileElementIdsAreRefused_data();
    void hostileElementIdsAreRefused();
    void refusalIsLoggedOnce();
    void mediaOutsideThePackageIsRefused();
    void pageMediaNamingFilesElsewhereAreRefused_data();
    void pageMediaNamingFilesElsewhereAreRefused();
    void pageMediumSwappedForALinkAfterItsNameWasJudged_data();
    void pageMediumSwappedForALinkAfterItsNameWasJudged();
    void describedVideoOutsideThePackageCountsButNeverPlays();
    void slowJudgementOfAPageMediumLeavesTheWindowTurning_data();
    void slowJudgementOfAPageMediumLeavesTheWindowTurning();
    // Last: a stop of all judgements holds for the rest of the process, as it does for a closing program.
    void closingDuringAPageMediumJudgementEndsItAtOnce();

private:
    // Starts the page medium (element id) on the slow judge, and watches the GUI thread for 3 s of its
    // judgement.
    void startOnASlowJudge(const SlowMediaJudge& judge, const GuiTurnWatch& turns, const QString& id, pid_t* child);

    void writeIndex(const QJsonArray& pages);
    void startDecorator();
    QString pres(const QString& file) const { return pkg() + "/data/pres/" + file; }
    QString pkg() const { return m_dir->path() + "/pkg"; }

    std::unique_ptr<QTemporaryDir> m_appData;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeWebView> m_view;
    std::unique_ptr<KLWebDecorator> m_decorator;
};

void tst_KLWebDecorator::initTestCase()
{
    m_appData = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appData->isValid());
    KLConfig::setAppDataPathOverride(m_appData->path() + "/School/Teacher");
    // No poster frames: the videos here are placeholders.
    KLConfig::setIniValue("captureFrame", "FALSE");
    // The shared player decodes nothing here; its calls are recorded.
    QtAVStandInSeam::useFakeBackend();
    QVERIFY(fakePlayer() != nullptr);

    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine(); });
    live.getMessageManager()->setImEngineFactory([] { return new FakeImEngine; });
    live.initAgora("app1", "signal-token", {"Ann", "Mac", "1000", "macOS 10.15", "", "3.4.3"});
    QVERIFY(engine().inited);
}

void tst_KLWebDecorator::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(writeFile(pkg() + "/template.html"));
    // Media in the formats their names say (nothing is decoded here, but a page medium must be one).
    for (const char* file : {"a1.mp3", "b2.mp3", "intro.mp3", "clip.mp3"})
        QVERIFY(writeFile(pres(file), PackageMedia::silentMp3()));
    for (const char* file : {"intro.mp4", "clip.mp4"})
        QVERIFY(writeFile(pres(file), PackageMedia::selfContainedMovie()));
    QVERIFY(writeFile(pkg() + "/data/pic.png"));
    QVERIFY(writeFile(pkg() + "/data/anim.gif"));

    engine().joined = true;
    KLAppConfig::instance()->getSelfInfo().role = 0;
    m_view = std::make_unique<FakeWebView>();
    m_view->resize(800, 600);
    capturedWarnings.clear();
}

void tst_KLWebDecorator::cleanup()
{
    m_decorator.reset();
    flushDeletes();
    m_view.reset();
    // Whatever a case left in the mixer is not the next case's.
    KLAgoraLiveManager::instance().startAudioMixing(QString(), false);
    engine().calls.clear();
    m_dir.reset();
}

void tst_KLWebDecorator::writeIndex(const QJsonArray& pages)
{
    QVERIFY(writeFile(pkg() + "/plugins/index.json", QJsonDocument(QJsonObject{{"data", pages}}).toJson()));
}

void tst_KLWebDecorator::startDecorator()
{
    m_decorator = std::make_unique<KLWebDecorator>(m_view.get());
    m_decorator->load(pkg() + "/template.html");
    engine().calls.clear();
}

void tst_KLWebDecorator::loadFindsThePackageFolder_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("base");
    QTest::newRow("page in the package folder") << "/pkg/template.html"
                                                << "/pkg";
    QTest::newRow("page under plugins") << "/pkg/plugins/index.html"
                                        << "/pkg";
    QTest::newRow("%20 kept as written") << "/my%20pkg/template.html"
                                         << "/my%20pkg";
}

void tst_KLWebDecorator::loadFindsThePackageFolder()
{
    QFETCH(QString, page);
    QFETCH(QString, base);
    KLWebDecorator decorator(m_view.get());
    decorator.load(m_dir->path() + page);
    QCOMPARE(decorator.getBasePath(), m_dir->path() + base);
}

void tst_KLWebDecorator::pageVideoBecomesANativeOverlay_data()
{
    QTest::addColumn<bool>("joined");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("takenOver");
    QTest::newRow("teacher in class") << true << 0 << true;
    QTest::newRow("student in class") << true << 1 << false;
    QTest::newRow("staff in class") << true << 3 << false;
    QTest::newRow("teacher outside class") << false << 0 << false;
}

void tst_KLWebDecorator::pageVideoBecomesANativeOverlay()
{
    QFETCH(bool, joined);
    QFETCH(int, role);
    QFETCH(bool, takenOver);
    engine().joined = joined;
    KLAppConfig::instance()->getSelfInfo().role = role;
    startDecorator();
    m_decorator->onPageFrameChange(2, 0);
    QSignalSpy announced(m_decorator.get(), &KLWebDecorator::onPlayMedia);

    emit m_view->onVideoPlay("intro", 200, 150, 400, 300);
    QVERIFY(settled(m_decorator.get()));

    if (!takenOver) {
        QVERIFY(m_view->scripts.isEmpty());
        QVERIFY(m_decorator->getItems().isEmpty());
        QVERIFY(announced.isEmpty());
        QVERIFY(mixerCalls().isEmpty());
        return;
    }
    QCOMPARE(m_view->scripts, QStringList{silence("intro")});
    QCOMPARE(m_decorator->getItems().size(), 1);
    KLWebItem* item = m_decorator->getItems().first();
    QVERIFY(dynamic_cast<KLWebVideoItem*>(item) != nullptr);
    QCOMPARE(item->parentWidget(), m_view.get());
    const KLWebDecoratorItemInfo info = item->getItemInfo();
    QCOMPARE(info.id, QString("intro"));
    QCOMPARE(info.webKey, QString("intro"));
    QCOMPARE(info.data, QString("/data/pres/intro.mp4"));
    QCOMPARE(info.path, pres("intro.mp4"));
    QCOMPARE(QList<int>({info.x, info.y, info.w, info.h}), QList<int>({2500, 2500, 5000, 5000}));
    QCOMPARE(m_decorator->getMediaName(), QString("intro"));

    QCOMPARE(announced.size(), 1);
    QCOMPARE(announced[0][0].toString(), QString("/data/pres/intro.mp4"));
    const QVariantMap data{
        {"webKey", "intro"}, {"content", "/data/pres/intro.mp4"}, {"x", 2500}, {"y", 2500}, {"w", 5000}, {"h", 5000}};
    QCOMPARE(announced[0][1].toMap(), data);
    QCOMPARE(announced[0][2].toBool(), true);
    // The overlay mixes the sound track beside the video into the channel.
    QCOMPARE(mixerCalls(), QStringList{"startAudioMixing(" + pres("intro.mp3") + ",0,0,1)"});
}

void tst_KLWebDecorator::pageVideoReportedTwiceChangesNothing()
{
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onVideoPlay("intro", 0, 0, 800, 600);
    // Reported again while it is checked, and again once it plays.
    emit m_view->onVideoPlay("intro", 0, 0, 800, 600);
    QVERIFY(settled(m_decorator.get()));
    emit m_view->onVideoPlay("intro", 0, 0, 800, 600);
    QVERIFY(settled(m_decorator.get()));
    QCOMPARE(m_view->scripts.size(), 1);
    QCOMPARE(m_decorator->getItems().size(), 1);
}

void tst_KLWebDecorator::pageAudioStartsPausesResumesAndRestarts()
{
    startDecorator();
    m_decorator->onPageFrameChange(2, 0);
    for (int click = 0; click < 3; ++click) {
        emit m_view->onAudioPlay("a1");
        QVERIFY(settled(m_decorator.get()));
    }
    const QString start = "startAudioMixing(" + pres("a1.mp3") + ",0,0,1)";
    QCOMPARE(mixerCalls(), QStringList({start, "pauseAudioMixing()", "resumeAudioMixing()"}));
    QCOMPARE(m_view->scripts, QStringList({silence("a1"), silence("a1"), silence("a1")}));
    QCOMPARE(KLAgoraLiveManager::instance().getAudioMixPath(), pres("a1.mp3"));

    // The file ended: the next click plays it again from the start.
    emit KLAgoraLiveNotify::instance().onAgoraLiveMixAudioState("finished");
    emit m_view->onAudioPlay("a1");
    QVERIFY(settled(m_decorator.get()));
    QCOMPARE(mixerCalls().size(), 4);
    QCOMPARE(mixerCalls().last(), start);
}

void tst_KLWebDecorator::pageAudioLivesOnItsPage()
{
    startDecorator();
    m_decorator->onPageFrameChange(2, 0);
    emit m_view->onAudioPlay("a1");
    QVERIFY(settled(m_decorator.get()));
    m_decorator->onPageFrameChange(2, 1);
    QCOMPARE(mixerCalls().size(), 1);
    QCOMPARE(m_decorator->getMediaName(), QString("a1"));

    m_decorator->onPageFrameChange(3, 0);
    QCOMPARE(mixerCalls().last(), QString("stopAudioMixing()"));
    QCOMPARE(m_decorator->getMediaName(), QString());
    // A page without page media started stops nothing.
    m_decorator->onPageFrameChange(4, 0);
    QCOMPARE(mixerCalls().size(), 2);
}

void tst_KLWebDecorator::mixStateDrivesThePositionTimer_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("running");
    QTest::newRow("playing") << "playing" << true;
    QTest::newRow("paused") << "paused" << false;
    QTest::newRow("stoped") << "stoped" << false;
    QTest::newRow("finished") << "finished" << false;
    QTest::newRow("failed") << "failed" << false;
}

void tst_KLWebDecorator::mixStateDrivesThePositionTimer()
{
    QFETCH(QString, state);
    QFETCH(bool, running);
    startDecorator();
    QCOMPARE(m_decorator->syncIntervalMs(), 333);
    emit KLAgoraLiveNotify::instance().onAgoraLiveMixAudioState("playing");
    QVERIFY(m_decorator->isSyncing());
    emit KLAgoraLiveNotify::instance().onAgoraLiveMixAudioState(state);
    QCOMPARE(m_decorator->isSyncing(), running);
    QCOMPARE(m_decorator->getMixState(), state);
}

void tst_KLWebDecorator::positionReportsFollowTheMixedVideo()
{
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onVideoPlay("intro", 200, 0, 400, 600);
    QVERIFY(settled(m_decorator.get()));
    QSignalSpy positions(m_decorator.get(), &KLWebDecorator::onAudioPosition);
    fakePlayer()->clearCalls();

    m_decorator->onAudioSyncTimer();

    // The local overlay follows the mixed audio, the clock of its video.
    QCOMPARE(fakePlayer()->calls().filter("seek("), QStringList{"seek(1500)"});
    QCOMPARE(positions.size(), 1);
    const QList<QVariant> report = positions.first();
    QCOMPARE(report[0].toString(), QString("intro"));
    QCOMPARE(report[1].toString(), QString("/data/pres/intro.mp4"));
    QCOMPARE(report[2].toLongLong(), qint64(1500));
    QCOMPARE(QList<int>({report[3].toInt(), report[4].toInt(), report[5].toInt(), report[6].toInt()}),
             QList<int>({2500, 0, 5000, 10000}));
}

void tst_KLWebDecorator::positionReportsComeFromTheTimer()
{
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onVideoPlay("intro", 0, 0, 800, 600);
    QVERIFY(settled(m_decorator.get()));
    m_decorator->setSyncIntervalMs(1);
    QSignalSpy positions(m_decorator.get(), &KLWebDecorator::onAudioPosition);
    emit KLAgoraLiveNotify::instance().onAgoraLiveMixAudioState("playing");
    QVERIFY(positions.wait());
    QTRY_VERIFY(positions.size() >= 2);
    emit KLAgoraLiveNotify::instance().onAgoraLiveMixAudioState("paused");
    QVERIFY(!m_decorator->isSyncing());
}

void tst_KLWebDecorator::pageAudioWithoutOverlaySendsNoPosition()
{
    writeIndex({pageEntry(1, 0, {overlay("clip", "/data/pres/clip.mp4", 0)})});
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onAudioPlay("a1");
    QVERIFY(settled(m_decorator.get()));
    QSignalSpy positions(m_decorator.get(), &KLWebDecorator::onAudioPosition);
    m_decorator->onAudioSyncTimer();
    QVERIFY(positions.isEmpty());
}

void tst_KLWebDecorator::overlaysFollowPageAndStep()
{
    writeIndex({pageEntry(1, 0,
                          {overlay("pic", "/data/pic.png", 1), overlay("clip", "/data/pres/clip.mp4", 0),
                           overlay("odd", "/data/pic.png", 7)}),
                pageEntry(1, 1, {overlay("anim", "/data/anim.gif", 2)})});
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    QCOMPARE(m_decorator->getItems().size(), 2);
    QPointer<KLWebItem> picture = m_decorator->getItems()[0];
    QVERIFY(dynamic_cast<KLWebImageItem*>(picture.data()) != nullptr);
    QCOMPARE(picture->getItemInfo().path, pkg() + "/data/pic.png");
    QVERIFY(dynamic_cast<KLWebVideoItem*>(m_decorator->getItems()[1]) != nullptr);
    QVERIFY(m_decorator->hasMedia(1, 0));
    QVERIFY(!m_decorator->hasMedia(1, 1));

    m_decorator->onPageFrameChange(1, 1);
    QCOMPARE(m_decorator->getItems().size(), 1);
    QVERIFY(dynamic_cast<KLWebGifItem*>(m_decorator->getItems()[0]) != nullptr);
    // Removed items go with a deferred delete.
    QVERIFY(!picture.isNull());
    flushDeletes();
    QVERIFY(picture.isNull());

    m_decorator->clear();
    QVERIFY(m_decorator->getItems().isEmpty());
    m_decorator->onPageFrameChange(1, 1);
    QCOMPARE(m_decorator->getItems().size(), 1);
}

void tst_KLWebDecorator::sameStepTwiceShowsEachRecordOnce()
{
    writeIndex({pageEntry(1, 0, {overlay("pic", "/data/pic.png", 1)})});
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    m_decorator->onPageFrameChange(1, 0);
    QCOMPARE(m_decorator->getItems().size(), 1);
    flushDeletes();
    QCOMPARE(m_view->findChildren<KLWebItem*>().size(), 1);
}

// A receiver whose page has a described video overlay still applies page-media messages: the overlay's
// own content is played, anything else is left for the caller to apply as a page medium, and the page
// video's overlay is made beside the described one.
void tst_KLWebDecorator::pageMediaOnAPageWithOverlaysIsNotLost()
{
    writeIndex({pageEntry(1, 0, {overlay("clip", "/data/pres/clip.mp4", 0)})});
    KLAppConfig::instance()->getSelfInfo().role = 1;
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    QVERIFY(m_decorator->hasMedia(1, 0));

    QVERIFY(m_decorator->playMedia("/data/pres/clip.mp4", true));
    QVERIFY(!m_decorator->playMedia("document.getElementById(\"intro\").play();", true));
    QVERIFY(!m_decorator->playMedia("document.getElementById(\"a1\").play();", true));

    m_decorator->appendMedia("intro", 2500, 0, 5000, 5000, true);
    QCOMPARE(m_decorator->getItems().size(), 2);
    QCOMPARE(m_decorator->getItems()[1]->getItemInfo().webKey, QString("intro"));
    // A later pause for the page video finds the overlay made for it.
    m_decorator->appendMedia("intro", 2500, 0, 5000, 5000, false);
    QCOMPARE(m_decorator->getItems().size(), 2);
    QVERIFY(settled(m_decorator.get()));
}

// The package describes the page's own video as an overlay of the same id: the teacher's start is
// announced with that overlay's record, so the class plays it too.
void tst_KLWebDecorator::pageVideoWithTheIdOfAnOverlayIsAnnounced()
{
    writeIndex({pageEntry(1, 0, {overlay("intro", "/data/pres/intro.mp4", 0, 100, 200, 300, 400)})});
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    QSignalSpy announced(m_decorator.get(), &KLWebDecorator::onPlayMedia);

    emit m_view->onVideoPlay("intro", 0, 0, 800, 600);
    QVERIFY(settled(m_decorator.get()));

    QCOMPARE(m_decorator->getItems().size(), 1);
    QCOMPARE(announced.size(), 1);
    QCOMPARE(announced[0][0].toString(), QString("/data/pres/intro.mp4"));
    const QVariantMap data = announced[0][1].toMap();
    QCOMPARE(data.value("webKey").toString(), QString());
    QCOMPARE(data.value("content").toString(), QString("/data/pres/intro.mp4"));
    QCOMPARE(data.value("x").toInt(), 100);
    QCOMPARE(announced[0][2].toBool(), true);
}

void tst_KLWebDecorator::positionReportCreatesTheMissingOverlay()
{
    KLAppConfig::instance()->getSelfInfo().role = 1;
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    fakePlayer()->clearCalls();
    const QVariantMap report{{"actionType", 4},
                             {"webKey", "intro"},
                             {"content", "/data/pres/intro.mp4"},
                             {"position", qint64(65000)},
                             {"x", 100},
                             {"y", 200},
                             {"w", 3000},
                             {"h", 4000}};
    QSignalSpy announced(m_decorator.get(), &KLWebDecorator::onPlayMedia);
    m_decorator->onSyncVideo(report);
    m_decorator->onSyncVideo(report);
    QVERIFY(settled(m_decorator.get()));
    QCOMPARE(m_decorator->getItems().size(), 1);
    const KLWebDecoratorItemInfo info = m_decorator->getItems().first()->getItemInfo();
    QCOMPARE(QList<int>({info.x, info.y, info.w, info.h}), QList<int>({100, 200, 3000, 4000}));
    // Started, and brought to the reported position (once: the second report is already there).
    const QStringList calls = fakePlayer()->calls();
    QVERIFY2(calls.contains("play()"), qPrintable(calls.join(' ')));
    QCOMPARE(calls.filter("seek(").size(), 1);
    QCOMPARE(calls.filter("seek(").first(), QString("seek(65000)"));
    // A student's overlay is not announced.
    QVERIFY(announced.isEmpty());
}

void tst_KLWebDecorator::closingStopsThePageAudio()
{
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onAudioPlay("a1");
    QVERIFY(settled(m_decorator.get()));
    emit KLAgoraLiveNotify::instance().onAgoraLiveMixAudioState("playing");
    m_decorator->clear();
    QCOMPARE(mixerCalls().last(), QString("stopAudioMixing()"));
    QVERIFY(!m_decorator->isSyncing());
    // Opened again, the same audio starts afresh.
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onAudioPlay("a1");
    QVERIFY(settled(m_decorator.get()));
    QCOMPARE(mixerCalls().last(), "startAudioMixing(" + pres("a1.mp3") + ",0,0,1)");
}

void tst_KLWebDecorator::destructionStopsThePageAudio()
{
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onAudioPlay("a1");
    QVERIFY(settled(m_decorator.get()));
    m_decorator.reset();
    QCOMPARE(mixerCalls(), QStringList({"startAudioMixing(" + pres("a1.mp3") + ",0,0,1)", "stopAudioMixing()"}));
}

void tst_KLWebDecorator::destructionLeavesAnotherMixingAlone()
{
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onAudioPlay("a1");
    QVERIFY(settled(m_decorator.get()));
    // Something else (a video overlay) mixes its own file now.
    KLAgoraLiveManager::instance().startAudioMixing(pres("clip.mp3"), true);
    m_decorator.reset();
    QVERIFY(!mixerCalls().contains("stopAudioMixing()"));

    // Once the decorator's file has ended, there is nothing of it to stop.
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    emit m_view->onAudioPlay("b2");
    QVERIFY(settled(m_decorator.get()));
    emit KLAgoraLiveNotify::instance().onAgoraLiveMixAudioState("finished");
    m_decorator.reset();
    QVERIFY(!mixerCalls().contains("stopAudioMixing()"));
}

void tst_KLWebDecorator::hostileElementIdsAreRefused_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("parent step ../x") << "../x";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("absolute /etc/passwd") << "/etc/passwd";
    QTest::newRow("empty") << "";
    QTest::newRow("blank inside") << "a b";
    QTest::newRow("quote breaks the script") << "a\");alert(1);(\"";
    QTest::newRow("65 characters") << QString(65, 'a');
    QTest::newRow("control character") << "a\nb";
    QTest::newRow("non-ascii letter") << QString::fromUtf8("\xc3\xa9t\xc3\xa9");
}

void tst_KLWebDecorator::hostileElementIdsAreRefused()
{
    QFETCH(QString, id);
    QVERIFY(!KLWebDecorator::isValidElementId(id));
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);

    emit m_view->onAudioPlay(id);
    emit m_view->onVideoPlay(id, 0, 0, 100, 100);
    m_decorator->appendMedia(id, 0, 0, 100, 100, true);
    m_decorator->onSyncVideo({{"webKey", id}, {"position", 1000}, {"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}});
    QVERIFY(settled(m_decorator.get()));

    QVERIFY(m_view->scripts.isEmpty());
    QVERIFY(m_decorator->getItems().isEmpty());
    QVERIFY(mixerCalls().isEmpty());
    QCOMPARE(m_decorator->getMediaName(), QString());
}

void tst_KLWebDecorator::refusalIsLoggedOnce()
{
    QVERIFY(KLWebDecorator::isValidElementId(QString(64, 'a')));
    QVERIFY(KLWebDecorator::isValidElementId("Az09_-"));
    startDecorator();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    for (int i = 0; i < 5; ++i) {
        emit m_view->onAudioPlay("../x");
        m_decorator->onSyncVideo({{"webKey", "../x"}});
    }
    for (int i = 0; i < 1000; ++i)
        m_decorator->appendMedia(QString("../%1").arg(i), 0, 0, 1, 1, true);
    qInstallMessageHandler(previous);
    QCOMPARE(capturedWarnings.filter("\"../x\"").size(), 1);
    // A flood of different ids leaves a bounded log.
    QVERIFY(capturedWarnings.size() <= 64);
}

void tst_KLWebDecorator::mediaOutsideThePackageIsRefused()
{
    const QString outside = m_dir->path() + "/secret.mp3";
    QVERIFY(writeFile(outside));
    QVERIFY(QFile::link(outside, pres("evil.mp3")));
    QVERIFY(QFile::link(m_dir->path() + "/secret.mp4", pres("evil.mp4")));
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);

    emit m_view->onAudioPlay("evil");
    emit m_view->onVideoPlay("evil", 0, 0, 100, 100);
    m_decorator->appendMedia("evil", 0, 0, 100, 100, true);
    QVERIFY(settled(m_decorator.get()));

    QVERIFY(m_view->scripts.isEmpty());
    QVERIFY(m_decorator->getItems().isEmpty());
    QVERIFY(mixerCalls().isEmpty());

    // A missing file inside the package is handed on: the mixer reports its failure.
    emit m_view->onAudioPlay("missing");
    QVERIFY(settled(m_decorator.get()));
    QCOMPARE(mixerCalls(), QStringList{"startAudioMixing(" + pres("missing.mp3") + ",0,0,1)"});
}

// Page media that name a file elsewhere (a playlist, a reference movie, an external data reference)
// are refused before they reach the player or the mixer, which would follow the name. The page keeps its
// own element: nothing is silenced.
void tst_KLWebDecorator::pageMediaNamingFilesElsewhereAreRefused_data()
{
    QTest::addColumn<QString>("file"); // the page medium's file in data/pres
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("videoShown"); // a page video whose sound track is refused still shows

    for (const char* kind : {"hls playlist", "ffconcat list", "reference movie", "external data reference"}) {
        QTest::addRow("page audio as %s", kind) << "a1.mp3" << QString(kind) << false;
        QTest::addRow("page video as %s", kind) << "intro.mp4" << QString(kind) << false;
        QTest::addRow("page video's sound track as %s", kind) << "intro.mp3" << QString(kind) << true;
    }
}

void tst_KLWebDecorator::pageMediaNamingFilesElsewhereAreRefused()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(bool, videoShown);

    const QString outside = m_dir->path() + "/outside/secret.mp3";
    QVERIFY(writeFile(outside, PackageMedia::silentMp3()));
    QByteArray bytes;
    if (kind == "hls playlist")
        bytes = PackageMedia::hlsPlaylist(outside);
    else if (kind == "ffconcat list")
        bytes = PackageMedia::ffconcatList(outside);
    else if (kind == "reference movie")
        bytes = PackageMedia::referenceMovie(outside);
    else
        bytes = PackageMedia::externalReferenceMovie(outside);
    QVERIFY(writeFile(pres(file), bytes));
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    fakePlayer()->clearCalls();

    if (file.endsWith(".mp3") && !videoShown)
        emit m_view->onAudioPlay("a1");
    else
        emit m_view->onVideoPlay("intro", 0, 0, 100, 100);
    QVERIFY(settled(m_decorator.get()));

    QVERIFY(mixerCalls().isEmpty());
    if (!videoShown) {
        QVERIFY(m_view->scripts.isEmpty());
        QVERIFY(m_decorator->getItems().isEmpty());
        QVERIFY(fakePlayer()->calls().filter("setFile").isEmpty());
        return;
    }
    QCOMPARE(m_view->scripts, QStringList{silence("intro")});
    QCOMPARE(m_decorator->getItems().size(), 1);
    QCOMPARE(fakePlayer()->calls().filter("setFile"), QStringList{"setFile(" + pres("intro.mp4") + ")"});
}

void tst_KLWebDecorator::pageMediumSwappedForALinkAfterItsNameWasJudged_data()
{
    QTest::addColumn<QString>("file"); // the page medium's file in data/pres
    QTest::addColumn<bool>("videoShown");
    QTest::newRow("page audio") << "a1.mp3" << false;
    QTest::newRow("page video") << "intro.mp4" << false;
    QTest::newRow("page video's sound track") << "intro.mp3" << true;
}

// The page medium's name was judged to lie in the package; just before it is opened, it becomes a link to
// a medium outside that passes the check by itself. Neither the player nor the mixer gets it.
void tst_KLWebDecorator::pageMediumSwappedForALinkAfterItsNameWasJudged()
{
    QFETCH(QString, file);
    QFETCH(bool, videoShown);

    const QString outside = m_dir->path() + "/outside/" + file;
    QVERIFY(writeFile(outside, file.endsWith(".mp3") ? PackageMedia::silentMp3() : PackageMedia::selfContainedMovie()));
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    fakePlayer()->clearCalls();
    int swaps = 0;
    KLMediaInput::setOpeningHook([&](const QString& path) {
        if (path == pres(file) && QFile::rename(path, pres("judged")) && QFile::link(outside, path))
            ++swaps;
    });
    if (file == "a1.mp3")
        emit m_view->onAudioPlay("a1");
    else
        emit m_view->onVideoPlay("intro", 0, 0, 100, 100);
    // The hook is called on the checks' workers.
    QVERIFY(settled(m_decorator.get()));
    KLMediaInput::setOpeningHook(nullptr);

    QCOMPARE(swaps, 1);
    QVERIFY(mixerCalls().isEmpty());
    if (!videoShown) {
        QVERIFY(m_view->scripts.isEmpty());
        QVERIFY(m_decorator->getItems().isEmpty());
        QVERIFY(fakePlayer()->calls().filter("setFile").isEmpty());
        return;
    }
    QCOMPARE(m_decorator->getItems().size(), 1);
    QCOMPARE(fakePlayer()->calls().filter("setFile"), QStringList{"setFile(" + pres("intro.mp4") + ")"});
}

// A described video whose file lies outside the package is still the page's video (a message for the
// page's own media is then matched against the overlays first), but nothing opens its file.
void tst_KLWebDecorator::describedVideoOutsideThePackageCountsButNeverPlays()
{
    QVERIFY(writeFile(m_dir->path() + "/outside/clip.mp4"));
    writeIndex({pageEntry(1, 0, {overlay("clip", "/../outside/clip.mp4", 0)})});
    KLAppConfig::instance()->getSelfInfo().role = 1;
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    QVERIFY(m_decorator->hasMedia(1, 0));
    QCOMPARE(m_decorator->getItems().size(), 1);
    fakePlayer()->clearCalls();

    QVERIFY(m_decorator->playMedia("/../outside/clip.mp4", true));
    QVERIFY(fakePlayer()->calls().isEmpty());
    QVERIFY(mixerCalls().isEmpty());
}

void tst_KLWebDecorator::startOnASlowJudge(const SlowMediaJudge& judge, const GuiTurnWatch& turns, const QString& id,
                                           pid_t* child)
{
    QVERIFY(judge.isValid());
    startDecorator();
    m_decorator->onPageFrameChange(1, 0);
    if (id == "intro")
        emit m_view->onVideoPlay("intro", 0, 0, 400, 300);
    else
        emit m_view->onAudioPlay(id);
    QVERIFY(QTest::qWaitFor([&] { return judge.started() > 0; }, 30000));
    *child = judge.started();
    // This judge holds a judgement for 8 s of the clock; 3 s of it are watched. Judged on the GUI thread,
    // the page medium alone would hold the thread those 8 s: 2 s is a bound a loaded machine meets.
    const qint64 watchedFrom = turns.elapsedMs();
    QVERIFY(QTest::qWaitFor([&] { return turns.elapsedMs() - watchedFrom >= 3000; }, 10000));
    QVERIFY2(turns.longestGapMs() < 2000,
             qPrintable(QString("the GUI thread stood still for %1 ms").arg(turns.longestGapMs())));
    QCOMPARE(m_decorator->judgedMedium(), id);
    QVERIFY(SlowMediaJudge::runs(*child));
    // The page keeps its own element until the answer.
    QVERIFY(m_view->scripts.isEmpty());
    QVERIFY(mixerCalls().isEmpty());
}

void tst_KLWebDecorator::slowJudgementOfAPageMediumLeavesTheWindowTurning_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("end"); // what ends the request before the judge answers

    for (const char* id : {"intro", "a1"}) {
        const QString medium = QString(id) == "intro" ? "page video" : "page audio";
        QTest::addRow("%s, decorator deleted", qPrintable(medium)) << id << "decorator deleted";
        QTest::addRow("%s, page turned", qPrintable(medium)) << id << "page turned";
        QTest::addRow("%s, courseware closed", qPrintable(medium)) << id << "courseware closed";
    }
    QTest::newRow("page audio, pressed again") << "a1"
                                               << "pressed again";
}

// A page medium whose judgement takes long (this judge answers only at the limit of 8 s) leaves the GUI
// thread turning; deleting the decorator, turning the page, closing the courseware or pressing the audio
// again drops the request and ends its judgement at once: nothing waits for it, and the page is never
// decorated for it.
void tst_KLWebDecorator::slowJudgementOfAPageMediumLeavesTheWindowTurning()
{
    QFETCH(QString, id);
    QFETCH(QString, end);

    SlowMediaJudge judge(&MediaJudge::setProgram);
    GuiTurnWatch turns;
    pid_t child = 0;
    startOnASlowJudge(judge, turns, id, &child);
    if (QTest::currentTestFailed())
        return;

    QElapsedTimer ending;
    ending.start();
    if (end == "decorator deleted")
        m_decorator.reset();
    else if (end == "page turned")
        m_decorator->onPageFrameChange(2, 0);
    else if (end == "courseware closed")
        m_decorator->clear();
    else
        emit m_view->onAudioPlay(id);
    // Ended at once, and the judge's child with it: on this judge the judgement would hold it 5 s more.
    // 3 s leave a loaded machine room.
    QVERIFY2(ending.elapsed() < 3000, qPrintable(QString("took %1 ms").arg(ending.elapsed())));
    QVERIFY2(QTest::qWaitFor([&] { return !SlowMediaJudge::runs(child); }, 3000),
             "the judgement goes on: its judge's child still runs");
    QVERIFY(KLPageMediaCheck::pool()->waitForDone(3000));
    QCoreApplication::sendPostedEvents();
    if (m_decorator != nullptr) {
        QCOMPARE(m_decorator->judgedMedium(), QString());
        QVERIFY(m_decorator->getItems().isEmpty());
        QCOMPARE(m_decorator->getMediaName(), QString());
    }
    QVERIFY(m_view->scripts.isEmpty());
    QVERIFY(mixerCalls().isEmpty());
}

void tst_KLWebDecorator::closingDuringAPageMediumJudgementEndsItAtOnce()
{
    SlowMediaJudge judge(&MediaJudge::setProgram);
    GuiTurnWatch turns;
    pid_t child = 0;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    startOnASlowJudge(judge, turns, "a1", &child);
    if (QTest::currentTestFailed()) {
        qInstallMessageHandler(previous);
        return;
    }

    // What the program does when it closes (aboutToQuit): its event loop is free to get there.
    QElapsedTimer ending;
    ending.start();
    MediaJudge::stopAll();
    // The answer comes back, refused unjudged, and the worker is done: the program's end waits for no
    // judge. On this judge the fault holds the close 8 s; 3 s leave a loaded machine room.
    const bool answered = QTest::qWaitFor([&] { return m_decorator->judgedMedium().isEmpty(); }, 3000);
    qInstallMessageHandler(previous);
    QVERIFY(answered);
    QVERIFY(KLPageMediaCheck::pool()->waitForDone(3000));
    QVERIFY2(ending.elapsed() < 3000, qPrintable(QString("took %1 ms").arg(ending.elapsed())));
    QVERIFY2(QTest::qWaitFor([&] { return !SlowMediaJudge::runs(child); }, 3000),
             "the judgement goes on: its judge's child still runs");
    QCOMPARE(capturedWarnings.filter("page medium refused (not judged: stopped)").size(), 1);
    QVERIFY(m_view->scripts.isEmpty());
    QVERIFY(mixerCalls().isEmpty());
}

QTEST_MAIN(tst_KLWebDecorator)
#include "tst_klwebdecorator.moc"
