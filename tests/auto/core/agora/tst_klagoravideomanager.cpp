/*
 * Checks KLAgoraVideoManager against a FakeMediaEngine: how it picks and saves speaker, microphone
 * and camera devices, how it turns volume factors into percents, what it calls on join, and how
 * engine events become KLAgoraLiveNotify signals. Each test gets a new manager, a new fake and a
 * temporary data directory, so the saved device ids in the ini start out empty. engineDevices and
 * keptDevices write and read device lists in a short text form, which lets an expected result fit
 * in one table cell. The last three tests use the process-wide KLAgoraLiveManager and run in
 * declaration order: the first installs a static fake engine and an identity that the other two
 * rely on.
 */
#include "AgoraFakes.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// "spk:Name=id,Name=id;mic:...;cam:..." as the engine's device lists.
QMap<HYLiveDeviceType, QList<HYLiveDevice>> engineDevices(const QString& text)
{
    static const QMap<QString, HYLiveDeviceType> kinds{
        {"mic", HYLiveDeviceMicphone}, {"spk", HYLiveDeviceSpeaker}, {"cam", HYLiveDeviceCamera}};
    QMap<HYLiveDeviceType, QList<HYLiveDevice>> result;
    // Each ';' group is a kind followed by its ',' separated devices: "mic:Mic A=m1,Mic B=m2"
    // gives the microphone list (Mic A, m1), (Mic B, m2), and "mic:" still creates an empty
    // microphone list.
    for (const QString& group : text.split(';', Qt::SkipEmptyParts)) {
        const QString kind = group.section(':', 0, 0);
        QList<HYLiveDevice>& list = result[kinds.value(kind)];
        // Takes the name from before the '=' and the id from after it.
        for (const QString& device : group.section(':', 1).split(',', Qt::SkipEmptyParts))
            list.append({device.section('=', 0, 0), device.section('=', 1)});
    }
    return result;
}

// The kept lists in the same form, ids only, "*" before the current one: "spk:s1,*s2;mic:;cam:*c1".
QString keptDevices(KLAgoraVideoManager& manager)
{
    // The groups always come out as speaker, microphone, camera, so "mic:m1;spk:s1" input reads
    // back as "spk:*s1;mic:*m1;cam:".
    QStringList groups;
    const QList<QPair<QString, KLAgoraLiveDeviceType>> kinds{
        {"spk", KLAgoraLiveDeviceSpeaker}, {"mic", KLAgoraLiveDeviceMicphone}, {"cam", KLAgoraLiveDeviceCamera}};
    for (const auto& kind : kinds) {
        QStringList ids;
        for (const KLAgoraLiveDevice& device : manager.getDeviceByType(kind.second)) {
            // A device filed under the wrong kind replaces the whole result with a message that
            // names it, and no expected string can match that message.
            if (device.type != kind.second)
                return "wrong kind on " + device.id;
            ids.append((device.current ? "*" : "") + device.id);
        }
        groups.append(kind.first + ":" + ids.join(','));
    }
    return groups.join(';');
}

// Same order as the savedAfter column: speaker, microphone, camera.
const QStringList kIniKeys{"devices/audio", "devices/micphone", "devices/camera"};

} // namespace

class tst_KLAgoraVideoManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void deviceRules_data();
    void deviceRules();
    void deviceChangeChoosesAgainAtOnce();
    void choosingADeviceByHand_data();
    void choosingADeviceByHand();
    void devicesAreChosenBeforeInitReturns();
    void failedInitListsNothing();
    void volumes_data();
    void volumes();
    void joinSetsTheTeachersProfileAfterTheJoin_data();
    void joinSetsTheTeachersProfileAfterTheJoin();
    void engineReportsBecomeNotifySignals();
    void privateSignals_data();
    void privateSignals();

    void facadeRoutesByTheOwnUid();
    void facadeMixingAndDeviceTests();
    void facadeJoinImPublishesTheEngineVersion();

private:
    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<FakeMediaEngine> m_engine;
    std::unique_ptr<KLAgoraVideoManager> m_manager;
};

void tst_KLAgoraVideoManager::init()
{
    // A new directory per test, so ini values written by one row never reach the next.
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    KLConfig::setAppDataPathOverride(m_data->path() + "/School/Teacher");
    m_engine = std::make_unique<FakeMediaEngine>();
    m_manager = std::make_unique<KLAgoraVideoManager>();
    FakeMediaEngine* engine = m_engine.get();
    // The manager reaches the engine only through this source.
    m_manager->setEngineSource([engine] { return engine; });
    // The default own role for every test; the join table rows set their own role.
    KLAppConfig::instance()->getSelfInfo().role = 1;
}

void tst_KLAgoraVideoManager::cleanup()
{
    m_manager.reset();
    m_engine.reset();
    KLConfig::setAppDataPathOverride(QString());
    m_data.reset();
}

void tst_KLAgoraVideoManager::deviceRules_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QVariantMap>("saved");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QStringList>("savedAfter"); // audio, micphone, camera
    QTest::addColumn<QStringList>("applied");

    // In these rows the setCur calls come microphone, speaker, camera, with one call for each kind
    // that has devices.
    QTest::newRow("no saved ids: first of each kind")
        << "mic:Mic A=m1,Mic B=m2;spk:Out A=s1,Out B=s2;cam:Cam A=c1" << QVariantMap()
        << "spk:*s1,s2;mic:*m1,m2;cam:*c1" << QStringList{"s1", "m1", "c1"}
        << QStringList{"setCurMicphone(m1)", "setCurAudioDevice(s1)", "setCurCameraDevice(c1)"};
    QTest::newRow("saved ids present")
        << "mic:Mic A=m1,Mic B=m2;spk:Out A=s1,Out B=s2;cam:Cam A=c1,Cam B=c2"
        << QVariantMap{{"devices/audio", "s2"}, {"devices/micphone", "m2"}, {"devices/camera", "c2"}}
        << "spk:s1,*s2;mic:m1,*m2;cam:c1,*c2" << QStringList{"s2", "m2", "c2"}
        << QStringList{"setCurMicphone(m2)", "setCurAudioDevice(s2)", "setCurCameraDevice(c2)"};
    // A speaker named like Multi-Output Device is chosen over the saved s1, and s2 is what gets
    // saved.
    QTest::newRow("multi-output device beats the saved speaker")
        << "spk:Out A=s1,Multi-Output Device=s2" << QVariantMap{{"devices/audio", "s1"}}
        << "spk:s1,*s2;mic:;cam:" << QStringList{"s2", "", ""} << QStringList{"setCurAudioDevice(s2)"};
    // With two such speakers, the later one, s3, wins.
    QTest::newRow("last multi-output device wins")
        << "spk:Multi-Output Device=s1,Out=s2,Multi-Output Device 2=s3" << QVariantMap()
        << "spk:s1,s2,*s3;mic:;cam:" << QStringList{"s3", "", ""} << QStringList{"setCurAudioDevice(s3)"};
    QTest::newRow("multi-output name on a microphone is no rule")
        << "mic:Mic=m1,Multi-Output Device=m2" << QVariantMap() << "spk:;mic:*m1,m2;cam:" << QStringList{"", "m1", ""}
        << QStringList{"setCurMicphone(m1)"};
    QTest::newRow("saved id gone: first device chosen, saved and marked")
        << "cam:Cam A=c1,Cam B=c2" << QVariantMap{{"devices/camera", "c9"}} << "spk:;mic:;cam:*c1,c2"
        << QStringList{"", "", "c1"} << QStringList{"setCurCameraDevice(c1)"};
    // Both microphones are dropped, so the saved sf2 is overwritten with an empty id and
    // setCurMicphone is called with an empty id.
    QTest::newRow("soundflower only: empty list, empty id saved and applied")
        << "mic:Soundflower (2ch)=sf2,Soundflower (64ch)=sf64" << QVariantMap{{"devices/micphone", "sf2"}}
        << "spk:;mic:;cam:" << QStringList{"", "", ""} << QStringList{"setCurMicphone()"};
    // Soundflower devices are left out of the kept list, so s1 becomes the first speaker and is
    // chosen.
    QTest::newRow("soundflower first: never listed, never chosen")
        << "spk:Soundflower (2ch)=sf2,Out A=s1" << QVariantMap() << "spk:*s1;mic:;cam:" << QStringList{"s1", "", ""}
        << QStringList{"setCurAudioDevice(s1)"};
    // A lower-case soundflower is not filtered, so sf2 stays first and is chosen.
    QTest::newRow("soundflower match is case-sensitive")
        << "spk:soundflower (2ch)=sf2,Out A=s1" << QVariantMap()
        << "spk:*sf2,s1;mic:;cam:" << QStringList{"sf2", "", ""} << QStringList{"setCurAudioDevice(sf2)"};
    // No cameras are reported, so no camera call is made and c7 stays saved.
    QTest::newRow("kind without devices keeps its saved id")
        << "mic:Mic=m1" << QVariantMap{{"devices/camera", "c7"}} << "spk:;mic:*m1;cam:" << QStringList{"", "m1", "c7"}
        << QStringList{"setCurMicphone(m1)"};
    QTest::newRow("no devices at all") << "" << QVariantMap() << "spk:;mic:;cam:" << QStringList{"", "", ""}
                                       << QStringList();
}

void tst_KLAgoraVideoManager::deviceRules()
{
    QFETCH(QString, engine);
    QFETCH(QVariantMap, saved);
    // The saved ids go into the ini before init, because init reads them while it chooses devices.
    for (auto it = saved.cbegin(); it != saved.cend(); ++it)
        KLConfig::setIniValue(it.key(), it.value());
    m_engine->deviceManager.devices = engineDevices(engine);
    m_manager->init("app1");
    QTEST(keptDevices(*m_manager), "kept");
    QStringList savedAfter;
    for (const QString& key : kIniKeys)
        savedAfter.append(KLConfig::getIniValue(key).toString());
    QTEST(savedAfter, "savedAfter");
    QStringList applied;
    // Only device choices are compared; init's other engine calls are ignored.
    for (const QString& call : qAsConst(m_engine->calls)) {
        if (call.startsWith("setCur"))
            applied.append(call);
    }
    QTEST(applied, "applied");
}

void tst_KLAgoraVideoManager::deviceChangeChoosesAgainAtOnce()
{
    m_engine->deviceManager.devices = engineDevices("spk:Out A=s1");
    m_manager->init("app1");
    QCOMPARE(KLConfig::getIniValue("devices/audio").toString(), QString("s1"));
    // A plugged aggregate device is taken as soon as the change is reported, before any new query.
    m_engine->deviceManager.devices = engineDevices("spk:Out A=s1,Multi-Output Device=s2");
    // The manager chooses again on the change report alone; the test calls neither init nor
    // queryDevices again before comparing.
    emit m_engine->events.onLiveDeviceChange("s2", 2, true);
    QCOMPARE(keptDevices(*m_manager), QString("spk:s1,*s2;mic:;cam:"));
    QCOMPARE(KLConfig::getIniValue("devices/audio").toString(), QString("s2"));
    QCOMPARE(m_engine->calls.last(), QString("setCurAudioDevice(s2)"));
}

void tst_KLAgoraVideoManager::choosingADeviceByHand_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("applied");
    QTest::newRow("listed id") << "m2"
                               << "spk:;mic:m1,*m2;cam:"
                               << "setCurMicphone(m2)";
    // An id that is not in the list gives m1, the first device.
    QTest::newRow("unknown id falls back to the first, marked") << "zz"
                                                                << "spk:;mic:*m1,m2;cam:"
                                                                << "setCurMicphone(m1)";
    QTest::newRow("empty id falls back to the first") << ""
                                                      << "spk:;mic:*m1,m2;cam:"
                                                      << "setCurMicphone(m1)";
}

void tst_KLAgoraVideoManager::choosingADeviceByHand()
{
    QFETCH(QString, id);
    m_engine->deviceManager.devices = engineDevices("mic:Mic A=m1,Mic B=m2");
    m_manager->init("app1");
    m_manager->setCurDevice(KLAgoraLiveDeviceMicphone, id);
    QTEST(keptDevices(*m_manager), "kept");
    QTEST(m_engine->calls.last(), "applied");
    // The saved id must be the argument of the last call: "setCurMicphone(m1)" gives "m1)" after
    // the '(', and "m1" once the ')' is chopped.
    QCOMPARE(KLConfig::getIniValue("devices/micphone").toString(), m_engine->calls.last().section('(', 1).chopped(1));
}

void tst_KLAgoraVideoManager::devicesAreChosenBeforeInitReturns()
{
    m_engine->deviceManager.devices = engineDevices("cam:Cam=c1");
    m_manager->init("app1");
    // The first four engine calls show that the device choice happens inside init: parameters,
    // init, query, then the camera choice.
    QCOMPARE(m_engine->calls.mid(0, 4),
             QStringList({"setInitParams(app1)", "init()", "queryDevices()", "setCurCameraDevice(c1)"}));
    QCOMPARE(m_manager->getVersionNo(), QString("9.9.9-fake"));
    // Set up once: a later init only changes the stored id.
    m_manager->init("app2");
    QCOMPARE(m_engine->calls.count("init()"), 1);
}

void tst_KLAgoraVideoManager::failedInitListsNothing()
{
    // The fake's init fails, so the manager keeps no version, no devices and no mixer.
    m_engine->failInit = true;
    m_engine->deviceManager.devices = engineDevices("cam:Cam=c1");
    m_manager->init("app1");
    QCOMPARE(m_manager->getVersionNo(), QString());
    QVERIFY(m_manager->getDeviceByType(KLAgoraLiveDeviceCamera).isEmpty());
    QCOMPARE(m_manager->getAudioMixingDuration(), 0);
    m_manager->startAudioMixing("/tmp/a.mp3", true); // no mixer: nothing, no crash
    QVERIFY(!m_engine->calls.join(' ').contains("startAudioMixing"));
}

void tst_KLAgoraVideoManager::volumes_data()
{
    QTest::addColumn<float>("factor");
    QTest::addColumn<int>("percent");
    QTest::newRow("1.5") << 1.5f << 150;
    // 0.999 times 100 is just under 100 and is cut to 99, not rounded up.
    QTest::newRow("0.999 truncates") << 0.999f << 99;
    QTest::newRow("0.25") << 0.25f << 25;
    QTest::newRow("1") << 1.0f << 100;
    QTest::newRow("4") << 4.0f << 400;
    QTest::newRow("0") << 0.0f << 0;
    // 1e30 times 100 does not fit in an int; the expected percent is 1000000.
    QTest::newRow("1e30 stays defined") << 1e30f << 1000000;
}

void tst_KLAgoraVideoManager::volumes()
{
    QFETCH(float, factor);
    QFETCH(int, percent);
    m_manager->init("app1");
    m_manager->addjustRecordVolume(factor);
    m_manager->addjustPlaybackVolume(factor);
    // The two adjust calls are the last two engine calls, record first and playback second, with
    // the same percent.
    QCOMPARE(m_engine->calls.mid(m_engine->calls.size() - 2),
             QStringList({QString("setRecordVolume(%1)").arg(percent), QString("setPlayBackVolume(%1)").arg(percent)}));
}

void tst_KLAgoraVideoManager::joinSetsTheTeachersProfileAfterTheJoin_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QStringList>("calls");
    // Only role 0 gets setVideoProfile(2), and only after join().
    QTest::newRow("teacher") << 0 << QStringList{"setJoinParams(1000,77,-1)", "join()", "setVideoProfile(2)"};
    QTest::newRow("student") << 1 << QStringList{"setJoinParams(1000,77,-1)", "join()"};
    QTest::newRow("staff") << 3 << QStringList{"setJoinParams(1000,77,-1)", "join()"};
}

void tst_KLAgoraVideoManager::joinSetsTheTeachersProfileAfterTheJoin()
{
    QFETCH(int, role);
    QFETCH(QStringList, calls);
    KLAppConfig::instance()->getSelfInfo().role = role;
    m_manager->init("app1");
    // Clears init's calls so that only what joinClass issues is compared.
    m_engine->calls.clear();
    m_manager->joinClass("77", "channel-key-secret", "1000");
    QCOMPARE(m_engine->calls, calls);
    // The channel key is passed through unchanged as the join token.
    QCOMPARE(m_engine->joinParams.token, QString("channel-key-secret"));
    QVERIFY(m_manager->isJoined());
    m_manager->leaveClass();
    QVERIFY(!m_manager->isJoined());
}

void tst_KLAgoraVideoManager::engineReportsBecomeNotifySignals()
{
    m_manager->init("app1");
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    QSignalSpy joins(&notify, &KLAgoraLiveNotify::onAgoraLiveUserJoin);
    QSignalSpy leaves(&notify, &KLAgoraLiveNotify::onAgoraLiveUserLeave);
    QSignalSpy mics(&notify, &KLAgoraLiveNotify::onAgoraLiveMicphoneMuted);
    QSignalSpy volumes(&notify, &KLAgoraLiveNotify::onAgoraLiveVolumeChanged);
    QSignalSpy quality(&notify, &KLAgoraLiveNotify::onAgoraLiveNetworkQuality);
    QSignalSpy lost(&notify, &KLAgoraLiveNotify::onAgoraLiveDisconnected);
    QSignalSpy resumed(&notify, &KLAgoraLiveNotify::onAgoraLiveResume);

    HYLiveObject& events = m_engine->events;
    emit events.onLiveJoinSuccess("1000");
    // An empty uid arrives as 0, and string uids become ints: "1000" becomes 1000.
    emit events.onLiveUserLeave("");
    emit events.onLiveDeviceMute("1001", 3, true); // video: not passed on
    // Only this mute report, with type 1, reaches onAgoraLiveMicphoneMuted.
    emit events.onLiveDeviceMute("1001", 1, true);
    emit events.onLiveVolumeChange("", 42);
    emit events.onLiveNetworkQuality(3);
    emit events.onLiveNetworkDisconnected();
    emit events.onLiveNetworkResume();

    QCOMPARE(joins.takeFirst(), QVariantList{1000});
    QCOMPARE(leaves.takeFirst(), QVariantList{0});
    QCOMPARE(mics.size(), 1);
    QCOMPARE(mics.takeFirst(), QVariantList({1001, true}));
    QCOMPARE(volumes.takeFirst(), QVariantList({0, 42}));
    QCOMPARE(quality.takeFirst(), QVariantList{3});
    QCOMPARE(lost.size(), 1);
    QCOMPARE(resumed.size(), 1);
}

void tst_KLAgoraVideoManager::privateSignals_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("emitted");
    QTest::newRow("audio_quality") << "audio_quality" << QVariantMap{{"quality", 2}, {"delay", 40}, {"userId", 1001}}
                                   << "voice(2,40,1001)";
    // Values that are missing read as 0.
    QTest::newRow("audio_quality missing values") << "audio_quality" << QVariantMap() << "voice(0,0,0)";
    QTest::newRow("rtc_status") << "rtc_status"
                                << QVariantMap{{"cputotal", 30}, {"recvBitRate", 500}, {"sendBitRate", 600}}
                                << "rtc(30,500,600)";
    QTest::newRow("audio_mix_event") << "audio_mix_event" << QVariantMap{{"type", "finished"}} << "mix(finished)";
    // The name must match exactly, so nothing is emitted.
    QTest::newRow("case matters") << "Audio_Mix_Event" << QVariantMap{{"type", "finished"}} << "";
    QTest::newRow("unknown name") << "video_quality" << QVariantMap{{"quality", 2}} << "";
}

void tst_KLAgoraVideoManager::privateSignals()
{
    QFETCH(QString, name);
    QFETCH(QVariantMap, values);
    m_manager->init("app1");
    QStringList emitted;
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    // The lambdas capture emitted, a local of this call, while the hub lives for the whole run;
    // tying the connections to this object drops them when each row ends.
    QObject context;
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveVoiceQuality, &context,
            [&](int q, int d, int u) { emitted.append(QString("voice(%1,%2,%3)").arg(q).arg(d).arg(u)); });
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveRtcStatus, &context,
            [&](int c, int r, int s) { emitted.append(QString("rtc(%1,%2,%3)").arg(c).arg(r).arg(s)); });
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveMixAudioState, &context,
            [&](const QString& t) { emitted.append("mix(" + t + ")"); });
    emit m_engine->events.onLivePrivateSignal(name, values);
    QTEST(emitted.join(' '), "emitted");
}

// The facade's own rules, on the process's KLAgoraLiveManager with a fake engine.
void tst_KLAgoraVideoManager::facadeRoutesByTheOwnUid()
{
    static FakeMediaEngine engine; // the facade keeps its engine for the rest of the run
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    // Both managers get their engines from the test before initAgora runs.
    live.getVideoManager()->setEngineSource([] { return &engine; });
    live.getMessageManager()->setImEngineFactory([] { return new FakeImEngine; });
    // The own uid 1000 in this identity decides local versus remote below. The app id and signal
    // token are what facadeJoinImPublishesTheEngineVersion later expects.
    live.initAgora("app1", "signal-token", {"Ann", "Mac", "1000", "macOS 10.15", "", "3.4.3"});
    engine.calls.clear();

    live.startVideo(nullptr, 1000);
    live.stopVideo(0);
    live.muteAudio(true, 1000);
    live.muteAudio(true, 0);
    live.muteVideo(false, 1000);
    live.muteVideo(true, 1001);
    // The own uid 1000 routes to the local calls. Any other uid, including 0, goes to the remote
    // call with that uid, and each bool is written as 1 or 0.
    QCOMPARE(engine.calls, QStringList({"setupLocalVideo(null)", "setupRemoteVideo(null,0)", "muteLocalAudio(1)",
                                        "muteRemoteAudio(0,1)", "muteLocalVideo(0)", "muteRemoteVideo(1001,1)"}));

    engine.calls.clear();
    engine.deviceManager.devices = engineDevices("cam:Cam A=c1,Cam B=c2");
    live.queryDevices();
    QCOMPARE(live.getCurDeviceByType(KLAgoraLiveDeviceCamera).id, QString("c1"));
    live.setCurDeviceByType(KLAgoraLiveDeviceCamera, "c2");
    QCOMPARE(live.getAllDeviceByType(KLAgoraLiveDeviceCamera).size(), 2);
    QCOMPARE(live.getCurDeviceByType(KLAgoraLiveDeviceCamera).name, QString("Cam B"));
    const KLAgoraLiveDevice none = live.getCurDeviceByType(KLAgoraLiveDeviceMicphone);
    // A kind with no devices yields a default device: empty id and name, not current, and type
    // speaker.
    QVERIFY(none.id.isEmpty() && none.name.isEmpty() && !none.current && none.type == KLAgoraLiveDeviceSpeaker);

    live.joinClass("77", "key");
    // joinClass takes the uid from the identity given to initAgora.
    QCOMPARE(engine.joinParams.uid, QString("1000"));
    QVERIFY(live.isJoined());
    live.leaveClass();
    QVERIFY(!live.isJoined());
}

void tst_KLAgoraVideoManager::facadeMixingAndDeviceTests()
{
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    // Reuses the static engine set by facadeRoutesByTheOwnUid, so that test must have run first.
    auto* engine = static_cast<FakeMediaEngine*>(live.getVideoManager()->liveEngine());
    QVERIFY(engine != nullptr);
    engine->calls.clear();
    QCOMPARE(live.getAudioMixPath(), QString());
    live.startAudioMixing("/data/course/a.mp3", true);
    live.pauseAudioMixing();
    live.resumeAudioMixing();
    live.stopAudioMixing();
    live.addjustMixAudioVolume(80);
    QCOMPARE(live.getAudioMixingCurrentPosition(), 1500);
    QCOMPARE(live.getAudioMixingDuration(), 61000);
    QCOMPARE(live.getAudioMixPath(), QString("/data/course/a.mp3"));
    live.testPlayback("/app/test.mp3");
    live.stopTestPlayback();
    live.testMicphone();
    live.stopTestMicphone();
    live.testCamera(nullptr);
    live.stopTestCamera();
    live.setCaptureMode(2);
    // Each camera test and each stop is preceded by setupLocalVideo(null), and stopping the
    // playback test sends an empty path with 0.
    QCOMPARE(engine->calls,
             QStringList({"startAudioMixing(/data/course/a.mp3,1,0,1)", "pauseAudioMixing()", "resumeAudioMixing()",
                          "stopAudioMixing()", "addjustMixAudioVolume(80)", "testAudioDevice(/app/test.mp3,1)",
                          "testAudioDevice(,0)", "testMicphone(1)", "testMicphone(0)", "setupLocalVideo(null)",
                          "testCamera(1)", "setupLocalVideo(null)", "testCamera(0)", "setCaptureMode(2)"}));
}

void tst_KLAgoraVideoManager::facadeJoinImPublishesTheEngineVersion()
{
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    KLAgoraMessageManager* messages = live.getMessageManager();
    FakeImEngine* im = nullptr;
    // Keeps a pointer to the engine the factory makes, so its parameters and calls can be
    // inspected after joinIm.
    messages->setImEngineFactory([&im] { return im = new FakeImEngine; });
    KLAppConfig::instance()->getSelfInfo().name = "Ann";
    // The second argument is not used as the token: the login uses the signal-token given to
    // initAgora in the first facade test.
    live.joinIm("77", "ignored");
    QVERIFY(im != nullptr);
    QCOMPARE(im->params.appId, QString("app1"));
    QCOMPARE(im->params.token, QString("signal-token"));
    QCOMPARE(im->params.channel, QString("77"));
    QCOMPARE(im->params.account, QString("1000"));
    // agoraVersion is filled in from the engine's version at join time; the other fields come from
    // the initAgora identity.
    QCOMPARE(im->params.attributes, QVariantMap({{"displayName", "Ann"},
                                                 {"deviceName", "Mac"},
                                                 {"systemVersion", "macOS 10.15"},
                                                 {"agoraVersion", "9.9.9-fake"},
                                                 {"buildVersion", "3.4.3"}}));
    QCOMPARE(im->calls, QStringList{"login()"});
    // The stored identity keeps what the main window gave.
    QCOMPARE(live.getUserInfo().agoraVersion, QString());
    live.leaveClass();
    messages->onLogout();
    // The logout queues the IM engine for deletion; running deferred deletes lets the alive count
    // drop to 0.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(FakeImEngine::alive, 0);
}

QTEST_GUILESS_MAIN(tst_KLAgoraVideoManager)
#include "tst_klagoravideomanager.moc"
