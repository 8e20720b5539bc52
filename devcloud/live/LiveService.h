#pragma once

#include "LiveTokens.h"

#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

class QWebSocket;

// The live service of devcloud: the media endpoint ("/rtc") and the signalling endpoint
// ("/signaling") over loopback WebSockets (ws://127.0.0.1 only), speaking liveproto.
//
// Lives on the thread that created it and does all its work in that thread's event loop.
// Any connection that breaks the protocol is logged and closed on its own; the others carry on. A
// connection that has not logged in (signalling) or joined (media) is answered nothing but its login
// (and a few pings) and may send only small messages, and what waits unsent is bounded per connection
// and for the whole service.
class LiveService : public QObject
{
    Q_OBJECT
public:
    explicit LiveService(const QByteArray& secret, QObject* parent = nullptr);
    ~LiveService() override;

    bool listen(quint16 port = 0); // 127.0.0.1; 0 picks a free port
    quint16 port() const;
    QUrl url() const; // "ws://127.0.0.1:<port>"; endpoints are url + "/rtc" and url + "/signaling"
    const LiveTokens& tokens() const;

    // Stops listening and closes every connection.
    void close();

    // Counters for tests and logs.
    // Video frames not delivered to a receiver whose socket already had too many bytes waiting.
    quint64 framesDropped() const;
    // The most bytes seen waiting unsent on one connection right after a video frame was queued to it.
    qint64 peakBacklogBytes() const;
    // Connections closed because they broke the protocol.
    quint64 protocolViolations() const;
    // Open connections on either endpoint.
    int connectionCount() const;
    // Cuts the signalling connections of a logged-in account as a failing network would; how many.
    int dropSignalingAccount(const QString& account);

    // Bytes that may wait unsent on one receiver's socket before video frames to it are dropped.
    // Other kinds are never dropped.
    void setVideoBacklogLimitBytes(qint64 bytes);
    qint64 videoBacklogLimitBytes() const;
    // Bytes that may wait unsent on one connection before it is closed as not reading: what piles
    // up then cannot be dropped (presence, stream and channel messages, and the pongs QWebSocket
    // answers pings with; a connection that has not logged in is answered only a few pings, and
    // closed at the next). For connections made later.
    void setBacklogCloseLimitBytes(qint64 bytes);
    qint64 backlogCloseLimitBytes() const;
    // Bytes that may wait unsent on all connections together: beyond it, the connections holding the
    // most are closed as not reading until the sum is under it again (LiveContext tells why the
    // default). Memory they held goes back to the system soon after.
    void setTotalBacklogLimitBytes(qint64 bytes);
    qint64 totalBacklogLimitBytes() const;
    // Bytes waiting unsent on all connections now, and the most there have been.
    qint64 bytesWaiting() const;
    qint64 peakBytesWaiting() const;
    // Connections closed for the total, and times memory was given back to the system.
    quint64 connectionsDroppedForTotalBacklog() const;
    quint64 memoryTrims() const;
    // The most bytes of what one connection sent that the service held (read, not yet handed on as a
    // whole message) while the connection had not logged in or joined. Such a connection may send
    // messages of LiveSocket::kMaxMessageBytesBeforeLogin at most; a frame announcing more closes it
    // before its payload is read.
    qint64 peakBytesHeldBeforeLogin() const;

    // Longest a connection may take to finish its WebSocket handshake before it is closed.
    void setHandshakeTimeoutMs(int ms);
    int handshakeTimeoutMs() const;
    // Longest an upgraded connection may stay without logging in (signalling) or joining (media)
    // before it is dropped; 10 s unless set. For connections upgraded later.
    void setLoginTimeoutMs(int ms);
    int loginTimeoutMs() const;
    // Connections that have not logged in or joined yet, handshakes under way included, for the whole
    // service at a time. When a new connection would go beyond it, the oldest of them is dropped: an
    // honest client logs in within milliseconds of connecting, so it is never the oldest while
    // connections that stay idle pile up behind it. 1,000 unless set.
    void setMaxConnectionsBeforeLogin(int count);
    int maxConnectionsBeforeLogin() const;
    // Connections that have not logged in or joined now.
    int connectionsBeforeLogin() const;
    // Connections dropped for not logging in by their deadline, and for the bound above.
    quint64 loginDeadlinesPassed() const;
    quint64 droppedBeforeLogin() const;
    // Times the listener could not accept a connection for want of resources (descriptors), and
    // accepted again later.
    quint64 acceptFailures() const;
    // Descriptors the process's other listeners may hold: the live service leaves them free (LiveListener).
    void setDescriptorsForOthers(int descriptors);
    // Connections from one address at a time, handshakes under way included; one more is dropped
    // at once. Every client of this loopback-only service comes from 127.0.0.1, so this is the
    // service's own bound on open sockets.
    void setMaxConnectionsPerAddress(int count);
    int maxConnectionsPerAddress() const;

    // Who may be in which channel: true when the live uid (a signalling account is the decimal
    // text of its uid) may join channel, on either endpoint. devcloud wires the school's lesson
    // rosters here; without a check, as in the live service's own tests, everyone with a valid
    // key or token is admitted. Called on the service's thread at every join; it must not block.
    using MembershipCheck = std::function<bool(const QString& channel, quint32 uid)>;
    void setMembershipCheck(MembershipCheck check);

    // Channel, peer and stream messages one sender may have relayed on each endpoint: a burst of
    // burst, then perSecond a second (LiveContext tells why these defaults). Beyond that they are
    // dropped: a signalling send is answered SigSendResult with code OverSendLimit, and the sender is
    // sent SendLimited at most once a second.
    void setSendLimit(int perSecond, int burst);
    int sendPerSecond() const;
    int sendBurst() const;
    // The bytes of those messages one sender may have relayed on each endpoint: a burst of burst, then
    // bytesPerSecond (LiveContext tells why these defaults); beyond, as beyond setSendLimit.
    void setSendByteLimit(int bytesPerSecond, int burst);
    int sendBytesPerSecond() const;
    int sendByteBurst() const;
    // Messages dropped so far for being over their sender's limit, and of those, for their bytes.
    quint64 messagesOverLimit() const;
    // The most messages-to-a-member (video frames included) one channel of either endpoint was relayed in one
    // pass of the event loop: each channel gets a share of a pass (LiveFanOutBudget), so a crowd does not
    // hold the others back.
    qint64 peakChannelRelaysPerPass() const;
    quint64 messagesOverByteLimit() const;
    // What a member's state and media make the service send to the others, limited per sender on
    // each endpoint as messages are (LiveContext tells why these defaults).
    enum class EventKind
    {
        Presence,   // joins and leaves of a channel, on either endpoint
        Mutes,      // audio and video mute state
        AudioLevel, // microphone level reports
        VideoFrame, // relayed video frames
    };
    // Beyond the limit, the newest presence, mutes or level of each member waits and goes once the
    // sender's bucket allows (states in between are skipped); frames beyond it are dropped.
    void setEventLimit(EventKind kind, int perSecond, int burst);
    int eventPerSecond(EventKind kind) const;
    int eventBurst(EventKind kind) const;
    // Presence, mute and level events not sent at once for being over their sender's limit.
    quint64 eventsHeld() const;
    // Video frames dropped for being over their sender's limit.
    quint64 framesOverLimit() const;

    // Monotonic milliseconds for the send limits; tests inject their own to show what passes when.
    void setSendLimitClock(std::function<qint64()> nowMs);

    // Seconds since the epoch used to check credential expiry; tests inject a fixed clock.
    void setClock(std::function<qint64()> nowSecs);

signals:
    // A connection was closed for breaking the protocol; reason never holds a token or key.
    void protocolViolation(const QString& endpoint, const QString& reason);

private:
    void adopt(QWebSocket* socket);

    class Private;
    std::unique_ptr<Private> d;
};
