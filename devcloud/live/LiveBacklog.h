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

    // socket has bytes waiting unsent now. May drop this or other sockets (LiveSocket::dropNotReading),
    // which then report nothing more.
    void update(LiveSocket* socket, qint64 bytes);
    // socket has gone or was dropped; what it held is freed.
    void remove(LiveSocket* socket);

    qint64 totalBytes() const { return m_totalBytes; }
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

    static constexpr qint64 kTrimAfterFreedBytes = 1024 * 1024;
    static constexpr int kTrimIntervalMs = 500;

private:
    void gone(qint64 heldBytes);
    void trim();

    qint64 m_limitBytes = 0;
    QHash<LiveSocket*, qint64> m_bytes;
    qint64 m_totalBytes = 0;
    qint64 m_peakTotalBytes = 0;
    qint64 m_peakHeldBeforeLoginBytes = 0;
    qint64 m_freedSinceTrim = 0;
    quint64 m_dropped = 0;
    quint64 m_trims = 0;
    bool m_dropping = false;
    QTimer m_trimTimer;
};
