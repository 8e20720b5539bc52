/*
 * Declares the engine event handler that records every callback it overrides into a timeline it
 * references but does not own. The timeline is passed at construction and must live at least as
 * long as the handler, which RtcPeer arranges by declaring its timeline first. The overrides have
 * no order among themselves; each one independently appends a single event. The events then carry
 * the engine's own thread, because the handler does not hop threads.
 */
#pragma once

#include "RtcTimeline.h"

#include "RtcStandInEngine.h"

// Writes every engine callback into a timeline: its name (the callback's name without "on") and
// its arguments as variants.
class RecordingHandler : public agora::rtc::IRtcEngineEventHandler
{
public:
    explicit RecordingHandler(RtcTimeline& timeline);

    void onWarning(int warn, const char* msg) override;
    void onError(int err, const char* msg) override;
    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onLeaveChannel(const agora::rtc::RtcStats& stats) override;
    void onUserJoined(unsigned int uid, int elapsed) override;
    // The enum reaches the timeline as an int, not as the enum type.
    void onUserOffline(unsigned int uid, agora::rtc::OfflineReason reason) override;
    void onUserMuteAudio(unsigned int uid, bool muted) override;
    void onUserMuteVideo(unsigned int uid, bool muted) override;
    // args: a QVariantMap from uid (decimal text) to volume, then totalVolume.
    void onAudioVolumeIndication(const agora::rtc::SpeakerVolume* speakers, unsigned int speakerNumber,
                                 int totalVolume) override;
    void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
    void onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
    // args: duration, users, txBytes, rxBytes.
    void onRtcStats(const agora::rtc::RtcStats& stats) override;
    void onConnectionInterrupted() override;
    void onConnectionLost() override;
    void onCameraReady() override;
    void onNetworkQuality(unsigned int uid, int txQuality, int rxQuality) override;
    void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) override;
    void onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed) override;
    void onFirstLocalVideoFrame(int width, int height, int elapsed) override;
    // args: uid, streamId, the bytes.
    void onStreamMessage(unsigned int uid, int streamId, const char* data, size_t length) override;
    void onAudioMixingFinished() override;
    void onAudioMixingStateChanged(int state, int errorCode) override;

private:
    // A reference, so copying or reassigning the handler is not possible and the timeline's
    // lifetime is the owner's concern.
    RtcTimeline& m_timeline;
};
