/*
 * Drives the live media engine for the class. init fetches an engine once, from the test source or
 * from HYLiveEngineManager, connects its report signals to the slots here and initialises it with
 * the app id. Reports come back through those slots: the invalidated report stores the version and
 * queries devices, device reports rebuild the per-kind device lists, and member reports are
 * counted in KLAgoraTrafficLog and re-emitted through KLAgoraLiveNotify. Device choice runs
 * through updateDevices into setCurDevice, which remembers one device per kind in config.ini. Many
 * pass-through methods dereference engine directly and so need an init that found an engine first.
 */
#include "KLAgoraVideoManager.h"

#include "KLAgoraLiveNotify.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include "HYLiveEngineManager.h"
#include "HYLiveObject.h"
#include "HYLiveParams.h"
#include "IHYLiveAudioMixer.h"
#include "IHYLiveDeviceManager.h"
#include "IHYLiveEngine.h"

#include <QDebug>

namespace {

// The media library's kind for each of ours, and back.
KLAgoraLiveDeviceType fromEngineKind(HYLiveDeviceType kind)
{
    switch (kind) {
    case HYLiveDeviceMicphone: return KLAgoraLiveDeviceMicphone;
    case HYLiveDeviceCamera: return KLAgoraLiveDeviceCamera;
    case HYLiveDeviceSpeaker: break;
    }
    // The speaker kind, and any kind value the switch does not name, end here as our speaker kind.
    return KLAgoraLiveDeviceSpeaker;
}

// Matched by substring, so any device whose name contains either text is skipped.
bool isSkippedDevice(const QString& name)
{
    // Loopback drivers that would feed the class back into itself.
    return name.contains(QLatin1String("Soundflower (2ch)")) || name.contains(QLatin1String("Soundflower (64ch)"));
}

} // namespace

KLAgoraVideoManager::KLAgoraVideoManager(QObject* parent) : QObject(parent)
{
    // Chosen at construction, ahead of any init that asks HYLiveEngineManager for an engine.
    HYLiveEngineManager::instance().setLiveEngineType(HYLiveEngineManager::HYLiveEngineAgora);
}

void KLAgoraVideoManager::setEngineSource(EngineSource source)
{
    engineSource = std::move(source);
}

IHYLiveEngine* KLAgoraVideoManager::liveEngine() const
{
    return engine;
}

void KLAgoraVideoManager::init(const QString& id)
{
    // appId is stored on every call, but only the first call that finds an engine hands it to the
    // engine; later calls return just below.
    appId = id;
    if (engine != nullptr)
        return;
    // A set engineSource wins over the manager. When neither gives an engine, init warns and
    // leaves engine null, so a later init tries again.
    engine = engineSource ? engineSource() : HYLiveEngineManager::instance().getLiveEngine();
    if (engine == nullptr) {
        qWarning() << "no live media engine";
        return;
    }
    // Wired before engine->init() so that reports raised from init onward, such as the invalidated
    // report that starts device querying, reach these slots.
    HYLiveObject* events = engine->object();
    connect(events, &HYLiveObject::onLiveInvalidated, this, &KLAgoraVideoManager::onLiveInvalidated);
    connect(events, &HYLiveObject::onLiveInvalidateFail, this, &KLAgoraVideoManager::onLiveInvalidateFail);
    connect(events, &HYLiveObject::onLiveDeviceChange, this, &KLAgoraVideoManager::onLiveDeviceChange);
    connect(events, &HYLiveObject::onLiveDeviceUpdate, this, &KLAgoraVideoManager::onLiveDeviceUpdate);
    connect(events, &HYLiveObject::onLiveDeviceMute, this, &KLAgoraVideoManager::onLiveDeviceMute);
    connect(events, &HYLiveObject::onLiveJoinSuccess, this, &KLAgoraVideoManager::onLiveJoinSuccess);
    connect(events, &HYLiveObject::onLiveJoinFail, this, &KLAgoraVideoManager::onLiveJoinFail);
    connect(events, &HYLiveObject::onLiveUserLeave, this, &KLAgoraVideoManager::onLiveUserLeave);
    connect(events, &HYLiveObject::onLiveForceOffline, this, &KLAgoraVideoManager::onLiveForceOffline);
    connect(events, &HYLiveObject::onLiveVolumeChange, this, &KLAgoraVideoManager::onLiveVolumeChange);
    connect(events, &HYLiveObject::onLiveNetworkQuality, this, &KLAgoraVideoManager::onLiveNetworkQuality);
    connect(events, &HYLiveObject::onLiveNetworkResume, this, &KLAgoraVideoManager::onLiveNetworkResume);
    connect(events, &HYLiveObject::onLiveChannelMessage, this, &KLAgoraVideoManager::onLiveChannelMessage);
    connect(events, &HYLiveObject::onLiveNetworkDisconnected, this, &KLAgoraVideoManager::onLiveNetworkDisconnected);
    connect(events, &HYLiveObject::onLivePrivateSignal, this, &KLAgoraVideoManager::onLivePrivateSignal);

    HYLiveInitParams params;
    params.appId = appId;
    engine->setInitParams(params);
    engine->init();
}

QString KLAgoraVideoManager::getVersionNo() const
{
    return version;
}

void KLAgoraVideoManager::setLogPath(const QString& path)
{
    engine->setLogPath(path);
}

void KLAgoraVideoManager::joinClass(const QString& channel, const QString& channelKey, const QString& uid)
{
    HYLiveJoinParams params;
    params.uid = uid;
    params.channel = channel;
    params.token = channelKey;
    params.reserved = -1;
    engine->setJoinParams(params);
    engine->join();
    // Only a self role of 0 gets video profile 2, set right after the join is requested.
    if (KLAppConfig::instance()->getSelfInfo().role == 0)
        engine->setVideoProfile(HYLiveVideoProfile2);
}

void KLAgoraVideoManager::leaveClass()
{
    engine->leave();
}

void KLAgoraVideoManager::setupLocalVideo(IHYLiveVideoView* view)
{
    engine->setupLocalVideo(view);
}

void KLAgoraVideoManager::setupRemoteVideo(IHYLiveVideoView* view, int uid)
{
    engine->setupRemoteVideo(view, uid);
}

void KLAgoraVideoManager::muteLocalAudio(bool mute)
{
    engine->muteLocalAudio(mute);
}

void KLAgoraVideoManager::muteLocalVideo(bool mute)
{
    engine->muteLocalVideo(mute);
}

void KLAgoraVideoManager::muteRemoteAudio(bool mute, int uid)
{
    // The engine takes the uid first and the flag second, the reverse of this method's order.
    engine->muteRemoteAudio(uid, mute);
}

void KLAgoraVideoManager::muteRemoteVideo(bool mute, int uid)
{
    engine->muteRemoteVideo(uid, mute);
}

int KLAgoraVideoManager::volumePercent(float factor)
{
    // In double, so 0.999f * 100 stays below 100; the engine clamps to 0..400, so huge factors are
    // capped here only to keep the conversion defined.
    const double percent = static_cast<double>(factor) * 100.0;
    // Written as a negated comparison so NaN fails it and gives 0, as does anything at or below
    // -1e6. Examples: 1.5 gives 150, 0.999f gives 99, -0.5 gives -50 (truncated toward zero).
    if (!(percent > -1.0e6))
        return 0;
    if (percent > 1.0e6)
        return 1000000;
    return static_cast<int>(percent);
}

void KLAgoraVideoManager::addjustRecordVolume(float factor)
{
    engine->setRecordVolume(volumePercent(factor));
}

void KLAgoraVideoManager::addjustPlaybackVolume(float factor)
{
    engine->setPlayBackVolume(volumePercent(factor));
}

void KLAgoraVideoManager::setCaptureMode(int mode)
{
    engine->setCaptureMode(mode);
}

void KLAgoraVideoManager::queryDevices()
{
    // Does nothing when the engine has no device manager.
    if (IHYLiveDeviceManager* manager = engine->getDeviceManager())
        manager->queryDevices();
}

QList<KLAgoraLiveDevice> KLAgoraVideoManager::getDeviceByType(KLAgoraLiveDeviceType kind) const
{
    // A kind with no list answers an empty list.
    return devices.value(kind);
}

QString KLAgoraVideoManager::iniKey(KLAgoraLiveDeviceType kind)
{
    switch (kind) {
    case KLAgoraLiveDeviceMicphone: return QStringLiteral("devices/micphone");
    case KLAgoraLiveDeviceCamera: return QStringLiteral("devices/camera");
    case KLAgoraLiveDeviceSpeaker: break;
    }
    // Speakers, and any kind not named above, share this key.
    return QStringLiteral("devices/audio");
}

void KLAgoraVideoManager::setCurDevice(KLAgoraLiveDeviceType kind, const QString& id)
{
    // operator[] creates an empty list for a kind not yet present. With an empty list, the choice
    // stays empty and that empty choice is saved and applied.
    QList<KLAgoraLiveDevice>& list = devices[kind];
    QString choice;
    for (KLAgoraLiveDevice& device : list) {
        // Every device's flag is rewritten. With ids [A, B], id "B" marks only B; id "Z" marks
        // none, and the fallback below marks A and chooses A. Duplicate ids are all marked
        // current.
        device.current = device.id == id;
        if (device.current && choice.isEmpty())
            choice = id;
    }
    if (choice.isEmpty() && !list.isEmpty()) {
        // The device applied is also the one reported as current, so the class recording and the
        // settings dialog name the device really in use.
        list.first().current = true;
        choice = list.first().id;
    }
    // Saved before it is applied, and saved even when there is no device manager to apply it to.
    KLConfig::setIniValue(iniKey(kind), choice);

    IHYLiveDeviceManager* manager = engine != nullptr ? engine->getDeviceManager() : nullptr;
    if (manager == nullptr)
        return;
    switch (kind) {
    case KLAgoraLiveDeviceSpeaker: manager->setCurAudioDevice(choice); break;
    case KLAgoraLiveDeviceMicphone: manager->setCurMicphone(choice); break;
    case KLAgoraLiveDeviceCamera: manager->setCurCameraDevice(choice); break;
    }
}

void KLAgoraVideoManager::updateDevices()
{
    IHYLiveDeviceManager* manager = engine != nullptr ? engine->getDeviceManager() : nullptr;
    if (manager == nullptr)
        return;
    // devices.clear drops every kind. A kind the engine no longer reports loses its list, and
    // setCurDevice is not called for it.
    const QMap<HYLiveDeviceType, QList<HYLiveDevice>> found = manager->getDevices();
    devices.clear();
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        const QList<HYLiveDevice>& engineList = it.value();
        // An empty engine list adds no list and leaves that kind's saved choice untouched.
        if (engineList.isEmpty())
            continue;
        const KLAgoraLiveDeviceType kind = fromEngineKind(it.key());
        // The saved choice is the starting candidate; setCurDevice falls back to the first kept
        // device when the candidate is not among them.
        QString candidate = KLConfig::getIniValue(iniKey(kind)).toString();
        QList<KLAgoraLiveDevice>& list = devices[kind];
        for (const HYLiveDevice& device : engineList) {
            if (isSkippedDevice(device.name))
                continue;
            // A macOS aggregate of several outputs is what a user sets up to be heard everywhere.
            if (kind == KLAgoraLiveDeviceSpeaker && device.name.contains(QLatin1String("Multi-Output Device")))
                candidate = device.id;
            KLAgoraLiveDevice entry;
            entry.type = kind;
            entry.name = device.name;
            entry.id = device.id;
            list.append(entry);
        }
        // Taken from the unfiltered engine list, so this id may belong to a skipped device, and
        // then setCurDevice chooses the first kept one instead.
        if (candidate.isEmpty())
            candidate = engineList.first().id;
        // Applies the choice and writes it back to config.ini, so the next rebuild starts from it.
        setCurDevice(kind, candidate);
    }
}

void KLAgoraVideoManager::testPlayback(const QString& path)
{
    if (IHYLiveDeviceManager* manager = engine->getDeviceManager())
        manager->testAudioDevice(path, true);
}

void KLAgoraVideoManager::stopTestPlayback()
{
    if (IHYLiveDeviceManager* manager = engine->getDeviceManager())
        manager->testAudioDevice(QString(), false);
}

void KLAgoraVideoManager::testMicphone()
{
    if (IHYLiveDeviceManager* manager = engine->getDeviceManager())
        manager->testMicphone(true);
}

void KLAgoraVideoManager::stopTestMicphone()
{
    if (IHYLiveDeviceManager* manager = engine->getDeviceManager())
        manager->testMicphone(false);
}

void KLAgoraVideoManager::testCamera(IHYLiveVideoView* view)
{
    // The view is attached before the test starts; stopTestCamera detaches it with a null view
    // before stopping.
    engine->setupLocalVideo(view);
    if (IHYLiveDeviceManager* manager = engine->getDeviceManager())
        manager->testCamera(true);
}

void KLAgoraVideoManager::stopTestCamera()
{
    engine->setupLocalVideo(nullptr);
    if (IHYLiveDeviceManager* manager = engine->getDeviceManager())
        manager->testCamera(false);
}

void KLAgoraVideoManager::addjustMixAudioVolume(int volume)
{
    if (IHYLiveAudioMixer* mixer = engine != nullptr ? engine->getAudioMixer() : nullptr)
        mixer->addjustMixAudioVolume(volume);
}

void KLAgoraVideoManager::startAudioMixing(const QString& path, bool loopback)
{
    if (IHYLiveAudioMixer* mixer = engine != nullptr ? engine->getAudioMixer() : nullptr)
        mixer->startAudioMixing(path.toUtf8().constData(), loopback, false, 1);
}

void KLAgoraVideoManager::stopAudioMixing()
{
    if (IHYLiveAudioMixer* mixer = engine != nullptr ? engine->getAudioMixer() : nullptr)
        mixer->stopAudioMixing();
}

void KLAgoraVideoManager::pauseAudioMixing()
{
    if (IHYLiveAudioMixer* mixer = engine != nullptr ? engine->getAudioMixer() : nullptr)
        mixer->pauseAudioMixing();
}

void KLAgoraVideoManager::resumeAudioMixing()
{
    if (IHYLiveAudioMixer* mixer = engine != nullptr ? engine->getAudioMixer() : nullptr)
        mixer->resumeAudioMixing();
}

int KLAgoraVideoManager::getAudioMixingDuration()
{
    IHYLiveAudioMixer* mixer = engine != nullptr ? engine->getAudioMixer() : nullptr;
    // Answers 0 when there is no engine or mixer, as does the position query below.
    return mixer != nullptr ? mixer->getAudioMixingDuration() : 0;
}

int KLAgoraVideoManager::getAudioMixingCurrentPosition()
{
    IHYLiveAudioMixer* mixer = engine != nullptr ? engine->getAudioMixer() : nullptr;
    return mixer != nullptr ? mixer->getAudioMixingCurrentPosition() : 0;
}

bool KLAgoraVideoManager::isJoined() const
{
    // False until init has found an engine.
    return engine != nullptr && engine->isLogin();
}

void KLAgoraVideoManager::onLiveInvalidated(const QString& engineVersion)
{
    // getVersionNo answers an empty string until this report arrives.
    version = engineVersion;
    queryDevices();
}

void KLAgoraVideoManager::onLiveInvalidateFail(const QString&) {}

void KLAgoraVideoManager::onLiveDeviceChange(const QString& deviceId, int deviceType, bool isCanUse)
{
    // Logged, and then every kind's list is rebuilt, whatever isCanUse says.
    qInfo().noquote() << QStringLiteral("devices insert or out ") + deviceId << deviceType
                      << (isCanUse ? "true" : "false");
    updateDevices();
}

void KLAgoraVideoManager::onLiveDeviceUpdate()
{
    updateDevices();
}

void KLAgoraVideoManager::onLiveDeviceMute(const QString& userId, int deviceType, bool mute)
{
    // A member may switch as often as its connection allows: counted, never a line each.
    using Event = KLAgoraTrafficLog::Event;
    // Type 3 counts as a camera switch and type 1 as a microphone switch. Only the microphone
    // switch is announced through KLAgoraLiveNotify; every other type ends here.
    if (deviceType == 3)
        countEvent(userId, mute ? Event::CameraMuted : Event::CameraUnmuted);
    if (deviceType != 1)
        return;
    countEvent(userId, mute ? Event::MicrophoneMuted : Event::MicrophoneUnmuted);
    emit KLAgoraLiveNotify::instance().onAgoraLiveMicphoneMuted(userId.toInt(), mute);
}

void KLAgoraVideoManager::countEvent(const QString& userId, KLAgoraTrafficLog::Event event)
{
    // An empty uid is the own user, whose own doings the engine logs itself.
    if (!userId.isEmpty())
        KLAgoraTrafficLog::instance().event(userId, event);
}

void KLAgoraVideoManager::onLiveJoinSuccess(const QString& userId)
{
    countEvent(userId, KLAgoraTrafficLog::Event::JoinedMedia);
    // toInt gives 0 for a uid that is not numeric text, so such members are announced as uid 0.
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserJoin(userId.toInt());
}

void KLAgoraVideoManager::onLiveJoinFail(const QString&) {}

void KLAgoraVideoManager::onLiveUserLeave(const QString& userId)
{
    countEvent(userId, KLAgoraTrafficLog::Event::LeftMedia);
    emit KLAgoraLiveNotify::instance().onAgoraLiveUserLeave(userId.toInt());
}

void KLAgoraVideoManager::onLiveForceOffline() {}

void KLAgoraVideoManager::onLiveVolumeChange(const QString& userId, int volume)
{
    // Every level report is counted, so a speaking member adds many counts per interval but never
    // a line each.
    countEvent(userId, KLAgoraTrafficLog::Event::AudioLevel);
    emit KLAgoraLiveNotify::instance().onAgoraLiveVolumeChanged(userId.toInt(), volume);
}

void KLAgoraVideoManager::onLiveNetworkQuality(int quality)
{
    emit KLAgoraLiveNotify::instance().onAgoraLiveNetworkQuality(quality);
}

void KLAgoraVideoManager::onLiveNetworkResume()
{
    qInfo() << "video channel resume !";
    emit KLAgoraLiveNotify::instance().onAgoraLiveResume();
}

void KLAgoraVideoManager::onLiveChannelMessage(const QString&, const QString&)
{
    // KLAgoraMessageManager has its own connection for data-stream messages.
}

void KLAgoraVideoManager::onLiveNetworkDisconnected()
{
    qInfo() << "video channel disconnected !";
    emit KLAgoraLiveNotify::instance().onAgoraLiveDisconnected();
}

void KLAgoraVideoManager::onLivePrivateSignal(const QString& type, const QVariantMap& data)
{
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    // A missing or non-numeric key reads as 0 through toInt. Types not named here are dropped.
    if (type == QLatin1String("audio_quality")) {
        emit notify.onAgoraLiveVoiceQuality(data.value(QStringLiteral("quality")).toInt(),
                                            data.value(QStringLiteral("delay")).toInt(),
                                            data.value(QStringLiteral("userId")).toInt());
    } else if (type == QLatin1String("rtc_status")) {
        emit notify.onAgoraLiveRtcStatus(data.value(QStringLiteral("cputotal")).toInt(),
                                         data.value(QStringLiteral("recvBitRate")).toInt(),
                                         data.value(QStringLiteral("sendBitRate")).toInt());
    } else if (type == QLatin1String("audio_mix_event")) {
        emit notify.onAgoraLiveMixAudioState(data.value(QStringLiteral("type")).toString());
    }
}
