/*
 * Turns each engine callback into one event on a shared timeline, named after the callback and
 * carrying its arguments as QVariants in the parameter order. Text arguments are copied from UTF-8
 * and arrays are copied into Qt containers during the callback. The engine's pointers therefore
 * need not outlive the call. The handler keeps no state of its own beyond the timeline reference,
 * so it may be called from engine threads; any ordering or locking is the timeline's job.
 */
#include "RecordingHandler.h"

#include <QVariantMap>

using namespace agora::rtc;

RecordingHandler::RecordingHandler(RtcTimeline& timeline) : m_timeline(timeline) {}

void RecordingHandler::onWarning(int warn, const char* msg)
{
    // The message pointer is read only inside this call; tests find the code at args.at(0).
    m_timeline.record("Warning", {warn, QString::fromUtf8(msg)});
}

void RecordingHandler::onError(int err, const char* msg)
{
    m_timeline.record("Error", {err, QString::fromUtf8(msg)});
}

void RecordingHandler::onJoinChannelSuccess(const char* channel, unsigned int uid, int elapsed)
{
    m_timeline.record("JoinChannelSuccess", {QString::fromUtf8(channel), uid, elapsed});
}

void RecordingHandler::onRejoinChannelSuccess(const char* channel, unsigned int uid, int elapsed)
{
    m_timeline.record("RejoinChannelSuccess", {QString::fromUtf8(channel), uid, elapsed});
}

void RecordingHandler::onLeaveChannel(const RtcStats& stats)
{
    // Only duration and users are kept from the statistics, in that order.
    m_timeline.record("LeaveChannel", {stats.duration, stats.users});
}

void RecordingHandler::onUserJoined(unsigned int uid, int elapsed)
{
    m_timeline.record("UserJoined", {uid, elapsed});
}

void RecordingHandler::onUserOffline(unsigned int uid, OfflineReason reason)
{
    // Stored as a plain int, so tests compare it with int(kOfflineLeft) or int(kOfflineDropped).
    m_timeline.record("UserOffline", {uid, int(reason)});
}

void RecordingHandler::onUserMuteAudio(unsigned int uid, bool muted)
{
    m_timeline.record("UserMuteAudio", {uid, muted});
}

void RecordingHandler::onUserMuteVideo(unsigned int uid, bool muted)
{
    m_timeline.record("UserMuteVideo", {uid, muted});
}

void RecordingHandler::onAudioVolumeIndication(const SpeakerVolume* speakers, unsigned int speakerNumber,
                                               int totalVolume)
{
    // Keys are the uid as decimal text because QVariantMap keys are strings, e.g. uid 11 becomes
    // "11". A later speaker with the same uid overwrites an earlier one, and speakerNumber 0
    // records an empty map.
    QVariantMap volumes;
    for (unsigned int i = 0; i < speakerNumber; ++i)
        volumes.insert(QString::number(speakers[i].uid), speakers[i].volume);
    m_timeline.record("AudioVolumeIndication", {volumes, totalVolume});
}

void RecordingHandler::onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState)
{
    m_timeline.record("AudioDeviceStateChanged", {QString::fromUtf8(deviceId), deviceType, deviceState});
}

void RecordingHandler::onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState)
{
    m_timeline.record("VideoDeviceStateChanged", {QString::fromUtf8(deviceId), deviceType, deviceState});
}

void RecordingHandler::onRtcStats(const RtcStats& stats)
{
    // Tests read users at index 1 and bytes sent at index 2, so this order is relied on.
    m_timeline.record("RtcStats", {stats.duration, stats.users, stats.txBytes, stats.rxBytes});
}

void RecordingHandler::onConnectionInterrupted()
{
    // Argument-less callbacks get an empty list, so a check on args.at(0) must test for emptiness
    // first.
    m_timeline.record("ConnectionInterrupted");
}

void RecordingHandler::onConnectionLost()
{
    m_timeline.record("ConnectionLost");
}

void RecordingHandler::onCameraReady()
{
    m_timeline.record("CameraReady");
}

void RecordingHandler::onNetworkQuality(unsigned int uid, int txQuality, int rxQuality)
{
    m_timeline.record("NetworkQuality", {uid, txQuality, rxQuality});
}

void RecordingHandler::onAudioQuality(unsigned int uid, int quality, unsigned short delay, unsigned short lost)
{
    m_timeline.record("AudioQuality", {uid, quality, delay, lost});
}

void RecordingHandler::onFirstRemoteVideoDecoded(unsigned int uid, int width, int height, int elapsed)
{
    m_timeline.record("FirstRemoteVideoDecoded", {uid, width, height, elapsed});
}

void RecordingHandler::onFirstLocalVideoFrame(int width, int height, int elapsed)
{
    m_timeline.record("FirstLocalVideoFrame", {width, height, elapsed});
}

void RecordingHandler::onStreamMessage(unsigned int uid, int streamId, const char* data, size_t length)
{
    // The engine promises a zero byte after the data.
    const bool terminated = data[length] == '\0';
    // The bytes are copied with their full length, so zero bytes inside a message survive. The
    // fourth argument records the terminator check above.
    m_timeline.record("StreamMessage", {uid, streamId, QByteArray(data, int(length)), terminated});
}

void RecordingHandler::onAudioMixingFinished()
{
    m_timeline.record("AudioMixingFinished");
}

void RecordingHandler::onAudioMixingStateChanged(int state, int errorCode)
{
    m_timeline.record("AudioMixingStateChanged", {state, errorCode});
}
