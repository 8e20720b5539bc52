#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

// The API tokens handed out at login, kept in memory only: a restart of devcloud logs everybody out.
// Thread-safe.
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

    // A new random token for the session.
    QString open(const Session& session);
    // The session of token while it lasts at nowMs; false for an unknown or expired token.
    bool find(const QString& token, qint64 nowMs, Session* session) const;

private:
    mutable QMutex m_mutex;
    QHash<QString, Session> m_sessions;
};
