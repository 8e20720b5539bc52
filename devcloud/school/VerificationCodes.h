#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

// The codes "serve/sendcode.json" would send by text message, per phone number: six digits, valid
// for ten minutes, used once, and void after five wrong guesses. Thread-safe.
class VerificationCodes
{
public:
    static constexpr qint64 lifetimeMs = 10 * 60 * 1000;
    static constexpr int maxAttempts = 5;

    // A new code for phone, replacing any earlier one.
    QString issue(const QString& phone, qint64 nowMs);
    // True when code is the live code of phone; it is then used up.
    bool consume(const QString& phone, const QString& code, qint64 nowMs);

private:
    struct Entry
    {
        QString code;
        qint64 expiresAtMs = 0;
        int attempts = 0;
    };
    QMutex m_mutex;
    QHash<QString, Entry> m_codes;
};
