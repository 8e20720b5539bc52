#pragma once

#include "RtcStandInEngine.h"
#include "RtcExport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Test seam of the media engine: makes the service or the machine do what tests need without
// changing either. Calls return at once; what they cause is reported on the engines' threads like
// any other event.
//
// Where a call takes an engine, nullptr means every engine: those that exist and, for settings,
// those created later.
class RTC_STANDIN_EXPORT RtcStandInSeam
{
public:
    // One call an engine or an interface obtained from it received: its name as refuseCall names
    // it ("joinChannel", "setInt", "queryInterface"), its arguments as text (numbers in decimal,
    // booleans as true or false, texts and JSON as given, "(null)" for a null pointer) and the
    // result it answered (0 for calls without a result, or while the call is still running).
    struct Call
    {
        agora::rtc::IRtcEngine* engine = nullptr;
        std::string name;
        std::vector<std::string> args;
        int result = 0;
    };

    // Engines not yet released, oldest first (so a test can reach an engine a library created).
    static std::vector<agora::rtc::IRtcEngine*> engines();

    // Every setting and device back to its default; refusals cleared; call recording off, the
    // recorded calls forgotten and the call hook removed. Existing engines keep their settings.
    static void reset();

    // Records the calls of every engine and its interfaces, in the order they begin (off by default).
    static void recordCalls(bool on);
    // The recorded calls of engine (of every engine when null), oldest first.
    static std::vector<Call> calls(agora::rtc::IRtcEngine* engine = nullptr);
    static void clearCalls();
    // Called on the caller's thread as each call begins, before the call does anything, so a test
    // can act at exactly that point; result is 0 there. An empty function removes it.
    static void setCallHook(std::function<void(const Call&)> hook);

    // The service's base URL (ws://host:port) for the next joins, in place of TOLVANE_LIVE_SERVICE;
    // an empty text returns to the environment.
    static void setServiceUrl(agora::rtc::IRtcEngine* engine, const std::string& url);

    // After the connection breaks (or a join cannot reach the service), onConnectionLost follows
    // lostAfterMs later unless it is back (5000 ms by default); reconnect attempts come every
    // retryEveryMs (500 ms by default).
    static void setConnectionTimings(agora::rtc::IRtcEngine* engine, int lostAfterMs, int retryEveryMs);
    // How often onRtcStats and onNetworkQuality come while in a channel (2000 ms by default).
    static void setStatsIntervalMs(agora::rtc::IRtcEngine* engine, int intervalMs);

    // Breaks the connection as the network would and keeps it from coming back until restored.
    static void dropConnection(agora::rtc::IRtcEngine* engine);
    static void restoreConnection(agora::rtc::IRtcEngine* engine);

    // Makes the named call answer result (negative) and do nothing until allowed again. call is an
    // engine or interface call name ("joinChannel", "startPreview", "setRecordingDevice"), optionally
    // narrowed by ":" and its key or interface id ("setInt:che.audio.set_file_as_playout_volume",
    // "queryInterface:3"). Calls returning an interface or a collection answer nullptr.
    static void refuseCall(agora::rtc::IRtcEngine* engine, const std::string& call, int result = -1);
    static void allowCall(agora::rtc::IRtcEngine* engine, const std::string& call);

    // The machine's devices. A new one is announced to every engine as kDeviceActive, a
    // removed one as kDeviceUnplugged; an engine whose current device goes has none of
    // that kind (silence, no camera frames) until another is set. type: kPlayoutDevice,
    // kRecordingDevice or kCaptureDevice.
    static void plugDevice(agora::rtc::DeviceKind type, const std::string& id, const std::string& name);
    static void unplugDevice(agora::rtc::DeviceKind type, const std::string& id);

    // Camera frames of this size (any size from 1 x 1, odd ones too) carrying this rotation (0, 90,
    // 180, 270) instead of the video profile's size; a size of 0 x 0 returns to the profile.
    static void setCameraFrameFormat(agora::rtc::IRtcEngine* engine, int width, int height, int rotation);

    // The monotonic clock, in milliseconds, that drives mixing and playback-test positions and the
    // data-stream rate limits. Called from any thread; an empty function returns to the real clock.
    static void setClock(std::function<int64_t()> nowMs);

    // Position of the running playback-device test in milliseconds (capped at the file's length),
    // or -1 when none runs (nor while its file is being opened).
    static int playbackTestPositionMs(agora::rtc::IRtcEngine* engine);

    // The program that judges the files mixed or played by a playback test before they are opened
    // (MediaJudge's, as this library holds a copy of its own), in place of the "media-judge" beside the
    // library; empty returns to that one. The judges kept running end, and every file is judged
    // again. Set it while no file is being opened; reset() leaves it.
    static void setMediaJudgeProgram(const std::string& path);
};
