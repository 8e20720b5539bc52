/*
 * Checks how RtcEventHandler turns media SDK callbacks into signals of the engine's HYLiveObject,
 * how it logs what other members do, and how its join watchdog reports. Each test gets a fresh
 * RtcEngine from init and drives its handler by calling the handler's methods directly.
 * MediaSignalRecorder keeps the signals in order, and WarningRecorder keeps the log lines. The
 * member event log runs on the clock m_nowMs and is swept every 10 ms, so adding 10000 to m_nowMs
 * ends a 10 s interval and the count line follows within a QTRY wait. The watchdog tests shorten
 * its interval to 10 ms and read isCheckingJoin.
 */
#include "MediaSignalRecorder.h"

#include "RtcEngine.h"
#include "RtcEventHandler.h"
#include "WarningRecorder.h"

#include <QThread>
#include <QtTest>

#include <functional>

using namespace agora::rtc;

using Callback = std::function<void(RtcEventHandler&)>;
// Registers the type so QFETCH can take a callback from a data column, as QTest columns need a
// registered metatype.
Q_DECLARE_METATYPE(Callback)
// The i-th event of a flood.
using Repeated = std::function<void(RtcEventHandler&, unsigned int i)>;
Q_DECLARE_METATYPE(Repeated)

namespace {

// Values picked so the rtc_status row can trace them: 100 kbit/s sent gives 100 >> 3 = 12, and 807
// received gives 807 >> 3 = 100.
RtcStats statsSample()
{
    RtcStats stats;
    stats.duration = 61;
    stats.txBytes = 123456;
    stats.rxBytes = 654321;
    stats.txKBitRate = 100;
    stats.rxKBitRate = 807;
    stats.cpuAppUsage = 12.5;
    stats.cpuTotalUsage = 40.25;
    return stats;
}

} // namespace

// What each callback of the media SDK becomes, and the join watchdog.
class tst_RtcEventHandler : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void callbackBecomesSignals_data();
    void callbackBecomesSignals();
    void signalsFromSdkThreadArriveQueuedInOrder();
    void memberEventWritesItsLine_data();
    void memberEventWritesItsLine();
    void whatAMemberRepeatsIsLoggedUpToABound_data();
    void whatAMemberRepeatsIsLoggedUpToABound();
    void countOfAnIntervalIsWritten_data();
    void countOfAnIntervalIsWritten();
    void everNewMembersAreBoundedTogether();
    void firstFrameOfAMemberLoggedAgainInTheNextChannel();

    void watchdogReportsUnconfirmedJoinOnce();
    void watchdogStoppedByLeaveStaysSilent();
    void watchdogKeepsConfirmationThatCameBeforeExpiry();
    void confirmationAfterExpiryStillReportsSuccess();
    void restartForgetsEarlierConfirmation();

private:
    // Created fresh for each test in init. The recorder listens to this engine's object.
    std::unique_ptr<RtcEngine> m_engine;
    std::unique_ptr<MediaSignalRecorder> m_recorder;
    // The clock of the member event lines, which stands still unless a test moves it.
    qint64 m_nowMs = 0;
};

void tst_RtcEventHandler::init()
{
    m_engine = std::make_unique<RtcEngine>();
    m_recorder = std::make_unique<MediaSignalRecorder>(m_engine->object());
    // Any start time works, as the tests only move it forward by 10000 to end an interval.
    m_nowMs = 1000000;
    RtcMemberEventLog& memberLog = m_engine->eventHandler()->memberEventLog();
    memberLog.setClock([this] { return m_nowMs; });
    // A short sweep, so a due count line is written within milliseconds without waiting for
    // another event.
    memberLog.setSweepIntervalMs(10);
}

void tst_RtcEventHandler::cleanup()
{
    // The engine first: it reports from its own threads until it goes.
    m_engine.reset();
    m_recorder.reset();
}

void tst_RtcEventHandler::callbackBecomesSignals_data()
{
    // Lists every expected signal as its recorded text, in order. An empty list means the callback
    // must raise none.
    QTest::addColumn<Callback>("callback");
    QTest::addColumn<QStringList>("expected");

    // The own join gives both the join with uid 42 and a network resume. A rejoin gives only the
    // resume.
    QTest::newRow("own join") << Callback([](RtcEventHandler& h) { h.onJoinChannelSuccess("lesson", 42, 30); })
                              << QStringList{R"(onLiveJoinSuccess("42"))", "onLiveNetworkResume()"};
    QTest::newRow("rejoin") << Callback([](RtcEventHandler& h) { h.onRejoinChannelSuccess("lesson", 42, 30); })
                            << QStringList{"onLiveNetworkResume()"};
    // The own leave is reported with an empty uid. A member's leave carries its uid.
    QTest::newRow("own leave") << Callback([](RtcEventHandler& h) { h.onLeaveChannel(statsSample()); })
                               << QStringList{R"(onLiveUserLeave(""))"};
    // The largest 32-bit uid comes out unsigned, not as -1.
    QTest::newRow("user 4294967295 joins") << Callback([](RtcEventHandler& h) { h.onUserJoined(4294967295u, 0); })
                                           << QStringList{R"(onLiveJoinSuccess("4294967295"))"};
    // Both offline reasons become the same leave signal.
    QTest::newRow("user drops") << Callback([](RtcEventHandler& h) { h.onUserOffline(9, kOfflineDropped); })
                                << QStringList{R"(onLiveUserLeave("9"))"};
    QTest::newRow("user leaves") << Callback([](RtcEventHandler& h) { h.onUserOffline(9, kOfflineLeft); })
                                 << QStringList{R"(onLiveUserLeave("9"))"};
    // Device kind 1 for audio and 3 for video, the same numbers onLiveDeviceChange uses for
    // microphone and camera.
    QTest::newRow("user mutes audio") << Callback([](RtcEventHandler& h) { h.onUserMuteAudio(7, true); })
                                      << QStringList{R"(onLiveDeviceMute("7", 1, true))"};
    QTest::newRow("user unmutes video") << Callback([](RtcEventHandler& h) { h.onUserMuteVideo(7, false); })
                                        << QStringList{R"(onLiveDeviceMute("7", 3, false))"};

    // Levels 0..255 scale to 0..100, truncated; the own entry (uid 0) carries the total level.
    QTest::newRow("volumes of uids 7, 0 and 9")
        << Callback([](RtcEventHandler& h) {
               const SpeakerVolume speakers[] = {{7, 255}, {0, 10}, {9, 2}};
               // 255 gives 255*100/255 = 100. The total 254 gives 99.6, truncated to 99 and sent
               // with an empty uid. 2 gives 0.78, truncated to 0.
               h.onAudioVolumeIndication(speakers, 3, 254);
           })
        << QStringList{R"(onLiveVolumeChange("7", 100))", R"(onLiveVolumeChange("", 99))",
                       R"(onLiveVolumeChange("9", 0))"};
    QTest::newRow("volume 128") << Callback([](RtcEventHandler& h) {
        const SpeakerVolume speakers[] = {{5, 128}};
        // 128*100/255 = 50.2, truncated to 50.
        h.onAudioVolumeIndication(speakers, 1, 0);
    }) << QStringList{R"(onLiveVolumeChange("5", 50))"};
    QTest::newRow("no speakers") << Callback([](RtcEventHandler& h) {
        const SpeakerVolume speakers[] = {{5, 128}};
        // A count of zero raises nothing, even with entries in the array.
        h.onAudioVolumeIndication(speakers, 0, 100);
    }) << QStringList{};
    // A null array raises nothing, even with a count of 3.
    QTest::newRow("null speakers") << Callback([](RtcEventHandler& h) { h.onAudioVolumeIndication(nullptr, 3, 100); })
                                   << QStringList{};

    // Only microphones, speakers and cameras are passed on; usable exactly when active.
    QTest::newRow("microphone active") << Callback([](RtcEventHandler& h) {
        // Microphone is kind 1, speaker 2, camera 3. The flag is true for the active state and
        // false for the others shown.
        h.onAudioDeviceStateChanged("mic-1", kRecordingDevice, kDeviceActive);
    }) << QStringList{R"(onLiveDeviceChange("mic-1", 1, true))"};
    QTest::newRow("speaker unplugged") << Callback([](RtcEventHandler& h) {
        h.onAudioDeviceStateChanged("spk-1", kPlayoutDevice, kDeviceUnplugged);
    }) << QStringList{R"(onLiveDeviceChange("spk-1", 2, false))"};
    QTest::newRow("audio render device") << Callback([](RtcEventHandler& h) {
        h.onAudioDeviceStateChanged("x", kRenderDevice, kDeviceActive);
    }) << QStringList{};
    QTest::newRow("audio unknown device")
        << Callback([](RtcEventHandler& h) { h.onAudioDeviceStateChanged("x", kUnknownDevice, kDeviceActive); })
        << QStringList{};
    QTest::newRow("camera active") << Callback([](RtcEventHandler& h) {
        h.onVideoDeviceStateChanged("cam-1", kCaptureDevice, kDeviceActive);
    }) << QStringList{R"(onLiveDeviceChange("cam-1", 3, true))"};
    QTest::newRow("camera disabled") << Callback([](RtcEventHandler& h) {
        h.onVideoDeviceStateChanged("cam-1", kCaptureDevice, kDeviceDisabled);
    }) << QStringList{R"(onLiveDeviceChange("cam-1", 3, false))"};
    QTest::newRow("video render device") << Callback([](RtcEventHandler& h) {
        h.onVideoDeviceStateChanged("x", kRenderDevice, kDeviceActive);
    }) << QStringList{};
    QTest::newRow("device id in UTF-8") << Callback([](RtcEventHandler& h) {
        // The id bytes are read as UTF-8 into the signal's string.
        h.onAudioDeviceStateChanged("Mikrofon \xc3\xa4", kRecordingDevice, kDeviceActive);
    }) << QStringList{QString::fromUtf8(R"(onLiveDeviceChange("Mikrofon ä", 1, true))")};

    // Only the own link; its uplink quality even when all is well.
    QTest::newRow("own quality 1 and 1") << Callback([](RtcEventHandler& h) { h.onNetworkQuality(0, 1, 1); })
                                         << QStringList{"onLiveNetworkQuality(1)"};
    // (0, 3, 1) reports 3 and (0, 1, 1) reports 1: the second argument is the one passed on.
    QTest::newRow("own quality 3 and 1") << Callback([](RtcEventHandler& h) { h.onNetworkQuality(0, 3, 1); })
                                         << QStringList{"onLiveNetworkQuality(3)"};
    // Any uid other than 0 raises nothing.
    QTest::newRow("remote quality") << Callback([](RtcEventHandler& h) { h.onNetworkQuality(5, 4, 4); })
                                    << QStringList{};
    QTest::newRow("connection interrupted") << Callback([](RtcEventHandler& h) { h.onConnectionInterrupted(); })
                                            << QStringList{"onLiveNetworkDisconnected()"};
    QTest::newRow("connection lost") << Callback([](RtcEventHandler& h) { h.onConnectionLost(); })
                                     << QStringList{"onLiveNetworkDisconnected()"};

    // kbit/s shifted right by 3: whole kilobytes per second.
    QTest::newRow("call statistics") << Callback([](RtcEventHandler& h) { h.onRtcStats(statsSample()); })
                                     << QStringList{R"(onLivePrivateSignal("rtc_status", {cpuapp=12.5, )"
                                                    R"(cputotal=40.25, duration=61, recvBitRate=100, )"
                                                    R"(recvBytes=654321, sendBitRate=12, sendBytes=123456}))"};
    // userId keeps the full unsigned range. The last argument, 5, appears nowhere in the signal.
    QTest::newRow("audio quality") << Callback([](RtcEventHandler& h) { h.onAudioQuality(4294967295u, 3, 20, 5); })
                                   << QStringList{R"(onLivePrivateSignal("audio_quality", {delay=20, quality=3, )"
                                                  R"(userId=4294967295}))"};

    // The sender travels with the text, so the program can check who a message claims to be from.
    QTest::newRow("stream message") << Callback([](RtcEventHandler& h) {
        const char text[] = "{\"type\":\"chat\"} \xe4\xbd\xa0\xe5\xa5\xbd";
        // The length leaves out the terminating zero, so the text arrives whole with its UTF-8
        // characters.
        h.onStreamMessage(7, 1, text, sizeof(text) - 1);
    }) << QStringList{QString::fromUtf8(R"(onLiveChannelMessage("{"type":"chat"} 你好", "7"))")};
    // With a length of size_t(-1), the text ends at its first zero, so "tail" is dropped.
    QTest::newRow("stream message up to its zero")
        << Callback([](RtcEventHandler& h) { h.onStreamMessage(3000000000u, 1, "hello\0tail", size_t(-1)); })
        << QStringList{R"(onLiveChannelMessage("hello", "3000000000"))"};
    // Errors of the data stream raise no signal.
    QTest::newRow("stream message error")
        << Callback([](RtcEventHandler& h) { h.onStreamMessageError(7, 1, 2, 3, 4); }) << QStringList{};

    // Each row's name gives the state its code reports. Only 712 raises no signal.
    QTest::newRow("mixing playing") << Callback([](RtcEventHandler& h) { h.onAudioMixingStateChanged(710, 0); })
                                    << QStringList{R"(onLivePrivateSignal("audio_mix_event", {type="playing"}))"};
    QTest::newRow("mixing paused") << Callback([](RtcEventHandler& h) { h.onAudioMixingStateChanged(711, 0); })
                                   << QStringList{R"(onLivePrivateSignal("audio_mix_event", {type="paused"}))"};
    QTest::newRow("mixing restarted") << Callback([](RtcEventHandler& h) { h.onAudioMixingStateChanged(712, 0); })
                                      << QStringList{};
    QTest::newRow("mixing stopped") << Callback([](RtcEventHandler& h) { h.onAudioMixingStateChanged(713, 0); })
                                    << QStringList{R"(onLivePrivateSignal("audio_mix_event", {type="stoped"}))"};
    QTest::newRow("mixing failed") << Callback([](RtcEventHandler& h) { h.onAudioMixingStateChanged(714, 701); })
                                   << QStringList{R"(onLivePrivateSignal("audio_mix_event", {type="failed"}))"};
    QTest::newRow("mixing finished") << Callback([](RtcEventHandler& h) { h.onAudioMixingFinished(); })
                                     << QStringList{R"(onLivePrivateSignal("audio_mix_event", {type="finished"}))"};

    // Logged only; null texts from the SDK are harmless.
    QTest::newRow("logged only") << Callback([](RtcEventHandler& h) {
        // Null text pointers are passed with the error and warning codes.
        h.onError(110, nullptr);
        h.onWarning(8, nullptr);
        h.onCameraReady();
        h.onFirstLocalVideoFrame(640, 480, 10);
        h.onFirstRemoteVideoDecoded(7, 640, 480, 10);
        h.onRemoteAudioTransportStats(7, 1, 2, 3);
        h.onRemoteVideoTransportStats(7, 1, 2, 3);
        h.onApiCallExecuted(nullptr, 0);
        h.onRefreshRecordingServiceStatus(1);
        h.onRequestChannelKey();
        h.getRefreshRecordingServiceStatus();
    }) << QStringList{};
}

void tst_RtcEventHandler::callbackBecomesSignals()
{
    QFETCH(Callback, callback);
    QFETCH(QStringList, expected);
    // The signals are recorded by the time the callback returns, so the compare needs no event
    // loop.
    callback(*m_engine->eventHandler());
    QCOMPARE(m_recorder->texts(), expected);
}

void tst_RtcEventHandler::signalsFromSdkThreadArriveQueuedInOrder()
{
    constexpr unsigned int kUsers = 50;
    QThread* mainThread = QThread::currentThread();
    int offMainThread = 0;
    // Counts each onLiveJoinSuccess delivered on a thread other than the main one.
    connect(m_engine->object(), &HYLiveObject::onLiveJoinSuccess, this, [&] {
        if (QThread::currentThread() != mainThread)
            ++offMainThread;
    });
    // Reports uids 1 to 50 from a thread of the test's own, as the SDK would from its threads.
    std::unique_ptr<QThread> sdk(QThread::create([this] {
        for (unsigned int uid = 1; uid <= kUsers; ++uid)
            m_engine->eventHandler()->onUserJoined(uid, 0);
    }));
    sdk->start();
    // The thread has made all 50 calls before the QTRY below runs the event loop that delivers
    // queued signals.
    QVERIFY(sdk->wait(10000));
    QTRY_COMPARE(m_recorder->count("onLiveJoinSuccess"), int(kUsers));
    // Zero means each signal was queued to the main thread, not emitted on the caller's.
    QCOMPARE(offMainThread, 0);
    const auto joins = m_recorder->named("onLiveJoinSuccess");
    for (unsigned int uid = 1; uid <= kUsers; ++uid)
        QCOMPARE(joins.at(int(uid - 1)).args.at(0).toString(), QString::number(uid));
}

void tst_RtcEventHandler::memberEventWritesItsLine_data()
{
    QTest::addColumn<Callback>("callback");
    QTest::addColumn<QString>("line");

    // The expected line starts with a space, and the compare needs it.
    QTest::newRow("user 4294967295 joins")
        << Callback([](RtcEventHandler& h) { h.onUserJoined(4294967295u, 0); }) << " onUserJoined uid: 4294967295";
    QTest::newRow("user leaves") << Callback([](RtcEventHandler& h) { h.onUserOffline(9, kOfflineLeft); })
                                 << "onUserOffline uid: 9 reason: 0";
    QTest::newRow("user drops") << Callback([](RtcEventHandler& h) { h.onUserOffline(9, kOfflineDropped); })
                                << "onUserOffline uid: 9 reason: 1";
    QTest::newRow("user mutes audio") << Callback([](RtcEventHandler& h) { h.onUserMuteAudio(7, true); })
                                      << "onUserMuteAudio, uid:7, muted:1";
    QTest::newRow("user unmutes audio") << Callback([](RtcEventHandler& h) { h.onUserMuteAudio(7, false); })
                                        << "onUserMuteAudio, uid:7, muted:0";
    QTest::newRow("user mutes video") << Callback([](RtcEventHandler& h) { h.onUserMuteVideo(7, true); })
                                      << "onUserMuteVideo, uid:7, muted:1";
    QTest::newRow("user unmutes video") << Callback([](RtcEventHandler& h) { h.onUserMuteVideo(7, false); })
                                        << "onUserMuteVideo, uid:7, muted:0";
}

// What another member does in the channel is in the log, so a log pulled from this machine says when
// each member came, went and switched its microphone or camera.
void tst_RtcEventHandler::memberEventWritesItsLine()
{
    QFETCH(Callback, callback);
    QFETCH(QString, line);
    // Records all log kinds from here on, so the compare sees exactly the lines of this one
    // callback.
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    callback(*m_engine->eventHandler());
    QCOMPARE(log.lines(), QStringList{line});
    // Also exactly one signal: the log line does not replace the signal.
    QCOMPARE(m_recorder->size(), 1);
}

void tst_RtcEventHandler::whatAMemberRepeatsIsLoggedUpToABound_data()
{
    QTest::addColumn<Repeated>("event");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<int>("signalsPerEvent");
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("leftOut"); // what the count line says, 0 for none

    // 2000 events of member 7 within 10 s: its first 20 get a line each, the rest one count.
    QTest::newRow("joins") << Repeated([](RtcEventHandler& h, unsigned int) { h.onUserJoined(7, 0); })
                           << QByteArray("onLiveJoinSuccess") << 1 << " onUserJoined uid: 7" << 20 << 1980;
    QTest::newRow("drops") << Repeated([](RtcEventHandler& h, unsigned int) { h.onUserOffline(7, kOfflineDropped); })
                           << QByteArray("onLiveUserLeave") << 1 << "onUserOffline uid: 7 reason: 1" << 20 << 1980;
    QTest::newRow("leaves") << Repeated([](RtcEventHandler& h, unsigned int) { h.onUserOffline(7, kOfflineLeft); })
                            << QByteArray("onLiveUserLeave") << 1 << "onUserOffline uid: 7 reason: 0" << 20 << 1980;
    // Joins and leaves raise different signals, so the empty signal name makes the test count all
    // signals.
    QTest::newRow("joins and leaves") << Repeated([](RtcEventHandler& h, unsigned int i) {
        if (i % 2 == 0)
            h.onUserJoined(7, 0);
        else
            h.onUserOffline(7, kOfflineLeft);
    }) << QByteArray() << 1 << " onUserJoined uid: 7"
                                      << 20 << 1980;
    // i % 2 starts at 0, so the first line says muted:0.
    QTest::newRow("audio mutes") << Repeated([](RtcEventHandler& h, unsigned int i) { h.onUserMuteAudio(7, i % 2); })
                                 << QByteArray("onLiveDeviceMute") << 1 << "onUserMuteAudio, uid:7, muted:0" << 20
                                 << 1980;
    QTest::newRow("video mutes") << Repeated([](RtcEventHandler& h, unsigned int i) { h.onUserMuteVideo(7, i % 2); })
                                 << QByteArray("onLiveDeviceMute") << 1 << "onUserMuteVideo, uid:7, muted:0" << 20
                                 << 1980;
    // Levels come ten times a second from every speaking member: never a line.
    QTest::newRow("audio levels") << Repeated([](RtcEventHandler& h, unsigned int i) {
        // i % 256 keeps the level in 0 to 255. No row of levels may write a line.
        const SpeakerVolume speakers[] = {{7, i % 256}};
        h.onAudioVolumeIndication(speakers, 1, 0);
    }) << QByteArray("onLiveVolumeChange")
                                  << 1 << QString() << 0 << 0;
    // A member that comes back shows its first frame again: logged the first time only. Its leave and
    // join are two events each time.
    QTest::newRow("rejoins with a first frame each") << Repeated([](RtcEventHandler& h, unsigned int) {
        // 2000 rounds make 4000 leave and join events. 20 get lines and 3980 are counted, and the
        // single first-frame line makes 21 lines. Only the 2000 joins are counted as the named
        // signal.
        h.onUserOffline(7, kOfflineLeft);
        h.onUserJoined(7, 0);
        h.onFirstRemoteVideoDecoded(7, 640, 480, 10);
    }) << QByteArray("onLiveJoinSuccess") << 1 << "onUserOffline uid: 7 reason: 0"
                                                     << 21 << 3980;
    // Each a new member: logged up to the class-sized bound, and no further.
    QTest::newRow("first frames of ever new uids")
        << Repeated([](RtcEventHandler& h, unsigned int i) { h.onFirstRemoteVideoDecoded(1000 + i, 640, 480, 10); })
        << QByteArray("onLiveJoinSuccess") << 0 << QString("rtc_video_remote_video_decode_first") << 64 << 0;
}

// A member can repeat these as often as its connection allows: each still becomes its signal, and
// the log takes a bounded number of lines for them, then one that counts the rest when the 10 s are over.
void tst_RtcEventHandler::whatAMemberRepeatsIsLoggedUpToABound()
{
    QFETCH(Repeated, event);
    QFETCH(QByteArray, signal);
    QFETCH(int, signalsPerEvent);
    QFETCH(QString, firstLine);
    QFETCH(int, lines);
    QFETCH(int, leftOut);
    constexpr unsigned int kFlood = 2000;

    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    // Each call gets its index, so rows can alternate on i.
    for (unsigned int i = 0; i < kFlood; ++i)
        event(*m_engine->eventHandler(), i);
    // An empty signal name counts all signals. Otherwise only those of that name are counted.
    if (signal.isEmpty())
        QCOMPARE(m_recorder->size(), int(kFlood) * signalsPerEvent);
    else
        QCOMPARE(m_recorder->count(signal), int(kFlood) * signalsPerEvent);
    QCOMPARE(log.lines().size(), lines);
    if (lines > 0)
        QVERIFY2(log.lines().first().startsWith(firstLine), qPrintable(log.lines().first()));

    // The clock stands still: however long the flood took here, it was one interval.
    m_nowMs += 10000;
    // leftOut goes into the text that the count line must match exactly.
    const QString count =
        QString("member 7 had %1 more joins, leaves and mute changes in 10 s than the 20 logged").arg(leftOut);
    if (leftOut > 0) {
        // Gives the 10 ms sweep up to 10 s to write the count line after the clock moved.
        QTRY_COMPARE_WITH_TIMEOUT(log.lines().size(), lines + 1, 10000);
        QCOMPARE(log.lines().last(), count);
    } else {
        // Nothing to count: no line comes, also when the next event of the member starts an interval.
        m_engine->eventHandler()->onLeaveChannel(statsSample());
        QCOMPARE(log.lines().filter(" more joins, leaves and mute changes ").size(), 0);
    }
}

void tst_RtcEventHandler::countOfAnIntervalIsWritten_data()
{
    QTest::addColumn<bool>("intervalOver");
    QTest::addColumn<Callback>("after");
    QTest::addColumn<QStringList>("lines"); // after the bound's 20 lines, but the own join's and leave's

    // 25 joins of member 7 against a bound of 20 leave 5 to count.
    const QString count = "member 7 had 5 more joins, leaves and mute changes in 10 s than the 20 logged";
    // No further event: the sweep alone writes the count.
    QTest::newRow("when the interval is over") << true << Callback([](RtcEventHandler&) {}) << QStringList{count};
    // Before the line of the next event: the log reads in order.
    QTest::newRow("by the next event after it")
        << true << Callback([](RtcEventHandler& h) { h.onUserOffline(7, kOfflineDropped); })
        << QStringList{count, "onUserOffline uid: 7 reason: 1"};
    // Within the interval: the channel the member was in is left.
    QTest::newRow("by the own leave") << false << Callback([](RtcEventHandler& h) { h.onLeaveChannel(statsSample()); })
                                      << QStringList{count, "leave channel"};
    // A join into the next channel, within the interval, still writes the count from the channel
    // before.
    QTest::newRow("by the own join") << false
                                     << Callback([](RtcEventHandler& h) { h.onJoinChannelSuccess("next", 42, 5); })
                                     << QStringList{count};
}

// The count of what a member did beyond the bound is written once the interval is over, whatever
// comes next.
void tst_RtcEventHandler::countOfAnIntervalIsWritten()
{
    QFETCH(bool, intervalOver);
    QFETCH(Callback, after);
    QFETCH(QStringList, lines);
    RtcEventHandler& handler = *m_engine->eventHandler();
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    // 25 joins give 20 lines, and 5 are over the bound.
    for (int i = 0; i < 25; ++i)
        handler.onUserJoined(7, 0);
    QCOMPARE(log.lines().size(), 20);
    // Moving the clock 10 s ends the interval. Rows without this rely on the own leave or join to
    // write the count.
    if (intervalOver)
        m_nowMs += 10000;
    after(handler);
    const auto written = [&log] {
        QStringList kept;
        // Skips the 20 bound lines and drops the own join's and leave's lines, whose text is not
        // compared here.
        for (const QString& line : log.lines().mid(20)) {
            if (!line.startsWith("onLeaveChannel duration") && !line.startsWith("onJoinChannelSuccess"))
                kept.append(line);
        }
        return kept;
    };
    // The sweep runs on a timer, so the compare retries for up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(written(), lines, 10000);
}

// Members the service reports by ever new uids: lines for a class's worth, then for all the others
// together the same bound and one count.
void tst_RtcEventHandler::everNewMembersAreBoundedTogether()
{
    RtcEventHandler& handler = *m_engine->eventHandler();
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    // Uids 1 to 1000, each one new.
    for (unsigned int uid = 1; uid <= 1000; ++uid)
        handler.onUserJoined(uid, 0);
    QCOMPARE(m_recorder->count("onLiveJoinSuccess"), 1000);
    // 64 members with a line each, and 20 of the 936 others.
    QCOMPARE(log.lines().size(), 64 + 20);
    // Uids 1 to 64 fill the per-member lines, so index 63 holds uid 64.
    QCOMPARE(log.lines().at(63), QString(" onUserJoined uid: 64"));
    // The shared bound of 20 covers uids 65 to 84.
    QCOMPARE(log.lines().last(), QString(" onUserJoined uid: 84"));
    m_nowMs += 10000;
    QTRY_COMPARE_WITH_TIMEOUT(log.lines().size(), 64 + 20 + 1, 10000);
    // 936 others minus 20 logged gives 916 counted, under "other members" rather than under one
    // uid.
    QCOMPARE(log.lines().last(),
             QString("other members had 916 more joins, leaves and mute changes in 10 s than the 20 logged"));
}

void tst_RtcEventHandler::firstFrameOfAMemberLoggedAgainInTheNextChannel()
{
    RtcEventHandler& handler = *m_engine->eventHandler();
    const WarningRecorder log(WarningRecorder::Kinds::Everything);
    // Uid 7 twice and uid 9 once give 2 lines, as each member's first frame is logged once per
    // channel.
    handler.onFirstRemoteVideoDecoded(7, 640, 480, 10);
    handler.onFirstRemoteVideoDecoded(9, 320, 240, 10);
    handler.onFirstRemoteVideoDecoded(7, 640, 480, 10);
    QCOMPARE(log.lines().filter("rtc_video_remote_video_decode_first").size(), 2);
    // The own leave forgets which members showed a first frame, so the next frame of uid 7 is
    // logged, making 3.
    handler.onLeaveChannel(statsSample());
    handler.onFirstRemoteVideoDecoded(7, 640, 480, 10);
    // The own join forgets again: the next frame of uid 7 is logged, making 4, and the one after
    // it is not.
    handler.onJoinChannelSuccess("lesson", 42, 30);
    handler.onFirstRemoteVideoDecoded(7, 640, 480, 10);
    handler.onFirstRemoteVideoDecoded(7, 640, 480, 10);
    const QStringList frames = log.lines().filter("rtc_video_remote_video_decode_first");
    QCOMPARE(frames.size(), 4);
    // The line carries uid, size and elapsed time in this form.
    QVERIFY2(frames.last().contains("{uid:7,width:640,height:480,elapsed:10}"), qPrintable(frames.last()));
}

void tst_RtcEventHandler::watchdogReportsUnconfirmedJoinOnce()
{
    RtcEventHandler& handler = *m_engine->eventHandler();
    // 10 ms so the watchdog expires well within the wait.
    handler.setJoinCheckIntervalMs(10);
    handler.startCheckAgoraJoin();
    // Nothing confirms the join, so the watchdog must report a failure.
    QVERIFY(m_recorder->waitFor("onLiveJoinFail") >= 0);
    // Exactly one signal, the failure, with no join or resume.
    QCOMPARE(m_recorder->texts(), QStringList{R"(onLiveJoinFail("connect out of time"))"});
    // The expiry stopped the timer: it cannot fire again.
    QVERIFY(!handler.isCheckingJoin());
}

void tst_RtcEventHandler::watchdogStoppedByLeaveStaysSilent()
{
    RtcEventHandler& handler = *m_engine->eventHandler();
    // The default interval stays, so only stopCheckAgoraJoin ends the check here.
    handler.startCheckAgoraJoin();
    QVERIFY(handler.isCheckingJoin());
    handler.stopCheckAgoraJoin();
    QVERIFY(!handler.isCheckingJoin());
}

void tst_RtcEventHandler::watchdogKeepsConfirmationThatCameBeforeExpiry()
{
    RtcEventHandler& handler = *m_engine->eventHandler();
    handler.setJoinCheckIntervalMs(10);
    handler.startCheckAgoraJoin();
    // The confirmation comes before the 10 ms run out.
    handler.onJoinChannelSuccess("lesson", 42, 5);
    // Retries until the check has ended. No failure may have been raised by then.
    QTRY_VERIFY(!handler.isCheckingJoin());
    QCOMPARE(m_recorder->count("onLiveJoinFail"), 0);
}

void tst_RtcEventHandler::confirmationAfterExpiryStillReportsSuccess()
{
    RtcEventHandler& handler = *m_engine->eventHandler();
    handler.setJoinCheckIntervalMs(10);
    handler.startCheckAgoraJoin();
    QVERIFY(m_recorder->waitFor("onLiveJoinFail") >= 0);
    // A late confirmation, 15000 ms after the start, still gives success and resume after the
    // failure.
    handler.onJoinChannelSuccess("lesson", 42, 15000);
    QCOMPARE(m_recorder->texts(), (QStringList{R"(onLiveJoinFail("connect out of time"))", R"(onLiveJoinSuccess("42"))",
                                               "onLiveNetworkResume()"}));
}

void tst_RtcEventHandler::restartForgetsEarlierConfirmation()
{
    RtcEventHandler& handler = *m_engine->eventHandler();
    handler.setJoinCheckIntervalMs(10);
    // The join is confirmed before the watchdog starts. Starting forgets it, so the failure still
    // comes.
    handler.onJoinChannelSuccess("lesson", 42, 5);
    handler.startCheckAgoraJoin();
    QVERIFY(m_recorder->waitFor("onLiveJoinFail") >= 0);
}

QTEST_GUILESS_MAIN(tst_RtcEventHandler)
#include "tst_rtceventhandler.moc"
