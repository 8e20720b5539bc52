#include "AgoraFakes.h"
#include "HYCpuVideoRender.h"
#include "HYLiveVideoFrame.h"
#include "HYVideoRender.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLPrizeWidget.h"
#include "KLVideoContent.h"
#include "KLVideoItem.h"
#include "PaintCounter.h"

#include <QLabel>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace {

// The recording fake engine, plus what a render thread guarantees: each attached view gets frames from a
// thread of its own, handed over under a view lock, so detaching (setting a null view) returns only once
// no frame is being handed to the old view. Only one source (feedUid) is fed.
class TileTestEngine final : public IHYLiveEngine
{
public:
    ~TileTestEngine() { stopFeeding(); }

    void init() override { fake.init(); }
    void join() override { fake.join(); }
    void leave() override { fake.leave(); }
    bool isLogin() override { return fake.isLogin(); }
    void release() override {}
    void muteLocalAudio(bool mute) override { fake.muteLocalAudio(mute); }
    void muteLocalVideo(bool mute) override { fake.muteLocalVideo(mute); }
    void setupLocalVideo(IHYLiveVideoView* view) override { fake.setupLocalVideo(view); }
    void setupRemoteVideo(IHYLiveVideoView* view, int uid) override
    {
        fake.setupRemoteVideo(view, uid);
        if (uid == feedUid) {
            QMutexLocker lock(&viewMutex);
            fedView = view;
        }
    }
    void muteRemoteAudio(int uid, bool mute) override { fake.muteRemoteAudio(uid, mute); }
    void muteRemoteVideo(int uid, bool mute) override { fake.muteRemoteVideo(uid, mute); }
    void setRecordVolume(int volume) override { fake.setRecordVolume(volume); }
    void setPlayBackVolume(int volume) override { fake.setPlayBackVolume(volume); }
    void setLogPath(const QString& path) override { fake.setLogPath(path); }
    void setVideoProfile(HYLiveVideoProfile profile) override { fake.setVideoProfile(profile); }
    void setInitParams(const HYLiveInitParams& params) override { fake.setInitParams(params); }
    void setJoinParams(const HYLiveJoinParams& params) override { fake.setJoinParams(params); }
    void setCaptureMode(int mode) override { fake.setCaptureMode(mode); }
    bool isInited() override { return fake.isInited(); }
    HYLiveInitParams& getInitParams() override { return fake.getInitParams(); }
    HYLiveJoinParams& getJoinParams() override { return fake.getJoinParams(); }
    IHYLiveDeviceManager* getDeviceManager() override { return fake.getDeviceManager(); }
    IHYLiveAudioMixer* getAudioMixer() override { return fake.getAudioMixer(); }
    IHYLiveMessageEngine* getMessageEngine() override { return fake.getMessageEngine(); }
    HYLiveObject* object() override { return fake.object(); }

    // Feeds small opaque red ARGB frames to the view attached for uid, without pause, until stopped.
    void startFeeding(int uid)
    {
        feedUid = uid;
        stop = false;
        feeder = std::thread([this] {
            while (!stop) {
                auto frame = redFrame();
                QMutexLocker lock(&viewMutex);
                if (fedView) {
                    fedView->onFrame(frame);
                    ++delivered;
                }
            }
        });
    }
    void stopFeeding()
    {
        stop = true;
        if (feeder.joinable())
            feeder.join();
        feedUid = -2;
        // A view attached for the source may go without its detach being seen here any more.
        QMutexLocker lock(&viewMutex);
        fedView = nullptr;
    }

    static std::shared_ptr<HYLiveVideoFrame> redFrame()
    {
        auto frame = std::make_shared<HYLiveVideoFrame>();
        frame->width = 32;
        frame->height = 24;
        frame->pixelType = HYLiveVideoFrame::ARGB;
        frame->strides = {32 * 4};
        auto* data = static_cast<unsigned char*>(malloc(32 * 24 * 4));
        auto* words = reinterpret_cast<quint32*>(data);
        for (int i = 0; i < 32 * 24; ++i)
            words[i] = 0xffff0000u;
        frame->planes = {data};
        return frame;
    }

    FakeMediaEngine fake;
    std::atomic<int> delivered{0};

private:
    std::atomic<int> feedUid{-2};
    std::atomic<bool> stop{false};
    std::thread feeder;
    QMutex viewMutex;
    IHYLiveVideoView* fedView = nullptr;
};

// Live uids: user id * 8 + role.
constexpr int kTeacher = 80;      // role 0
constexpr int kStudent = 89;      // role 1, the process's own live uid
constexpr int kOtherStudent = 97; // role 1
constexpr int kStaff = 107;       // role 3, not a room user
constexpr qint64 kEpochMs = 1700000000000;

const char* const kVisibilityOrder[] = {"btnTeacher", "rewardWidget", "btnHandup",
                                        "btnKickOff", "penWidget",    "btnSetting"};
const char* const kEnabledOrder[] = {"btnReward", "btnPenColor", "btnVoiceQuality"};

TileTestEngine& engine()
{
    static TileTestEngine e; // the live facade keeps its engine for the rest of the run
    return e;
}

KLVideoContent* tileOf(KLVideoItem& item)
{
    return item.findChild<KLVideoContent*>();
}

template <typename T = QWidget> T* control(KLVideoItem& item, const char* name)
{
    T* w = tileOf(item)->findChild<T*>(name);
    if (!w)
        qFatal("no control %s", name);
    return w;
}

QString shownControls(KLVideoItem& item)
{
    QStringList shown;
    for (const char* name : kVisibilityOrder)
        if (!control(item, name)->isHidden())
            shown << name;
    return shown.join(' ');
}

QString enabledControls(KLVideoItem& item)
{
    QStringList enabled;
    for (const char* name : kEnabledOrder)
        if (control(item, name)->isEnabled())
            enabled << name;
    return enabled.join(' ');
}

QString volumeStyle(int level)
{
    return QString("QPushButton:checked{ border-image: url(://image/icon_yinliang_on_%1.png); }"
                   "QPushButton{ border-image: url(://image/icon_yinliang_off.png); }")
        .arg(level);
}

KLAppUserInfo user(int uid, const QString& name)
{
    KLAppUserInfo u;
    u.uid = uid;
    u.id = uid / 8;
    u.role = uid % 8;
    u.name = name;
    return u;
}

} // namespace

class tst_KLVideoItem : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void controlsPerViewer_data();
    void controlsPerViewer();
    void handUpBadgeSurvivesReinit();
    void peerNameIsPlainText_data();
    void peerNameIsPlainText();

    void volumeLevel_data();
    void volumeLevel();
    void voiceQuality_data();
    void voiceQuality();
    void micMuted_data();
    void micMuted();

    void operationsReachTheTile();
    void clicksCarryTheUid();
    void awardClicksAreSpaced_data();
    void awardClicksAreSpaced();

    void showHideAndSizing();
    void destructorDetachesTheViewFirst_data();
    void destructorDetachesTheViewFirst();
    void frameArrivingWhileDeletedIsDropped();

    void newFrameRepaintsTheViewAlone();
    void tileLooksAsWithTheBarsOverTheVideo_data();
    void tileLooksAsWithTheBarsOverTheVideo();
    void reportsRenderWhatTheyChangeAlone();
    void mouseReachesTheBarsThroughTheVideo_data();
    void mouseReachesTheBarsThroughTheVideo();

    void awardAnimationFliesToTheTileCentre();
    void newAwardReplacesTheRunningAnimation();
    void finishedAnimationIsDeleted();
    void deletingTheTileMidAnimation();

private:
    void setViewer(int uid);
    // Shows item 400x300 in the wall; true once a frame of the source being fed came.
    bool showFed(KLVideoItem& item);

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<QWidget> m_wall;
    qint64 m_nowMs = kEpochMs;
};

void tst_KLVideoItem::initTestCase()
{
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    KLConfig::setAppDataPathOverride(m_data->path() + "/School/Student");

    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine(); });
    live.getMessageManager()->setImEngineFactory([] { return new FakeImEngine; });
    live.initAgora("app1", "signal-token", {"Sam", "Mac", QString::number(kStudent), "Linux", "", "1.0"});

    KLAppRoomInfo room;
    room.channel = "4242";
    room.users = {user(kTeacher, "Tina"), user(kStudent, "Sam"), user(kOtherStudent, "Sue")};
    KLAppConfig::instance()->setRoomInfo(room);

    KLVideoContent::setClock([this] { return m_nowMs; });
}

void tst_KLVideoItem::init()
{
    setViewer(kStudent);
    m_nowMs = kEpochMs;
    engine().fake.calls.clear();
    m_wall = std::make_unique<QWidget>();
    m_wall->resize(800, 600);
}

void tst_KLVideoItem::cleanup()
{
    m_wall.reset();
    engine().stopFeeding();
}

void tst_KLVideoItem::cleanupTestCase()
{
    KLVideoContent::setClock(nullptr);
    KLConfig::setAppDataPathOverride(QString());
}

bool tst_KLVideoItem::showFed(KLVideoItem& item)
{
    m_wall->show();
    item.setGeometry(0, 0, 400, 300);
    item.showVideo();
    return QTest::qWaitFor([] { return engine().delivered.load() > 0; });
}

void tst_KLVideoItem::setViewer(int uid)
{
    KLAppUserInfo self = user(uid, "viewer");
    KLAppConfig::instance()->setSelfInfo(self);
}

void tst_KLVideoItem::controlsPerViewer_data()
{
    QTest::addColumn<int>("viewer");
    QTest::addColumn<int>("tile");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("enabled");

    const QString teacherRights = "btnReward btnPenColor btnVoiceQuality";
    QTest::newRow("teacher viewer, own tile") << kTeacher << kTeacher << "btnTeacher btnSetting" << teacherRights;
    QTest::newRow("teacher viewer, student's tile")
        << kTeacher << kStudent << "rewardWidget penWidget" << teacherRights;
    QTest::newRow("student viewer, own tile") << kStudent << kStudent << "rewardWidget btnSetting"
                                              << "";
    QTest::newRow("student viewer, teacher's tile") << kStudent << kTeacher << "btnTeacher penWidget"
                                                    << "";
    QTest::newRow("student viewer, other student's tile") << kStudent << kOtherStudent << "rewardWidget penWidget"
                                                          << "";
    QTest::newRow("staff viewer, own tile") << kStaff << kStaff << "rewardWidget btnKickOff btnSetting"
                                            << "btnVoiceQuality";
    QTest::newRow("staff viewer, teacher's tile") << kStaff << kTeacher << "btnTeacher btnKickOff penWidget btnSetting"
                                                  << "btnVoiceQuality";
    QTest::newRow("staff viewer, student's tile")
        << kStaff << kStudent << "rewardWidget btnKickOff penWidget btnSetting"
        << "btnVoiceQuality";
}

void tst_KLVideoItem::controlsPerViewer()
{
    QFETCH(int, viewer);
    QFETCH(int, tile);
    setViewer(viewer);
    KLVideoItem item(tile, m_wall.get());
    QCOMPARE(item.uid(), tile);
    QTEST(shownControls(item), "shown");
    QTEST(enabledControls(item), "enabled");
}

void tst_KLVideoItem::handUpBadgeSurvivesReinit()
{
    KLVideoItem item(kOtherStudent, m_wall.get());
    QVERIFY(control(item, "btnHandup")->isHidden());
    item.showHandup(true);
    QVERIFY(!control(item, "btnHandup")->isHidden());
    tileOf(item)->initVideoContent();
    QVERIFY(!control(item, "btnHandup")->isHidden());
    item.showHandup(false);
    tileOf(item)->initVideoContent();
    QVERIFY(control(item, "btnHandup")->isHidden());
}

void tst_KLVideoItem::peerNameIsPlainText_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "Sue";
    QTest::newRow("markup") << "<b>Sue</b><img src=\"file:///etc/passwd\">";
    QTest::newRow("link") << "<a href=\"https://example.invalid\">click</a>";
    QTest::newRow("chinese") << QString::fromUtf8("小明");
}

void tst_KLVideoItem::peerNameIsPlainText()
{
    QFETCH(QString, name);
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    const KLAppRoomInfo saved = room;
    room.users[2].name = name;
    KLAppConfig::instance()->setRoomInfo(room);

    KLVideoItem item(kOtherStudent, m_wall.get());
    auto* label = control<QLabel>(item, "labelName");
    QCOMPARE(label->text(), name);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    KLAppConfig::instance()->setRoomInfo(saved);
}

void tst_KLVideoItem::volumeLevel_data()
{
    QTest::addColumn<int>("tile");
    QTest::addColumn<int>("reportUid");
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("level"); // 0: the report does not apply

    QTest::newRow("volume 0") << kOtherStudent << kOtherStudent << 0 << 1;
    QTest::newRow("volume 33") << kOtherStudent << kOtherStudent << 33 << 1;
    QTest::newRow("volume 34") << kOtherStudent << kOtherStudent << 34 << 2;
    QTest::newRow("volume 67") << kOtherStudent << kOtherStudent << 67 << 2;
    QTest::newRow("volume 68") << kOtherStudent << kOtherStudent << 68 << 3;
    QTest::newRow("volume 100") << kOtherStudent << kOtherStudent << 100 << 3;
    QTest::newRow("uid 0 on the own tile") << kStudent << 0 << 50 << 2;
    QTest::newRow("own uid on the own tile") << kStudent << kStudent << 100 << 3;
    QTest::newRow("uid 0 on another's tile") << kOtherStudent << 0 << 50 << 0;
    QTest::newRow("another participant's uid") << kOtherStudent << kTeacher << 50 << 0;
}

void tst_KLVideoItem::volumeLevel()
{
    QFETCH(int, tile);
    QFETCH(int, reportUid);
    QFETCH(int, volume);
    QFETCH(int, level);
    KLVideoItem item(tile, m_wall.get());
    QWidget* button = control(item, "btnVoiceQuality");
    const QString before = button->styleSheet();

    emit KLAgoraLiveNotify::instance().onAgoraLiveVolumeChanged(reportUid, volume);
    QCOMPARE(button->styleSheet(), level ? volumeStyle(level) : before);
}

void tst_KLVideoItem::voiceQuality_data()
{
    QTest::addColumn<int>("reportUid");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("delay");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("style");

    const QString white = "color:white;font-size : 12px;";
    const QString yellow = "color:#ffff00;font-size : 12px;";
    const QString red = "color:#ff0000;font-size : 12px;";
    QTest::newRow("quality 0") << kOtherStudent << 0 << 20 << "20ms" << white;
    QTest::newRow("quality 1") << kOtherStudent << 1 << 20 << "20ms" << white;
    QTest::newRow("quality 2") << kOtherStudent << 2 << 80 << "80ms" << yellow;
    QTest::newRow("quality 3, delay 120") << kOtherStudent << 3 << 120 << "120ms" << yellow;
    QTest::newRow("quality 4") << kOtherStudent << 4 << 400 << "400ms" << red;
    QTest::newRow("quality 6") << kOtherStudent << 6 << 0 << "0ms" << red;
    QTest::newRow("negative quality") << kOtherStudent << -1 << 5 << "5ms" << white;
    QTest::newRow("another participant's uid") << kTeacher << 4 << 400 << ""
                                               << "font-size : 12px;";
    QTest::newRow("uid 0") << 0 << 4 << 400 << ""
                           << "font-size : 12px;";
}

void tst_KLVideoItem::voiceQuality()
{
    QFETCH(int, reportUid);
    QFETCH(int, quality);
    QFETCH(int, delay);
    setViewer(kOtherStudent); // the own tile: uid 0 would apply if the rule allowed it
    KLVideoItem item(kOtherStudent, m_wall.get());
    emit KLAgoraLiveNotify::instance().onAgoraLiveVoiceQuality(quality, delay, reportUid);
    auto* label = control<QLabel>(item, "labelDelay");
    QTEST(label->text(), "text");
    QTEST(label->styleSheet(), "style");
}

void tst_KLVideoItem::micMuted_data()
{
    QTest::addColumn<int>("tile");
    QTest::addColumn<bool>("checkedBefore");
    QTest::addColumn<int>("reportUid");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<bool>("checked");

    QTest::newRow("muted") << kOtherStudent << true << kOtherStudent << true << false;
    QTest::newRow("unmuted") << kOtherStudent << false << kOtherStudent << false << true;
    QTest::newRow("uid 0 muted, own tile") << kStudent << true << 0 << true << false;
    QTest::newRow("uid 0 muted, another's tile") << kOtherStudent << true << 0 << true << true;
    QTest::newRow("another participant muted") << kOtherStudent << true << kTeacher << true << true;
}

void tst_KLVideoItem::micMuted()
{
    QFETCH(int, tile);
    QFETCH(bool, checkedBefore);
    QFETCH(int, reportUid);
    QFETCH(bool, muted);
    KLVideoItem item(tile, m_wall.get());
    item.enableAudio(checkedBefore);
    emit KLAgoraLiveNotify::instance().onAgoraLiveMicphoneMuted(reportUid, muted);
    QTEST(control<QPushButton>(item, "btnVoiceQuality")->isChecked(), "checked");
}

void tst_KLVideoItem::operationsReachTheTile()
{
    KLVideoItem item(kOtherStudent, m_wall.get());
    auto* voice = control<QPushButton>(item, "btnVoiceQuality");
    auto* pen = control<QPushButton>(item, "btnPenColor");
    QVERIFY(voice->isChecked());
    QVERIFY(!pen->isChecked());

    item.enableAudio(false);
    item.enablePaint(true);
    item.prizeUser(7);
    item.setColor("#12ab34");
    QVERIFY(!voice->isChecked());
    QVERIFY(pen->isChecked());
    QCOMPARE(control<QLabel>(item, "labelReward")->text(), QString("X7"));
    QCOMPARE(control(item, "widgetColor")->styleSheet(), QString("background-color : #12ab34;border-radius : 5px;"));

    item.enableAudio(true);
    item.enablePaint(false);
    item.prizeUser(0);
    QVERIFY(voice->isChecked());
    QVERIFY(!pen->isChecked());
    QCOMPARE(control<QLabel>(item, "labelReward")->text(), QString("X0"));
}

void tst_KLVideoItem::clicksCarryTheUid()
{
    setViewer(kTeacher);
    KLVideoItem item(kOtherStudent, m_wall.get());
    QSignalSpy audio(&item, &KLVideoItem::onEnableAudio);
    QSignalSpy paint(&item, &KLVideoItem::onEnablePaint);
    QSignalSpy prize(&item, &KLVideoItem::onPrizeUser);
    QSignalSpy setting(&item, &KLVideoItem::onOpenVideoSetting);
    QSignalSpy kick(&item, &KLVideoItem::onKickOffUser);

    control<QPushButton>(item, "btnVoiceQuality")->click(); // was checked
    control<QPushButton>(item, "btnPenColor")->click();     // was unchecked
    control<QPushButton>(item, "btnReward")->click();
    control<QPushButton>(item, "btnSetting")->click();
    control<QPushButton>(item, "btnKickOff")->click();

    QCOMPARE(audio.size(), 1);
    QCOMPARE(audio.at(0), QVariantList({false, kOtherStudent}));
    QCOMPARE(paint.size(), 1);
    QCOMPARE(paint.at(0), QVariantList({true, kOtherStudent}));
    QCOMPARE(prize.size(), 1);
    QCOMPARE(prize.at(0), QVariantList({kOtherStudent}));
    QCOMPARE(setting.size(), 1);
    QCOMPARE(setting.at(0), QVariantList({kOtherStudent}));
    QCOMPARE(kick.size(), 1);
    QCOMPARE(kick.at(0), QVariantList({kOtherStudent}));
}

void tst_KLVideoItem::awardClicksAreSpaced_data()
{
    QTest::addColumn<QVector<int>>("clickMs"); // offsets from the first click
    QTest::addColumn<int>("emitted");

    QTest::newRow("one click") << QVector<int>{0} << 1;
    QTest::newRow("500 ms apart") << QVector<int>{0, 500} << 1;
    QTest::newRow("999 ms apart") << QVector<int>{0, 999} << 1;
    QTest::newRow("1000 ms apart") << QVector<int>{0, 1000} << 2;
    QTest::newRow("600 ms steps, counted from the last accepted click") << QVector<int>{0, 600, 1200, 1800} << 2;
    QTest::newRow("burst of five within a second") << QVector<int>{0, 1, 2, 3, 998} << 1;
}

void tst_KLVideoItem::awardClicksAreSpaced()
{
    QFETCH(QVector<int>, clickMs);
    setViewer(kTeacher);
    KLVideoItem item(kOtherStudent, m_wall.get());
    QSignalSpy prize(&item, &KLVideoItem::onPrizeUser);
    auto* button = control<QPushButton>(item, "btnReward");
    for (int offset : clickMs) {
        m_nowMs = kEpochMs + offset;
        button->click();
    }
    QTEST(int(prize.size()), "emitted");
    for (const QVariantList& args : prize)
        QCOMPARE(args.at(0).toInt(), kOtherStudent);
}

void tst_KLVideoItem::showHideAndSizing()
{
    KLVideoItem item(kOtherStudent, m_wall.get());
    KLVideoContent* tile = tileOf(item);
    auto* view = tile->findChild<HYVideoRender*>();
    QVERIFY(view);
    QVERIFY(item.isHidden());
    QVERIFY(tile->isHidden());

    m_wall->show();
    item.setGeometry(10, 20, 400, 300);
    item.showVideo();
    QVERIFY(item.isVisible());
    QVERIFY(tile->isVisible());
    QCOMPARE(tile->geometry(), QRect(0, 0, 400, 300));
    QCOMPARE(view->size(), QSize(400, 300));

    item.resize(640, 480);
    QCOMPARE(tile->geometry(), QRect(0, 0, 640, 480));
    QCOMPARE(view->size(), QSize(640, 480));

    item.hideVideo();
    QVERIFY(item.isHidden());
    QVERIFY(tile->isHidden());
    // A hidden tile keeps its view attached.
    QCOMPARE(engine().fake.calls, QStringList({QString("setupRemoteVideo(view,%1)").arg(kOtherStudent)}));
}

void tst_KLVideoItem::destructorDetachesTheViewFirst_data()
{
    QTest::addColumn<int>("tile");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("another participant's tile")
        << kOtherStudent << QStringList{"setupRemoteVideo(view,97)", "setupRemoteVideo(null,97)", "view destroyed"};
    QTest::newRow("own tile") << kStudent
                              << QStringList{"setupLocalVideo(view)", "setupLocalVideo(null)", "view destroyed"};
}

void tst_KLVideoItem::destructorDetachesTheViewFirst()
{
    QFETCH(int, tile);
    auto* item = new KLVideoItem(tile, m_wall.get());
    auto* view = tileOf(*item)->findChild<HYVideoRender*>();
    QVERIFY(view);
    connect(view, &QObject::destroyed, this, [] { engine().fake.calls << "view destroyed"; });
    delete item;
    QTEST(engine().fake.calls, "calls");
}

void tst_KLVideoItem::frameArrivingWhileDeletedIsDropped()
{
    engine().startFeeding(kOtherStudent);
    auto* item = new KLVideoItem(kOtherStudent, m_wall.get());
    m_wall->show();
    item->setGeometry(0, 0, 320, 240);
    item->showVideo();
    QTRY_VERIFY(engine().delivered.load() > 100);

    // Frames keep coming from the feeder thread while the tile goes; under the sanitizer a frame handed to
    // the freed view would be reported here.
    auto* view = tileOf(*item)->findChild<HYVideoRender*>();
    bool detachedBeforeDestroyed = false;
    connect(view, &QObject::destroyed, this, [&detachedBeforeDestroyed] {
        detachedBeforeDestroyed = engine().fake.calls.contains("setupRemoteVideo(null,97)");
    });
    delete item;
    QVERIFY(detachedBeforeDestroyed);
    const int afterDelete = engine().delivered.load();
    engine().stopFeeding();
    QCOMPARE(engine().delivered.load(), afterDelete);
}

namespace {

// The largest difference of any channel between two pixels.
int difference(QRgb p, QRgb q)
{
    return std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q)),
                     std::abs(qAlpha(p) - qAlpha(q))});
}

// The tile as it would look with its view beneath the bars, which then paint themselves over the
// picture; the tile is left as it was.
QImage withBarsOverTheVideo(KLVideoContent* tile)
{
    auto* view = tile->findChild<HYVideoRender*>();
    const auto painter = view->overlayPainter();
    view->setOverlayPainter(nullptr);
    view->lower();
    const QImage picture = tile->grab().toImage();
    view->raise();
    view->setOverlayPainter(painter);
    return picture;
}

// Whether the tile shows what it would show with the bars over the video. Pixels match within rounding,
// except the edges of text: the bars' text is drawn over a frame once, into a transparent picture, where
// the font smoothing's gamma does not apply, so its anti-aliased edges may come out a little lighter. A
// text that is not the one the label holds differs inside its glyphs, far beyond that.
bool looksTheSame(KLVideoContent* tile)
{
    const QImage shown = tile->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage expected = withBarsOverTheVideo(tile).convertToFormat(QImage::Format_ARGB32);
    if (shown.size() != expected.size())
        return false;
    QRegion text;
    for (QLabel* label : tile->findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty())
            text += QRect(label->mapTo(tile, QPoint()), label->size());
    }
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const int d = difference(shown.pixel(x, y), expected.pixel(x, y));
            if (d > (text.contains(QPoint(x, y)) ? 64 : 2))
                return false;
        }
    }
    return true;
}

using TileChange = std::function<void(KLVideoContent*)>;

} // namespace

Q_DECLARE_METATYPE(TileChange)

void tst_KLVideoItem::newFrameRepaintsTheViewAlone()
{
    engine().startFeeding(kOtherStudent);
    KLVideoItem item(kOtherStudent, m_wall.get());
    m_wall->show();
    item.setGeometry(0, 0, 400, 300);
    item.showVideo();
    KLVideoContent* tile = tileOf(item);
    auto* picture = tile->findChild<HYCpuVideoRender*>();
    QVERIFY(picture);
    PaintCounter view;
    view.watch(picture);
    PaintCounter others;
    for (QWidget* w : {static_cast<QWidget*>(m_wall.get()), static_cast<QWidget*>(&item), static_cast<QWidget*>(tile),
                       tile->findChild<QWidget*>("contentWidget")}) {
        others.watch(w);
    }
    for (const char* bar : {"videoTitle", "videoTools"}) {
        auto* widget = tile->findChild<QWidget*>(bar);
        others.watch(widget);
        for (QWidget* child : widget->findChildren<QWidget*>())
            others.watch(child);
    }
    QTRY_VERIFY(view.paints > 2);

    // Frames keep coming: each repaints the view, and nothing beneath it or over it. (The tile's own
    // start, its bars laid out and drawn once, may still be under way: the first repaints are let go.)
    int before = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        before = others.paints;
        const int viewBefore = view.paints;
        QTRY_VERIFY(view.paints > viewBefore + 3);
        if (others.paints == before)
            break;
    }
    QCOMPARE(others.paints, before);
}

void tst_KLVideoItem::tileLooksAsWithTheBarsOverTheVideo_data()
{
    QTest::addColumn<int>("viewer");
    QTest::addColumn<int>("tileUid");
    QTest::addColumn<TileChange>("change");
    QTest::newRow("other student's tile, as shown") << kStudent << kOtherStudent << TileChange([](KLVideoContent*) {});
    QTest::newRow("award 12 and hand-up") << kStudent << kOtherStudent << TileChange([](KLVideoContent* t) {
        t->prizeUser(12);
        t->showHandup(true);
    });
    QTest::newRow("volume 100, delay 120 ms in red") << kTeacher << kOtherStudent << TileChange([](KLVideoContent* t) {
        t->onAgoraLiveVolumeChanged(kOtherStudent, 100);
        t->onAgoraLiveVoiceQuality(4, 120, kOtherStudent);
    });
    QTest::newRow("microphone muted") << kTeacher << kOtherStudent << TileChange([](KLVideoContent* t) {
        t->onAgoraLiveMicphoneMuted(kOtherStudent, true);
    });
    QTest::newRow("drawing right, pen #00ff00") << kTeacher << kOtherStudent << TileChange([](KLVideoContent* t) {
        t->enablePaint(true);
        t->setColor("#00ff00");
    });
    QTest::newRow("teacher's tile seen by staff") << kStaff << kTeacher << TileChange([](KLVideoContent*) {});
    QTest::newRow("hand-up shown, then hidden again") << kStudent << kOtherStudent << TileChange([](KLVideoContent* t) {
        t->showHandup(true);
        t->showHandup(false);
    });
    // Each text drawn on its own; the longer one moves the label.
    QTest::newRow("delay 5 ms, then 12345 ms") << kTeacher << kOtherStudent << TileChange([](KLVideoContent* t) {
        t->onAgoraLiveVoiceQuality(1, 5, kOtherStudent);
        QCoreApplication::processEvents();
        t->onAgoraLiveVoiceQuality(1, 12345, kOtherStudent);
    });
    // The bar's picture made whole with the button muted (its icon smaller), then only the button again.
    QTest::newRow("muted with a delay shown, then on again")
        << kTeacher << kOtherStudent << TileChange([](KLVideoContent* t) {
               t->onAgoraLiveMicphoneMuted(kOtherStudent, true);
               t->onAgoraLiveVoiceQuality(1, 5, kOtherStudent);
               QCoreApplication::processEvents();
               t->onAgoraLiveMicphoneMuted(kOtherStudent, false);
           });
}

void tst_KLVideoItem::tileLooksAsWithTheBarsOverTheVideo()
{
    QFETCH(int, viewer);
    QFETCH(int, tileUid);
    QFETCH(TileChange, change);
    setViewer(viewer);
    engine().startFeeding(tileUid);
    KLVideoItem item(tileUid, m_wall.get());
    QVERIFY(showFed(item));
    KLVideoContent* tile = tileOf(item);
    // Fed until the frame is painted: a frame handed over before the view is laid out may never be shown,
    // and on a loaded machine the first ones often are.
    QTRY_COMPARE_WITH_TIMEOUT(tile->grab().toImage().pixelColor(200, 150), QColor(Qt::red), 30000);
    engine().stopFeeding();

    // Changed while no frame comes: what the tile shows follows the bars all the same.
    change(tile);
    QTRY_VERIFY(looksTheSame(tile));
}

void tst_KLVideoItem::reportsRenderWhatTheyChangeAlone()
{
    // Ten level reports a second restyle the microphone button, and quality reports set the delay's text:
    // the tool bar's picture is made again where they lie, not the whole bar with every label and button.
    setViewer(kTeacher);
    engine().startFeeding(kOtherStudent);
    KLVideoItem item(kOtherStudent, m_wall.get());
    QVERIFY(showFed(item));
    KLVideoContent* tile = tileOf(item);
    // Until the view paints a picture it lets the bars beneath it paint themselves, and on a loaded
    // machine the first frame delivered may reach the view only later: the count below starts once a
    // frame is painted, and no more come to paint the bars beneath a view still without one.
    QTRY_COMPARE_WITH_TIMEOUT(tile->grab().toImage().pixelColor(200, 150), QColor(Qt::red), 30000);
    engine().stopFeeding();
    // A grab draws the frame the view holds, but the view shows it, and covers the bars, only once it has
    // looked for a new frame (every 50 ms): a first frame that came after the tile was shown, just after a
    // look, leaves it transparent while the count runs, and every picture of the bar made again repaints
    // the whole bar beneath it. The count starts once the view says it paints over them.
    auto* view = tile->findChild<HYCpuVideoRender*>();
    QVERIFY(view);
    QTRY_VERIFY_WITH_TIMEOUT(view->testAttribute(Qt::WA_OpaquePaintEvent), 30000);
    tile->onAgoraLiveVoiceQuality(1, 120, kOtherStudent);
    QTRY_VERIFY(looksTheSame(tile));
    // The grabs above laid the bars out once more; their pictures are made again by a queued call.
    QCoreApplication::processEvents();
    QWidget* bar = control(item, "videoTools");
    auto* button = control<QPushButton>(item, "btnVoiceQuality");
    auto* delay = control<QLabel>(item, "labelDelay");
    PaintCounter changedPaints;
    changedPaints.watch(button);
    changedPaints.watch(delay);
    PaintCounter others;
    for (QWidget* w : bar->findChildren<QWidget*>()) {
        if (w != button && w != delay)
            others.watch(w);
    }

    for (int step = 0; step < 3; ++step) {
        const int before = changedPaints.paints;
        tile->onAgoraLiveVolumeChanged(kOtherStudent, 10 + 40 * step);
        tile->onAgoraLiveVoiceQuality(1, 130 + 10 * step, kOtherStudent);
        QTRY_VERIFY(changedPaints.paints >= before + 2);
    }
    QCOMPARE(others.paints, 0);
    QVERIFY(looksTheSame(tile));

    // The same level and the same delay again change nothing, so nothing is drawn again (the grab
    // above drew every widget once; the queued re-renders it asked for are done first).
    QCoreApplication::processEvents();
    const int settled = changedPaints.paints;
    const int othersSettled = others.paints;
    tile->onAgoraLiveVolumeChanged(kOtherStudent, 90);
    tile->onAgoraLiveVoiceQuality(1, 150, kOtherStudent);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(changedPaints.paints, settled);
    QCOMPARE(others.paints, othersSettled);
}

void tst_KLVideoItem::mouseReachesTheBarsThroughTheVideo_data()
{
    QTest::addColumn<int>("viewer");
    QTest::addColumn<QString>("button");
    QTest::newRow("btnVoiceQuality") << kTeacher << "btnVoiceQuality";
    QTest::newRow("btnPenColor") << kTeacher << "btnPenColor";
    QTest::newRow("btnReward") << kTeacher << "btnReward";
    QTest::newRow("btnSetting") << kStaff << "btnSetting";
    QTest::newRow("btnKickOff") << kStaff << "btnKickOff";
}

void tst_KLVideoItem::mouseReachesTheBarsThroughTheVideo()
{
    QFETCH(int, viewer);
    QFETCH(QString, button);
    setViewer(viewer);
    engine().startFeeding(kOtherStudent);
    KLVideoItem item(kOtherStudent, m_wall.get());
    m_wall->show();
    item.setGeometry(0, 0, 400, 300);
    item.showVideo();
    QTRY_VERIFY(engine().delivered.load() > 0);
    auto* target = tileOf(item)->findChild<QPushButton*>(button);
    QVERIFY(target && target->isVisible());
    // What a click at the button's centre in the window lands on.
    const QPoint centre = target->mapTo(m_wall.get(), target->rect().center());
    QCOMPARE(m_wall->childAt(centre), static_cast<QWidget*>(target));
}

void tst_KLVideoItem::awardAnimationFliesToTheTileCentre()
{
    m_wall->show();
    KLVideoItem item(kOtherStudent, m_wall.get());
    item.setGeometry(100, 50, 401, 301);
    item.showVideo();
    item.showPrizeAnimation();
    auto* prize = item.findChild<KLPrizeWidget*>();
    QVERIFY(prize);
    QVERIFY(prize->isVisible());
    prize->onMovieFinished();
    auto* flight = prize->findChild<QPropertyAnimation*>();
    QVERIFY(flight);
    const QPoint centreGlobal = item.mapToGlobal(QPoint(200, 150));
    const QRect end = flight->endValue().toRect();
    QCOMPARE(end.size(), QSize(193, 193));
    QCOMPARE(prize->mapToGlobal(end.topLeft() + QPoint(96, 96)), centreGlobal);
}

void tst_KLVideoItem::newAwardReplacesTheRunningAnimation()
{
    KLVideoItem item(kOtherStudent, m_wall.get());
    item.resize(400, 300);
    item.showPrizeAnimation();
    QPointer<KLPrizeWidget> first = item.findChild<KLPrizeWidget*>();
    QVERIFY(first);
    first->onMovieFinished(); // flying
    item.showPrizeAnimation();
    QVERIFY(!first);
    QCOMPARE(item.findChildren<KLPrizeWidget*>().size(), 1);
}

void tst_KLVideoItem::finishedAnimationIsDeleted()
{
    KLVideoItem item(kOtherStudent, m_wall.get());
    item.resize(400, 300);
    item.showPrizeAnimation();
    QPointer<KLPrizeWidget> prize = item.findChild<KLPrizeWidget*>();
    QVERIFY(prize);
    QSignalSpy finished(prize.data(), &KLPrizeWidget::onAnimationFinished);
    // The whole effect: the picture plays, then the flight.
    QVERIFY(finished.wait(10000));
    QTRY_VERIFY(!prize);
    QVERIFY(item.findChildren<KLPrizeWidget*>().isEmpty());
    // A later award starts afresh.
    item.showPrizeAnimation();
    QCOMPARE(item.findChildren<KLPrizeWidget*>().size(), 1);
}

void tst_KLVideoItem::deletingTheTileMidAnimation()
{
    auto* item = new KLVideoItem(kOtherStudent, m_wall.get());
    item->resize(400, 300);
    item->showPrizeAnimation();
    QPointer<KLPrizeWidget> prize = item->findChild<KLPrizeWidget*>();
    prize->onMovieFinished();
    QSignalSpy finished(prize.data(), &KLPrizeWidget::onAnimationFinished);
    delete item;
    QVERIFY(!prize);
    QCoreApplication::processEvents();
    QCOMPARE(finished.size(), 0);
}

QTEST_MAIN(tst_KLVideoItem)
#include "tst_klvideoitem.moc"
