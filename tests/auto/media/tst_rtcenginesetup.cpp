/*
 * Checks RtcEngine's set-up, join, leave and release against the calls RtcStandInSeam records, the
 * signals MediaSignalRecorder catches and the join watchdog in RtcEventHandler. Unlike the other
 * suites, init turns recording on before the engine exists, so tests that call m_engine->init()
 * themselves see the whole set-up sequence. The setUp helper instead sets up and then clears calls
 * and signals, for tests about join and leave. Refusal tests compare a prefix of kSetUpCalls, and
 * join tests shorten the watchdog interval or use a call hook to see state inside the join call.
 */
#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"

#include "RtcEngine.h"
#include "RtcEventHandler.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QTemporaryDir>
#include <QtTest>

using MediaTestKit::callTexts;
using MediaTestKit::callTextsWithResults;

namespace {

// Nothing listens on port 1 of the loopback: joins are accepted and keep trying to connect.
const char* const kDeadService = "ws://127.0.0.1:1";
const QString kChannel = QStringLiteral("lesson");
// Checked verbatim in each expected joinChannel call text.
const QString kToken = QStringLiteral("1:tolvaneMedia1:99:c0ffee");

// The full set-up sequence without results; setUpMakesItsCallsInOrder checks separately that each
// call returned 0. setVideoProfile(20, false) is what set-up sends when no profile was given
// before init.
const QStringList kSetUpCalls = {
    "getVersion()",
    "initialize(tolvaneMedia1)",
    "setChannelProfile(0)",
    "setAudioProfile(0, 2)",
    "queryInterface(4)",
    "registerVideoFrameObserver(observer)",
    "enableVideo()",
    "queryInterface(3)",
    R"(setObject(che.audio.volume_indication, {"interval":100,"smooth":3}))",
    "setInt(che.audio.record.signal.volume, 400)",
    "setInt(che.audio.playout.signal.volume, 100)",
    "setVideoProfile(20, false)",
};

// Defaults give the common channel and token; reserved is always -1.
HYLiveJoinParams joinParams(const QString& uid, const QString& channel = kChannel, const QString& token = kToken)
{
    HYLiveJoinParams params;
    params.uid = uid;
    params.channel = channel;
    params.token = token;
    params.reserved = -1;
    return params;
}

} // namespace

// Set-up, join, leave and the join watchdog, checked against the calls the media stand-in received.
class tst_RtcEngineSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void setUpMakesItsCallsInOrder();
    void setUpAppliesProfileAndLogPathGivenBefore();
    void refusedStepEndsSetUp_data();
    void refusedStepEndsSetUp();
    void secondSetUpChangesNothing_data();
    void secondSetUpChangesNothing();
    void refusedEnableVideoIsOnlyLogged();

    void joinMakesItsCallsInOrder();
    void uidTextBecomesUnsignedUid_data();
    void uidTextBecomesUnsignedUid();
    void joinWithoutChannelMakesNoCall();
    void joinBeforeSetUpMakesNoCall();
    void refusedPreviewNeitherJoinsNorWatches();
    void refusedJoinEndsInTimeout();
    void leaveWithinWatchdogStaysSilent();
    void confirmationDuringJoinCallIsKept();

    void leaveMakesItsCallsInOrder();
    void refusedLeaveKeepsPreview();
    void joinAndLeaveThroughService();

    void credentialsNeverLogged();
    void releaseFreesEngineAndAllowsNewSetUp();

private:
    void setUp();

    std::unique_ptr<RtcEngine> m_engine;
    std::unique_ptr<MediaSignalRecorder> m_recorder;
};

void tst_RtcEngineSetup::init()
{
    RtcStandInSeam::reset();
    RtcStandInSeam::setServiceUrl(nullptr, kDeadService);
    // Recording starts before the engine is built, so a test that calls init itself sees every
    // set-up call.
    RtcStandInSeam::recordCalls(true);
    m_engine = std::make_unique<RtcEngine>();
    m_recorder = std::make_unique<MediaSignalRecorder>(m_engine->object());
    m_engine->setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
}

void tst_RtcEngineSetup::cleanup()
{
    // The engine first: it reports from its own threads until it goes.
    m_engine.reset();
    m_recorder.reset();
    RtcStandInSeam::reset();
}

// Leaves a set-up engine with no recorded calls or signals, so a test's expectations start at its
// own first call.
void tst_RtcEngineSetup::setUp()
{
    m_engine->init();
    QVERIFY(m_engine->getDeviceManager() != nullptr);
    RtcStandInSeam::clearCalls();
    m_recorder->clear();
}

void tst_RtcEngineSetup::setUpMakesItsCallsInOrder()
{
    m_engine->init();
    // Reported inside the call: nothing had to be delivered through the event loop.
    QCOMPARE(m_recorder->texts(), QStringList{R"(onLiveInvalidated("2.4.0-standin"))"});
    // After a successful set-up the device manager and mixer exist, but no message engine does
    // until a join.
    QVERIFY(m_engine->isInited());
    QCOMPARE(callTexts(m_engine->rtcEngine()), kSetUpCalls);
    // Each recorded call must end in " -> 0"; the call text is printed on failure.
    for (const QString& call : callTextsWithResults(m_engine->rtcEngine()))
        QVERIFY2(call.endsWith(QLatin1String(" -> 0")), qPrintable(call));
    QVERIFY(m_engine->getDeviceManager() != nullptr);
    QVERIFY(m_engine->getAudioMixer() != nullptr);
    QVERIFY(m_engine->getMessageEngine() == nullptr);
    QVERIFY(!m_engine->isLogin());
}

void tst_RtcEngineSetup::setUpAppliesProfileAndLogPathGivenBefore()
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("agora.log"));
    // A profile and log path given before init make no call; both are stored and applied during
    // init.
    m_engine->setVideoProfile(HYLiveVideoProfile2);
    m_engine->setLogPath(logPath);
    QVERIFY(RtcStandInSeam::calls().empty());
    m_engine->init();
    QStringList expected = kSetUpCalls;
    // Profile 2 replaces 20 with 40 in place, and the log path is applied after the whole sequence
    // with its own interface query.
    expected.replace(expected.indexOf("setVideoProfile(20, false)"), "setVideoProfile(40, false)");
    expected << "queryInterface(3)" << QStringLiteral("setString(rtc.log_file, %1)").arg(logPath);
    QCOMPARE(callTexts(m_engine->rtcEngine()), expected);
    QVERIFY(QFileInfo::exists(logPath));
}

void tst_RtcEngineSetup::refusedStepEndsSetUp_data()
{
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("reason");
    // calls is how many set-up calls were made: set-up stops at the refused one, so refusing
    // initialize leaves getVersion and initialize (2), and refusing setChannelProfile leaves 3.
    QTest::addColumn<int>("calls");
    QTest::newRow("initialize") << "initialize"
                                << "rtc engine initialize fail" << 2;
    QTest::newRow("setChannelProfile") << "setChannelProfile"
                                       << "setChannelProfile failed!" << 3;
}

void tst_RtcEngineSetup::refusedStepEndsSetUp()
{
    QFETCH(QString, refused);
    QFETCH(QString, reason);
    QFETCH(int, calls);
    RtcStandInSeam::refuseCall(nullptr, refused.toStdString());
    m_engine->init();
    QCOMPARE(m_recorder->texts(), QStringList{QStringLiteral("onLiveInvalidateFail(\"%1\")").arg(reason)});
    QCOMPARE(callTexts(m_engine->rtcEngine()), kSetUpCalls.mid(0, calls));
    // isInited stays true after a refused step, while the device manager and mixer are never made.
    QVERIFY(m_engine->isInited());
    QVERIFY(m_engine->getDeviceManager() == nullptr);
    QVERIFY(m_engine->getAudioMixer() == nullptr);
}

void tst_RtcEngineSetup::secondSetUpChangesNothing_data()
{
    QTest::addColumn<bool>("firstRefused");
    QTest::newRow("after a set-up") << false;
    QTest::newRow("after a refused initialize") << true;
}

void tst_RtcEngineSetup::secondSetUpChangesNothing()
{
    QFETCH(bool, firstRefused);
    if (firstRefused)
        RtcStandInSeam::refuseCall(nullptr, "initialize");
    m_engine->init();
    agora::rtc::IRtcEngine* first = m_engine->rtcEngine();
    // The refusal is lifted before the second init, so only the engine's own state can explain why
    // no call is made.
    RtcStandInSeam::allowCall(nullptr, "initialize");
    RtcStandInSeam::clearCalls();
    m_recorder->clear();
    m_engine->init();
    QVERIFY(RtcStandInSeam::calls().empty());
    QCOMPARE(m_recorder->size(), 0);
    QCOMPARE(m_engine->rtcEngine(), first);
    // A second init leaves the engine pointer unchanged; the device manager stays null if the
    // first init was refused.
    QCOMPARE(m_engine->getDeviceManager() == nullptr, firstRefused);
}

void tst_RtcEngineSetup::refusedEnableVideoIsOnlyLogged()
{
    // Set-up carries on past the refused enableVideo to the last call and still reports success.
    RtcStandInSeam::refuseCall(nullptr, "enableVideo");
    m_engine->init();
    QCOMPARE(m_recorder->texts(), QStringList{R"(onLiveInvalidated("2.4.0-standin"))"});
    QCOMPARE(callTexts(m_engine->rtcEngine()), kSetUpCalls);
    QVERIFY(m_engine->getDeviceManager() != nullptr);
}

void tst_RtcEngineSetup::joinMakesItsCallsInOrder()
{
    setUp();
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    // Join turns mirroring off, starts the preview, sets stream parameters, joins, then creates a
    // data stream. The third joinChannel argument is passed as null.
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()),
             (QStringList{
                 "queryInterface(3) -> 0",
                 "setString(che.video.localViewMirrorSetting, disableMirror) -> 0",
                 "startPreview() -> 0",
                 "queryInterface(3) -> 0",
                 R"(setParameters({"che.video.setstream":{"uid":100,"stream":0}}) -> 0)",
                 QStringLiteral("joinChannel(%1, lesson, (null), 42) -> 0").arg(kToken),
                 "createDataStream(true, true) -> 0",
             }));
    // After a join the engine counts as logged in, a message engine exists and the watchdog is
    // running.
    QVERIFY(m_engine->isLogin());
    QVERIFY(m_engine->getMessageEngine() != nullptr);
    QVERIFY(m_engine->eventHandler()->isCheckingJoin());
}

void tst_RtcEngineSetup::uidTextBecomesUnsignedUid_data()
{
    // The uid text is read as an unsigned 32-bit number: values up to 4294967295 pass unchanged,
    // while 4294967296, -1, non-numbers and empty text are sent as 0.
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("sent");
    QTest::newRow("42") << "42"
                        << "42";
    QTest::newRow("2147483648") << "2147483648"
                                << "2147483648";
    QTest::newRow("4294967295") << "4294967295"
                                << "4294967295";
    QTest::newRow("4294967296") << "4294967296"
                                << "0";
    QTest::newRow("-1") << "-1"
                        << "0";
    QTest::newRow("not a number") << "teacher"
                                  << "0";
    QTest::newRow("empty") << ""
                           << "0";
}

void tst_RtcEngineSetup::uidTextBecomesUnsignedUid()
{
    QFETCH(QString, uid);
    QFETCH(QString, sent);
    setUp();
    m_engine->setJoinParams(joinParams(uid));
    m_engine->join();
    QCOMPARE(callTexts(m_engine->rtcEngine(), {"joinChannel"}),
             QStringList{QStringLiteral("joinChannel(%1, lesson, (null), %2)").arg(kToken, sent)});
}

// Without a channel, join makes no call at all, not even startPreview, and starts no watchdog.
void tst_RtcEngineSetup::joinWithoutChannelMakesNoCall()
{
    setUp();
    m_engine->setJoinParams(joinParams(QStringLiteral("42"), QString()));
    m_engine->join();
    QVERIFY(RtcStandInSeam::calls().empty());
    QVERIFY(!m_engine->isLogin());
    QVERIFY(!m_engine->eventHandler()->isCheckingJoin());
}

void tst_RtcEngineSetup::joinBeforeSetUpMakesNoCall()
{
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    QVERIFY(RtcStandInSeam::calls().empty());
    QVERIFY(!m_engine->isLogin());
}

void tst_RtcEngineSetup::refusedPreviewNeitherJoinsNorWatches()
{
    setUp();
    RtcStandInSeam::refuseCall(nullptr, "startPreview");
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    // Join stops at the refused preview, so neither joinChannel nor createDataStream is called.
    QCOMPARE(callTexts(m_engine->rtcEngine()).last(), QStringLiteral("startPreview()"));
    QVERIFY(!m_engine->isLogin());
    QVERIFY(!m_engine->eventHandler()->isCheckingJoin());
    QVERIFY(m_engine->getMessageEngine() == nullptr);
}

void tst_RtcEngineSetup::refusedJoinEndsInTimeout()
{
    setUp();
    RtcStandInSeam::refuseCall(nullptr, "joinChannel");
    // Shortened to 20 ms so the watchdog fires quickly.
    m_engine->eventHandler()->setJoinCheckIntervalMs(20);
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    // A refused joinChannel leaves the engine logged out with no message engine, yet the watchdog
    // still runs and reports the timeout as the only signal.
    QVERIFY(!m_engine->isLogin());
    QVERIFY(m_engine->getMessageEngine() == nullptr);
    QVERIFY(m_recorder->waitFor("onLiveJoinFail") >= 0);
    QCOMPARE(m_recorder->texts(), QStringList{R"(onLiveJoinFail("connect out of time"))"});
}

void tst_RtcEngineSetup::leaveWithinWatchdogStaysSilent()
{
    setUp();
    RtcStandInSeam::refuseCall(nullptr, "joinChannel");
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    // The interval is not shortened here, so the watchdog is still running when leave stops it.
    QVERIFY(m_engine->eventHandler()->isCheckingJoin());
    m_engine->leave();
    QVERIFY(!m_engine->eventHandler()->isCheckingJoin());
}

void tst_RtcEngineSetup::confirmationDuringJoinCallIsKept()
{
    setUp();
    RtcEventHandler* handler = m_engine->eventHandler();
    handler->setJoinCheckIntervalMs(20);
    // Set inside the hook to show that the watchdog is already running while joinChannel executes.
    bool watchingAtJoinCall = false;
    // The service confirms before the join call has even returned.
    RtcStandInSeam::setCallHook([&](const RtcStandInSeam::Call& call) {
        if (call.name != "joinChannel")
            return;
        watchingAtJoinCall = handler->isCheckingJoin();
        // Reports success directly on the handler, as the SDK would, from inside the join call.
        handler->onJoinChannelSuccess("lesson", 42, 0);
    });
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    // Removed before the checks, so later calls are not intercepted.
    RtcStandInSeam::setCallHook(nullptr);
    QVERIFY(watchingAtJoinCall);
    // Polls, giving any reaction queued on the event loop time to run before the watchdog must be
    // stopped.
    QTRY_VERIFY(!handler->isCheckingJoin());
    // With a 20 ms interval a lost confirmation would end in onLiveJoinFail, so zero failures and
    // one success show that it was kept.
    QCOMPARE(m_recorder->count("onLiveJoinFail"), 0);
    QCOMPARE(m_recorder->count("onLiveJoinSuccess"), 1);
}

void tst_RtcEngineSetup::leaveMakesItsCallsInOrder()
{
    setUp();
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    IHYLiveMessageEngine* messenger = m_engine->getMessageEngine();
    RtcStandInSeam::clearCalls();
    m_engine->leave();
    // leaveChannel comes before stopPreview.
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()), (QStringList{"leaveChannel() -> 0", "stopPreview() -> 0"}));
    QVERIFY(!m_engine->isLogin());
    QVERIFY(!m_engine->eventHandler()->isCheckingJoin());
    // The messenger of the last join stays until the next join replaces it.
    QCOMPARE(m_engine->getMessageEngine(), messenger);
}

void tst_RtcEngineSetup::refusedLeaveKeepsPreview()
{
    setUp();
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    RtcStandInSeam::refuseCall(nullptr, "leaveChannel");
    RtcStandInSeam::clearCalls();
    m_engine->leave();
    // After a refused leaveChannel, stopPreview is not called, but the engine still counts as
    // logged out.
    QCOMPARE(callTexts(m_engine->rtcEngine()), QStringList{"leaveChannel()"});
    QVERIFY(!m_engine->isLogin());
}

void tst_RtcEngineSetup::joinAndLeaveThroughService()
{
    MediaTestKit::LiveServiceFixture live;
    QVERIFY(live.isListening());
    setUp();
    // 3000000000 is above the signed 32-bit range, and the channel key is built by the fixture for
    // this channel and uid.
    m_engine->setJoinParams(joinParams(QStringLiteral("3000000000"), kChannel, live.channelKey(kChannel, 3000000000u)));
    m_engine->join();
    QVERIFY(m_engine->isLogin());
    const int joined = m_recorder->waitFor("onLiveJoinSuccess");
    QVERIFY(joined >= 0);
    // texts(joined) starts at the success, which must be followed at once by onLiveNetworkResume.
    QCOMPARE(m_recorder->texts(joined).mid(0, 2),
             (QStringList{R"(onLiveJoinSuccess("3000000000"))", "onLiveNetworkResume()"}));
    m_engine->leave();
    // Searching from the join's index onward, so only a leave reported after the join counts.
    QVERIFY(m_recorder->waitFor("onLiveUserLeave", nullptr, joined) >= 0);
    // The leave signal carries an empty uid text.
    QCOMPARE(m_recorder->named("onLiveUserLeave").last().args, QVariantList{QString()});
    QCOMPARE(m_recorder->count("onLiveJoinFail"), 0);
}

void tst_RtcEngineSetup::credentialsNeverLogged()
{
    const QString appId = QStringLiteral("secretApp4711");
    const QString token = QStringLiteral("1:secretApp4711:99:feedbeef");
    MediaTestKit::MessageCapture capture;
    {
        // A throwaway engine whose initialize is refused, so its failure log is captured too. It
        // is destroyed at the end of the block, and the refusal is lifted before the main engine's
        // set-up.
        RtcStandInSeam::refuseCall(nullptr, "initialize");
        RtcEngine refused;
        refused.setInitParams({appId});
        refused.init();
        RtcStandInSeam::allowCall(nullptr, "initialize");
    }
    m_engine->setInitParams({appId});
    m_engine->init();
    // An empty log path goes through setLogPath while messages are captured.
    m_engine->setLogPath(QString());
    RtcStandInSeam::refuseCall(nullptr, "joinChannel");
    m_engine->setJoinParams(joinParams(QStringLiteral("42"), kChannel, token));
    m_engine->join();
    m_engine->leave();
    // Both failures are logged, yet no message contains the app id, the token or the token's last
    // field alone.
    QVERIFY(!capture.containing(QStringLiteral("initialize failed!")).isEmpty());
    QVERIFY(!capture.containing(QStringLiteral("joinChannel failed : ")).isEmpty());
    QCOMPARE(capture.containing(appId), QStringList());
    QCOMPARE(capture.containing(token), QStringList());
    QCOMPARE(capture.containing(QStringLiteral("feedbeef")), QStringList());
}

void tst_RtcEngineSetup::releaseFreesEngineAndAllowsNewSetUp()
{
    setUp();
    m_engine->setJoinParams(joinParams(QStringLiteral("42")));
    m_engine->join();
    agora::rtc::IRtcEngine* first = m_engine->rtcEngine();
    RtcStandInSeam::clearCalls();
    m_engine->release();
    // Release unregisters the frame observer with null before releasing, and the old pointer is
    // queried only for its recorded calls.
    QCOMPARE(callTexts(first), (QStringList{"queryInterface(4)", "registerVideoFrameObserver((null))", "release()"}));
    QVERIFY(!m_engine->isInited());
    QVERIFY(!m_engine->isLogin());
    QVERIFY(m_engine->getDeviceManager() == nullptr);
    QVERIFY(m_engine->getAudioMixer() == nullptr);
    QVERIFY(m_engine->getMessageEngine() == nullptr);
    const std::vector<agora::rtc::IRtcEngine*> engines = RtcStandInSeam::engines();
    // The released engine no longer appears in the seam's list of engines.
    QVERIFY(std::find(engines.begin(), engines.end(), first) == engines.end());

    m_recorder->clear();
    m_engine->init();
    // A new init after release runs set-up again from scratch and reports success again.
    QCOMPARE(m_recorder->texts(), QStringList{R"(onLiveInvalidated("2.4.0-standin"))"});
    QVERIFY(m_engine->getDeviceManager() != nullptr);
}

QTEST_GUILESS_MAIN(tst_RtcEngineSetup)
#include "tst_rtcenginesetup.moc"
