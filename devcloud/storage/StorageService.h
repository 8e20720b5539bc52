#pragma once

#include "StorageFault.h"
#include "StorageRequestRecord.h"
#include "StorageSettings.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace httplib {
class Server;
}

// devcloud's storage service: the object storage our storage client library speaks to, and Upyun's
// multipart upload, both keeping what they store under the data folder.
//
// Its routes, under any base address B where they are served:
//   B/oss/...                    the object-storage API (ossEndPoint(B) is the client's end point)
//   B/oss-public/<bucket>/<key>  stored objects, unsigned (publicBaseUrl(B, bucket) + "/" + key)
//   B/upyun/...                  Upyun's REST API root (upyunBaseUrl(B))
//   B/upyun-files/<bucket>/...   files uploaded through Upyun, unsigned (pictureHost(B, bucket) + "/" + name)
//
// Both unsigned routes and the object GET answer a byte range with 206 (StorageHttp.h says which ranges), so
// a client that resumes a download never takes a part for the whole.
//
// Either listen() on a plain-HTTP port of its own on 127.0.0.1, or mount() the routes on an HTTP(S)
// server the caller runs (whose other routes must not start with the prefixes above); the caller then
// stops that server before this object goes.
//
// Requests are served on the HTTP server's threads; every call here is thread-safe.
class StorageService
{
public:
    explicit StorageService(const StorageSettings& settings);
    ~StorageService();
    StorageService(const StorageService&) = delete;
    StorageService& operator=(const StorageService&) = delete;

    // Prepares the data folder; listen() and mount() do it when it was not done. False with *error
    // when the folder cannot be used.
    bool open(QString* error = nullptr);

    // Serves on 127.0.0.1:port (0: a free one) from a thread of its own.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // "http://127.0.0.1:<port>" once listening; empty before.
    QString baseUrl() const;
    void mount(httplib::Server& server);
    // Stops the own server (waiting for its threads) and releases every stalled request.
    void close();

    static QString ossEndPoint(const QString& base);
    static QString publicBaseUrl(const QString& base, const QString& bucket);
    static QString upyunBaseUrl(const QString& base);
    static QString pictureHost(const QString& base, const QString& bucket);

    // Test seams.
    void addFault(const StorageFault& fault);
    void clearFaults();
    void releaseStalls();
    int stalledRequests() const;
    // Requests being served (stalled ones included); 0 once every request seen so far is answered.
    int requestsInFlight() const;
    QList<StorageRequestRecord> requests() const;
    void clearRequests();
    // Seconds since the epoch, for the date checks and the start times of uploads.
    void setClock(std::function<std::int64_t()> nowSecs);
    // The most entries a listing page of unfinished uploads or parts holds (1 to 1000; 1000 at start).
    void setListPageLimit(int entries);
    // As StorageSettings::receiveBytesPerSec, from now on.
    void setReceiveLimit(qint64 bytesPerSec);

    enum class Area
    {
        Oss,
        Upyun
    };
    // The file holding a stored object's bytes; empty when there is none.
    QString storedFile(Area area, const QString& bucket, const QString& key) const;
    // How many unfinished multipart uploads of the object storage the bucket holds.
    int pendingUploads(const QString& bucket) const;

private:
    class Private;
    std::unique_ptr<Private> d;
};
