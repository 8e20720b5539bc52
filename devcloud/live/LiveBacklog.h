#pragma once

#include <QHash>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

class LiveSocket;

// What waits unsent on all the live service's connections together. Each connection has its own
// bound (LiveSocket), but a bound per connection times the connections one address may open is
// gigabytes: past limitBytes in total, the connections holding the most are dropped, one after the
// other, until the sum is under it again. A class member that reads holds little (LiveContext), so
// those dropped are the ones that stopped reading.
//
// The sum is what the service really holds: each connection's socket buffer, and the messages and
// video frames waiting in the connections' outboxes (LiveSocket), each buffer once however many
// receivers wait for it (a message or frame relayed to a channel is one buffer shared by them all).
// Which connection holds the most is told by what waits for it (LiveSocket::bytesHeld), shared or not.
// What holding costs beside the bytes counts too: kBufferOverheadBytes a buffer held (its header and its
// entry here), and each outbox's queue entries as that connection's own (LiveSocket::queueBytes), so a
// crowd's many small messages are bounded by what they cost, not by their few bytes.
//
// What connections held is freed as they go, but the C library keeps freed memory for reuse; once
// connections that held a megabyte or more have gone, the service gives it back to the system
// (malloc_trim), at most every kTrimIntervalMs, so a run of drops costs one trim. (What a connection
// that reads again has sent is kept for reuse: the next backlog takes it.)
//
// It also keeps, for the service's figures, the most one connection that had not logged in made the
// service hold of what it sent (LiveSocket bounds it).
//
// Lives on the live service's thread; the sockets report to it from there.
class LiveBacklog : public QObject
{
    Q_OBJECT
public:
    explicit LiveBacklog(QObject* parent = nullptr);
    ~LiveBacklog() override;

    void setLimitBytes(qint64 bytes) { m_limitBytes = bytes; }
    qint64 limitBytes() const { return m_limitBytes; }

    // socket has waitingBytes waiting unsent now, of which ownBytes are its alone (its socket's buffer; the
    // rest is in buffers its outbox shares, held with hold()). May drop this or other sockets
    // (LiveSocket::dropNotReading), which then report nothing more.
    void update(LiveSocket* socket, qint64 waitingBytes, qint64 ownBytes);
    // socket has gone or was dropped; what it held is freed.
    void remove(LiveSocket* socket);
    // An outbox waits for buffer (a message or frame), or no longer does. Its bytes count while any
    // outbox waits for it, once. May drop sockets, as update() may. release() says what the buffer
    // counted when this was its last holder, else 0.
    void hold(const QByteArray& buffer);
    qint64 release(const QByteArray& buffer);
    // A connection that went (or was dropped) let go of heldBytes its outbox waited for (what release()
    // said): memory to give back. What an outbox sends is not: the next messages take it again, and
    // counting it had a busy class's service walk its heap twice a second.
    void discarded(qint64 heldBytes);
    // Bytes of the buffers outboxes wait for, counted once each.
    qint64 sharedBytes() const { return m_sharedBytes; }

    qint64 totalBytes() const { return m_ownBytes + m_sharedBytes; }
    // The largest totalBytes() has been, right after the write that made it.
    qint64 peakTotalBytes() const { return m_peakTotalBytes; }
    // Connections dropped for the total, not for their own bound.
    quint64 droppedCount() const { return m_dropped; }
    // Times memory was given back to the system.
    quint64 trimCount() const { return m_trims; }

    // A connection that has not logged in has the service hold bytes of what it sent (read from the
    // kernel and not yet handed on as a whole message).
    void noteHeldBeforeLogin(qint64 bytes) { m_peakHeldBeforeLoginBytes = qMax(m_peakHeldBeforeLoginBytes, bytes); }
    qint64 peakHeldBeforeLoginBytes() const { return m_peakHeldBeforeLoginBytes; }

    // What a buffer held costs beside its bytes: the buffer's header and the allocator's, and its node in
    // m_shared. Measured (tst_LiveCrowd) and rounded up.
    static constexpr qint64 kBufferOverheadBytes = 128;
    static constexpr qint64 kTrimAfterFreedBytes = 1024 * 1024;
    static constexpr int kTrimIntervalMs = 500;

private:
    // Drops the heaviest connections while the total is over the limit.
    void enforce();
    void gone(qint64 heldBytes);
    void trim();

    qint64 m_limitBytes = 0;
    struct Waiting
    {
        qint64 bytes = 0; // all that waits for the socket, which ranks it
        qint64 own = 0;   // of which its alone
        bool operator<(const Waiting& other) const { return bytes < other.bytes; }
    };
    QHash<LiveSocket*, Waiting> m_bytes;
    qint64 m_ownBytes = 0;
    struct Shared
    {
        qint64 bytes = 0;
        int holders = 0;
    };
    // By the buffer's data, which every copy of it shares.
    QHash<const char*, Shared> m_shared;
    qint64 m_sharedBytes = 0;
    qint64 m_peakTotalBytes = 0;
    qint64 m_peakHeldBeforeLoginBytes = 0;
    qint64 m_freedSinceTrim = 0;
    quint64 m_dropped = 0;
    quint64 m_trims = 0;
    bool m_dropping = false;
    QTimer m_trimTimer;
};
