/*
 * Keeps the running sum of bytes waiting unsent across the live service's sockets: each socket's
 * own bytes in m_bytes, and the buffers their outboxes share in m_shared, each counted once.
 * update() and hold() raise the sum and call enforce(), which drops the heaviest sockets while it
 * exceeds the limit; remove(), release() and discarded() lower it. Freed bytes pass through
 * gone(), which after a megabyte arms a single-shot timer whose trim() hands memory back to the
 * system.
 */
#include "LiveBacklog.h"

#include "LiveLog.h"
#include "LiveSocket.h"

#include <malloc.h>

#include <algorithm>

LiveBacklog::LiveBacklog(QObject* parent) : QObject(parent), m_trimTimer(this)
{
    m_trimTimer.setSingleShot(true);
    connect(&m_trimTimer, &QTimer::timeout, this, &LiveBacklog::trim);
}

LiveBacklog::~LiveBacklog() = default;

void LiveBacklog::update(LiveSocket* socket, qint64 waitingBytes, qint64 ownBytes)
{
    Waiting& waiting = m_bytes[socket];
    // Applies the change only: own 300 before and 500 now adds 200.
    m_ownBytes += ownBytes - waiting.own;
    waiting.bytes = waitingBytes;
    waiting.own = ownBytes;
    // A socket with nothing waiting leaves the table, so it is never picked to drop.
    if (waitingBytes == 0 && ownBytes == 0)
        m_bytes.remove(socket);
    enforce();
}

void LiveBacklog::hold(const QByteArray& buffer)
{
    Shared& shared = m_shared[buffer.constData()];
    // Only the first holder adds the buffer: a 1000-byte buffer counts 1128 however many outboxes
    // hold it.
    if (shared.holders++ == 0) {
        shared.bytes = buffer.size() + kBufferOverheadBytes;
        m_sharedBytes += shared.bytes;
        enforce();
    }
}

qint64 LiveBacklog::release(const QByteArray& buffer)
{
    const auto it = m_shared.find(buffer.constData());
    // An unknown buffer, or a holder that is not the last, frees nothing.
    if (it == m_shared.end() || --it->holders > 0)
        return 0;
    const qint64 bytes = it->bytes;
    m_sharedBytes -= bytes;
    m_shared.erase(it);
    return bytes;
}

void LiveBacklog::discarded(qint64 heldBytes)
{
    gone(heldBytes);
}

void LiveBacklog::enforce()
{
    // The peak is taken before any drop lowers the total.
    m_peakTotalBytes = std::max(m_peakTotalBytes, totalBytes());
    // A drop below reports nothing back, but the sockets it drops must not start another walk.
    if (m_limitBytes <= 0 || totalBytes() <= m_limitBytes || m_dropping)
        return;
    m_dropping = true;
    int droppedNow = 0;
    while (totalBytes() > m_limitBytes && !m_bytes.isEmpty()) {
        // Ranked by Waiting::operator<, that is by all that waits for a socket, shared buffers
        // included, not its own bytes alone.
        auto heaviest = std::max_element(m_bytes.begin(), m_bytes.end());
        LiveSocket* const victim = heaviest.key();
        // Logged for the first of a run only: a flood of such connections is a flood of lines otherwise.
        if (droppedNow == 0) {
            qCWarning(lcLive).noquote() << "the live service's connections have" << totalBytes()
                                        << "bytes waiting unsent, over" << m_limitBytes
                                        << "- dropping the ones holding the most";
        }
        ++droppedNow;
        ++m_dropped;
        // Taken out of the sum before being told to drop, so the loop's test sees the lower total.
        remove(victim);
        victim->dropNotReading();
    }
    m_dropping = false;
}

void LiveBacklog::remove(LiveSocket* socket)
{
    const auto it = m_bytes.find(socket);
    if (it == m_bytes.end())
        return;
    const qint64 own = it->own;
    m_ownBytes -= own;
    m_bytes.erase(it);
    gone(own);
}

void LiveBacklog::gone(qint64 heldBytes)
{
    m_freedSinceTrim += heldBytes;
    // A running timer is left alone, so a run of drops costs one trim.
    if (m_freedSinceTrim >= kTrimAfterFreedBytes && !m_trimTimer.isActive())
        m_trimTimer.start(kTrimIntervalMs);
}

void LiveBacklog::trim()
{
    // Later than the drops that called for it: a dropped socket frees its buffer as it goes.
    m_freedSinceTrim = 0;
    ++m_trims;
    malloc_trim(0);
}
