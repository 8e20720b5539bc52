#pragma once

#include "RecordedRequest.h"

#include <QList>
#include <QMutex>

namespace httplib {
struct Request;
} // namespace httplib

// The latest requests devcloud's HTTPS side received, oldest first, for tests. Bounded, so a long run
// or a benchmark does not grow it. Thread-safe: handlers record from the server's threads while a
// test reads on its own.
class RequestLog
{
public:
    static constexpr int capacity = 256;

    void record(const httplib::Request& request);
    QList<RecordedRequest> all() const;
    // The requests whose path is exactly path, oldest first.
    QList<RecordedRequest> forPath(const QByteArray& path) const;
    int count() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QList<RecordedRequest> m_requests;
};
