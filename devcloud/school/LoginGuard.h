#pragma once

#include "RateLimit.h"

#include <QHash>
#include <QMutex>
#include <QString>

// Bounds password guessing at "auth/login.json", as a school's login service would, without ever
// locking an account's owner out.
//
// Wrong passwords are counted per account and per source (the peer address) within windowMs. Once
// an account has had accountFailures of them, from anywhere, each further wrong password pauses
// that account for the source that sent it: its next attempts there are refused unread for a pause
// that doubles with every wrong password beyond the limit, from firstPauseMs to longestPauseMs.
// A source that has not been guessing is not paused, so the owner's right password from their own
// machine still logs in while a stranger guesses. A source with sourceFailures wrong logins, to
// any accounts, pauses the same way for every account. The pauses end on their own and the counts
// with the window, so nothing lasts longer than that.
//
// Time is the caller's (the school's clock). Thread-safe.
class LoginGuard
{
public:
    static constexpr qint64 windowMs = 15 * 60 * 1000;
    static constexpr int accountFailures = 5;
    static constexpr int sourceFailures = 20;
    static constexpr qint64 firstPauseMs = 2000;
    static constexpr qint64 longestPauseMs = 5 * 60 * 1000;

    // 0 when source may try a password for account at nowMs; otherwise how long it must wait.
    // account names the account the attempt is for (its user id when it exists).
    qint64 waitMs(const QString& account, const QString& source, qint64 nowMs);
    // A wrong password (or an unknown account) from source.
    void failed(const QString& account, const QString& source, qint64 nowMs);
    // A right password from source: its pause for that account, if any, is over.
    void succeeded(const QString& account, const QString& source);

    // The pause after the nth wrong password beyond a limit (n from 0).
    static qint64 pauseMs(int beyond);

private:
    static QString pairKey(const QString& account, const QString& source);
    void forgetPauses(qint64 nowMs);

    QMutex m_mutex;
    RateLimit m_byAccount{accountFailures, windowMs};
    RateLimit m_bySource{sourceFailures, windowMs};
    QHash<QString, qint64> m_pausedUntilMs; // by pairKey(), and by source alone
};
