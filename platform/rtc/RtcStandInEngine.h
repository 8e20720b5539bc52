#pragma once

#include "RtcStandInTypes.h"
#include "RtcStandInMedia.h"

#include <cstddef>

namespace agora {
namespace rtc {

enum OfflineReason
{
    kOfflineLeft = 0,    // left the channel
    kOfflineDropped = 1, // its connection broke
};

// deviceType of the device state callbacks.
enum DeviceKind
{
    kUnknownDevice = -1,
    kPlayoutDevice = 0,
    kRecordingDevice = 1,
    kRenderDevice = 2,
    kCaptureDevice = 3,
};

// deviceState of the device state callbacks.
enum DeviceState
{
    kDeviceActive = 1,
    kDeviceDisabled = 2,
    kDeviceNotPresent = 4,
    kDeviceUnplugged = 8,
};

// state of onAudioMixingStateChanged.
enum MixingStateCode
{
    kMixingPlaying = 710,
    kMixingPaused = 711,
    kMixingRestarted = 712,
    kMixingStopped = 713,
    kMixingFailed = 714,
};

// errorCode of onAudioMixingStateChanged.
enum MixingError
{
    kMixingErrorNone = 0,
    kMixingCannotOpen = 701,
    kMixingInterrupted = 703,
};

// Network quality of onNetworkQuality and onAudioQuality.
enum LinkQuality
{
    kQualityUnknown = 0,
    kQualityExcellent = 1,
    kQualityGood = 2,
    kQualityPoor = 3,
    kQualityBad = 4,
    kQualityVbad = 5,
    kQualityDown = 6,
};

enum DeviceTextSize
{
    kDeviceTextBytes = 512, // bytes of a device name or id buffer, terminating zero included
};

// Call statistics since the join.
struct RtcStats
{
    unsigned int duration = 0; // seconds
    unsigned int txBytes = 0;
    unsigned int rxBytes = 0;
    unsigned short txKBitRate = 0;
    unsigned short rxKBitRate = 0;
    unsigned short txAudioKBitRate = 0;
    unsigned short rxAudioKBitRate = 0;
    unsigned short txVideoKBitRate = 0;
    unsigned short rxVideoKBitRate = 0;
    unsigned int users = 0;   // members in the channel, the local user included
    double cpuAppUsage = 0;   // percent
    double cpuTotalUsage = 0; // percent
};

// One entry of a volume indication: uid 0 is the local user.
struct SpeakerVolume
{
    unsigned int uid;
    unsigned int volume; // 0..255
};

// Everything the engine reports. Every callback comes on a thread of the engine, never inside the
// call that caused it, one at a time per engine and in the order of the events. Override what you
// need; the rest do nothing. The handler must outlive the engine (until release() has returned).
class IRtcEngineEventHandler
{
public:
    virtual ~IRtcEngineEventHandler() {}

    virtual void onWarning(int /*warn*/, const char* /*msg*/) {}
    virtual void onError(int /*err*/, const char* /*msg*/) {}

    // The local user is in the channel as uid; elapsed: milliseconds since joinChannel.
    virtual void onJoinChannelSuccess(const char* /*channel*/, unsigned int /*uid*/, int /*elapsed*/) {}
    // Back in the channel after the connection broke.
    virtual void onRejoinChannelSuccess(const char* /*channel*/, unsigned int /*uid*/, int /*elapsed*/) {}
    virtual void onLeaveChannel(const RtcStats& /*stats*/) {}

    // A member who was there at the join, or who arrived later.
    virtual void onUserJoined(unsigned int /*uid*/, int /*elapsed*/) {}
    virtual void onUserOffline(unsigned int /*uid*/, OfflineReason /*reason*/) {}
    virtual void onUserMuteAudio(unsigned int /*uid*/, bool /*muted*/) {}
    virtual void onUserMuteVideo(unsigned int /*uid*/, bool /*muted*/) {}

    // At the interval set by "che.audio.volume_indication", and at the recording test's interval.
    // The local user is the entry with uid 0 and totalVolume carries its level; levels 0..255.
    virtual void onAudioVolumeIndication(const SpeakerVolume* /*speakers*/, unsigned int /*speakerNumber*/,
                                         int /*totalVolume*/)
    {
    }
    // deviceType: DeviceKind; deviceState: DeviceState.
    virtual void onAudioDeviceStateChanged(const char* /*deviceId*/, int /*deviceType*/, int /*deviceState*/) {}
    virtual void onVideoDeviceStateChanged(const char* /*deviceId*/, int /*deviceType*/, int /*deviceState*/) {}

    virtual void onRtcStats(const RtcStats& /*stats*/) {}
    // The connection to the service broke; the engine reconnects by itself.
    virtual void onConnectionInterrupted() {}
    // The connection stayed down (or the join could not reach the service) for the lost time-out.
    virtual void onConnectionLost() {}
    virtual void onCameraReady() {}
    // uid 0: the local user's link; txQuality and rxQuality are LinkQuality.
    virtual void onNetworkQuality(unsigned int /*uid*/, int /*txQuality*/, int /*rxQuality*/) {}
    virtual void onAudioQuality(unsigned int /*uid*/, int /*quality*/, unsigned short /*delay*/, unsigned short /*lost*/) {}
    virtual void onFirstRemoteVideoDecoded(unsigned int /*uid*/, int /*width*/, int /*height*/, int /*elapsed*/) {}
    virtual void onFirstLocalVideoFrame(int /*width*/, int /*height*/, int /*elapsed*/) {}

    // A data-stream message of another member. data is followed by a zero byte that length does
    // not count; both are valid only during the call.
    virtual void onStreamMessage(unsigned int /*uid*/, int /*streamId*/, const char* /*data*/, size_t /*length*/) {}
    virtual void onStreamMessageError(unsigned int /*uid*/, int /*streamId*/, int /*code*/, int /*missed*/, int /*cached*/) {}
    virtual void onRemoteAudioTransportStats(unsigned int /*uid*/, unsigned short /*delay*/, unsigned short /*lost*/,
                                             unsigned short /*rxKBitRate*/)
    {
    }
    virtual void onRemoteVideoTransportStats(unsigned int /*uid*/, unsigned short /*delay*/, unsigned short /*lost*/,
                                             unsigned short /*rxKBitRate*/)
    {
    }

    // The mixed file ended (after its last cycle).
    virtual void onAudioMixingFinished() {}
    // state: MixingStateCode; errorCode: MixingError.
    virtual void onAudioMixingStateChanged(int /*state*/, int /*errorCode*/) {}
};

struct RtcEngineContext
{
    IRtcEngineEventHandler* eventHandler = nullptr; // not owned; may be null (no callbacks)
    const char* appId = nullptr;                    // letters and digits; copied
};

// A snapshot of devices of one kind, in the machine's order.
class IAudioDeviceList
{
public:
    virtual int getCount() = 0;
    // 0 and both texts (UTF-8, zero-terminated, cut to fit) when index is in range.
    virtual int getDevice(int index, char deviceName[kDeviceTextBytes], char deviceId[kDeviceTextBytes]) = 0;
    virtual void release() = 0;

protected:
    ~IAudioDeviceList() = default;
};

class IVideoDeviceList
{
public:
    virtual int getCount() = 0;
    virtual int getDevice(int index, char deviceName[kDeviceTextBytes], char deviceId[kDeviceTextBytes]) = 0;
    virtual void release() = 0;

protected:
    ~IVideoDeviceList() = default;
};

// Microphones and speakers (queryInterface with kAudioDeviceManagerId).
class IAudioDeviceManager
{
public:
    // nullptr when refused; the caller releases the collection.
    virtual IAudioDeviceList* enumeratePlaybackDevices() = 0;
    virtual IAudioDeviceList* enumerateRecordingDevices() = 0;
    // -2 for an id the machine does not have.
    virtual int setPlaybackDevice(const char deviceId[kDeviceTextBytes]) = 0;
    virtual int setRecordingDevice(const char deviceId[kDeviceTextBytes]) = 0;
    virtual int getPlaybackDevice(char deviceId[kDeviceTextBytes]) = 0;
    virtual int getRecordingDevice(char deviceId[kDeviceTextBytes]) = 0;
    // Plays an audio file on the current speaker once, in real time, until stopped; -2 when no file
    // (or an empty one) is there. The file is opened after the call returns: one that cannot be
    // played is reported through onError(2, why), and a stop before it is open ends that open.
    virtual int startPlaybackDeviceTest(const char* testAudioFilePath) = 0;
    virtual int stopPlaybackDeviceTest() = 0;
    // Reports the current microphone's level every indicationInterval ms through
    // onAudioVolumeIndication (uid 0), in or out of a channel.
    virtual int startRecordingDeviceTest(int indicationInterval) = 0;
    virtual int stopRecordingDeviceTest() = 0;
    virtual void release() = 0;

protected:
    ~IAudioDeviceManager() = default;
};

// Cameras (queryInterface with kVideoDeviceManagerId).
class IVideoDeviceManager
{
public:
    virtual IVideoDeviceList* enumerateVideoDevices() = 0;
    virtual int setDevice(const char deviceId[kDeviceTextBytes]) = 0;
    virtual int getDevice(char deviceId[kDeviceTextBytes]) = 0;
    // Runs the current camera as the preview would: its frames reach onCaptureVideoFrame.
    // window is not drawn into.
    virtual int startDeviceTest(void* window) = 0;
    virtual int stopDeviceTest() = 0;
    virtual void release() = 0;

protected:
    ~IVideoDeviceManager() = default;
};

// Named engine parameters (queryInterface with kEngineParameterId). Each key has one
// type; a call of another type, a value out of range, an unknown key or malformed JSON gives -2
// and changes nothing.
class IEngineParameter
{
public:
    virtual void release() = 0;
    virtual int setBool(const char* key, bool value) = 0;
    virtual int setInt(const char* key, int value) = 0;
    virtual int setString(const char* key, const char* value) = 0;
    // value: a JSON object as text.
    virtual int setObject(const char* key, const char* value) = 0;
    // parameters: a JSON object whose members are keys and their values. All or none are applied.
    virtual int setParameters(const char* parameters) = 0;
    virtual int getBool(const char* key, bool& value) = 0;
    virtual int getInt(const char* key, int& value) = 0;

protected:
    ~IEngineParameter() = default;
};

// One engine: one channel membership at a time and a thread of its own for its media and its
// callbacks. Calls may come from any thread, the engine's callbacks included, and return at once.
class IRtcEngine
{
public:
    // Stops the engine's thread (leaving the channel) and frees it. Interfaces obtained from it
    // stay safe to call (they answer -7) until released. Not from inside a callback of this engine.
    virtual void release() = 0;

    virtual int initialize(const RtcEngineContext& context) = 0;
    // The version text; *build (when not null) receives the build number.
    virtual const char* getVersion(int* build) = 0;
    virtual int queryInterface(int iid, void** inter) = 0;

    virtual int setChannelProfile(int profile) = 0;
    virtual int setAudioProfile(int profile, int scenario) = 0;
    virtual int enableVideo() = 0;
    virtual int setVideoProfile(int profile, bool swapWidthAndHeight) = 0;
    virtual int startPreview() = 0;
    virtual int stopPreview() = 0;

    // Accepted (0) means the engine now works on the join: success arrives as onJoinChannelSuccess,
    // a refused key as onError(kErrKeyRefused). token: the channel key; uid 0 lets the
    // service choose one.
    virtual int joinChannel(const char* token, const char* channelId, const char* info, unsigned int uid) = 0;
    virtual int leaveChannel() = 0;

    // Up to 5 streams per join. Messages reach every other member, in order, unless the join ends.
    virtual int createDataStream(int* streamId, bool reliable, bool ordered) = 0;
    // At most 1024 bytes a message, 30 messages and 6144 bytes a second per stream; -2 past the
    // size, -12 past the rate.
    virtual int sendStreamMessage(int streamId, const char* data, size_t length) = 0;

protected:
    ~IRtcEngine() = default;
};


// Holds one interface obtained through queryInterface and releases it when it goes. May hold
// nothing: when the engine is missing or refuses.
template <class T> class InterfaceHandle
{
public:
    InterfaceHandle() = default;
    explicit InterfaceHandle(T* p) : m_p(p) {}
    ~InterfaceHandle() { reset(); }
    InterfaceHandle(const InterfaceHandle&) = delete;
    InterfaceHandle& operator=(const InterfaceHandle&) = delete;

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    void reset(T* p = nullptr)
    {
        if (m_p != nullptr)
            m_p->release();
        m_p = p;
    }

    // Releases what it held and asks the engine for iid; false (holding nothing) when refused.
    bool queryInterface(IRtcEngine* engine, int iid)
    {
        reset();
        void* p = nullptr;
        if (engine != nullptr && engine->queryInterface(iid, &p) == 0)
            m_p = static_cast<T*>(p);
        return m_p != nullptr;
    }

private:
    T* m_p = nullptr;
};

} // namespace rtc
} // namespace agora

// A new engine, not initialised. The caller releases it with release().
extern "C" RTC_STANDIN_EXPORT agora::rtc::IRtcEngine* createAgoraRtcEngine();
