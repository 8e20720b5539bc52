/*
 * Fake engine methods that log each request into a shared "calls" list as "name(args)" text and,
 * where the control waits on a report, emit it at once through the engine's HYLiveObject. The
 * device manager and mixer write into their owning FakeMediaEngine's list, so one list shows the
 * order of every request across all three. init() decides through failInit whether the device
 * manager and mixer become reachable. The two free functions fill KLAppConfig's room so the
 * control can resolve live uids to members.
 */
#include "AgoraFakes.h"

#include "KLAppConfig.h"

// Counts FakeImEngine instances currently alive, raised by the constructor and lowered by the
// destructor.
int FakeImEngine::alive = 0;

void FakeDeviceManager::queryDevices()
{
    calls->append("queryDevices()");
    // The update is emitted within the call, so a control that queries devices sees the report
    // before queryDevices() returns.
    emit events->onLiveDeviceUpdate();
}

void FakeDeviceManager::testCamera(bool on)
{
    // A bool passed to arg() is formatted as an int, so the entry reads "testCamera(1)" or
    // "testCamera(0)".
    calls->append(QString("testCamera(%1)").arg(on));
}

void FakeDeviceManager::testMicphone(bool on)
{
    calls->append(QString("testMicphone(%1)").arg(on));
}

void FakeDeviceManager::testAudioDevice(QString path, bool on)
{
    calls->append(QString("testAudioDevice(%1,%2)").arg(path).arg(on));
}

void FakeMixer::addjustMixAudioVolume(int volume)
{
    calls->append(QString("addjustMixAudioVolume(%1)").arg(volume));
}

int FakeMixer::startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle)
{
    calls->append(QString("startAudioMixing(%1,%2,%3,%4)")
                      .arg(QString::fromUtf8(filePath))
                      .arg(loopback)
                      .arg(replace)
                      .arg(cycle));
    // Every mixer action reports 0, so the control always sees success.
    return 0;
}

int FakeMixer::stopAudioMixing()
{
    calls->append("stopAudioMixing()");
    return 0;
}

int FakeMixer::pauseAudioMixing()
{
    calls->append("pauseAudioMixing()");
    return 0;
}

int FakeMixer::resumeAudioMixing()
{
    calls->append("resumeAudioMixing()");
    return 0;
}

bool FakeStream::sendGroupMessage(const QString& message, const QString& messageId)
{
    // Messages and ids are appended together, so sent and sentIds stay index-aligned.
    sent.append(message);
    sentIds.append(messageId);
    return true;
}

FakeMediaEngine::FakeMediaEngine() : deviceManager(&calls, &events), mixer(&calls) {}

FakeMediaEngine::~FakeMediaEngine() = default;

void FakeMediaEngine::init()
{
    calls.append("init()");
    // A refused init leaves inited false, so getDeviceManager() and getAudioMixer() keep returning
    // nullptr.
    if (failInit) {
        emit events.onLiveInvalidateFail("refused");
        return;
    }
    inited = true;
    emit events.onLiveInvalidated("9.9.9-fake");
}

void FakeMediaEngine::join()
{
    calls.append("join()");
    joined = true;
    // Only join() sets streamOpen, so getMessageEngine() returns nullptr until the first join.
    streamOpen = true;
}

void FakeMediaEngine::leave()
{
    calls.append("leave()");
    // leave() clears joined but not streamOpen, so the message stream stays reachable after
    // leaving.
    joined = false;
}

void FakeMediaEngine::muteLocalAudio(bool mute)
{
    calls.append(QString("muteLocalAudio(%1)").arg(mute));
}

void FakeMediaEngine::muteLocalVideo(bool mute)
{
    calls.append(QString("muteLocalVideo(%1)").arg(mute));
}

void FakeMediaEngine::setupLocalVideo(IHYLiveVideoView* view)
{
    calls.append(QString("setupLocalVideo(%1)").arg(view ? "view" : "null"));
}

void FakeMediaEngine::setupRemoteVideo(IHYLiveVideoView* view, int uid)
{
    calls.append(QString("setupRemoteVideo(%1,%2)").arg(view ? "view" : "null").arg(uid));
}

void FakeMediaEngine::muteRemoteAudio(int uid, bool mute)
{
    calls.append(QString("muteRemoteAudio(%1,%2)").arg(uid).arg(mute));
}

void FakeMediaEngine::muteRemoteVideo(int uid, bool mute)
{
    calls.append(QString("muteRemoteVideo(%1,%2)").arg(uid).arg(mute));
}

void FakeMediaEngine::setRecordVolume(int volume)
{
    calls.append(QString("setRecordVolume(%1)").arg(volume));
}

void FakeMediaEngine::setPlayBackVolume(int volume)
{
    calls.append(QString("setPlayBackVolume(%1)").arg(volume));
}

void FakeMediaEngine::setLogPath(const QString& path)
{
    calls.append("setLogPath(" + path + ")");
}

void FakeMediaEngine::setVideoProfile(HYLiveVideoProfile profile)
{
    calls.append(QString("setVideoProfile(%1)").arg(int(profile)));
}

void FakeMediaEngine::setInitParams(const HYLiveInitParams& params)
{
    initParams = params;
    calls.append("setInitParams(" + params.appId + ")");
}

void FakeMediaEngine::setJoinParams(const HYLiveJoinParams& params)
{
    joinParams = params;
    calls.append(QString("setJoinParams(%1,%2,%3)").arg(params.uid, params.channel).arg(params.reserved));
}

void FakeMediaEngine::setCaptureMode(int mode)
{
    calls.append(QString("setCaptureMode(%1)").arg(mode));
}

void FakeImEngine::login()
{
    calls.append("login()");
    // Without the flag nothing is emitted; a test that wants a successful login emits it itself.
    if (failWithinLogin)
        emit onLoginFail();
}

void FakeImEngine::sendMessage(const QString& message, const QString& messageId)
{
    sent.append(message);
    sentIds.append(messageId);
    // An empty account marks a channel message, which keeps sentTo aligned with sent.
    sentTo.append(QString());
}

void FakeImEngine::sendC2CMessage(const QString& message, const QString& account, const QString& messageId)
{
    sent.append(message);
    sentIds.append(messageId);
    sentTo.append(account);
}

KLAppUserInfo roomMember(int uid)
{
    KLAppUserInfo user;
    user.uid = uid;
    // Going through quint32 makes a negative, wrapped uid decode as unsigned; uid 1001 gives role
    // 1 and id 125, uid 1000 gives role 0 and id 125.
    user.role = int(quint32(uid) % 8);
    user.id = int(quint32(uid) / 8);
    return user;
}

void setRoomMembers(const QString& channel, const QVector<int>& uids, int materialId)
{
    KLAppRoomInfo room;
    room.channel = channel;
    room.materialId = materialId;
    for (int uid : uids)
        room.users.append(roomMember(uid));
    // Replaces any room set before, so each call defines the full membership.
    KLAppConfig::instance()->setRoomInfo(room);
}
