/*
 * Checks the device manager that an initialized RtcEngine hands out by driving it through
 * RtcStandInSeam and comparing three things: the SDK calls recorded, the signals
 * MediaSignalRecorder caught, and the device lists and current devices read back. init builds a
 * fresh engine for every test, clears the recorder and turns call recording on only after set-up,
 * so each test sees only the calls made from its own body. describe flattens devices into
 * "name|id" text, so lists and current devices compare as plain strings. Hot-plug tests wait on
 * recorded signals because those reports come from the engine's own threads.
 */
#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"

#include "IHYLiveDeviceManager.h"
#include "RtcDeviceManager.h"
#include "RtcEngine.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using MediaTestKit::callTexts;
using MediaTestKit::callTextsWithResults;

using Selection = std::function<void(IHYLiveDeviceManager&)>;
// Registers the std::function alias with Qt's meta-type system, so QTest columns can hold a
// Selection and QFETCH can read it back.
Q_DECLARE_METATYPE(Selection)

namespace {

QString describe(const HYLiveDevice& device)
{
    // An unset device has an empty name and id, so it reads as "|", which the tests use for "no
    // current device".
    return device.name + QLatin1Char('|') + device.id;
}

// Keeps list order, so comparisons also check the order in which devices were enumerated.
QStringList describe(const QList<HYLiveDevice>& devices)
{
    QStringList result;
    for (const HYLiveDevice& device : devices)
        result.append(describe(device));
    return result;
}

// Expected describe() text of the one device of each kind listed after RtcStandInSeam::reset(), as
// the exact list comparisons below require.
const QString kSpeaker = QStringLiteral("Stand-in Speaker|standin-speaker-0");
const QString kMicrophone = QStringLiteral("Stand-in Microphone|standin-microphone-0");
const QString kCamera = QStringLiteral("Stand-in Camera|standin-camera-0");

} // namespace

// Device lists, the current devices and the device tests, against the media stand-in's machine.
class tst_RtcDeviceManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void queryListsEveryKindInsideTheCall();
    void pluggedDeviceLeadsToOneEnumeration();
    void selection_data();
    void selection();
    void firstOfTwoDevicesWithOneIdBecomesCurrent();
    void currentDeviceOutlivesItsUnplugging();
    void testsDriveTheSdk();
    void testsBeforeAnyHandleDoNothing();

private:
    // Dereferences without a check; init's QVERIFY fails the test before its body runs if the
    // manager is null.
    IHYLiveDeviceManager& devices() { return *m_engine->getDeviceManager(); }

    std::unique_ptr<RtcEngine> m_engine;
    // Listens on m_engine->object(), so cleanup destroys it only after the engine.
    std::unique_ptr<MediaSignalRecorder> m_recorder;
};

void tst_RtcDeviceManager::init()
{
    // Clears seam state left by an earlier test (plugged devices, refusals, recorded calls) before
    // a new engine sees it.
    RtcStandInSeam::reset();
    m_engine = std::make_unique<RtcEngine>();
    m_recorder = std::make_unique<MediaSignalRecorder>(m_engine->object());
    m_engine->setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
    m_engine->init();
    QVERIFY(m_engine->getDeviceManager() != nullptr);
    // Drops set-up signals and starts recording calls only now, so no test's expected lists
    // contain set-up calls.
    m_recorder->clear();
    RtcStandInSeam::recordCalls(true);
}

void tst_RtcDeviceManager::cleanup()
{
    // The engine first: it reports from its own threads until it goes.
    m_engine.reset();
    m_recorder.reset();
    // Resets again once the engine is gone, so nothing this test plugged or refused reaches the
    // next one.
    RtcStandInSeam::reset();
}

void tst_RtcDeviceManager::queryListsEveryKindInsideTheCall()
{
    devices().queryDevices();
    // The update is already recorded when queryDevices returns, with no waiting, so the report is
    // made synchronously inside the call.
    QCOMPARE(m_recorder->texts(), QStringList{"onLiveDeviceUpdate()"});
    // Expected order: both interface queries first, then video, recording and playback
    // enumeration.
    QCOMPARE(callTexts(m_engine->rtcEngine()),
             (QStringList{"queryInterface(1)", "queryInterface(2)", "enumerateVideoDevices()",
                          "enumerateRecordingDevices()", "enumeratePlaybackDevices()"}));
    const auto& lists = devices().getDevices();
    QCOMPARE(describe(lists.value(HYLiveDeviceSpeaker)), QStringList{kSpeaker});
    QCOMPARE(describe(lists.value(HYLiveDeviceMicphone)), QStringList{kMicrophone});
    QCOMPARE(describe(lists.value(HYLiveDeviceCamera)), QStringList{kCamera});
    // Enumerating picks no device.
    QCOMPARE(describe(devices().getCurMicphone()), QStringLiteral("|"));

    // Handles are made once and kept.
    RtcStandInSeam::clearCalls();
    devices().queryDevices();
    // The filter keeps only queryInterface calls; an empty list shows the second query reused the
    // handles.
    QCOMPARE(callTexts(m_engine->rtcEngine(), {"queryInterface"}), QStringList());
}

void tst_RtcDeviceManager::pluggedDeviceLeadsToOneEnumeration()
{
    // Lists are filled first, so the update waited for below is the plug's own enumeration.
    devices().queryDevices();
    m_recorder->clear();
    // The name carries UTF-8 bytes, so the comparison below checks that it is decoded as UTF-8
    // into the list.
    RtcStandInSeam::plugDevice(agora::rtc::kRecordingDevice, "usb-mic", "USB Mic \xc3\xa4");
    // Keeps the matched signal's index; the next wait starts after it, so the next match cannot be
    // this same update.
    const int update = m_recorder->waitFor("onLiveDeviceUpdate");
    QVERIFY(update >= 0);
    QCOMPARE(describe(devices().getDevices().value(HYLiveDeviceMicphone)),
             (QStringList{kMicrophone, QString::fromUtf8("USB Mic ä|usb-mic")}));

    // A later event marks where the reaction to the first one has certainly ended.
    RtcStandInSeam::plugDevice(agora::rtc::kCaptureDevice, "usb-cam", "USB Cam");
    // Starting at update + 1 forces a match on the camera's update, not on the microphone's.
    QVERIFY(m_recorder->waitFor("onLiveDeviceUpdate", nullptr, update + 1) >= 0);
    // Each plug yields exactly one change and one update, in that order; an extra enumeration for
    // the microphone would add a second update here.
    QCOMPARE(m_recorder->texts(), (QStringList{R"(onLiveDeviceChange("usb-mic", 1, true))", "onLiveDeviceUpdate()",
                                               R"(onLiveDeviceChange("usb-cam", 3, true))", "onLiveDeviceUpdate()"}));
}

void tst_RtcDeviceManager::selection_data()
{
    // select makes the selection, type chooses which current device is read back, current is its
    // expected text and calls the expected SDK calls with their results.
    QTest::addColumn<Selection>("select");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("listed speaker") << Selection([](IHYLiveDeviceManager& d) {
        d.setCurAudioDevice(QStringLiteral("standin-speaker-0"));
    }) << int(HYLiveDeviceSpeaker) << kSpeaker
                                    << QStringList{"setPlaybackDevice(standin-speaker-0) -> 0"};
    QTest::newRow("listed microphone") << Selection([](IHYLiveDeviceManager& d) {
        d.setCurMicphone(QStringLiteral("standin-microphone-0"));
    }) << int(HYLiveDeviceMicphone) << kMicrophone
                                       << QStringList{"setRecordingDevice(standin-microphone-0) -> 0"};
    // The SDK refuses the unknown id with -2, and the camera stays on the first selection.
    QTest::newRow("unlisted camera keeps the current one")
        << Selection([](IHYLiveDeviceManager& d) {
               d.setCurCameraDevice(QStringLiteral("standin-camera-0"));
               d.setCurCameraDevice(QStringLiteral("ghost-camera"));
           })
        << int(HYLiveDeviceCamera) << kCamera
        << QStringList{"setDevice(standin-camera-0) -> 0", "setDevice(ghost-camera) -> -2"};
    // An empty id resets the microphone to "|", and only the first selection reaches the SDK.
    QTest::newRow("empty id clears without the SDK") << Selection([](IHYLiveDeviceManager& d) {
        d.setCurMicphone(QStringLiteral("standin-microphone-0"));
        d.setCurMicphone(QString());
    }) << int(HYLiveDeviceMicphone) << "|" << QStringList{"setRecordingDevice(standin-microphone-0) -> 0"};
}

void tst_RtcDeviceManager::selection()
{
    QFETCH(Selection, select);
    QFETCH(int, type);
    QFETCH(QString, current);
    QFETCH(QStringList, calls);
    // Lists are queried first so ids can be matched to devices, then calls are cleared so only the
    // selection's calls remain.
    devices().queryDevices();
    RtcStandInSeam::clearCalls();
    select(devices());
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()), calls);
    // Any type other than speaker or microphone reads the camera.
    const HYLiveDevice& device = type == HYLiveDeviceSpeaker    ? devices().getCurAudioDevice()
                                 : type == HYLiveDeviceMicphone ? devices().getCurMicphone()
                                                                : devices().getCurCameraDevice();
    QCOMPARE(describe(device), current);
}

void tst_RtcDeviceManager::firstOfTwoDevicesWithOneIdBecomesCurrent()
{
    // A machine that lists two microphones under one id.
    class TwinMicrophones : public RtcDeviceManager
    {
    public:
        using RtcDeviceManager::RtcDeviceManager;
        // queryDevices uses this override, so the manager's microphone list holds both entries
        // under the id "twin".
        QList<HYLiveDevice> enumMicphoneDevices() override
        {
            return {{QStringLiteral("Left"), QStringLiteral("twin")},
                    {QStringLiteral("Right"), QStringLiteral("twin")}};
        }
    };
    // Built directly on the engine instead of through getDeviceManager, so the override is the one
    // used.
    TwinMicrophones manager(m_engine.get());
    manager.queryDevices();
    manager.setCurMicphone(QStringLiteral("twin"));
    // setCurMicphone takes the first entry in list order that matches the id.
    QCOMPARE(describe(manager.getCurMicphone()), QStringLiteral("Left|twin"));
}

void tst_RtcDeviceManager::currentDeviceOutlivesItsUnplugging()
{
    RtcStandInSeam::plugDevice(agora::rtc::kPlayoutDevice, "usb-speaker", "USB Speaker");
    // The plugging's own enumeration.
    QVERIFY(m_recorder->waitFor("onLiveDeviceUpdate") >= 0);
    // Selected from the list that the plugging's enumeration filled, with no explicit
    // queryDevices.
    devices().setCurAudioDevice(QStringLiteral("usb-speaker"));
    m_recorder->clear();
    RtcStandInSeam::unplugDevice(agora::rtc::kPlayoutDevice, "usb-speaker");
    QVERIFY(m_recorder->waitFor("onLiveDeviceUpdate") >= 0);
    // The removal is reported before the update, with false as its last argument.
    QCOMPARE(m_recorder->texts().first(), QStringLiteral(R"(onLiveDeviceChange("usb-speaker", 2, false))"));
    // The list drops the device, but the current speaker keeps its name and id from before.
    QCOMPARE(describe(devices().getDevices().value(HYLiveDeviceSpeaker)), QStringList{kSpeaker});
    QCOMPARE(describe(devices().getCurAudioDevice()), QStringLiteral("USB Speaker|usb-speaker"));
}

void tst_RtcDeviceManager::testsDriveTheSdk()
{
    QTemporaryDir dir;
    // The space in the file name checks that the path reaches startPlaybackDeviceTest unchanged,
    // as the expected call text below shows.
    const QString sound = dir.filePath(QStringLiteral("test sound.wav"));
    QVERIFY(MediaTestKit::writeSineWav(sound, 2000));
    devices().queryDevices();
    RtcStandInSeam::clearCalls();
    m_recorder->clear();

    devices().testMicphone(true);
    // The level comes as the own volume.
    QVERIFY(m_recorder->waitFor("onLiveVolumeChange", [](const MediaSignalRecorder::Signal& s) {
        // Matches only a volume report whose first argument is empty.
        return s.args.at(0).toString().isEmpty();
    }) >= 0);
    devices().testMicphone(false);
    devices().testAudioDevice(sound, true);
    // It plays once its file is open, off the caller's thread.
    QTRY_VERIFY_WITH_TIMEOUT(RtcStandInSeam::playbackTestPositionMs(m_engine->rtcEngine()) >= 0, 10000);
    devices().testAudioDevice(sound, false);
    // -1 after the stop shows that no playback test is running.
    QCOMPARE(RtcStandInSeam::playbackTestPositionMs(m_engine->rtcEngine()), -1);
    devices().testCamera(true);
    devices().testCamera(false);
    devices().startDeviceTest();
    devices().stopDeviceTest();
    // Every call returned 0, and the calls appear in the same order as the controls were made.
    QCOMPARE(callTextsWithResults(m_engine->rtcEngine()),
             (QStringList{"startRecordingDeviceTest(50) -> 0", "stopRecordingDeviceTest() -> 0",
                          QStringLiteral("startPlaybackDeviceTest(%1) -> 0").arg(sound),
                          "stopPlaybackDeviceTest() -> 0", "startDeviceTest((null)) -> 0", "stopDeviceTest() -> 0"}));
}

void tst_RtcDeviceManager::testsBeforeAnyHandleDoNothing()
{
    // No queryDevices here, so no handles exist yet, and none of these controls may make any call,
    // queryInterface included.
    devices().testMicphone(true);
    devices().testCamera(true);
    devices().testAudioDevice(QStringLiteral("/nonexistent.wav"), true);
    QVERIFY(RtcStandInSeam::calls().empty());
}

QTEST_GUILESS_MAIN(tst_RtcDeviceManager)
#include "tst_rtcdevicemanager.moc"
