#pragma once

#include "DownloadFault.h"

#include <QString>

#include <memory>

class RequestLog;

namespace httplib {
class Server;
} // namespace httplib

// File downloads over devcloud's HTTPS side: GET "/files/<path>" serves the file <root>/<path>, with
// single byte-range requests answered 206 and "Content-Range", a range that starts past the end
// answered 416, and several ranges answered with the whole file. Paths leaving the root, hidden
// names and folders are 404. No token is asked for: downloads carry none.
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
