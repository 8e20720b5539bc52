#pragma once

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>

// The codes "serve/sendcode.json" would send by text message, per phone number: six digits, valid
// for ten minutes, used once, and void after five wrong guesses. Guessing is bounded per number, not
// per code, so asking for a new code does not buy new guesses: within any windowMs a number takes
// at most maxFailuresPerWindow wrong guesses (beyond them no code of that number is accepted until
// the oldest leaves the window) and gets at most maxIssuesPerWindow codes. Time is the caller's
// (the school's clock). Only numbers of accounts reach it, so it holds a few entries. Thread-safe.
class VerificationCodes
{
public:
    static constexpr qint64 lifetimeMs = 10 * 60 * 1000;
    static constexpr int maxAttempts = 5; // wrong guesses that end one code
    static constexpr qint64 windowMs = 60 * 60 * 1000;
    static constexpr int maxFailuresPerWindow = 10;
    static constexpr int maxIssuesPerWindow = 5;

    // A new code for phone, replacing any earlier one; empty when phone may not have another now
    // (codes issued or wrong guesses within the window at their limit).
    QString issue(const QString& phone, qint64 nowMs);
    // True when code is the live code of phone and the number is not locked by wrong guesses; the
    // code is then used up. A wrong code counts against the code and the number.
    bool consume(const QString& phone, const QString& code, qint64 nowMs);

private:
    struct Entry
    {
        QString code; // empty: none live
        qint64 expiresAtMs = 0;
        int attempts = 0;           // wrong guesses of this code
        QVector<qint64> issuedAtMs; // within the window, oldest first
        QVector<qint64> failedAtMs; // within the window, oldest first
    };
    static void forgetBefore(Entry* entry, qint64 sinceMs);

    QMutex m_mutex;
    QHash<QString, Entry> m_codes;
};
