#pragma once

#include "DownloadFault.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class RequestLog;

namespace httplib {
class Server;
} // namespace httplib

// File downloads over devcloud's HTTPS side: GET "/files/<path>" serves the file <root>/<path>, with
// single byte-range requests answered 206 and "Content-Range", a range that starts past the end
// answered 416 with "Content-Range: bytes */<size>", and several ranges answered with the whole file.
// Paths leaving the root, hidden names and folders are 404. No token is asked for: downloads carry none.
//
// Every answer names the file's version: "ETag" (from its inode, size and modification time, so a file
// replaced by another of the same size gets another tag) and "Last-Modified". A range with "If-Range"
// is served only when it names that version: the ETag, or the Last-Modified date of a file that has
// not changed within the second before (a weaker date cannot tell two versions apart); otherwise the
// whole file is answered with 200.
//
// An optional rate limit paces every download to so many bytes per second (a slow link).
//
// Faults can be injected for tests (DownloadFault); they apply in the order added, first match wins.
// Thread-safe: downloads run on the server's threads, the fault calls come from a test's thread.
class FileService
{
public:
    explicit FileService(const QString& rootDir);
    ~FileService(); // releases stalls for good

    QString rootDir() const;
    // "https://127.0.0.1:<port>", for the absolute address of a redirect.
    void setOrigin(const QByteArray& origin);
    // The URL path of a file below the root ("courseware/a.zip" -> "/files/courseware/a.zip").
    static QString urlPath(const QString& relativePath);

    void registerRoutes(httplib::Server& server, RequestLog* log);

    // Replaces the file at relativePath below the root with bytes, as a new file moved into place (a
    // publisher's upload would do the same). False if it cannot be written.
    bool replaceFile(const QString& relativePath, const QByteArray& bytes);

    // Bytes per second of each download's body; 0 (the default): no limit. Applies to downloads that
    // start afterwards.
    void setRateLimit(qint64 bytesPerSecond);
    qint64 rateLimit() const;
    // The clock and the sleep the rate limit paces with (nanoseconds; steady clock and a thread sleep by
    // default; empty functions restore those), for tests. Set before downloads run.
    using ClockNs = std::function<qint64()>;
    using SleepNs = std::function<void(qint64)>;
    void setPacing(ClockNs clock, SleepNs sleep);

    void addFault(const DownloadFault& fault);
    void clearFaults();
    // Lets every stalled download go on sending.
    void releaseStalls();
    // Downloads waiting in a stall now.
    int stalledCount() const;
    // Releases stalls for good and fails later ones at once: the server is stopping.
    void shutdown();

    static constexpr qint64 chunkBytes = 64 * 1024;
    // A stall nobody releases ends by itself after this, so a forgotten one cannot hold a thread.
    static constexpr int stallLimitSecs = 60;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
