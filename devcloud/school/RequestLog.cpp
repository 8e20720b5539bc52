#include "RequestLog.h"

#include <httplib.h>

namespace {

// What cpp-httplib adds to the headers itself; no client sent them.
bool isServerAdded(const std::string& name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

} // namespace

void RequestLog::record(const httplib::Request& request)
{
    RecordedRequest recorded;
    recorded.method = QByteArray::fromStdString(request.method);
    recorded.path = QByteArray::fromStdString(request.path);
    recorded.target = QByteArray::fromStdString(request.target);
    for (const auto& header : request.headers) {
        if (!isServerAdded(header.first))
            recorded.headers.append(
                {QByteArray::fromStdString(header.first), QByteArray::fromStdString(header.second)});
    }
    recorded.body = QByteArray::fromStdString(request.body);

    QMutexLocker lock(&m_mutex);
    m_requests.append(recorded);
    while (m_requests.size() > capacity)
        m_requests.removeFirst();
}

QList<RecordedRequest> RequestLog::all() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<RecordedRequest> RequestLog::forPath(const QByteArray& path) const
{
    QMutexLocker lock(&m_mutex);
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

int RequestLog::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests.size();
}

void RequestLog::clear()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}
