/*
 * Checks each control of a set-up RtcEngine against two things: the exact SDK calls RtcStandInSeam
 * records, including the parameter text, and the signals MediaSignalRecorder catches. init gives
 * the engine its init and join parameters but does not set it up. Each test calls m_engine->init()
 * itself, so controlsBeforeSetUpCallNothing can drive an engine that was never set up. Recording
 * starts after init, so only a control's own calls are compared. Refusals are injected by call
 * name through refuseCall, and MessageCapture checks that a refused control only writes a log
 * line.
 */
#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"

#include "RtcEngine.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using MediaTestKit::callTexts;
using MediaTestKit::callTextsWithResults;

using Control = std::function<void(RtcEngine&)>;
// Registers the std::function alias so QTest columns can hold a Control and QFETCH can read it
// back.
Q_DECLARE_METATYPE(Control)

namespace {

// Service address handed to RtcStandInSeam in init for every test.
const char* const kDeadService = "ws://127.0.0.1:1";

} // namespace

// The controls of a running engine: the engine parameters each one sets, in its exact text, and
// what each reports.
class tst_RtcEngineControls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void controlSetsParameters_data();
    void controlSetsParameters();
    void refusedControlIsLoggedOnly_data();
    void refusedControlIsLoggedOnly();
    void controlsBeforeSetUpCallNothing_data();
    void controlsBeforeSetUpCallNothing();
    void logPathGoesToTheEngine();

private:
    std::unique_ptr<RtcEngine> m_engine;
    std::unique_ptr<MediaSignalRecorder> m_recorder;
};

void tst_RtcEngineControls::init()
{
    RtcStandInSeam::reset();
    RtcStandInSeam::setServiceUrl(nullptr, kDeadService);
    m_engine = std::make_unique<RtcEngine>();
    m_recorder = std::make_unique<MediaSignalRecorder>(m_engine->object());
    m_engine->setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
    HYLiveJoinParams join;
    // muteLocalVideo reports this uid in onLiveDeviceMute. muteRemoteAudio(-1, …) is expected to
    // send 4294967295, which is -1 read as unsigned 32-bit and also equals this uid.
    join.uid = QStringLiteral("4294967295");
    join.channel = QStringLiteral("lesson");
    join.token = QStringLiteral("key");
    join.reserved = -1;
    // Join parameters are only stored here; none of these tests joins.
    m_engine->setJoinParams(join);
}

void tst_RtcEngineControls::cleanup()
{
    // The engine first: it reports from its own threads until it goes.
    m_engine.reset();
    m_recorder.reset();
    RtcStandInSeam::reset();
}

void tst_RtcEngineControls::controlSetsParameters_data()
{
    QTest::addColumn<Control>("control");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("reports");

    // Each row gives a control, the calls it must make with their results, and the signals it must
    // report.
    QTest::newRow("muteLocalAudio(true)")
        << Control([](RtcEngine& e) { e.muteLocalAudio(true); })
        << QStringList{"queryInterface(3) -> 0", R"(setParameters({"rtc.audio.mute_me":true,)"
                                                 R"("che.audio.mute_me":true}) -> 0)"}
        << QStringList{};
    QTest::newRow("muteLocalAudio(false)")
        << Control([](RtcEngine& e) { e.muteLocalAudio(false); })
        << QStringList{"queryInterface(3) -> 0", R"(setParameters({"rtc.audio.mute_me":false,)"
                                                 R"("che.audio.mute_me":false}) -> 0)"}
        << QStringList{};
    // A muted camera stops capturing, rendering and sending.
    QTest::newRow("muteLocalVideo(true)")
        << Control([](RtcEngine& e) { e.muteLocalVideo(true); })
        << QStringList{"queryInterface(3) -> 0",
                       R"(setParameters({"rtc.video.mute_me":true,"che.video.local.send":false}) -> 0)",
                       R"(setParameters({"rtc.video.capture":false,"che.video.local.capture":false,)"
                       R"("che.video.local.render":false,"che.video.local.send":false}) -> 0)"}
        << QStringList{R"(onLiveDeviceMute("4294967295", 3, true))"};
    // Unmuting sends the same two calls as muting with every flag inverted, and reports false.
    QTest::newRow("muteLocalVideo(false)")
        << Control([](RtcEngine& e) { e.muteLocalVideo(false); })
        << QStringList{"queryInterface(3) -> 0",
                       R"(setParameters({"rtc.video.mute_me":false,"che.video.local.send":true}) -> 0)",
                       R"(setParameters({"rtc.video.capture":true,"che.video.local.capture":true,)"
                       R"("che.video.local.render":true,"che.video.local.send":true}) -> 0)"}
        << QStringList{R"(onLiveDeviceMute("4294967295", 3, false))"};
    // -1 is sent as uid 4294967295, as the call text shows.
    QTest::newRow("muteRemoteAudio(-1, true)")
        << Control([](RtcEngine& e) { e.muteRemoteAudio(-1, true); })
        << QStringList{"queryInterface(3) -> 0",
                       R"(setObject(rtc.audio.mute_peer, {"uid":4294967295,"mute":true}) -> 0)"}
        << QStringList{};
    QTest::newRow("muteRemoteVideo(42, false)")
        << Control([](RtcEngine& e) { e.muteRemoteVideo(42, false); })
        << QStringList{"queryInterface(3) -> 0", R"(setObject(rtc.video.mute_peer, {"uid":42,"mute":false}) -> 0)"}
        << QStringList{};

    // Both helpers capture the volume by value, so each row keeps its own number.
    const auto recordVolume = [](int volume) { return Control([volume](RtcEngine& e) { e.setRecordVolume(volume); }); };
    const auto playbackVolume = [](int volume) {
        return Control([volume](RtcEngine& e) { e.setPlayBackVolume(volume); });
    };
    // Volumes are clamped to 0..400 for both directions: -5 becomes 0 and 400 stays 400 here,
    // while below 1000 becomes 400 and 25 stays 25.
    QTest::newRow("setRecordVolume(-5)") << recordVolume(-5)
                                         << QStringList{"queryInterface(3) -> 0",
                                                        "setInt(che.audio.record.signal.volume, 0) -> 0"}
                                         << QStringList{};
    QTest::newRow("setRecordVolume(400)")
        << recordVolume(400)
        << QStringList{"queryInterface(3) -> 0", "setInt(che.audio.record.signal.volume, 400) -> 0"} << QStringList{};
    QTest::newRow("setPlayBackVolume(1000)")
        << playbackVolume(1000)
        << QStringList{"queryInterface(3) -> 0", "setInt(che.audio.playout.signal.volume, 400) -> 0"} << QStringList{};
    QTest::newRow("setPlayBackVolume(25)")
        << playbackVolume(25)
        << QStringList{"queryInterface(3) -> 0", "setInt(che.audio.playout.signal.volume, 25) -> 0"} << QStringList{};

    // Pairs of (HYLiveVideoProfile value, number sent to setVideoProfile). Values 0 to 4 map to 20
    // to 60 in steps of 10, and 7 and -3 fall back to 20, as 0 does. No queryInterface is expected
    // for these rows.
    const int profiles[][2] = {{0, 20}, {1, 30}, {2, 40}, {3, 50}, {4, 60}, {7, 20}, {-3, 20}};
    for (const auto& profile : profiles) {
        const int ours = profile[0];
        // addRow formats the profile value into the row name, so each pair gets its own row.
        QTest::addRow("setVideoProfile(%d)", ours)
            << Control([ours](RtcEngine& e) { e.setVideoProfile(static_cast<HYLiveVideoProfile>(ours)); })
            << QStringList{QStringLiteral("setVideoProfile(%1, false) -> 0").arg(profile[1])} << QStringList{};
    }
    QTest::newRow("setCaptureMode(2)") << Control([](RtcEngine& e) {
        e.setCaptureMode(2);
    }) << QStringList{"queryInterface(3) -> 0", "setInt(che.video.videoCaptureType, 2) -> 0"}
                                       << QStringList{};
}

void tst_RtcEngineControls::controlSetsParameters()
{
    QFETCH(Control, control);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, reports);
    // Set-up runs before the recorder is cleared and recording starts, so its calls and signals
    // are not compared.
    m_engine->init();
    m_recorder->clear();
    RtcStandInSeam::recordCalls(true);
    control(*m_engine);
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()), calls);
    // Reported inside the call, where there is a report.
    QCOMPARE(m_recorder->texts(), reports);
}

void tst_RtcEngineControls::refusedControlIsLoggedOnly_data()
{
    // refused is passed unchanged to refuseCall; logged is a substring that exactly one captured
    // message must contain.
    QTest::addColumn<QString>("refused");
    QTest::addColumn<Control>("control");
    QTest::addColumn<QString>("logged");

    QTest::newRow("muteLocalVideo, parameters refused")
        << "setParameters" << Control([](RtcEngine& e) { e.muteLocalVideo(true); })
        << "mute video is failed, isMute:1  errCode:-1";
    QTest::newRow("muteLocalVideo, no parameter interface")
        << "queryInterface:3" << Control([](RtcEngine& e) { e.muteLocalVideo(false); })
        << "mute video is failed, isMute:0  errCode:-7";
    QTest::newRow("muteLocalAudio, no parameter interface")
        << "queryInterface:3" << Control([](RtcEngine& e) { e.muteLocalAudio(true); })
        << "mute audio is failed, isMute:1  errCode:-7";
    QTest::newRow("muteRemoteAudio, refused")
        << "setObject" << Control([](RtcEngine& e) { e.muteRemoteAudio(7, true); }) << "mute remote audio fail";
    QTest::newRow("muteRemoteVideo, no parameter interface")
        << "queryInterface:3" << Control([](RtcEngine& e) { e.muteRemoteVideo(7, true); }) << "mute remote video fail";
    QTest::newRow("setCaptureMode, refused")
        << "setInt" << Control([](RtcEngine& e) { e.setCaptureMode(1); }) << "set capture mode -1 fail ";
    QTest::newRow("setCaptureMode, no parameter interface")
        << "queryInterface:3" << Control([](RtcEngine& e) { e.setCaptureMode(1); }) << "set capture mode -1 fail ";
}

void tst_RtcEngineControls::refusedControlIsLoggedOnly()
{
    QFETCH(QString, refused);
    QFETCH(Control, control);
    QFETCH(QString, logged);
    m_engine->init();
    m_recorder->clear();
    RtcStandInSeam::refuseCall(nullptr, refused.toStdString());
    // Created after init and just before the control, so only messages from the control are
    // captured.
    MediaTestKit::MessageCapture capture;
    control(*m_engine);
    QCOMPARE(capture.containing(logged).size(), 1);
    // A refused control reports no signal at all.
    QCOMPARE(m_recorder->size(), 0);
}

void tst_RtcEngineControls::controlsBeforeSetUpCallNothing_data()
{
    QTest::addColumn<Control>("control");
    QTest::newRow("muteLocalAudio") << Control([](RtcEngine& e) { e.muteLocalAudio(true); });
    QTest::newRow("muteLocalVideo") << Control([](RtcEngine& e) { e.muteLocalVideo(true); });
    QTest::newRow("muteRemoteAudio") << Control([](RtcEngine& e) { e.muteRemoteAudio(7, true); });
    QTest::newRow("setRecordVolume") << Control([](RtcEngine& e) { e.setRecordVolume(100); });
    QTest::newRow("setVideoProfile") << Control([](RtcEngine& e) { e.setVideoProfile(HYLiveVideoProfile3); });
    QTest::newRow("setCaptureMode") << Control([](RtcEngine& e) { e.setCaptureMode(0); });
    // A path in a directory that does not exist; it must not reach any call either.
    QTest::newRow("setLogPath") << Control(
        [](RtcEngine& e) { e.setLogPath(QStringLiteral("/nonexistent/agora.log")); });
    QTest::newRow("leave") << Control([](RtcEngine& e) { e.leave(); });
}

// No init here: the engine holds only the parameters from init(), so every control must return
// without calling the SDK or reporting.
void tst_RtcEngineControls::controlsBeforeSetUpCallNothing()
{
    QFETCH(Control, control);
    RtcStandInSeam::recordCalls(true);
    control(*m_engine);
    QVERIFY(RtcStandInSeam::calls().empty());
    QCOMPARE(m_recorder->size(), 0);
}

void tst_RtcEngineControls::logPathGoesToTheEngine()
{
    // The directory and the log file inside it are removed when the test ends.
    QTemporaryDir dir;
    m_engine->init();
    RtcStandInSeam::recordCalls(true);
    const QString path = dir.filePath(QStringLiteral("agora.log"));
    m_engine->setLogPath(path);
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()),
             (QStringList{"queryInterface(3) -> 0", QStringLiteral("setString(rtc.log_file, %1) -> 0").arg(path)}));
    // The log file exists by the time setLogPath returns.
    QVERIFY(QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(tst_RtcEngineControls)
#include "tst_rtcenginecontrols.moc"
