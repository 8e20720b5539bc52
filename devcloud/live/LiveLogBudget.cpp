#include "LiveLogBudget.h"

#include <QStringList>

#include <utility>

namespace {

// -1: no Scope on this thread.
thread_local int t_scopePool = -1;

} // namespace

LiveLogBudget::LiveLogBudget(std::function<qint64()> nowMs) : m_nowMs(std::move(nowMs)), m_intervalStartMs(m_nowMs()) {}

qint64 LiveLogBudget::budgetBytes(Pool pool)
{
    // 128,000 bytes per 10 s in all: 7 intervals, 896,000 bytes and their counting lines, stay under
    // 1 MB. A class of 30 logs a few kilobytes in its busiest 10 s.
    switch (pool) {
    case Pool::Members: return 44000;
    case Pool::Connections: return 28000;
    case Pool::Service: return 4000;
    case Pool::School: return 32000;
    case Pool::Codes: return 8000;
    case Pool::Process: return 12000;
    }
    return 0;
}

bool LiveLogBudget::admit(Pool pool, qint64 bytes)
{
    Tally& tally = m_tallies[size_t(pool)];
    if (tally.leftOutLines == 0 && tally.bytes + bytes <= budgetBytes(pool)) {
        tally.bytes += bytes;
        return true;
    }
    // Once one line is left out, so are the later ones of the interval, short or not: the log does
    // not show a flood's short lines and hide its long ones.
    ++tally.leftOutLines;
    return false;
}

QString LiveLogBudget::endIntervalIfOver()
{
    if (m_nowMs() - m_intervalStartMs < kIntervalMs)
        return QString();
    return endInterval();
}

QString LiveLogBudget::endInterval()
{
    const qint64 now = m_nowMs();
    static const char* const kNames[kPools] = {"members' joins, leaves and mutes",
                                               "connections and refused requests",
                                               "live service",
                                               "school",
                                               "password-reset codes",
                                               "other"};
    qint64 total = 0;
    QStringList parts;
    for (int i = 0; i < kPools; ++i) {
        if (m_tallies[size_t(i)].leftOutLines == 0)
            continue;
        total += m_tallies[size_t(i)].leftOutLines;
        parts << QStringLiteral("%1 %2").arg(m_tallies[size_t(i)].leftOutLines).arg(QLatin1String(kNames[i]));
    }
    // Intervals follow each other from the first: a quiet stretch is not one long interval.
    if (now - m_intervalStartMs >= kIntervalMs)
        m_intervalStartMs = now - (now - m_intervalStartMs) % kIntervalMs;
    m_tallies = {};
    if (total == 0)
        return QString();
    qint64 bound = 0;
    for (int i = 0; i < kPools; ++i)
        bound += budgetBytes(Pool(i));
    return QStringLiteral("devcloud: %1 log lines left out in %2 s (%3), over the log's bound of %4 bytes per %2 s")
        .arg(total)
        .arg(kIntervalMs / 1000)
        .arg(parts.join(QLatin1String(", ")))
        .arg(bound);
}

LiveLogBudget::Scope::Scope(Pool pool) : m_previous(t_scopePool)
{
    t_scopePool = int(pool);
}

LiveLogBudget::Scope::~Scope()
{
    t_scopePool = m_previous;
}

LiveLogBudget::Pool LiveLogBudget::Scope::current(Pool otherwise)
{
    return t_scopePool < 0 ? otherwise : Pool(t_scopePool);
}
