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

void LiveBacklog::update(LiveSocket* socket, qint64 bytes)
{
    qint64& held = m_bytes[socket];
    const qint64 before = held;
    held = bytes;
    m_totalBytes += bytes - before;
    if (bytes == 0)
        m_bytes.remove(socket);
    enforce();
}

void LiveBacklog::holdFrame(const QByteArray& frame)
{
    HeldFrame& held = m_frames[frame.constData()];
    if (held.receivers++ == 0) {
        held.bytes = frame.size();
        m_frameBytes += held.bytes;
        enforce();
    }
}

void LiveBacklog::releaseFrame(const QByteArray& frame)
{
    const auto it = m_frames.find(frame.constData());
    if (it == m_frames.end() || --it->receivers > 0)
        return;
    m_frameBytes -= it->bytes;
    gone(it->bytes);
    m_frames.erase(it);
}

void LiveBacklog::enforce()
{
    m_peakTotalBytes = std::max(m_peakTotalBytes, totalBytes());
    // A drop below reports nothing back, but the sockets it drops must not start another walk.
    if (m_limitBytes <= 0 || totalBytes() <= m_limitBytes || m_dropping)
        return;
    m_dropping = true;
    int droppedNow = 0;
    while (totalBytes() > m_limitBytes && !m_bytes.isEmpty()) {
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
    const qint64 bytes = it.value();
    m_totalBytes -= bytes;
    m_bytes.erase(it);
    gone(bytes);
}

void LiveBacklog::gone(qint64 heldBytes)
{
    m_freedSinceTrim += heldBytes;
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
