#pragma once

#include "RecordingHandler.h"
#include "RecordingObserver.h"
#include "RtcTimeline.h"

#include "RtcStandInEngine.h"

#include <QString>

class LiveService;

// One engine of a test: created, initialised with video on and its callbacks and frames recorded
// in one timeline; released when the peer goes.
class RtcPeer
{
public:
    static constexpr const char* kAppId = "tolvaneTest1";

    RtcPeer();
    ~RtcPeer();
    RtcPeer(const RtcPeer&) = delete;
    RtcPeer& operator=(const RtcPeer&) = delete;

    agora::rtc::IRtcEngine* engine() const { return m_engine; }
    RtcTimeline& timeline() { return m_timeline; }

    // Releases the engine now rather than when the peer goes; the timeline then holds all the engine
    // ever reported. Nothing else may be called afterwards.
    void release();

    // initialize, enableVideo and the frame observer; 0 or the first failing result.
    int initialize();

    // The engine-parameter calls, each through a new parameter interface.
    int setBool(const char* key, bool value);
    int setInt(const char* key, int value);
    int setString(const char* key, const char* value);
    int setObject(const char* key, const char* json);
    int setParameters(const char* json);
    int getBool(const char* key, bool* value);
    int getInt(const char* key, int* value);

    // Joins with a key the service issued for (channel, uid), unless key is given.
    int join(const LiveService& service, const QString& channel, quint32 uid, const QString& key = QString());
    // Waits for onJoinChannelSuccess after afterSeq; its uid, or 0 on time-out.
    quint32 waitJoined(qint64 afterSeq = -1);

    // A point in this engine's timeline after everything asked of it so far: a device is plugged
    // and unplugged, and the plug event's sequence number is returned once recorded.
    qint64 syncPoint();

private:
    RtcTimeline m_timeline;
    RecordingHandler m_handler;
    RecordingObserver m_observer;
    agora::rtc::IRtcEngine* m_engine;
};
