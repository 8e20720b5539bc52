/*
 * record() turns a cpp-httplib request into a RecordedRequest, estimates its memory with sizeOf()
 * and appends it under the mutex, then evicts from the front while over capacity or over the byte
 * limit. The readers copy the kept entries out under the same mutex, so a test gets a snapshot
 * that later records do not change. m_retainedBytes is always the sum of the kept entries'
 * estimates.
 */
#include "RequestLog.h"

#include <httplib.h>

#include <algorithm>

namespace {

// What cpp-httplib adds to the headers itself; no client sent them.
bool isServerAdded(const std::string& name)
{
    // These names come from the library, not the wire, so they are dropped and the record holds
    // only what the client sent.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Per header, for the list node and the two arrays around the texts.
constexpr qint64 kHeaderOverheadBytes = 64;

// An estimate rather than exact heap use: the struct, the lengths of its texts, and a fixed
// overhead per header.
qint64 sizeOf(const RecordedRequest& request)
{
    qint64 bytes = sizeof(RecordedRequest) + request.method.size() + request.path.size() + request.target.size() +
                   request.body.size();
    for (const auto& header : request.headers)
        bytes += kHeaderOverheadBytes + header.first.size() + header.second.size();
    return bytes;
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
    recorded.bodyBytes = qint64(request.body.size());
    // Only the first bodyPrefixBytes are copied while bodyBytes keeps the full size, which is how
    // bodyCut() tells a cut body; the min keeps the int cast in range.
    recorded.body = QByteArray(request.body.data(), int(std::min<std::size_t>(request.body.size(), bodyPrefixBytes)));
    // Sized before taking the lock, so the lock covers only the list update.
    const qint64 bytes = sizeOf(recorded);

    QMutexLocker lock(&m_mutex);
    m_requests.append(Entry{recorded, bytes});
    // Evicting from the front keeps the list oldest first; with capacity 256, the 257th record
    // drops the oldest one.
    m_retainedBytes += bytes;
    // The newest stays whatever its size.
    while (m_requests.size() > capacity || (m_retainedBytes > retainedBytesLimit && m_requests.size() > 1))
        m_retainedBytes -= m_requests.takeFirst().bytes;
}

qint64 RequestLog::retainedBytes() const
{
    QMutexLocker lock(&m_mutex);
    return m_retainedBytes;
}

QList<RecordedRequest> RequestLog::all() const
{
    QMutexLocker lock(&m_mutex);
    QList<RecordedRequest> requests;
    // Copies under the lock, so the returned list is a consistent snapshot.
    for (const Entry& entry : m_requests)
        requests.append(entry.request);
    return requests;
}

QList<RecordedRequest> RequestLog::forPath(const QByteArray& path) const
{
    QMutexLocker lock(&m_mutex);
    QList<RecordedRequest> matching;
    for (const Entry& entry : m_requests) {
        if (entry.request.path == path)
            matching.append(entry.request);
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
    // The byte total is reset together with the list, keeping it equal to the sum of the kept
    // entries.
    m_retainedBytes = 0;
}
