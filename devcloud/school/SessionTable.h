#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <deque>
#include <functional>

// The API tokens handed out at login.
//
// Account sessions outlive a restart of devcloud when the table has a file (setFile()): it is
// rewritten whole (under a temporary name, then renamed; readable by the owner only) whenever an
// account session opens, and restore() reads it at the next start, so programs that stayed open carry
// on with their tokens. Guest sessions stay in memory: they last a password reset, and anyone can
// open them, so they must not cost a rewrite of the file each.
//
// Nobody's login ends anyone else's session. An account holds at most maxSessionsPerAccount
// sessions: beyond them that account's own oldest gives way (one account logging in without end
// only logs itself out). Guest sessions (the anonymous login before a password reset, which anyone
// can open) are bounded per source, the peer address, and in all: beyond either bound a new guest
// session is refused rather than another one ended, so a caller flooding anonymous logins is turned
// away while every guest already in a reset keeps its session. Sessions leave the table when they
// expire. Time is the caller's (the school's clock). Thread-safe.
class SessionTable
{
public:
    struct Session
    {
        int userId = 0;
        int role = -1;
        bool guest = false; // the anonymous login before a password reset: no user behind it
        qint64 expiresAtMs = 0;
        QString source; // the peer address that opened it
    };

    static constexpr qint64 lifetimeMs = 7LL * 24 * 3600 * 1000;
    // A reset takes minutes; a guest session that lasted longer would hold its source's share long.
    static constexpr qint64 guestLifetimeMs = 2 * 3600LL * 1000;
    static constexpr int maxSessionsPerAccount = 16;
    static constexpr int maxGuestSessionsPerSource = 64;
    static constexpr int maxGuestSessions = 16384;

    // A new random token for the session, opened at nowMs; empty when it is a guest session and its
    // source, or the table, holds as many guest sessions as it may.
    QString open(const Session& session, qint64 nowMs);
    // The session of token while it lasts at nowMs; false for an unknown or expired token (which is
    // then dropped).
    bool find(const QString& token, qint64 nowMs, Session* session);
    // Sessions held now, expired ones not yet dropped included.
    int count() const;

    // The file that keeps the account sessions across restarts (empty: none). Before any other call.
    void setFile(const QString& filePath);
    // Whether an account (user id and role) still exists: a stored session naming anything else is
    // not restored.
    using AccountCheck = std::function<bool(int userId, int role)>;
    // Replaces the sessions held by the account sessions of the file that last at nowMs. A file that is
    // not one this table wrote is dropped whole, and so is each session in it that could not have been
    // opened here (a bad token, an unknown account, a lifetime longer than a session gets); either is
    // logged, tokens never. Beyond an account's bound its oldest restored sessions give way, as at
    // open(). The file is rewritten with what was kept. The number of sessions restored.
    int restore(qint64 nowMs, const AccountCheck& accountExists);

private:
    // Tokens in the order they were opened. Tokens of sessions dropped out of order (ended by
    // find() or beyond an account's bound) stay until they come up, or until the queue is swept.
    struct Queue
    {
        std::deque<QString> order;
        int held = 0;
    };
    void drop(QHash<QString, Session>::iterator it);
    // Drops the expired sessions at the front of queue.
    void dropExpired(Queue* queue, qint64 nowMs);
    void sweep(Queue* queue) const;
    void insertAccountSession(const QString& token, const Session& session);
    // Writes the account sessions that last at nowMs to the file; logs a failure.
    void saveLocked(qint64 nowMs) const;

    mutable QMutex m_mutex;
    QHash<QString, Session> m_sessions;
    Queue m_guests;
    Queue m_accounts;
    QHash<int, Queue> m_byAccount;        // by user id
    QHash<QString, int> m_guestsBySource; // guest sessions held per source
    QString m_filePath;
};
