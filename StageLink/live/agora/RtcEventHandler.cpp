/*
 * Receives the media SDK's callbacks and turns them into signals of the engine's HYLiveObject,
 * with logging. Besides forwarding, it keeps three pieces of state. The first is a join-check
 * timer, which emits onLiveJoinFail on its first timeout unless a join confirmation arrived before
 * it. The second is a mutex-guarded set of members whose first decoded video was already logged.
 * The third is m_memberLog, which limits per-member log lines. The engine calls
 * startCheckAgoraJoin before join and stopCheckAgoraJoin on leave and release. The own join and
 * leave callbacks clear the decoded set and flush the member log.
 */
#include "RtcEventHandler.h"

#include "HYLiveObject.h"
#include "IHYLiveDeviceManager.h"
#include "RtcEngine.h"

#include <QDebug>
#include <QMutexLocker>
#include <QVariantMap>

#include <climits>
#include <cstring>

namespace {

QString uidText(unsigned int uid)
{
    return QString::number(uid);
}

const char* orEmpty(const char* text)
{
    return text == nullptr ? "" : text;
}

} // namespace

RtcEventHandler::RtcEventHandler(RtcEngine* engine) : m_engine(engine), m_object(engine->object())
{
    // Repeating, but onJoinCheckTimeout stops it on its first firing, so each start gives exactly
    // one check.
    m_joinTimer.setSingleShot(false);
    m_joinTimer.setInterval(kJoinCheckIntervalMs);
    // Direct: the slot runs on the thread the timer belongs to, with no queue in between.
    connect(&m_joinTimer, &QTimer::timeout, this, &RtcEventHandler::onJoinCheckTimeout, Qt::DirectConnection);
}

RtcEventHandler::~RtcEventHandler() = default;

void RtcEventHandler::onJoinChannelSuccess(const char* channel, unsigned int uid, int /*elapsed*/)
{
    qInfo().noquote().nospace() << "onJoinChannelSuccess"
                                << " channel: " << QString::fromUtf8(orEmpty(channel)) << " uid: " << uid;
    // Lets a pending join check pass instead of failing.
    m_joinConfirmed = true;
    // A fresh channel: first-decoded logging and member counting start over.
    forgetDecodedUids();
    m_memberLog.flush();
    // The own join and other members' joins share this signal; here it carries the own uid.
    emit m_object->onLiveJoinSuccess(uidText(uid));
    emit m_object->onLiveNetworkResume();
}

void RtcEventHandler::onRejoinChannelSuccess(const char* channel, unsigned int uid, int /*elapsed*/)
{
    qInfo().noquote().nospace() << "onRejoinChannelSuccess"
                                << " channel: " << QString::fromUtf8(orEmpty(channel)) << " uid: " << uid;
    m_joinConfirmed = true;
    // A rejoin keeps the decoded set and the member log as they are.
    emit m_object->onLiveNetworkResume();
}

void RtcEventHandler::onLeaveChannel(const agora::rtc::RtcStats& stats)
{
    logRtcStats(QStringLiteral("onLeaveChannel"), stats);
    forgetDecodedUids();
    m_memberLog.flush();
    qInfo("leave channel");
    // An empty uid marks the own leave, as opposed to a member's uid from onUserOffline.
    emit m_object->onLiveUserLeave(QString());
}

// Other members' joins, leaves and mutes each write a line, so the log says when a member came, went
// and switched; a member can repeat each as often as its connection allows, so beyond a few lines an
// interval they are counted (RtcMemberEventLog). The program counts them too, with the member's other
// traffic.
void RtcEventHandler::onUserJoined(unsigned int uid, int /*elapsed*/)
{
    // Logging is limited per member; the signal is emitted for every event.
    if (m_memberLog.admit(uid))
        qInfo().noquote().nospace() << " onUserJoined"
                                    << " uid: " << uid;
    emit m_object->onLiveJoinSuccess(uidText(uid));
}

void RtcEventHandler::onUserOffline(unsigned int uid, agora::rtc::OfflineReason reason)
{
    if (m_memberLog.admit(uid))
        qInfo().noquote().nospace() << "onUserOffline"
                                    << " uid: " << uid << " reason: " << int(reason);
    emit m_object->onLiveUserLeave(uidText(uid));
}

void RtcEventHandler::onUserMuteAudio(unsigned int uid, bool muted)
{
    if (m_memberLog.admit(uid))
        qInfo().noquote() << QStringLiteral("onUserMuteAudio, uid:%1, muted:%2").arg(uid).arg(int(muted));
    emit m_object->onLiveDeviceMute(uidText(uid), HYLiveDeviceMicphone, muted);
}

void RtcEventHandler::onUserMuteVideo(unsigned int uid, bool muted)
{
    if (m_memberLog.admit(uid))
        qInfo().noquote() << QStringLiteral("onUserMuteVideo, uid:%1, muted:%2").arg(uid).arg(int(muted));
    emit m_object->onLiveDeviceMute(uidText(uid), HYLiveDeviceCamera, muted);
}

void RtcEventHandler::onError(int err, const char* msg)
{
    qInfo().noquote().nospace() << "err:" << err << " msg: " << QString::fromUtf8(orEmpty(msg));
}

int RtcEventHandler::scaledVolume(unsigned int volume)
{
    // Maps 0..255 onto 0..100, rounding down: 128 gives 50, and 255 gives 100.
    return static_cast<int>(static_cast<float>(volume) / 255.0f * 100.0f);
}

void RtcEventHandler::onAudioVolumeIndication(const agora::rtc::SpeakerVolume* speakers, unsigned int speakerNumber,
                                              int totalVolume)
{
    if (speakerNumber == 0 || speakers == nullptr)
        return;
    for (unsigned int i = 0; i < speakerNumber; ++i) {
        const agora::rtc::SpeakerVolume& speaker = speakers[i];
        // An entry with uid 0 is reported under an empty uid, with totalVolume instead of its own
        // volume. A negative total counts as 0.
        if (speaker.uid != 0) {
            emit m_object->onLiveVolumeChange(uidText(speaker.uid), scaledVolume(speaker.volume));
        } else {
            const unsigned int total = totalVolume < 0 ? 0u : static_cast<unsigned int>(totalVolume);
            emit m_object->onLiveVolumeChange(QString(), scaledVolume(total));
        }
    }
}

void RtcEventHandler::onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState)
{
    const QString id = QString::fromUtf8(orEmpty(deviceId));
    qInfo().noquote().nospace() << "onAudioDeviceStateChanged deviceId:" << id << " deviceType: " << deviceType;
    int type;
    // Other device types are dropped, and the state is reduced to active or not.
    switch (deviceType) {
    case agora::rtc::kRecordingDevice: type = HYLiveDeviceMicphone; break;
    case agora::rtc::kPlayoutDevice: type = HYLiveDeviceSpeaker; break;
    default: return;
    }
    emit m_object->onLiveDeviceChange(id, type, deviceState == agora::rtc::kDeviceActive);
}

void RtcEventHandler::onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState)
{
    const QString id = QString::fromUtf8(orEmpty(deviceId));
    qInfo().noquote().nospace() << "onVideoDeviceStateChanged deviceId:" << id << " deviceType: " << deviceType;
    if (deviceType != agora::rtc::kCaptureDevice)
        return;
    emit m_object->onLiveDeviceChange(id, HYLiveDeviceCamera, deviceState == agora::rtc::kDeviceActive);
}

void RtcEventHandler::onRefreshRecordingServiceStatus(int status)
{
    qInfo() << "onRefreshRecordingServiceStatus status:" << status;
}

void RtcEventHandler::onWarning(int warn, const char* msg)
{
    qDebug("agora onWarning:warn:%d, msg:%s", warn, orEmpty(msg));
}

void RtcEventHandler::onRtcStats(const agora::rtc::RtcStats& stats)
{
    QVariantMap data;
    data.insert(QStringLiteral("duration"), static_cast<int>(stats.duration));
    // Counts and rates are narrowed to int for the map.
    data.insert(QStringLiteral("sendBytes"), static_cast<int>(stats.txBytes));
    data.insert(QStringLiteral("recvBytes"), static_cast<int>(stats.rxBytes));
    // kbit/s to whole kilobytes per second.
    data.insert(QStringLiteral("sendBitRate"), static_cast<int>(stats.txKBitRate >> 3));
    data.insert(QStringLiteral("recvBitRate"), static_cast<int>(stats.rxKBitRate >> 3));
    data.insert(QStringLiteral("cpuapp"), stats.cpuAppUsage);
    data.insert(QStringLiteral("cputotal"), stats.cpuTotalUsage);
    emit m_object->onLivePrivateSignal(QStringLiteral("rtc_status"), data);
}

void RtcEventHandler::onApiCallExecuted(const char* api, int error)
{
    qDebug("onApiCallExecuted api:%s, error:%d", orEmpty(api), error);
}

void RtcEventHandler::onConnectionInterrupted()
{
    qInfo("ConnectionInterrupted");
    emit m_object->onLiveNetworkDisconnected();
}

void RtcEventHandler::onConnectionLost()
{
    qInfo("onConnectionLost");
    emit m_object->onLiveNetworkDisconnected();
}

void RtcEventHandler::onCameraReady()
{
    qDebug("rtc_camera_ready");
}

void RtcEventHandler::onNetworkQuality(unsigned int uid, int txQuality, int rxQuality)
{
    // Logs only when either direction is above 1. Only uid 0's send quality is forwarded.
    if (txQuality > 1 || rxQuality > 1) {
        qInfo().noquote() << QStringLiteral("onNetworkQuality::uid:%1, txQuality:%2, rxQuality:%3")
                                 .arg(uid)
                                 .arg(txQuality)
                                 .arg(rxQuality);
    }
    if (uid == 0)
        emit m_object->onLiveNetworkQuality(txQuality);
}

void RtcEventHandler::onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost)
{
    // Logged only above 2, but every report is forwarded with uid, quality and delay; the loss
    // figure is only logged.
    if (quality > 2) {
        qInfo().noquote()
            << "rtc_audio_quality"
            << QStringLiteral("{uid:%1,quality:%2,delay:%3,lost:%4}").arg(uid).arg(quality).arg(delay).arg(lost);
    }
    QVariantMap data;
    data.insert(QStringLiteral("userId"), uid);
    data.insert(QStringLiteral("quality"), quality);
    data.insert(QStringLiteral("delay"), int(delay));
    emit m_object->onLivePrivateSignal(QStringLiteral("audio_quality"), data);
}

void RtcEventHandler::onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed)
{
    // Reported again each time a member comes back; logged for its first time in this channel only,
    // so a member that leaves and joins without end adds nothing.
    {
        QMutexLocker lock(&m_decodedMutex);
        // Also returns once kMaxDecodedUids members are held, so the set cannot grow beyond that.
        // Later members go unlogged until the set is cleared.
        if (m_decodedUids.contains(uid) || m_decodedUids.size() >= kMaxDecodedUids)
            return;
        m_decodedUids.insert(uid);
    }
    qInfo().noquote()
        << "rtc_video_remote_video_decode_first"
        << QStringLiteral("{uid:%1,width:%2,height:%3,elapsed:%4}").arg(uid).arg(width).arg(height).arg(elapsed);
}

void RtcEventHandler::onFirstLocalVideoFrame(int width, int height, int elapsed)
{
    qInfo().noquote() << "rtc_video_local_video_first"
                      << QStringLiteral("{width:%1,height:%2,elapsed:%3}").arg(width).arg(height).arg(elapsed);
}

void RtcEventHandler::getRefreshRecordingServiceStatus() {}

void RtcEventHandler::onRequestChannelKey()
{
    qCritical("onRequestChannelKey");
}

void RtcEventHandler::onStreamMessage(unsigned int uid, int /*streamId*/, const char* data, size_t length)
{
    if (data == nullptr)
        return;
    // A length of -1 means up to the terminating zero.
    const size_t bytes = length == static_cast<size_t>(-1) ? std::strlen(data) : length;
    // QString::fromUtf8 takes an int length, so longer data is dropped.
    if (bytes > static_cast<size_t>(INT_MAX))
        return;
    // The message text comes first and the sender's uid second.
    emit m_object->onLiveChannelMessage(QString::fromUtf8(data, static_cast<int>(bytes)), uidText(uid));
}

void RtcEventHandler::onStreamMessageError(unsigned int uid, int streamId, int code, int missed, int cached)
{
    qInfo().noquote() << QStringLiteral("onStreamMessageError, uid:%1 streamId:%2 code:%3 missed:%4 cached:%5")
                             .arg(uid)
                             .arg(streamId)
                             .arg(code)
                             .arg(missed)
                             .arg(cached);
}

void RtcEventHandler::onRemoteAudioTransportStats(unsigned int, unsigned short, unsigned short, unsigned short) {}

void RtcEventHandler::onRemoteVideoTransportStats(unsigned int, unsigned short, unsigned short, unsigned short) {}

void RtcEventHandler::onAudioMixingFinished()
{
    QVariantMap data;
    data.insert(QStringLiteral("type"), QStringLiteral("finished"));
    emit m_object->onLivePrivateSignal(QStringLiteral("audio_mix_event"), data);
}

void RtcEventHandler::onAudioMixingStateChanged(int state, int /*errorCode*/)
{
    QString type;
    switch (state) {
    case agora::rtc::kMixingPlaying: type = QStringLiteral("playing"); break;
    case agora::rtc::kMixingPaused: type = QStringLiteral("paused"); break;
    case agora::rtc::kMixingStopped: type = QStringLiteral("stoped"); break;
    case agora::rtc::kMixingFailed: type = QStringLiteral("failed"); break;
    // Unknown states send nothing.
    default: return;
    }
    QVariantMap data;
    data.insert(QStringLiteral("type"), type);
    emit m_object->onLivePrivateSignal(QStringLiteral("audio_mix_event"), data);
}

void RtcEventHandler::forgetDecodedUids()
{
    QMutexLocker lock(&m_decodedMutex);
    m_decodedUids.clear();
}

void RtcEventHandler::startCheckAgoraJoin()
{
    // Cleared before the timer starts, so only a confirmation that arrives after this call counts.
    m_joinConfirmed = false;
    if (m_joinTimer.isActive())
        m_joinTimer.stop();
    // Uses m_joinCheckIntervalMs, which can differ from the kJoinCheckIntervalMs set in the
    // constructor.
    m_joinTimer.setInterval(m_joinCheckIntervalMs);
    m_joinTimer.start();
}

void RtcEventHandler::stopCheckAgoraJoin()
{
    m_joinConfirmed = false;
    if (m_joinTimer.isActive())
        m_joinTimer.stop();
}

void RtcEventHandler::onJoinCheckTimeout()
{
    // Stopped first, so the check fires once per start.
    m_joinTimer.stop();
    if (m_joinConfirmed) {
        qInfo("join Channel handle success");
        return;
    }
    qInfo("join channel faile , out of time");
    emit m_object->onLiveJoinFail(QStringLiteral("connect out of time"));
}

// One log line of the final channel statistics, written from onLeaveChannel.
void RtcEventHandler::logRtcStats(const QString& name, const agora::rtc::RtcStats& stats)
{
    qInfo().noquote().nospace() << name << " duration " << stats.duration << " stat.cpuAppUsage: " << stats.cpuAppUsage
                                << " stat.cpuTotalUsage: " << stats.cpuTotalUsage << " rxAudioKBitRate "
                                << stats.rxAudioKBitRate << " txAudioKBitRate " << stats.txAudioKBitRate
                                << " rxVideoKBitRate " << stats.rxVideoKBitRate << " txVideoKBitRate "
                                << stats.txVideoKBitRate << " rxKBitRate " << stats.rxKBitRate << " txKBitRate "
                                << stats.txKBitRate;
}
