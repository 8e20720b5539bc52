#include "VerificationCodes.h"

#include <QRandomGenerator>

#include <algorithm>

void VerificationCodes::forgetBefore(Entry* entry, qint64 sinceMs)
{
    const auto older = [sinceMs](qint64 atMs) { return atMs <= sinceMs; };
    entry->issuedAtMs.erase(std::remove_if(entry->issuedAtMs.begin(), entry->issuedAtMs.end(), older),
                            entry->issuedAtMs.end());
    entry->failedAtMs.erase(std::remove_if(entry->failedAtMs.begin(), entry->failedAtMs.end(), older),
                            entry->failedAtMs.end());
}

QString VerificationCodes::issue(const QString& phone, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    Entry& entry = m_codes[phone];
    forgetBefore(&entry, nowMs - windowMs);
    if (entry.issuedAtMs.size() >= maxIssuesPerWindow || entry.failedAtMs.size() >= maxFailuresPerWindow)
        return QString();
    entry.code = QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
    entry.expiresAtMs = nowMs + lifetimeMs;
    entry.attempts = 0;
    entry.issuedAtMs.append(nowMs);
    return entry.code;
}

bool VerificationCodes::consume(const QString& phone, const QString& code, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_codes.find(phone);
    if (it == m_codes.end())
        return false;
    Entry& entry = *it;
    forgetBefore(&entry, nowMs - windowMs);
    if (entry.code.isEmpty() || nowMs >= entry.expiresAtMs || entry.attempts >= maxAttempts ||
        entry.failedAtMs.size() >= maxFailuresPerWindow) {
        entry.code.clear();
        return false;
    }
    if (entry.code != code) {
        ++entry.attempts;
        entry.failedAtMs.append(nowMs);
        return false;
    }
    entry.code.clear();
    return true;
}
