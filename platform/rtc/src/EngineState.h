#pragma once

#include "EngineSettings.h"

#include "RtcStandInEngine.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <deque>
#include <map>
#include <memory>

class AudioFileReader;

// Set to end the open of a file started for a mixing or a playback test, which runs on a thread of its
// own (the file's judgement may take seconds): the mixing was stopped or replaced, or the engine goes.
using OpenStop = std::shared_ptr<std::atomic_bool>;

inline void stopOpen(OpenStop& stop)
{
    if (stop)
        stop->store(true);
    stop.reset();
}

// A file played into the call. Positions follow the machine clock, so they advance in real time
// and stand still while paused. A start first opens the file (opening) off the caller's thread; it
// plays (active) once that open reports back, unless stopped or replaced meanwhile.
struct MixingState
{
    bool opening = false; // started, its file being opened; openStop ends that open
    bool active = false;
    bool paused = false;
    bool loopback = false; // heard here only, not sent
    bool replace = false;  // the file instead of the microphone
    int cyclesLeft = 1;    // -1: until stopped
    qint64 durationMs = 0;
    qint64 startedAtMs = 0;    // clock when the current run began
    qint64 basePositionMs = 0; // position at startedAtMs
    int playoutVolume = 100;   // 0..100, what is heard here
    int publishVolume = 100;   // 0..100, what is sent
    int level = 0;             // 0..255, loudness of what was last played
    quint64 generation = 0;    // changes at every start, so a stale reader or open is never used
    std::shared_ptr<AudioFileReader> reader;
    OpenStop openStop;

    qint64 positionAt(qint64 nowMs) const
    {
        if (paused)
            return basePositionMs;
        const qint64 position = basePositionMs + (nowMs - startedAtMs);
        return position < 0 ? 0 : (position > durationMs ? durationMs : position);
    }
};

// The playback-device test: a file played on the speaker once, from when its open (off the caller's
// thread) reports back.
struct PlaybackTestState
{
    bool opening = false;
    bool active = false;
    qint64 startedAtMs = 0;
    qint64 durationMs = 0;
    quint64 generation = 0; // changes at every start, so a stale open is never used
    std::shared_ptr<AudioFileReader> reader;
    OpenStop openStop;

    qint64 positionAt(qint64 nowMs) const
    {
        const qint64 position = nowMs - startedAtMs;
        return position < 0 ? 0 : (position > durationMs ? durationMs : position);
    }
};

// The recent sends of one data stream, for its rate limits.
struct StreamBudget
{
    std::deque<std::pair<qint64, int>> recent; // clock, bytes
};

// Everything an engine's calls set and its thread reads. Guarded by the engine's mutex.
struct EngineState
{
    bool initialized = false;
    bool shutDown = false;
    agora::rtc::IRtcEngineEventHandler* handler = nullptr;
    QString appId;

    int channelProfile = 0;
    int audioProfile = 0;
    int audioScenario = 0;
    int videoProfile = 20;
    bool swapWidthAndHeight = false;
    bool videoEnabled = false;
    bool previewOn = false;
    bool cameraTestOn = false;
    int recordingTestIntervalMs = 0; // 0: no recording test
    PlaybackTestState playbackTest;

    // Engine parameters.
    bool audioMuted = false; // rtc.audio.mute_me / che.audio.mute_me
    bool videoMuted = false; // rtc.video.mute_me: told to the others, no frames sent
    bool localSend = true;   // che.video.local.send
    bool captureOn = true;   // rtc.video.capture / che.video.local.capture
    bool localRender = true; // che.video.local.render: frames to onCaptureVideoFrame
    int recordVolume = 100;  // 0..400 percent
    int playoutVolume = 100; // 0..400 percent
    int captureType = 0;     // che.video.videoCaptureType, passed through
    int indicationIntervalMs = 0;
    int indicationSmooth = 3;
    QString mirrorSetting = QStringLiteral("default");
    QString logFile;
    QSet<unsigned int> mutedPeerAudio;
    QSet<unsigned int> mutedPeerVideo;
    QHash<unsigned int, int> streamChoice; // 0 high, 1 low (half size)
    MixingState mixing;

    // Devices in use; empty when there is none of the kind.
    QByteArray playbackDevice;
    QByteArray recordingDevice;
    QByteArray captureDevice;

    // Channel: from an accepted joinChannel until leaveChannel or the end of the join.
    bool inChannel = false;
    quint64 joinGeneration = 0;
    std::map<int, StreamBudget> streams;
    int nextStreamId = 1;
    int queuedMessages = 0; // accepted sends not yet handed to the connection

    EngineSettings settings;
    bool linkDown = false;
};
