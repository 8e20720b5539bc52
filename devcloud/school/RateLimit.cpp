#include "RateLimit.h"

#include <algorithm>

QVector<qint64>* RateLimit::eventsOf(const QString& key, qint64 nowMs)
{
    const auto it = m_events.find(key);
    if (it == m_events.end())
        return nullptr;
    QVector<qint64>& events = *it;
    // In time order as long as the clock does not go back; one set back leaves later events that
    // simply count a little longer.
    const auto first =
        std::find_if(events.begin(), events.end(), [&](qint64 atMs) { return atMs > nowMs - m_windowMs; });
    events.erase(events.begin(), first);
    if (events.isEmpty()) {
        m_events.erase(it);
        return nullptr;
    }
    return &events;
}

int RateLimit::count(const QString& key, qint64 nowMs)
{
    const QVector<qint64>* events = eventsOf(key, nowMs);
    return events ? events->size() : 0;
}

qint64 RateLimit::waitMs(const QString& key, qint64 nowMs)
{
    const QVector<qint64>* events = eventsOf(key, nowMs);
    if (!events || events->size() < m_limit)
        return 0;
    // The event whose leaving brings the count below the limit.
    const qint64 leavesAtMs = events->at(events->size() - m_limit) + m_windowMs;
    return std::max<qint64>(1, leavesAtMs - nowMs);
}

int RateLimit::add(const QString& key, qint64 nowMs)
{
    QVector<qint64>* events = eventsOf(key, nowMs);
    if (!events) {
        if (m_events.size() >= maxKeys)
            forgetKeys(nowMs);
        events = &m_events[key];
    }
    if (events->size() >= maxEventsPerKey)
        events->removeFirst();
    events->append(nowMs);
    return events->size();
}

bool RateLimit::take(const QString& key, qint64 nowMs, qint64* waitMs)
{
    const qint64 wait = this->waitMs(key, nowMs);
    if (waitMs)
        *waitMs = wait;
    if (wait > 0)
        return false;
    add(key, nowMs);
    return true;
}

void RateLimit::forgetKeys(qint64 nowMs)
{
    for (auto it = m_events.begin(); it != m_events.end();) {
        if (it->isEmpty() || it->last() <= nowMs - m_windowMs)
            it = m_events.erase(it);
        else
            ++it;
    }
    // Still full of keys in use: the table must stay bounded, so the longest quiet give way.
    if (m_events.size() >= maxKeys) {
        QVector<QPair<qint64, QString>> byLast;
        byLast.reserve(m_events.size());
        for (auto it = m_events.cbegin(); it != m_events.cend(); ++it)
            byLast.append({it->last(), it.key()});
        std::sort(byLast.begin(), byLast.end());
        for (int i = 0; i < byLast.size() / 4; ++i)
            m_events.remove(byLast.at(i).second);
    }
}
