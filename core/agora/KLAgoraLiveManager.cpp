/*
 * Forwards the live-class calls to a media side and a signalling side that it creates as its
 * QObject children. initAgora stores the credentials and the user info, which joinIm and joinClass
 * use later. Comparing a uid with the own uid picks the local or the remote form of the video and
 * mute calls. Beyond that, only the remembered mixing path and the search for a current device add
 * logic of their own.
 */
#include "KLAgoraLiveManager.h"

#include "KLAgoraMessageManager.h"
#include "KLAgoraVideoManager.h"

KLAgoraLiveManager& KLAgoraLiveManager::instance()
{
    // A function-local static: built on the first call and destroyed at exit, taking both children
    // with it.
    static KLAgoraLiveManager manager;
    return manager;
}

KLAgoraLiveManager::KLAgoraLiveManager()
{
    // Parented to the manager, so neither side needs an explicit delete.
    videoManager = new KLAgoraVideoManager(this);
    messageManager = new KLAgoraMessageManager(this);
    // Both sides use one media engine: the one init set up (none before initAgora).
    messageManager->setMediaEngineSource([this] { return videoManager->liveEngine(); });
}

int KLAgoraLiveManager::ownUid() const
{
    // The uid is kept as text. toInt gives 0 when that text is empty, not a number or beyond int
    // range, and then uid 0 counts as the own uid in startVideo and in the mute calls.
    return userInfo.uid.toInt();
}

void KLAgoraLiveManager::initAgora(QString newAppId, QString newToken, const KLAgoraLiveUserInfo& info)
{
    // Stored before the engine is set up, because the later joins read appId, token and userInfo
    // from here, not from their own parameters.
    appId = std::move(newAppId);
    token = std::move(newToken);
    userInfo = info;
    videoManager->init(appId);
}

void KLAgoraLiveManager::uninitAgora() {}

void KLAgoraLiveManager::setLogPath(const QString& path)
{
    videoManager->setLogPath(path);
}

void KLAgoraLiveManager::joinIm(const QString& channel, const QString&)
{
    // A copy, so the stored userInfo stays unchanged; the engine's version number is added on
    // every join.
    KLAgoraLiveUserInfo info = userInfo;
    info.agoraVersion = videoManager->getVersionNo();
    messageManager->joinClass(appId, token, channel, info);
}

void KLAgoraLiveManager::joinClass(const QString& channel, const QString& channelKey)
{
    // The media uid is the one given to initAgora, not a parameter of this call.
    videoManager->joinClass(channel, channelKey, userInfo.uid);
}

void KLAgoraLiveManager::leaveClass()
{
    videoManager->leaveClass();
    messageManager->leaveClass();
}

bool KLAgoraLiveManager::isJoined()
{
    return videoManager->isJoined();
}

void KLAgoraLiveManager::sendData(const QString& type, const QString& content, int target)
{
    messageManager->sendData(type, content, target);
}

void KLAgoraLiveManager::getUserAtrr(int uid)
{
    messageManager->getUserAtrr(uid);
}

void KLAgoraLiveManager::startVideo(IHYLiveVideoView* view, int uid)
{
    // With an own uid of 1001, startVideo(view, 1001) sets up the local camera, and
    // startVideo(view, 2002) sets up the remote view of user 2002.
    if (uid == ownUid())
        videoManager->setupLocalVideo(view);
    else
        videoManager->setupRemoteVideo(view, uid);
}

void KLAgoraLiveManager::stopVideo(int uid)
{
    // A null view for the same uid, so stopping picks local or remote exactly as starting did.
    startVideo(nullptr, uid);
}

void KLAgoraLiveManager::muteAudio(bool mute, int uid)
{
    if (uid == ownUid())
        videoManager->muteLocalAudio(mute);
    else
        videoManager->muteRemoteAudio(mute, uid);
}

void KLAgoraLiveManager::muteVideo(bool mute, int uid)
{
    if (uid == ownUid())
        videoManager->muteLocalVideo(mute);
    else
        videoManager->muteRemoteVideo(mute, uid);
}

void KLAgoraLiveManager::addjustRecordVolume(float factor)
{
    videoManager->addjustRecordVolume(factor);
}

void KLAgoraLiveManager::addjustPlaybackVolume(float factor)
{
    videoManager->addjustPlaybackVolume(factor);
}

QList<KLAgoraLiveDevice> KLAgoraLiveManager::getAllDeviceByType(KLAgoraLiveDeviceType kind)
{
    return videoManager->getDeviceByType(kind);
}

void KLAgoraLiveManager::setCurDeviceByType(KLAgoraLiveDeviceType kind, const QString& id)
{
    videoManager->setCurDevice(kind, id);
}

KLAgoraLiveDevice KLAgoraLiveManager::getCurDeviceByType(KLAgoraLiveDeviceType kind)
{
    const QList<KLAgoraLiveDevice> list = videoManager->getDeviceByType(kind);
    // The first device flagged current wins; when none is flagged, a default record comes back.
    for (const KLAgoraLiveDevice& device : list) {
        if (device.current)
            return device;
    }
    return KLAgoraLiveDevice();
}

void KLAgoraLiveManager::queryDevices()
{
    videoManager->queryDevices();
}

void KLAgoraLiveManager::testPlayback(const QString& path)
{
    videoManager->testPlayback(path);
}

void KLAgoraLiveManager::stopTestPlayback()
{
    videoManager->stopTestPlayback();
}

void KLAgoraLiveManager::testMicphone()
{
    videoManager->testMicphone();
}

void KLAgoraLiveManager::stopTestMicphone()
{
    videoManager->stopTestMicphone();
}

void KLAgoraLiveManager::testCamera(IHYLiveVideoView* view)
{
    videoManager->testCamera(view);
}

void KLAgoraLiveManager::stopTestCamera()
{
    videoManager->stopTestCamera();
}

void KLAgoraLiveManager::setCaptureMode(int mode)
{
    videoManager->setCaptureMode(mode);
}

void KLAgoraLiveManager::startAudioMixing(const QString& path, bool loopback)
{
    // Recorded before the engine call and never cleared by stopAudioMixing, so getAudioMixPath
    // reports the last path requested.
    audioMixPath = path;
    videoManager->startAudioMixing(path, loopback);
}

void KLAgoraLiveManager::stopAudioMixing()
{
    videoManager->stopAudioMixing();
}

void KLAgoraLiveManager::pauseAudioMixing()
{
    videoManager->pauseAudioMixing();
}

void KLAgoraLiveManager::resumeAudioMixing()
{
    videoManager->resumeAudioMixing();
}

int KLAgoraLiveManager::getAudioMixingCurrentPosition()
{
    return videoManager->getAudioMixingCurrentPosition();
}

int KLAgoraLiveManager::getAudioMixingDuration()
{
    return videoManager->getAudioMixingDuration();
}

QString KLAgoraLiveManager::getAudioMixPath() const
{
    return audioMixPath;
}

void KLAgoraLiveManager::addjustMixAudioVolume(int volume)
{
    videoManager->addjustMixAudioVolume(volume);
}
