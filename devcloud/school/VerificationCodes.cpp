#include "VerificationCodes.h"

#include <QRandomGenerator>

QString VerificationCodes::issue(const QString& phone, qint64 nowMs)
{
    const QString code =
        QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10, QLatin1Char('0'));
    QMutexLocker lock(&m_mutex);
    m_codes.insert(phone, Entry{code, nowMs + lifetimeMs, 0});
    return code;
}

bool VerificationCodes::consume(const QString& phone, const QString& code, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_codes.find(phone);
    if (it == m_codes.end())
        return false;
    if (nowMs >= it->expiresAtMs || it->attempts >= maxAttempts) {
        m_codes.erase(it);
        return false;
    }
    if (it->code != code) {
        ++it->attempts;
        return false;
    }
    m_codes.erase(it);
    return true;
}
