#pragma once

#include "HYLiveImParams.h"
#include "HYLiveObject.h"
#include "IHYLiveAudioMixer.h"
#include "IHYLiveDeviceManager.h"
#include "IHYLiveEngine.h"
#include "IHYLiveImEngine.h"
#include "IHYLiveMessageEngine.h"
#include "KLAppUserInfo.h"

#include <QStringList>
#include <QVector>

// Engines that record what the live-class control asks of them, so a test can drive the control's
// rules (device choice, login state, envelope paths) without a service. Reports are emitted by the
// test through object() / the engine's own signals.

class FakeDeviceManager final : public IHYLiveDeviceManager
{
public:
    explicit FakeDeviceManager(QStringList* calls, HYLiveObject* events) : calls(calls), events(events) {}
    void startDeviceTest() override {}
    void stopDeviceTest() override {}
    void queryDevices() override;
    QMap<HYLiveDeviceType, QList<HYLiveDevice>>& getDevices() override { return devices; }
    void setCurAudioDevice(const QString& id) override { calls->append("setCurAudioDevice(" + id + ")"); }
    HYLiveDevice& getCurAudioDevice() override { return none; }
    void setCurMicphone(const QString& id) override { calls->append("setCurMicphone(" + id + ")"); }
    HYLiveDevice& getCurMicphone() override { return none; }
    void setCurCameraDevice(const QString& id) override { calls->append("setCurCameraDevice(" + id + ")"); }
    HYLiveDevice& getCurCameraDevice() override { return none; }
    void testCamera(bool on) override;
    void testMicphone(bool on) override;
    void testAudioDevice(QString path, bool on) override;

    QMap<HYLiveDeviceType, QList<HYLiveDevice>> devices;

private:
    QStringList* calls;
    HYLiveObject* events;
    HYLiveDevice none;
};

class FakeMixer final : public IHYLiveAudioMixer
{
public:
    explicit FakeMixer(QStringList* calls) : calls(calls) {}
    void addjustMixAudioVolume(int volume) override;
    int startAudioMixing(const char* filePath, bool loopback, bool replace, int cycle) override;
    int stopAudioMixing() override;
    int pauseAudioMixing() override;
    int resumeAudioMixing() override;
    int getAudioMixingDuration() override { return 61000; }
    int getAudioMixingCurrentPosition() override { return 1500; }

private:
    QStringList* calls;
};

class FakeStream final : public IHYLiveMessageEngine
{
public:
    void init() override {}
    bool sendGroupMessage(const QString& message, const QString& messageId) override;
    bool sendC2CMessage(const QString&, const QString&, const QString&) override { return false; }

    QStringList sent;
    QStringList sentIds;
};

class FakeMediaEngine final : public IHYLiveEngine
{
public:
    FakeMediaEngine();
    ~FakeMediaEngine();

    void init() override;
    void join() override;
    void leave() override;
    bool isLogin() override { return joined; }
    void release() override {}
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
    bool isInited() override { return inited; }
    HYLiveInitParams& getInitParams() override { return initParams; }
    HYLiveJoinParams& getJoinParams() override { return joinParams; }
    IHYLiveDeviceManager* getDeviceManager() override { return inited ? &deviceManager : nullptr; }
    IHYLiveAudioMixer* getAudioMixer() override { return inited ? &mixer : nullptr; }
    IHYLiveMessageEngine* getMessageEngine() override { return streamOpen ? &stream : nullptr; }
    HYLiveObject* object() override { return &events; }

    // Calls as "name(args)", oldest first.
    QStringList calls;
    HYLiveObject events;
    FakeDeviceManager deviceManager;
    FakeMixer mixer;
    FakeStream stream;
    HYLiveInitParams initParams;
    HYLiveJoinParams joinParams;
    bool inited = false;
    bool joined = false;
    bool streamOpen = false;
    bool failInit = false;
};

class FakeImEngine final : public IHYLiveImEngine
{
    Q_OBJECT
public:
    FakeImEngine() { ++alive; }
    ~FakeImEngine() override { --alive; }

    void setParams(const HYLiveImParams& p) override { params = p; }
    void setSelfAtrr(const QString& name, const QString& value) override
    {
        calls.append("setSelfAtrr(" + name + "," + value + ")");
    }
    void getUserAtrr(const QString& account) override { calls.append("getUserAtrr(" + account + ")"); }
    void login() override;
    void logout() override { calls.append("logout()"); }
    void sendMessage(const QString& message, const QString& messageId) override;
    void sendC2CMessage(const QString& message, const QString& account, const QString& messageId) override;
    bool isConnected() override { return false; }

    HYLiveImParams params;
    QStringList calls;
    // Every message sent, on the channel or to one account, oldest first; sentTo says where each went:
    // empty for the channel, else the account of the peer message.
    QStringList sent;
    QStringList sentIds;
    QStringList sentTo;
    // When set, login() reports the failure within the call, as a refused instance would.
    bool failWithinLogin = false;

    static int alive;
};

// A room member as the school API lists one: the role is the live uid's last three bits, the
// school id the rest.
KLAppUserInfo roomMember(int uid);

// Makes the room of the live class on channel `channel`: the members `uids`, the lesson's
// material `materialId`.
void setRoomMembers(const QString& channel, const QVector<int>& uids, int materialId = 0);
