#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <QList>

#include <deque>
#include <list>

class LiveBacklog;

// One accepted TCP connection of the live service, as the WebSocket server gets it. It bounds
// what QtWebSockets leaves unbounded:
// - Bytes waiting unsent, whoever queued them. QWebSocket answers every ping with a pong on its
//   own, so a client that pings and never reads would otherwise grow the service without bound.
//   Past the bound the connection is dropped.
// - The handshake's duration and size. A connection that has not been answered its upgrade request by
//   the deadline (it sent nothing, or half a request) is dropped, and so is one whose request runs past
//   kMaxRequestBytes without its end.
// - What it reads ahead: the frame being received and 64 KiB more (4 KiB before login). A service that
//   falls behind its clients leaves the rest in the kernel, whose full buffers then slow the clients
//   down, instead of holding everything they send.
// - The size of a message, told by the header of each of its frames before its payload is read: a
//   connection that has not logged in may send messages of kMaxMessageBytesBeforeLogin at most (a login
//   or join is a few hundred bytes), others of setMaxMessageBytes(); the frames of a fragmented message
//   count together, and a control frame may carry 125 bytes, as the WebSocket standard says. A header
//   announcing more closes the connection with status 1009 (message too big) before any of the payload
//   is held: otherwise each of the connections an address may open could make the service hold a whole
//   message of the protocol's largest size (4 MB) while it trickles in. QWebSocket's own size limits are
//   checked only once the WebSocket layer reads the header, after the socket has taken in what came
//   with it, and are no bound on what a fragmented message holds before its last frame.
// - Pings before login. QWebSocket answers every ping with a pong on its own; a connection that has not
//   logged in (LivePeer::markLoggedIn) is answered at most kMaxPingsBeforeLogin of them and closed at
//   the next, with status 1008 (policy violation): it may be one of many an address opens, each
//   costing the service a pong for every ping it sends.
// - Masking. Every client frame must be masked, as the WebSocket standard requires; QtWebSockets
//   takes unmasked ones too. The frame headers are followed as the bytes arrive, before the
//   WebSocket layer gets to them (it reads from the event loop); an unmasked frame and all after
//   it are taken out, and the connection is closed with status 1002 (protocol error).
//
// It also sends what the service relays (the outbox), so a receiver that is behind costs the service
// what it really holds, once:
// - Messages are queued as they are (a message relayed to a channel is one buffer shared by every
//   receiver's queue) and written as WebSocket frames of at most kFragmentBytes, the next one only
//   once the socket's own buffer holds less than kOutboxLowWaterBytes. A receiver that keeps up gets
//   everything at once (the kernel takes it); one that is behind has at most a fragment in the socket's
//   buffer, the rest waits here, counted (bytesHeld) and bounded like the socket's buffer. Messages and
//   frame parts go straight to the kernel only while it holds a little unsent (32 KiB; the socket reports
//   room again below that, TCP_NOTSENT_LOWAT): its send buffer grows to megabytes on its own, and what it
//   holds can no longer be put in the order below. A whole frame goes to it at once, as a message waits
//   behind all of it anyway.
// - Queued messages are served fairly across their senders, so one member's backlog at a slow receiver
//   does not hold back another member's messages: each sender (sendFrom) has a queue of its own at this
//   receiver, kept only while it holds something, and the queues take turns by deficit round robin,
//   kQuantumBytes a turn. A sender's own messages keep their order exactly; messages of different
//   senders may pass each other. What the service says of a member (its joins and leaves, mutes, level)
//   and its answers to a member's own sends go in that member's queue, so a member's join notice comes
//   before its messages and its leave after them, and a result after the member's own message echoed.
// - The service's answers that change what the receiver is in (login, joins and leaves of its own, a
//   refused join, a logout, an error) are sent with sendMessage and keep their place against everything:
//   all queued before one goes before it, all queued after it after it. The client hears of its own
//   join before any message of the channel, and no message of a channel after its leave. They come
//   only from the receiver's own requests, so a receiver that is behind waits only for its own.
// - Video frames are not queued: each source has one slot holding its newest frame, which a newer
//   one replaces. A receiver that is behind skips frames, never messages, and a frame costs the
//   service one buffer however many receivers wait for it (LiveBacklog counts frames once). Messages
//   go before frames: a frame is taken only when no message waits.
// - A receiver that asked for frames in parts (setFrameDelivery) gets each frame as RtcVideoFramePart
//   messages of at most kFramePartBytes of its planes, each begun only when the socket's buffer is
//   empty, and queued messages go between them: a message waits behind one part at most. A frame begun
//   is finished (its newer frames wait in the slot, the newest kept), so a slow receiver still gets
//   whole frames; only a close, a drop, the receiver's leave (dropFrames) or its pace (below) abandons one.
//   Other receivers get each frame as one RtcVideoFrame message, which cannot be cut once begun.
// - The receiver's pace decides which frames it is sent: the newest it can take in time (a whole frame
//   within kFrameWithinMs, as messages wait behind it; a frame in parts within kFramePartsWithinMs, so it is
//   not stale when it comes and a slow receiver does not hold a large frame long). Each frame is timed from
//   its beginning until it has left whole. One that took too long, and a frame in parts that is on its way
//   to (after kPartsProbeMs, at the pace its parts have left so far), hold back frames larger than that
//   pace takes in time for kPaceHoldMs; then the next frame is sent and timed again, whatever its size. A
//   try that proves the receiver still too slow doubles the hold, up to kMaxPaceHoldMs; a frame taken in
//   time ends it. A frame in parts found too slow is abandoned (the client's assembler drops it when the
//   next frame of its source begins). So a receiver that stalled gets frames at the sender's rate again
//   within about kPaceHoldMs of reading again, and one that is slow gets the frames it can take.
// Control frames the WebSocket layer writes on its own (pongs, the close) go between fragments, as
// the WebSocket standard allows. Everything the service sends a peer goes through the outbox, so the
// fragments of one message are never interleaved with another message.
//
// Lives on the live service's thread. The dropping and closing happen from the event loop, never
// inside a read or write of the WebSocket layer.
class LiveSocket : public QTcpSocket
{
    Q_OBJECT
public:
    // backlogLimitBytes: bytes that may wait unsent before the connection is dropped. What waits is
    // also reported to backlog (the whole service's), which may drop the connection sooner.
    LiveSocket(qint64 backlogLimitBytes, LiveBacklog* backlog, QObject* parent);
    ~LiveSocket() override;

    // Takes over an accepted descriptor; false when the system refuses it.
    bool adoptDescriptor(qintptr descriptor);
    // Drops the connection unless the service has answered its upgrade request within timeoutMs.
    void startHandshakeDeadline(int timeoutMs);
    // The path of the upgrade request ("/rtc"); empty before it has arrived whole.
    QString requestPath() const { return m_requestPath; }

    // The connection logged in (or joined): its pings are answered from now on, and its messages may be
    // as large as setMaxMessageBytes() says.
    void markLoggedIn() { m_loggedIn = true; }
    // The largest message (all its frames' payloads) the connection may send once logged in; the codec's
    // largest message unless set.
    void setMaxMessageBytes(qint64 bytes) { m_maxMessageBytes = bytes; }
    // The socket closed the connection itself for breaking a rule above (the WebSocket layer was not told).
    bool hasRefused() const { return m_stage == Stage::Refused || m_stage == Stage::Dropped; }
    // Dropped as not reading, for the service's total backlog: nothing more is written, and the
    // connection goes as soon as the event loop runs.
    void dropNotReading();

    // Queues a whole binary message (a liveproto encoding) of the service's own that keeps its place against
    // everything queued before and after it; it is never dropped while the connection stays.
    void sendMessage(const QByteArray& message);
    // Queues a message in sender's queue (a non-empty name of the member it comes from or is about), served
    // fairly beside the other senders'; never dropped while the connection stays.
    void sendFrom(const QString& sender, const QByteArray& message);

    // A video frame as the service relays it: its whole encoding (RtcVideoFrame, one buffer every
    // receiver's slot shares), and what its parts are made of: the relayed body (with the sender's uid)
    // and where the planes begin in the encoding.
    struct VideoFrame
    {
        QByteArray encoded;
        QJsonObject body;
        qint64 planesAt = 0;
    };
    enum class FrameDelivery
    {
        Whole,  // one RtcVideoFrame message each
        InParts // RtcVideoFramePart messages of at most kFramePartBytes of the planes
    };
    void setFrameDelivery(FrameDelivery delivery) { m_frameDelivery = delivery; }
    // Puts the newest video frame of source in its slot; true when it replaced one that had not been begun
    // (that frame is skipped). It goes when no message waits and nothing is in the socket's buffer, unless
    // more than beginLimitBytes of messages wait then: it waits, and a newer frame replaces it.
    bool sendLatest(quint64 source, const VideoFrame& frame, qint64 beginLimitBytes);
    // Writes the messages waiting (and the rest of the one under way) into the socket's buffer now, so a
    // close the WebSocket layer sends next follows them; frames waiting are dropped. Nothing goes
    // through the outbox after it.
    void flushOutbox();
    // Bytes waiting for the receiver: the socket's buffer, the messages queued, the rest of the one under
    // way and what the queues themselves cost (queueBytes()). Frames waiting in their slots are not
    // counted here (LiveBacklog counts them once).
    qint64 bytesHeld() const;
    // What the outbox's queues cost beside the messages they hold: kQueuedEntryBytes a message waiting and
    // kSenderQueueBytes a sender's queue. A message relayed to a channel is one buffer however many
    // receivers wait for it, but each receiver's queue holds an entry of its own for it: a crowd's small
    // messages cost the service far more in entries than in their bytes. Counted as the connection's own
    // (LiveBacklog), so the connection's and the service's bounds bound them too.
    qint64 queueBytes() const { return m_queueBytes; }
    // Holds back what the WebSocket layer reads (bytesAvailable() says nothing waits) until
    // resumeReading(): the service has spent its share of a pass of the event loop on what this connection
    // sends (LiveFanOutBudget). What arrives meanwhile waits in the kernel, within the read-ahead bound.
    void holdReading() { m_readingHeld = true; }
    void resumeReading();
    bool readingHeld() const { return m_readingHeld; }
    // Bytes of video frames waiting for the receiver: the slots' and the rest of a frame under way.
    qint64 frameBytesHeld() const;
    // The client left its media channel: the frames waiting in the slots go, and so does the rest of a frame
    // sent in parts (a part under way is finished, as a WebSocket message cannot be cut). The next frame
    // begins at its beginning.
    void dropFrames();

    // The largest WebSocket frame the outbox writes. While the socket's buffer holds less than
    // kOutboxLowWaterBytes, messages are written on (small ones then leave together, in one system call);
    // a video frame is begun and written on only while the buffer is empty, so a receiver that is behind
    // holds one frame under way at most.
    static constexpr qint64 kFragmentBytes = 256 * 1024;
    static constexpr qint64 kOutboxLowWaterBytes = 16 * 1024;
    // What a sender's queue may send in one turn, at least one message: a small message of one sender
    // waits behind at most a turn of each other sender's.
    static constexpr qint64 kQuantumBytes = 16 * 1024;
    // What a message waiting in a queue and a sender's queue cost the service beside the message's own
    // bytes, counted by bytesHeld() and LiveBacklog. Measured (tst_LiveCrowd) and rounded up: an entry is a
    // pointer in its queue's array, which grows in steps; a sender's queue is a list node with its name, a
    // hash node, the array's block; a round is rare (one per answer of the service's own) and counts as
    // a sender's queue.
    static constexpr qint64 kQueuedEntryBytes = 64;
    static constexpr qint64 kSenderQueueBytes = 256;
    // The most of a frame's planes one RtcVideoFramePart carries.
    static constexpr qint64 kFramePartBytes = 64 * 1024;
    // How long a frame may take to leave at the receiver's pace: a whole frame (messages wait behind it),
    // and a frame in parts (messages go between its parts).
    static constexpr qint64 kFrameWithinMs = 1000;
    static constexpr qint64 kFramePartsWithinMs = 8000;
    // A frame in parts is judged on the pace of its parts once it has been under way this long.
    static constexpr qint64 kPartsProbeMs = 500;
    // How long frames too large for the receiver's pace are held back before one is tried again: the first
    // time, and at most after tries that proved it still too slow.
    static constexpr qint64 kPaceHoldMs = 1000;
    static constexpr qint64 kMaxPaceHoldMs = 16000;

    // Pings a connection that has not logged in is answered.
    static constexpr int kMaxPingsBeforeLogin = 8;
    // The largest message a connection that has not logged in may send: a login or a join is well under
    // 1 KB (its fields are short: an account of at most 128 bytes, a channel name of at most
    // LiveLimits::kMaxChannelNameBytes, a signed key or token of about a hundred characters), so this
    // leaves room for any valid one many times over.
    static constexpr qint64 kMaxMessageBytesBeforeLogin = 16 * 1024;
    // The longest upgrade request; a client's is a few hundred bytes.
    static constexpr int kMaxRequestBytes = 16 * 1024;
    // The largest payload of a control frame (ping, pong, close).
    static constexpr qint64 kMaxControlFrameBytes = 125;

    // What the WebSocket layer may read now. It asks before it takes a frame, after the last one it took:
    // the moment to read on from the kernel, should the read-ahead bound have stopped the reading.
    qint64 bytesAvailable() const override;

signals:
    // The client broke the WebSocket framing; the connection is being closed. reason holds no
    // client data.
    void protocolViolation(const QString& reason);

protected:
    qint64 writeData(const char* data, qint64 size) override;

private:
    QString describe() const;
    // Follows the request and frame headers through what arrived since the last call.
    void inspectArrivals();
    // How many of the size bytes at data are well-formed traffic; fewer once a frame broke the rules.
    qint64 inspect(const char* data, qint64 size);
    // Whether the kernel holds little enough unsent that a write may go straight to it.
    bool kernelTakesMore() const;
    // Bytes read from the kernel so far; -1 when the system does not tell.
    qint64 receivedBytes() const;
    enum class Refusal
    {
        ProtocolViolation, // status 1002, and protocolViolation() is emitted
        TooBig,            // status 1009, and protocolViolation() is emitted
        Policy             // status 1008: within the protocol, beyond what the service allows
    };
    void refuse(qint64 goodBytes, Refusal refusal, const QString& reason);
    // The read buffer's bound for a frame of frameBytes being received, with the read-ahead after it.
    void allowFrame(qint64 frameBytes);
    // A frame's payload has come whole.
    void frameEnded();
    // Tells the backlog what the service holds of a connection that has not logged in, given the stream
    // offsets of what the kernel handed over and of what the WebSocket layer took.
    void noteHeld(qint64 receivedBytes, qint64 consumedBytes);
    // Tells the backlog what waits now, if that changed.
    void reportBacklog();
    // Writes fragments of what waits while the socket's buffer is empty.
    void pumpOutbox();
    // The time a frame may take to leave at the receiver's pace, by how it gets frames.
    qint64 frameWithinMs() const;
    // The receiver proved too slow for a frame at bytesPerSecond: larger ones are held back for a while.
    void holdLargeFrames(qint64 bytesPerSecond);
    // A frame in parts is on its way to take longer than frameWithinMs(): abandons it and holds back frames
    // of its size. False when it goes on.
    bool abandonSlowPartedFrame();
    // The next message or frame to begin, into m_current; false when none may begin now.
    bool takeNext();
    // Queues message in sender's queue of the last round (a new round after a barrier).
    void enqueue(const QString& sender, const QByteArray& message);
    // The next queued message by the rounds' turns, out of its queue; false when none waits.
    bool takeMessage(QByteArray* message);
    // The next part of the frame sent in parts, into m_current.
    void takeFramePart();
    // Writes the next fragment of m_current, at most maxBytes of its payload.
    void writeFragment(qint64 maxBytes);
    // Forgets everything waiting in the outbox.
    void discardOutbox();
    // Closes the connection as not reading once bytesHeld() is over the bound; true when it did.
    bool checkBacklogBound();
    // What the outbox waits for (a queued message, a frame in its slot, the one under way) is counted once
    // by the backlog, however many outboxes share it.
    void hold(const QByteArray& buffer);
    // What the backlog counted for buffer when this was its last holder, else 0.
    qint64 release(const QByteArray& buffer);

    enum class Stage
    {
        Request,     // the HTTP upgrade request, up to its blank line
        FrameHeader, // a frame's first two bytes, its length extension and its mask
        Payload,
        Refused,
        Dropped, // an upgrade request too long; the connection goes without a word
        Blind    // the system does not tell what arrived; nothing is followed
    };

    qint64 m_backlogLimitBytes;
    QPointer<LiveBacklog> m_backlog;
    qint64 m_reportedBytes = 0;
    qint64 m_reportedOwnBytes = 0;
    bool m_overBacklog = false;
    bool m_loggedIn = false;
    int m_pingsBeforeLogin = 0;
    Refusal m_refusal = Refusal::ProtocolViolation;
    QString m_refusalReason;
    qint64 m_maxMessageBytes;
    // The message being received: the payload its frames announced so far, the payload of those that came
    // whole, and whether the frame being received is data, and the message's last.
    bool m_messageUnderWay = false;
    quint64 m_messageBytes = 0;
    quint64 m_messageTakenBytes = 0;
    bool m_frameIsData = false;
    bool m_frameIsFinal = false;
    bool m_answered = false; // the service wrote its answer to the upgrade request
    Stage m_stage = Stage::Request;
    qint64 m_inspectedBytes = 0; // of the stream, from its first byte
    QByteArray m_pending;        // the part of the request or of a frame header read so far
    quint64 m_payloadLeftBytes = 0;
    QString m_requestPath;

    // The outbox. Messages queue in rounds: a round holds the queues of its senders, which take turns; a
    // message of the service's own that keeps its place (sendMessage) is a round of its own, and the
    // messages queued after it begin the next. Only the first round is served.
    struct Outgoing
    {
        QByteArray bytes;
        quint64 order = 0;
        qint64 beginLimitBytes = 0; // frames only
        QJsonObject body;           // frames only: the relayed body
        qint64 planesAt = 0;        // frames only
    };
    struct SenderQueue
    {
        QString sender;
        // A QList rather than a std::deque: a deque takes half a kilobyte as soon as it is made, and a
        // receiver in a crowd has a queue for each member that sends.
        QList<QByteArray> messages;
        qint64 deficitBytes = 0;
    };
    struct Round
    {
        bool keepsPlace = false;       // one queue of sendMessage's messages, in order
        std::list<SenderQueue> queues; // the front one's turn
        QHash<QString, std::list<SenderQueue>::iterator> bySender;
    };
    std::deque<Round> m_rounds;
    qint64 m_queuedBytes = 0;
    qint64 m_queueBytes = 0; // what the rounds' queues and entries cost, by kQueuedEntryBytes and kSenderQueueBytes
    bool m_readingHeld = false;
    QHash<quint64, Outgoing> m_latest; // per source
    quint64 m_nextOrder = 0;
    enum class Current
    {
        None,
        Message,
        WholeFrame,
        FramePart
    };
    QByteArray m_current; // the message, frame or frame part under way
    qint64 m_currentOffset = 0;
    Current m_currentKind = Current::None;
    FrameDelivery m_frameDelivery = FrameDelivery::Whole;
    // The frame sent in parts (held for the backlog until its last part is taken), and how many bytes of
    // its planes went in parts taken so far.
    Outgoing m_partedFrame;
    qint64 m_partedOffset = 0;
    // A fragment of a whole frame is being written: it goes straight to the kernel however much that holds.
    bool m_writingWholeFrame = false;
    bool m_outboxClosed = false;
    bool m_pumping = false;
    // The pace the receiver took the last frame at, bytes a second (0: fast, or not known yet), and the
    // frame being timed: its size and when it began; its time ends when the socket's buffer is empty.
    // Frames larger than the pace takes in time are held back while m_paceClock is under m_paceHoldMs
    // (0: nothing is held back); m_paceRetry goes on with the outbox when the hold ends.
    qint64 m_paceHoldMs = 0;
    QElapsedTimer m_paceClock;
    QTimer* m_paceRetry = nullptr;
    // When the frame sent in parts began.
    QElapsedTimer m_partedClock;
    qint64 m_frameBytesPerSecond = 0;
    qint64 m_timedFrameBytes = 0;
    bool m_timingFrame = false;
    bool m_timedFrameWritten = false;
    QElapsedTimer m_frameClock;
};
