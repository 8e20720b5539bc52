#pragma once

#include "SyntheticCamera.h"

#include "RtcStandInEngine.h"

#include "LiveFrameAssembler.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>

class EngineCore;
class QWebSocket;

namespace liveproto {
struct LiveMessage;
enum class Kind : quint16;
} // namespace liveproto

// The thread side of one engine: its connection to the live service's media endpoint, its camera,
// its timers, and every callback it makes. Lives on the engine's own thread; every member function
// runs there, reached through queued calls from EngineCore.
class EngineWorker : public QObject
{
    Q_OBJECT

public:
    struct JoinRequest
    {
        quint64 generation = 0;
        QUrl url;
        QString appId;
        QString channel;
        QString token;
        quint32 uid = 0;
    };

    explicit EngineWorker(EngineCore& core);
    ~EngineWorker() override;

    // The media endpoint for a base URL (the override, else TOLVANE_LIVE_SERVICE), or an empty URL
    // and *why.
    static QUrl endpoint(const QByteArray& overrideUrl, QString* why);

    void start();
    // Leaves the channel, stops everything and ends the thread; nothing is reported after it.
    void stop();
    // The state changed: timers, camera and announced mutes follow it.
    void sync();
    void join(const JoinRequest& request);
    void leave(quint64 generation);
    void sendStreamMessage(quint64 generation, int streamId, const QByteArray& data);
    void mixingEvent(int state, int errorCode, bool finished);
    // onError(code, message) for a failure found after the call that caused it returned.
    void errorEvent(int code, const QByteArray& message);
    void deviceEvent(int type, const QByteArray& id, int state);
    void linkChanged();

private:
    enum class Link
    {
        None,       // no connection
        Connecting, // socket opening
        Joining,    // RtcJoin sent
        Joined,     // in the channel
        Leaving,    // RtcLeave sent
    };
    struct Member
    {
        bool audioMuted = false;
        bool videoMuted = false;
        int level = 0;
        bool frameSeen = false;
    };
    struct Outgoing
    {
        int streamId;
        QByteArray data;
    };

    void openSocket();
    void discardSocket();
    void onConnected();
    void onSocketStateChanged(QAbstractSocket::SocketState state);
    void onBinaryMessage(const QByteArray& bytes);
    void onLinkGone();
    void scheduleRetry();

    void handleJoined(const QJsonObject& body);
    void handleJoinRefused(const QJsonObject& body);
    void handleUserJoined(quint32 uid);
    void handleUserOffline(quint32 uid, int reason);
    void handleUserMuteState(quint32 uid, bool audioMuted, bool videoMuted);
    void handleStreamMessage(const liveproto::LiveMessage& message);
    void handleVideoFrame(const liveproto::LiveMessage& message);
    void handleError(const QJsonObject& body);

    void send(liveproto::Kind kind, const QJsonObject& body, const QByteArray& payload = QByteArray());
    void flushOutbox();
    void dropOutbox();
    void announceMutes();
    void finishLeave();

    void onCameraTick();
    void onLevelTick();
    void onIndicationTick();
    void onStatsTick();
    void onRecordingTestTick();
    void onMediaTick();
    void onRetry();
    void onLost();

    int ownLevel(qint64 nowMs);
    int microphoneLevel(qint64 nowMs, bool* present);
    int elapsedMs() const;
    agora::rtc::RtcStats stats(bool sinceLastReport);
    static void setTimer(QTimer& timer, bool run, int intervalMs);

    EngineCore& m_core;
    agora::rtc::IRtcEngineEventHandler* m_handler = nullptr;

    QWebSocket* m_socket = nullptr;
    Link m_link = Link::None;
    JoinRequest m_join;
    bool m_wantChannel = false; // between join and leave
    bool m_everJoined = false;  // the service confirmed this join once: later joins are rejoins
    bool m_interrupted = false; // onConnectionInterrupted told, not yet back
    bool m_lostReported = false;
    bool m_closedByService = false; // do not come back
    quint32 m_ownUid = 0;
    QMap<quint32, Member> m_members;
    std::deque<Outgoing> m_outbox;
    bool m_sentAudioMuted = false;
    bool m_sentVideoMuted = false;
    QElapsedTimer m_joinClock;

    QTimer m_cameraTimer;
    QTimer m_levelTimer;
    QTimer m_indicationTimer;
    QTimer m_statsTimer;
    QTimer m_recordingTestTimer;
    QTimer m_mediaTimer;
    QTimer m_retryTimer;
    QTimer m_lostTimer;
    QTimer m_leaveTimer;

    SyntheticCamera m_camera;
    QElapsedTimer m_cameraClock;

    // Traffic since the join, and at the last statistics report.
    quint64 m_txBytes = 0;
    quint64 m_rxBytes = 0;
    quint64 m_txVideoBytes = 0;
    quint64 m_rxVideoBytes = 0;
    // Video frames that come in parts, one under way per member at most; emptied with the connection.
    liveproto::LiveFrameAssembler m_frameParts;
    QElapsedTimer m_partRefusalClock;
    quint64 m_reportedTxBytes = 0;
    quint64 m_reportedRxBytes = 0;
    quint64 m_reportedTxVideoBytes = 0;
    quint64 m_reportedRxVideoBytes = 0;
    QElapsedTimer m_reportClock;
    double m_reportCpuSeconds = 0;
};
