#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <deque>

// The API tokens handed out at login, kept in memory only: a restart of devcloud logs everybody out.
// Anyone can open a guest session, so the table is bounded: sessions leave it when they expire, and
// beyond maxGuestSessions or maxAccountSessions the oldest of that kind gives way. The two kinds are
// bounded apart, so anonymous logins never push out an account's session. Time is the caller's (the
// school's clock). Thread-safe.
class SessionTable
{
public:
    struct Session
    {
        int userId = 0;
        int role = -1;
        bool guest = false; // the anonymous login before a password reset: no user behind it
        qint64 expiresAtMs = 0;
    };

    static constexpr qint64 lifetimeMs = 7LL * 24 * 3600 * 1000;
    static constexpr int maxGuestSessions = 4096;
    static constexpr int maxAccountSessions = 16384;

    // A new random token for the session, opened at nowMs.
    QString open(const Session& session, qint64 nowMs);
    // The session of token while it lasts at nowMs; false for an unknown or expired token (which is
    // then dropped).
    bool find(const QString& token, qint64 nowMs, Session* session);
    // Sessions held now, expired ones not yet dropped included.
    int count() const;

private:
    // The sessions of one kind: their tokens in the order they were opened (a token find() dropped
    // stays there until it comes up) and how many of them are held.
    struct Kind
    {
        std::deque<QString> order;
        int held = 0;
    };
    Kind& kindOf(bool guest) { return guest ? m_guests : m_accounts; }
    // Drops the expired sessions at the front and the oldest beyond limit.
    void trim(Kind* kind, int limit, qint64 nowMs);

    mutable QMutex m_mutex;
    QHash<QString, Session> m_sessions;
    Kind m_guests;
    Kind m_accounts;
};
