/*
 * Keeps pause deadlines for account-and-source pairs and for bare sources, fed by two
 * sliding-window failure counters. failed() counts a failure and may set a pause, waitMs() reports
 * the longer of the two pauses still running, and succeeded() lifts only the pair's pause. One
 * mutex guards the counters and the deadline table together, so a count and the pause it causes
 * always change as one step.
 */
#include "LoginGuard.h"

#include <algorithm>

QString LoginGuard::pairKey(const QString& account, const QString& source)
{
    return account + QLatin1Char('\n') + source;
}

qint64 LoginGuard::pauseMs(int beyond)
{
    // The loop stops once the cap is reached, so a huge beyond cannot overflow: beyond 0 gives
    // 2000 ms, beyond 3 gives 16000 ms, and beyond 8 reaches 512000, which is capped to 300000.
    qint64 pause = firstPauseMs;
    for (int i = 0; i < beyond && pause < longestPauseMs; ++i)
        pause *= 2;
    return std::min(pause, longestPauseMs);
}

qint64 LoginGuard::waitMs(const QString& account, const QString& source, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    const qint64 pairUntil = m_pausedUntilMs.value(pairKey(account, source));
    const qint64 sourceUntil = m_pausedUntilMs.value(source);
    // A missing key reads as 0, and a deadline already past gives a negative difference, so either
    // way the result is 0.
    return std::max<qint64>(0, std::max(pairUntil, sourceUntil) - nowMs);
}

void LoginGuard::failed(const QString& account, const QString& source, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    // A full table is pruned before the up to two insertions below, which keeps it near maxKeys.
    if (m_pausedUntilMs.size() >= RateLimit::maxKeys)
        forgetPauses(nowMs);
    const int forAccount = m_byAccount.add(account, nowMs);
    // With accountFailures at 5, the fifth failure in the window pauses the pair for pauseMs(0),
    // the sixth for pauseMs(1), and so on; insert() replaces any earlier deadline for the key.
    if (forAccount >= accountFailures)
        m_pausedUntilMs.insert(pairKey(account, source), nowMs + pauseMs(forAccount - accountFailures));
    const int fromSource = m_bySource.add(source, nowMs);
    if (fromSource >= sourceFailures)
        m_pausedUntilMs.insert(source, nowMs + pauseMs(fromSource - sourceFailures));
}

void LoginGuard::succeeded(const QString& account, const QString& source)
{
    QMutexLocker lock(&m_mutex);
    // The source's own pause stays, so a source that guessed at many accounts is still held back
    // after one right password.
    m_pausedUntilMs.remove(pairKey(account, source));
}

void LoginGuard::forgetPauses(qint64 nowMs)
{
    for (auto it = m_pausedUntilMs.begin(); it != m_pausedUntilMs.end();) {
        // First drops every pause that is already over.
        if (*it <= nowMs)
            it = m_pausedUntilMs.erase(it);
        else
            ++it;
    }
    // Full of running pauses: the table stays bounded, and pauses are short, so the soonest over go.
    if (m_pausedUntilMs.size() >= RateLimit::maxKeys) {
        QVector<QPair<qint64, QString>> byEnd;
        for (auto it = m_pausedUntilMs.cbegin(); it != m_pausedUntilMs.cend(); ++it)
            byEnd.append({*it, it.key()});
        std::sort(byEnd.begin(), byEnd.end());
        // Removing the first quarter of the list sorted by end frees room by dropping the pauses
        // that would end soonest.
        for (int i = 0; i < byEnd.size() / 4; ++i)
            m_pausedUntilMs.remove(byEnd.at(i).second);
    }
}
