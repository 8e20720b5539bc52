#pragma once

#include "StageLinkExport.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

// The reports of the live media engine. Most are emitted on the media SDK's own threads, so
// receivers on the main thread get them queued, in the order they were emitted. Four come on the
// caller's thread inside the call that causes them: onLiveInvalidated and onLiveInvalidateFail
// inside IHYLiveEngine::init, onLiveDeviceUpdate inside IHYLiveDeviceManager::queryDevices, and
// the own video's onLiveDeviceMute inside IHYLiveEngine::muteLocalVideo.
//
// User ids are the media service's unsigned 32-bit uids as decimal text; an empty id is the own
// user. Device types: 1 microphone, 2 speaker, 3 camera; in onLiveDeviceMute 1 is audio, 3 video.
class STAGELINK_EXPORT HYLiveObject : public QObject
{
    Q_OBJECT

public:
    explicit HYLiveObject(QObject* parent = nullptr);

Q_SIGNALS:
    // init has set the engine up; version is the media SDK's version text.
    void onLiveInvalidated(const QString& version);
    // init failed; the engine stays unusable for the rest of the run.
    void onLiveInvalidateFail(const QString& reson);
    // A device was plugged in or removed (isCanUse false), or changed its state.
    void onLiveDeviceChange(const QString& deviceId, int deviceType, bool isCanUse);
    // The device manager has enumerated the devices again.
    void onLiveDeviceUpdate();
    // A user's audio (1) or video (3) was muted or unmuted.
    void onLiveDeviceMute(QString userId, int deviceType, bool mute);
    // The own join (the own uid) or another user's arrival.
    void onLiveJoinSuccess(const QString& userId);
    // No join confirmation came in time.
    void onLiveJoinFail(const QString& reson);
    // The own leave (empty userId) or another user's departure.
    void onLiveUserLeave(const QString& userId);
    // Declared for the program's use; the library does not emit it.
    void onLiveForceOffline();
    // A user's level, 0 to 100; the own level comes with an empty userId.
    void onLiveVolumeChange(const QString& userId, int volume);
    // The own uplink quality (the media SDK's 0 unknown, 1 excellent ... 6 down).
    void onLiveNetworkQuality(int quality);
    // In the channel again: after the own join and after a reconnection.
    void onLiveNetworkResume();
    // The connection to the media service was interrupted or lost.
    void onLiveNetworkDisconnected();
    // A data-stream message of another user of the channel. userId is the sender as the media
    // service reports it, so a receiver can check the sender a message claims against it.
    void onLiveChannelMessage(const QString& message, const QString& userId);
    // Reports without a signal of their own: "rtc_status" (call statistics), "audio_quality" and
    // "audio_mix_event" (the mixed file's state).
    void onLivePrivateSignal(const QString& type, const QVariantMap& data);
};
