#pragma once

#include "KLAgoraLiveDevice.h"
#include "KLAgoraLiveDeviceType.h"
#include "KLAgoraTrafficLog.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class IHYLiveEngine;
class IHYLiveVideoView;

// The program's driver of the live media engine: sets the engine up once, keeps the usable devices of
// each kind and chooses one by fixed rules (remembered in config.ini), joins and leaves the media
// channel, passes mutes, volumes, device tests and audio mixing through, and turns the engine's
// reports into the signals of KLAgoraLiveNotify.
//
// Created once, as a child of KLAgoraLiveManager. Main thread only; the engine's reports from the
// media SDK's threads arrive queued. The engine is not owned (it lives until the process ends).
class KLAgoraVideoManager : public QObject
{
    Q_OBJECT
public:
    // Where init takes its engine from; by default HYLiveEngineManager's. Tests pass their own.
    using EngineSource = std::function<IHYLiveEngine*()>;

    explicit KLAgoraVideoManager(QObject* parent = nullptr);

    // Test seam; takes effect at the next init that finds no engine.
    void setEngineSource(EngineSource source);
    IHYLiveEngine* liveEngine() const;

    // Stores appId; the first call also creates, wires and initialises the engine, and the devices are
    // chosen before it returns.
    void init(const QString& appId);
    QString getVersionNo() const;
    void setLogPath(const QString& path);

    // channelKey is a credential and never logged.
    void joinClass(const QString& channel, const QString& channelKey, const QString& uid);
    void leaveClass();

    // A null view detaches.
    void setupLocalVideo(IHYLiveVideoView* view);
    void setupRemoteVideo(IHYLiveVideoView* view, int uid);
    void muteLocalAudio(bool mute);
    void muteLocalVideo(bool mute);
    void muteRemoteAudio(bool mute, int uid);
    void muteRemoteVideo(bool mute, int uid);
    // factor 1.0 is 100 %; truncated toward zero (0.999 gives 99).
    void addjustRecordVolume(float factor);
    void addjustPlaybackVolume(float factor);
    void setCaptureMode(int mode);

    void queryDevices();
    QList<KLAgoraLiveDevice> getDeviceByType(KLAgoraLiveDeviceType kind) const;
    // Marks the device with this id current, or, when none has it, the kind's first device; saves the
    // choice under the kind's config.ini key and applies it.
    void setCurDevice(KLAgoraLiveDeviceType kind, const QString& id);

    void testPlayback(const QString& path);
    void stopTestPlayback();
    void testMicphone();
    void stopTestMicphone();
    void testCamera(IHYLiveVideoView* view);
    void stopTestCamera();

    // Each does nothing, or answers 0, while there is no engine or mixer. Positions in milliseconds.
    void addjustMixAudioVolume(int volume);
    void startAudioMixing(const QString& path, bool loopback);
    void stopAudioMixing();
    void pauseAudioMixing();
    void resumeAudioMixing();
    int getAudioMixingDuration();
    int getAudioMixingCurrentPosition();

    bool isJoined() const;

    static QString iniKey(KLAgoraLiveDeviceType kind);

public slots:
    void onLiveInvalidated(const QString& version);
    void onLiveInvalidateFail(const QString& reson);
    void onLiveDeviceChange(const QString& deviceId, int deviceType, bool isCanUse);
    void onLiveDeviceUpdate();
    void onLiveDeviceMute(const QString& userId, int deviceType, bool mute);
    void onLiveJoinSuccess(const QString& userId);
    void onLiveJoinFail(const QString& reson);
    void onLiveUserLeave(const QString& userId);
    void onLiveForceOffline();
    void onLiveVolumeChange(const QString& userId, int volume);
    void onLiveNetworkQuality(int quality);
    void onLiveNetworkResume();
    void onLiveChannelMessage(const QString& message, const QString& userId);
    void onLiveNetworkDisconnected();
    void onLivePrivateSignal(const QString& type, const QVariantMap& data);

private:
    void updateDevices();
    // Counts what a member did in the media channel in the traffic log.
    void countEvent(const QString& userId, KLAgoraTrafficLog::Event event);
    static int volumePercent(float factor);

    QString appId;
    QString version;
    IHYLiveEngine* engine = nullptr;
    QMap<KLAgoraLiveDeviceType, QList<KLAgoraLiveDevice>> devices;
    EngineSource engineSource;
};
