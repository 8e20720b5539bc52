/*
 * Keeps one-time codes keyed by phone and session, and gates both asking and issuing on RateLimit
 * counters, all under one mutex. ask() and issue() each read every relevant limit first and count
 * against all of them only when none asks for a wait; issue() then stores a fresh code that
 * consume() checks and erases.
 */
#include "VerificationCodes.h"

#include <QRandomGenerator>

#include <algorithm>

QString VerificationCodes::key(const QString& first, const QString& second)
{
    // The newline separator turns a pair of strings into one hash key, so (phone, source) and
    // (phone, session) pairs each get their own entry.
    return first + QLatin1Char('\n') + second;
}

qint64 VerificationCodes::ask(const QString& session, const QString& source, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    // Both waits are read before either is counted, so a refused question uses up neither the
    // session's nor the source's allowance.
    const qint64 wait =
        std::max(m_questionsBySession.waitMs(session, nowMs), m_questionsBySource.waitMs(source, nowMs));
    if (wait > 0)
        return wait;
    m_questionsBySession.add(session, nowMs);
    m_questionsBySource.add(source, nowMs);
    return 0;
}

QString VerificationCodes::issue(const QString& phone, const QString& session, const QString& source, qint64 nowMs,
                                 qint64* waitMs)
{
    QMutexLocker lock(&m_mutex);
    const QString numberAndSource = key(phone, source);
    // The longest of the three waits is reported, and only when all three are zero is the code
    // counted against each limit.
    const qint64 wait = std::max({m_codesByNumberAndSource.waitMs(numberAndSource, nowMs),
                                  m_codesBySource.waitMs(source, nowMs), m_codesBySession.waitMs(session, nowMs)});
    if (waitMs)
        *waitMs = wait;
    if (wait > 0)
        return QString();
    m_codesByNumberAndSource.add(numberAndSource, nowMs);
    m_codesBySource.add(source, nowMs);
    m_codesBySession.add(session, nowMs);
    // Expired codes are pruned only once the table has reached RateLimit::maxKeys entries.
    if (m_codes.size() >= RateLimit::maxKeys)
        forgetExpired(nowMs);
    // operator[] creates the entry or overwrites the session's earlier code for this phone.
    Entry& entry = m_codes[key(phone, session)];
    // bounded(1000000) gives 0 to 999999, padded to six digits, so 4217 becomes "004217".
    entry.code = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
    entry.expiresAtMs = nowMs + lifetimeMs;
    return entry.code;
}

bool VerificationCodes::consume(const QString& phone, const QString& session, const QString& code, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    // No entry means nothing is spent and the answer is false.
    const auto it = m_codes.find(key(phone, session));
    if (it == m_codes.end())
        return false;
    // Right or wrong, the code is spent: a wrong guess ends it.
    const bool right = nowMs < it->expiresAtMs && it->code == code;
    m_codes.erase(it);
    return right;
}

void VerificationCodes::forgetExpired(qint64 nowMs)
{
    for (auto it = m_codes.begin(); it != m_codes.end();) {
        if (it->expiresAtMs <= nowMs)
            it = m_codes.erase(it);
        else
            ++it;
    }
}
