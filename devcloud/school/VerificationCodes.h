#pragma once

#include "RateLimit.h"

#include <QHash>
#include <QMutex>
#include <QString>

// The codes "serve/sendcode.json" would send by text message: six digits, valid for ten minutes,
// used once.
//
// A code belongs to the number and to the caller that asked for it (its session): only that caller
// can use it, and its first wrong guess ends it, so guessing costs a new code every time while
// nobody else's guess touches it. Codes are limited per caller, never per number alone, so a stranger
// asking for codes or guessing cannot deny the number's owner a reset: within windowMs one source
// (the peer address) gets at most maxCodesPerNumberAndSource codes sent to one number and
// maxCodesPerSource in all, and one session maxCodesPerSession. Asking at all ("is this number
// registered?") is limited per session and per source as well (maxQuestionsPerSession and
// maxQuestionsPerSource within questionWindowMs).
//
// Time is the caller's (the school's clock). Thread-safe.
class VerificationCodes
{
public:
    static constexpr qint64 lifetimeMs = 10 * 60 * 1000;
    static constexpr qint64 windowMs = 60 * 60 * 1000;
    static constexpr int maxCodesPerNumberAndSource = 3;
    static constexpr int maxCodesPerSource = 12;
    static constexpr int maxCodesPerSession = 4;
    static constexpr qint64 questionWindowMs = 10 * 60 * 1000;
    static constexpr int maxQuestionsPerSession = 10;
    static constexpr int maxQuestionsPerSource = 30;

    // One question from session (its token) at source: 0 when it may be asked now and is counted;
    // otherwise how long until it may.
    qint64 ask(const QString& session, const QString& source, qint64 nowMs);
    // A new code for phone, for session at source, replacing the session's earlier one for phone;
    // empty with *waitMs set when one may not be sent now.
    QString issue(const QString& phone, const QString& session, const QString& source, qint64 nowMs,
                  qint64* waitMs = nullptr);
    // True when code is session's live code for phone; the code is then used up. A wrong code ends
    // session's code for phone.
    bool consume(const QString& phone, const QString& session, const QString& code, qint64 nowMs);

private:
    struct Entry
    {
        QString code;
        qint64 expiresAtMs = 0;
    };
    static QString key(const QString& first, const QString& second);
    void forgetExpired(qint64 nowMs);

    QMutex m_mutex;
    QHash<QString, Entry> m_codes; // by key(phone, session)
    RateLimit m_questionsBySession{maxQuestionsPerSession, questionWindowMs};
    RateLimit m_questionsBySource{maxQuestionsPerSource, questionWindowMs};
    RateLimit m_codesByNumberAndSource{maxCodesPerNumberAndSource, windowMs};
    RateLimit m_codesBySource{maxCodesPerSource, windowMs};
    RateLimit m_codesBySession{maxCodesPerSession, windowMs};
};
