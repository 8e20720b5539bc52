#pragma once

#include "RecordedRequest.h"

#include <QList>
#include <QMutex>

namespace httplib {
struct Request;
} // namespace httplib

// The latest requests devcloud's HTTPS side received, oldest first, for tests. Anyone may send
// requests, without a token too, so what it keeps is bounded: the newest requests up to capacity and
// retainedBytesLimit, and of each body only its start. Thread-safe: handlers record from the
// server's threads while a test reads on its own.
class RequestLog
{
public:
    static constexpr int capacity = 256;
    // Every body the API takes from the client is shorter; what is longer only needs recognising.
    static constexpr int bodyPrefixBytes = 512;
    // Heads are bounded by the server (HttpsServer::Limits), so even the largest request fits.
    static constexpr qint64 retainedBytesLimit = 2 * 1024 * 1024;

    void record(const httplib::Request& request);
    // What the kept requests hold: their texts and a little for each header.
    qint64 retainedBytes() const;
    QList<RecordedRequest> all() const;
    // The requests whose path is exactly path, oldest first.
    QList<RecordedRequest> forPath(const QByteArray& path) const;
    int count() const;
    void clear();

private:
    struct Entry
    {
        RecordedRequest request;
        qint64 bytes = 0;
    };
    mutable QMutex m_mutex;
    QList<Entry> m_requests;
    qint64 m_retainedBytes = 0;
};
