#pragma once

#include <QHash>
#include <QString>
#include <QVector>

// Events per key (a caller, an account, a number) within a sliding window: an event counts from
// its time until windowMs later. Time is the caller's (the school's clock). Memory is bounded: a
// key keeps at most maxEventsPerKey events (the oldest go first) and keys without an event in the
// window are forgotten once there are more than maxKeys. Not thread-safe: its owner guards it.
class RateLimit
{
public:
    static constexpr int maxEventsPerKey = 256;
    static constexpr int maxKeys = 65536;

    RateLimit(int limit, qint64 windowMs) : m_limit(limit), m_windowMs(windowMs) {}

    int limit() const { return m_limit; }
    qint64 windowMs() const { return m_windowMs; }

    // Events of key within the window at nowMs.
    int count(const QString& key, qint64 nowMs);
    // 0 when key has fewer than limit events in the window at nowMs; otherwise how long until the
    // oldest of them leaves it.
    qint64 waitMs(const QString& key, qint64 nowMs);
    // Counts an event of key at nowMs; returns the events now in the window.
    int add(const QString& key, qint64 nowMs);
    // waitMs(), and add() when it is 0: true when the event was within the limit and counted.
    bool take(const QString& key, qint64 nowMs, qint64* waitMs = nullptr);

private:
    QVector<qint64>* eventsOf(const QString& key, qint64 nowMs);
    void forgetKeys(qint64 nowMs);

    int m_limit;
    qint64 m_windowMs;
    QHash<QString, QVector<qint64>> m_events; // oldest first
};
