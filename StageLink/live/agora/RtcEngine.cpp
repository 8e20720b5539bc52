/*
 * Implements the live engine over the media SDK. init creates and initializes the SDK engine,
 * registers the frame observer and builds the device manager and the audio mixer. join starts the
 * preview, arms the event handler's join check and, when the join call is accepted, makes a fresh
 * message engine. release unregisters the observer and frees those parts before releasing the SDK
 * engine. Most settings go through short-lived Parameters objects. The video profile and log path
 * are stored, so init applies values set before the SDK engine existed.
 */
#include "RtcEngine.h"

#include "IHYLiveDeviceManager.h"
#include "RtcAudioMixer.h"
#include "RtcDeviceManager.h"
#include "RtcEventHandler.h"
#include "RtcJsonText.h"
#include "RtcMessageEngine.h"

#include "RtcFrameObserver.h"

#include "RtcStandInEngine.h"

#include <QDebug>

#include <algorithm>

using agora::rtc::IEngineParameter;
using agora::rtc::InterfaceHandle;

namespace {

constexpr int kNotInitialized = -agora::rtc::kErrNotInitialized;
// Upper limit for both signal volumes: setRecordVolume(500) sends 400, and setRecordVolume(-5)
// sends 0.
constexpr int kMaxSignalVolume = 400;

// The parameter interface for the length of one control.
class Parameters
{
public:
    explicit Parameters(agora::rtc::IRtcEngine* engine)
    {
        m_handle.queryInterface(engine, agora::rtc::kEngineParameterId);
    }

    IEngineParameter* get() const { return m_handle.get(); }
    // Every setter returns kNotInitialized when the query failed, so a caller can use a temporary
    // object without checking get() first.
    int setParameters(const QByteArray& json) const
    {
        return get() == nullptr ? kNotInitialized : get()->setParameters(json.constData());
    }
    int setObject(const char* key, const QByteArray& json) const
    {
        return get() == nullptr ? kNotInitialized : get()->setObject(key, json.constData());
    }
    int setInt(const char* key, int value) const
    {
        return get() == nullptr ? kNotInitialized : get()->setInt(key, value);
    }
    int setString(const char* key, const QByteArray& value) const
    {
        return get() == nullptr ? kNotInitialized : get()->setString(key, value.constData());
    }

private:
    InterfaceHandle<IEngineParameter> m_handle;
};

} // namespace

// The event handler and frame observer exist from construction, before any SDK engine, so init can
// hand them to the SDK.
RtcEngine::RtcEngine()
    : m_eventHandler(std::make_unique<RtcEventHandler>(this)), m_frameObserver(std::make_unique<RtcFrameObserver>())
{
}

RtcEngine::~RtcEngine()
{
    // release uses m_eventHandler, which is still alive here because members are destroyed only
    // after this body.
    release();
    // The frame observer goes after the media SDK, which no longer calls it; it stops the render
    // threads.
    m_frameObserver.reset();
}

void RtcEngine::init()
{
    // A second init is ignored while an SDK engine exists; after release, init builds a new one.
    if (isInited()) {
        qDebug("videoRtcEngine is already inited");
        return;
    }
    m_rtcEngine = createAgoraRtcEngine();

    int build = 0;
    const char* versionText = m_rtcEngine->getVersion(&build);
    // getVersion may return null. The version text is also sent with onLiveInvalidated.
    const QString version = QString::fromUtf8(versionText == nullptr ? "" : versionText);
    qInfo().noquote() << QStringLiteral("Agora Native SDK version:%1, verionNum:%2").arg(version).arg(build);

    // appId must outlive the initialize call, because the context holds only its pointer.
    const QByteArray appId = m_initParams.appId.toLatin1();
    agora::rtc::RtcEngineContext context;
    context.eventHandler = m_eventHandler.get();
    context.appId = appId.constData();
    // On failure the reason goes out through onLiveInvalidateFail, and the rest of the setup is
    // skipped.
    if (m_rtcEngine->initialize(context) != 0) {
        // The application id is a credential and stays out of the log.
        qInfo().nospace() << "initialize failed! this:" << static_cast<const void*>(this)
                          << " eventHandler:" << static_cast<const void*>(m_eventHandler.get());
        emit onLiveInvalidateFail(QStringLiteral("rtc engine initialize fail"));
        return;
    }
    if (m_rtcEngine->setChannelProfile(0) != 0) {
        qInfo("setChannelProfile failed!");
        emit onLiveInvalidateFail(QStringLiteral("setChannelProfile failed!"));
        return;
    }
    m_rtcEngine->setAudioProfile(0, 2);

    InterfaceHandle<agora::media::IMediaHub> media;
    // Registered only when the media interface can be had; without it, no frames reach the
    // observer.
    if (media.queryInterface(m_rtcEngine, agora::rtc::kMediaEngineId))
        media->registerVideoFrameObserver(m_frameObserver.get());

    if (m_rtcEngine->enableVideo() != 0)
        qCritical("enableVideo failed");

    // Made only after a successful initialize, so getDeviceManager and getAudioMixer return null
    // before that.
    m_deviceManager = std::make_unique<RtcDeviceManager>(this);
    m_audioMixer = std::make_unique<RtcAudioMixer>(this);

    const Parameters parameters(m_rtcEngine);
    if (parameters.get() != nullptr) {
        QByteArray indication;
        // Gives {"interval":100,"smooth":3}.
        RtcJsonText::format(&indication, "{\"interval\":%d,\"smooth\":%d}", 100, 3);
        parameters.setObject("che.audio.volume_indication", indication);
        // Starting signal volumes: recording 400, the kMaxSignalVolume limit, and playout 100.
        parameters.setInt("che.audio.record.signal.volume", 400);
        parameters.setInt("che.audio.playout.signal.volume", 100);
    }

    // Applies values stored by calls made before the SDK engine existed.
    setVideoProfile(m_videoProfile);
    if (!m_logPath.isEmpty())
        setLogPath(m_logPath);

    emit onLiveInvalidated(version);
}

void RtcEngine::join()
{
    qInfo().noquote().nospace() << "joinChannel: channel: " << m_joinParams.channel << " uid: " << m_joinParams.uid;
    // With no channel or no SDK engine, the method returns before the preview, and nothing is
    // emitted.
    if (m_joinParams.channel.isEmpty()) {
        qInfo("channel is empty!");
        return;
    }
    if (m_rtcEngine == nullptr) {
        qInfo("videoRtcEngine is nullptr !");
        return;
    }

    const Parameters mirror(m_rtcEngine);
    if (mirror.get() != nullptr)
        mirror.setString("che.video.localViewMirrorSetting", "disableMirror");

    if (m_rtcEngine->startPreview() != 0) {
        qInfo("startPreview failed");
        return;
    }

    const Parameters stream(m_rtcEngine);
    if (stream.get() != nullptr) {
        QByteArray setStream;
        // Gives {"che.video.setstream":{"uid":100,"stream":0}}.
        RtcJsonText::format(&setStream, "{\"che.video.setstream\":{\"uid\":%d,\"stream\":%d}}", 100, 0);
        stream.setParameters(setStream);
    }

    const QByteArray token = m_joinParams.token.toUtf8();
    const QByteArray channel = m_joinParams.channel.toUtf8();
    // Started before the join call, so a confirmation that comes back at once is not erased.
    m_eventHandler->startCheckAgoraJoin();
    const int result =
        m_rtcEngine->joinChannel(token.constData(), channel.constData(), nullptr, vendorUid(m_joinParams.uid));
    // After a refused call the join check keeps running, so onLiveJoinFail follows when its timer
    // fires unconfirmed.
    if (result != 0) {
        // The token is a credential and stays out of the log.
        qInfo().noquote().nospace() << "joinChannel failed : " << m_joinParams.channel << " errCode:" << result;
        return;
    }
    m_joined = true;
    // The old message engine is destroyed before the new one is made, so at most one exists.
    m_messageEngine.reset();
    m_messageEngine = std::make_unique<RtcMessageEngine>(this);
    m_messageEngine->init();
}

void RtcEngine::leave()
{
    qDebug("leaveChannel");
    // The engine is marked as left, and the join check stopped, even when the SDK call below
    // fails.
    m_joined = false;
    m_eventHandler->stopCheckAgoraJoin();
    if (m_rtcEngine == nullptr) {
        qCritical("videoRtcEngine is null");
        return;
    }
    const int result = m_rtcEngine->leaveChannel();
    if (result != 0) {
        qCritical("leaveChannel failed:ret:%d", result);
        return;
    }
    // The preview stops only after a successful leave.
    m_rtcEngine->stopPreview();
}

bool RtcEngine::isLogin()
{
    return m_joined;
}

void RtcEngine::release()
{
    m_joined = false;
    m_eventHandler->stopCheckAgoraJoin();
    if (m_rtcEngine == nullptr)
        return;
    {
        // The frame observer is unregistered first, before the parts that use the SDK are freed.
        InterfaceHandle<agora::media::IMediaHub> media;
        if (media.queryInterface(m_rtcEngine, agora::rtc::kMediaEngineId))
            media->registerVideoFrameObserver(nullptr);
    }
    // The message engine, mixer and device manager are freed before the SDK engine they query.
    m_messageEngine.reset();
    m_audioMixer.reset();
    m_deviceManager.reset();
    // Leaves the channel and returns only once no callback of the SDK runs any more.
    m_rtcEngine->release();
    m_rtcEngine = nullptr;
}

void RtcEngine::muteLocalAudio(bool mute)
{
    qDebug("mute local audio");
    const char* value = RtcJsonText::boolean(mute);
    QByteArray text;
    // mute true gives {"rtc.audio.mute_me":true,"che.audio.mute_me":true}.
    RtcJsonText::format(&text, "{\"rtc.audio.mute_me\":%s,\"che.audio.mute_me\":%s}", value, value);
    const int result = Parameters(m_rtcEngine).setParameters(text);
    if (result != 0)
        qInfo().noquote() << QStringLiteral("mute audio is failed, isMute:%1  errCode:%2").arg(int(mute)).arg(result);
}

void RtcEngine::muteLocalVideo(bool mute)
{
    qDebug("mute local video");
    const char* muted = RtcJsonText::boolean(mute);
    const char* running = RtcJsonText::boolean(!mute);
    int result;
    {
        const Parameters parameters(m_rtcEngine);
        QByteArray text;
        RtcJsonText::format(&text, "{\"rtc.video.mute_me\":%s,\"che.video.local.send\":%s}", muted, running);
        // Both texts are sent. Only the first one's result decides the log and the
        // onLiveDeviceMute signal.
        result = parameters.setParameters(text);
        // Stopped, not merely hidden: no capture, no local picture, nothing sent.
        RtcJsonText::format(&text,
                            "{\"rtc.video.capture\":%s,\"che.video.local.capture\":%s,"
                            "\"che.video.local.render\":%s,\"che.video.local.send\":%s}",
                            running, running, running, running);
        parameters.setParameters(text);
    }
    if (result != 0) {
        qInfo().noquote() << QStringLiteral("mute video is failed, isMute:%1  errCode:%2").arg(int(mute)).arg(result);
        return;
    }
    // Emitted with the join uid text, in the same form as a remote member's mute.
    emit onLiveDeviceMute(m_joinParams.uid, HYLiveDeviceCamera, mute);
}

void RtcEngine::setupLocalVideo(IHYLiveVideoView* view)
{
    // Frames of the own camera are keyed by kLocalVideoKey; remote frames are keyed by uid.
    m_frameObserver->registVideoRender(view, kLocalVideoKey);
}

void RtcEngine::setupRemoteVideo(IHYLiveVideoView* view, int uid)
{
    m_frameObserver->registVideoRender(view, uid);
}

namespace {

QByteArray mutePeer(int uid, bool mute)
{
    QByteArray text;
    // uid is sent as unsigned, like vendorUid's result: with a 32-bit unsigned int, -1 becomes
    // 4294967295.
    RtcJsonText::format(&text, "{\"uid\":%u,\"mute\":%s}", static_cast<unsigned int>(uid), RtcJsonText::boolean(mute));
    return text;
}

} // namespace

void RtcEngine::muteRemoteAudio(int uid, bool mute)
{
    if (Parameters(m_rtcEngine).setObject("rtc.audio.mute_peer", mutePeer(uid, mute)) == 0)
        qInfo("mute remote audio success");
    else
        qInfo("mute remote audio fail");
}

void RtcEngine::muteRemoteVideo(int uid, bool mute)
{
    if (Parameters(m_rtcEngine).setObject("rtc.video.mute_peer", mutePeer(uid, mute)) == 0)
        qInfo("mute remote video success");
    else
        qInfo("mute remote video fail");
}

void RtcEngine::setRecordVolume(int volume)
{
    const Parameters parameters(m_rtcEngine);
    if (parameters.get() != nullptr)
        parameters.setInt("che.audio.record.signal.volume", std::clamp(volume, 0, kMaxSignalVolume));
}

void RtcEngine::setPlayBackVolume(int volume)
{
    const Parameters parameters(m_rtcEngine);
    if (parameters.get() != nullptr)
        parameters.setInt("che.audio.playout.signal.volume", std::clamp(volume, 0, kMaxSignalVolume));
}

void RtcEngine::setLogPath(const QString& path)
{
    // Stored even without an SDK engine, so init can apply it.
    m_logPath = path;
    const QByteArray utf8 = m_logPath.toUtf8();
    qDebug("setLogFilePath:%s", utf8.constData());
    if (m_rtcEngine == nullptr)
        return;
    const Parameters parameters(m_rtcEngine);
    if (parameters.get() != nullptr)
        parameters.setString("rtc.log_file", utf8);
}

void RtcEngine::setVideoProfile(HYLiveVideoProfile profile)
{
    // Stored first, so init reapplies it when the SDK engine is created later.
    m_videoProfile = profile;
    if (m_rtcEngine != nullptr)
        m_rtcEngine->setVideoProfile(vendorVideoProfile(profile), false);
}

void RtcEngine::setInitParams(const HYLiveInitParams& params)
{
    // Only appId is copied from params.
    m_initParams.appId = params.appId;
}

void RtcEngine::setJoinParams(const HYLiveJoinParams& params)
{
    m_joinParams = params;
}

void RtcEngine::setCaptureMode(int mode)
{
    const int result = Parameters(m_rtcEngine).setInt("che.video.videoCaptureType", mode);
    // The log shows m_joinParams.reserved, not mode.
    qInfo().noquote().nospace() << "set capture mode " << m_joinParams.reserved
                                << (result == 0 ? " success " : " fail ");
}

bool RtcEngine::isInited()
{
    return m_rtcEngine != nullptr;
}

HYLiveInitParams& RtcEngine::getInitParams()
{
    return m_initParams;
}

HYLiveJoinParams& RtcEngine::getJoinParams()
{
    return m_joinParams;
}

IHYLiveDeviceManager* RtcEngine::getDeviceManager()
{
    return m_deviceManager.get();
}

IHYLiveAudioMixer* RtcEngine::getAudioMixer()
{
    return m_audioMixer.get();
}

IHYLiveMessageEngine* RtcEngine::getMessageEngine()
{
    return m_messageEngine.get();
}

HYLiveObject* RtcEngine::object()
{
    return this;
}

int RtcEngine::vendorVideoProfile(HYLiveVideoProfile profile)
{
    switch (profile) {
    case HYLiveVideoProfile1: return 30;
    case HYLiveVideoProfile2: return 40;
    case HYLiveVideoProfile3: return 50;
    case HYLiveVideoProfile4: return 60;
    // Any other profile, the default included, maps to 20.
    default: return 20;
    }
}

unsigned int RtcEngine::vendorUid(const QString& uid)
{
    bool ok = false;
    // Decimal only: "42" gives 42, while "abc", "-1" and "4294967296" all give 0.
    const uint value = uid.toUInt(&ok, 10);
    return ok ? value : 0;
}
