#pragma once

#include "KLAgoraLiveDevice.h"
#include "KLAgoraLiveDeviceType.h"
#include "KLAgoraLiveUserInfo.h"

#include <QList>
#include <QObject>
#include <QString>

class IHYLiveVideoView;
class KLAgoraMessageManager;
class KLAgoraVideoManager;

// The one entry through which the program drives a live class: the media side (KLAgoraVideoManager)
// and the signalling side (KLAgoraMessageManager). Events come back as the signals of
// KLAgoraLiveNotify.
//
// Class entry: joinIm, then, after KLAgoraLiveNotify::onAgoraImJoinSuccess, joinClass; leaveClass
// leaves the media channel first, then logs the signalling out.
//
// One object per process (instance()), created on first use and kept until exit; main thread only.
// Media operations other than initAgora need initAgora to have run.
class KLAgoraLiveManager : public QObject
{
    Q_OBJECT
public:
    static KLAgoraLiveManager& instance();

    // appId and token are credentials of the deployment and never logged.
    void initAgora(QString appId, QString token, const KLAgoraLiveUserInfo& info);
    void uninitAgora();
    void setLogPath(const QString& path);

    // Starts the signalling login for the class channel; name is not used.
    void joinIm(const QString& channel, const QString& name);
    // Joins the media channel with the own live uid; channelKey is never logged.
    void joinClass(const QString& channel, const QString& channelKey);
    void leaveClass();
    bool isJoined();

    // Wraps the message in the envelope and sends it on both paths, or for a target uid other than 0 to
    // that member alone; content is JSON text.
    void sendData(const QString& type, const QString& content, int target);
    void getUserAtrr(int uid);

    // The own uid means the local camera / microphone, any other uid (0 included) a remote user.
    void startVideo(IHYLiveVideoView* view, int uid);
    void stopVideo(int uid);
    void muteAudio(bool mute, int uid);
    void muteVideo(bool mute, int uid);
    void addjustRecordVolume(float factor);
    void addjustPlaybackVolume(float factor);

    QList<KLAgoraLiveDevice> getAllDeviceByType(KLAgoraLiveDeviceType kind);
    void setCurDeviceByType(KLAgoraLiveDeviceType kind, const QString& id);
    // The kind's current device, or an empty record (speaker kind, empty name and id).
    KLAgoraLiveDevice getCurDeviceByType(KLAgoraLiveDeviceType kind);
    void queryDevices();
    void testPlayback(const QString& path);
    void stopTestPlayback();
    void testMicphone();
    void stopTestMicphone();
    void testCamera(IHYLiveVideoView* view);
    void stopTestCamera();
    void setCaptureMode(int mode);

    void startAudioMixing(const QString& path, bool loopback);
    void stopAudioMixing();
    void pauseAudioMixing();
    void resumeAudioMixing();
    int getAudioMixingCurrentPosition();
    int getAudioMixingDuration();
    QString getAudioMixPath() const;
    void addjustMixAudioVolume(int volume);

    // The two sides, for their test seams.
    KLAgoraVideoManager* getVideoManager() const { return videoManager; }
    KLAgoraMessageManager* getMessageManager() const { return messageManager; }
    KLAgoraLiveUserInfo getUserInfo() const { return userInfo; }

private:
    KLAgoraLiveManager();
    int ownUid() const;

    KLAgoraVideoManager* videoManager = nullptr;
    KLAgoraMessageManager* messageManager = nullptr;
    QString appId;
    QString token;
    QString audioMixPath;
    KLAgoraLiveUserInfo userInfo;
};
