#pragma once

#include "HYLiveObject.h"
#include "HYLiveParams.h"
#include "IHYLiveEngine.h"

#include <QString>

#include <memory>

class RtcAudioMixer;
class RtcDeviceManager;
class RtcEventHandler;
class RtcFrameObserver;
class RtcMessageEngine;

namespace agora {
namespace rtc {
class IRtcEngine;
} // namespace rtc
} // namespace agora

// The live media engine over the media SDK: the engine object is its own signal emitter. Lives on
// the main thread, where every operation is called; the SDK reports on threads of its own
// through the event handler and the frame observer.
class RtcEngine : public HYLiveObject, public IHYLiveEngine
{
    Q_OBJECT

public:
    // The source key of the own camera's frames.
    static constexpr int kLocalVideoKey = -1000;

    RtcEngine();
    // Releases everything (see release()) and stops the render threads.
    ~RtcEngine() override;

    void init() override;
    void join() override;
    void leave() override;
    bool isLogin() override;
    void release() override;
    void muteLocalAudio(bool mute) override;
    void muteLocalVideo(bool mute) override;
    void setupLocalVideo(IHYLiveVideoView* view) override;
    void setupRemoteVideo(IHYLiveVideoView* view, int uid) override;
    void muteRemoteAudio(int uid, bool mute) override;
    void muteRemoteVideo(int uid, bool mute) override;
    void setRecordVolume(int volume) override;
    void setPlayBackVolume(int volume) override;
    void setLogPath(const QString& path) override;
    void setVideoProfile(HYLiveVideoProfile profile) override;
    void setInitParams(const HYLiveInitParams& params) override;
    void setJoinParams(const HYLiveJoinParams& params) override;
    void setCaptureMode(int mode) override;
    bool isInited() override;
    HYLiveInitParams& getInitParams() override;
    HYLiveJoinParams& getJoinParams() override;
    IHYLiveDeviceManager* getDeviceManager() override;
    IHYLiveAudioMixer* getAudioMixer() override;
    IHYLiveMessageEngine* getMessageEngine() override;
    HYLiveObject* object() override;

    // The media SDK's engine; null before init and after release.
    agora::rtc::IRtcEngine* rtcEngine() const { return m_rtcEngine; }
    RtcEventHandler* eventHandler() const { return m_eventHandler.get(); }

    // The media SDK's profile number for a profile of ours.
    static int vendorVideoProfile(HYLiveVideoProfile profile);
    // A uid text as the media SDK's unsigned 32-bit uid; 0 when it is not one.
    static unsigned int vendorUid(const QString& uid);

private:
    agora::rtc::IRtcEngine* m_rtcEngine = nullptr;
    std::unique_ptr<RtcEventHandler> m_eventHandler;
    std::unique_ptr<RtcDeviceManager> m_deviceManager;
    std::unique_ptr<RtcAudioMixer> m_audioMixer;
    std::unique_ptr<RtcMessageEngine> m_messageEngine;
    std::unique_ptr<RtcFrameObserver> m_frameObserver;
    QString m_logPath;
    HYLiveInitParams m_initParams;
    HYLiveJoinParams m_joinParams;
    HYLiveVideoProfile m_videoProfile = HYLiveVideoProfileDefault;
    bool m_joined = false;
};
