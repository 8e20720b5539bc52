#pragma once

#include "HYLiveParams.h"
#include "StageLinkExport.h"

#include <QString>

class HYLiveObject;
class IHYLiveAudioMixer;
class IHYLiveDeviceManager;
class IHYLiveMessageEngine;
class IHYLiveVideoView;

// The live media engine: set-up, the media channel, local and remote audio and video, volumes,
// devices, the mixed file and text over the channel's data stream. Its reports are the signals of
// object().
//
// Threads: every operation is called on the thread the engine was created on (the main thread).
// Ownership: HYLiveEngineManager creates the engine and keeps it for the rest of the run; it is
// never deleted through this interface.
class STAGELINK_EXPORT IHYLiveEngine
{
public:
    // Starts the media SDK with the init parameters. Emits onLiveInvalidated or
    // onLiveInvalidateFail before it returns. Only the first call does anything, even a failed one.
    virtual void init() = 0;
    // Joins the channel of the join parameters; confirmed later by onLiveJoinSuccess with the own
    // uid, or answered by onLiveJoinFail when no confirmation comes within 10 s.
    virtual void join() = 0;
    // Leaves the channel; confirmed later by onLiveUserLeave with an empty uid.
    virtual void leave() = 0;
    // True from an accepted join call until leave (before the service confirms the join).
    virtual bool isLogin() = 0;
    // Leaves, unregisters every callback and frees the media SDK; init may run again afterwards.
    virtual void release() = 0;

    virtual void muteLocalAudio(bool mute) = 0;
    // Stops (true) or restarts the camera's capture, preview and sending; emits onLiveDeviceMute
    // for the own uid and type 3 inside the call when the SDK accepted it.
    virtual void muteLocalVideo(bool mute) = 0;
    // Shows the own camera in view; null detaches the view shown so far, which may be deleted as
    // soon as the call returns. The view must stay alive while it is attached.
    virtual void setupLocalVideo(IHYLiveVideoView* view) = 0;
    // The same for the video of the user uid.
    virtual void setupRemoteVideo(IHYLiveVideoView* view, int uid) = 0;
    // uid: the live uid; negative values stand for uids of 2^31 and more.
    virtual void muteRemoteAudio(int uid, bool mute) = 0;
    virtual void muteRemoteVideo(int uid, bool mute) = 0;
    // Signal volumes in percent, 0 to 400 (clamped); the recording volume starts at 400, the
    // playback volume at 100.
    virtual void setRecordVolume(int volume) = 0;
    virtual void setPlayBackVolume(int volume) = 0;
    // The media SDK's log file; applied at init when given before.
    virtual void setLogPath(const QString& path) = 0;
    // Applied at once when the engine runs, else at init.
    virtual void setVideoProfile(HYLiveVideoProfile profile) = 0;
    virtual void setInitParams(const HYLiveInitParams& params) = 0;
    virtual void setJoinParams(const HYLiveJoinParams& params) = 0;
    // The camera capture type (0, 1 or 2), passed to the media SDK unchanged.
    virtual void setCaptureMode(int mode) = 0;
    // True once init has created the media SDK's engine, even when its set-up failed.
    virtual bool isInited() = 0;
    virtual HYLiveInitParams& getInitParams() = 0;
    virtual HYLiveJoinParams& getJoinParams() = 0;
    // Null before a successful init.
    virtual IHYLiveDeviceManager* getDeviceManager() = 0;
    // Null before a successful init.
    virtual IHYLiveAudioMixer* getAudioMixer() = 0;
    // The messenger of the last accepted join; null before the first. Every accepted join replaces
    // it, so do not keep it across joins.
    virtual IHYLiveMessageEngine* getMessageEngine() = 0;
    // The engine's signals.
    virtual HYLiveObject* object() = 0;

protected:
    ~IHYLiveEngine() = default;
};
