#pragma once

#include "RtcMemberEventLog.h"
#include "RtcStandInEngine.h"

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <atomic>

class HYLiveObject;
class RtcEngine;

// The media SDK's event handler: turns its callbacks into the engine's signals, and runs the join
// watchdog that reports a join the service never confirms.
//
// Threads: the callbacks come on the SDK's threads and emit from there, so receivers on the main
// thread get them queued. The watchdog runs on the main thread, where the handler lives.
class RtcEventHandler : public QObject, public agora::rtc::IRtcEngineEventHandler
{
    Q_OBJECT

public:
    static constexpr int kJoinCheckIntervalMs = 10000;

    explicit RtcEventHandler(RtcEngine* engine);
    ~RtcEventHandler() override;

    void onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed) override;
    void onLeaveChannel(const agora::rtc::RtcStats& stats) override;
    void onUserJoined(unsigned int uid, int elapsed) override;
    void onUserOffline(unsigned int uid, agora::rtc::OfflineReason reason) override;
    void onUserMuteAudio(unsigned int uid, bool muted) override;
    void onUserMuteVideo(unsigned int uid, bool muted) override;
    void onError(int err, const char* msg) override;
    void onAudioVolumeIndication(const agora::rtc::SpeakerVolume* speakers, unsigned int speakerNumber,
                                 int totalVolume) override;
    void onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
    void onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) override;
    virtual void onRefreshRecordingServiceStatus(int status);
    void onWarning(int warn, const char* msg) override;
    void onRtcStats(const agora::rtc::RtcStats& stats) override;
    virtual void onApiCallExecuted(const char* api, int error);
    void onConnectionInterrupted() override;
    void onConnectionLost() override;
    void onCameraReady() override;
    void onNetworkQuality(unsigned int uid, int txQuality, int rxQuality) override;
    void onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost) override;
    void onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed) override;
    void onFirstLocalVideoFrame(int width, int height, int elapsed) override;
    virtual void getRefreshRecordingServiceStatus();
    virtual void onRequestChannelKey();
    void onStreamMessage(unsigned int uid, int streamId, const char* data, size_t length) override;
    void onStreamMessageError(unsigned int uid, int streamId, int code, int missed, int cached) override;
    void onRemoteAudioTransportStats(unsigned int uid, unsigned short delay, unsigned short lost,
                                     unsigned short rxKBitRate) override;
    void onRemoteVideoTransportStats(unsigned int uid, unsigned short delay, unsigned short lost,
                                     unsigned short rxKBitRate) override;
    void onAudioMixingFinished() override;
    void onAudioMixingStateChanged(int state, int errorCode) override;

    // The join watchdog: reports onLiveJoinFail unless the join is confirmed within the interval.
    // Main thread.
    void startCheckAgoraJoin();
    void stopCheckAgoraJoin();
    bool isCheckingJoin() const { return m_joinTimer.isActive(); }
    // For tests, which cannot wait the real interval.
    void setJoinCheckIntervalMs(int intervalMs) { m_joinCheckIntervalMs = intervalMs; }

    void logRtcStats(const QString& name, const agora::rtc::RtcStats& stats);

    // The own level arrives 0 to 255 and is reported 0 to 100.
    static int scaledVolume(unsigned int volume);

    // Members whose first decoded frame is logged, per channel: a class has a dozen or so.
    static constexpr int kMaxDecodedUids = 64;

    // The bound on the lines of other members' joins, leaves and mute changes (test seams: its clock).
    RtcMemberEventLog& memberEventLog() { return m_memberLog; }

private:
    void onJoinCheckTimeout();
    void forgetDecodedUids();

    RtcEngine* m_engine;
    HYLiveObject* m_object;
    // Written on the SDK's threads, read on the main thread.
    std::atomic<bool> m_joinConfirmed{false};
    QTimer m_joinTimer;
    int m_joinCheckIntervalMs = kJoinCheckIntervalMs;
    // The members whose first decoded frame this channel was logged; the SDK's threads report them.
    QMutex m_decodedMutex;
    QSet<unsigned int> m_decodedUids;
    RtcMemberEventLog m_memberLog;
};
