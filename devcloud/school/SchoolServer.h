#pragma once

#include "HttpsServer.h"

#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class FileService;
class LiveTokens;
class RequestLog;
class SchoolSecrets;
struct SchoolData;

namespace httplib {
class Server;
}

// devcloud's HTTPS side: the school API, the lesson-comment API (below "/comment-api") and the file
// downloads (below "/files/"), on 127.0.0.1 with a certificate of devcloud's own CA.
//
// Its state lies in the data folder: "ca.pem" and the other certificate files, "school-secrets.json"
// (keys and the seeded accounts' first passwords), "school-state.json" (accounts, schedule,
// evaluations), "school-reports.jsonl" (what clients reported, one JSON object a line),
// "school-sessions.json" (the API logins that still last, so a restart logs nobody out) and "files/"
// (the sample courseware, recordings and pictures). What is missing is made at start; the week's
// lessons are kept until every one is over (SchoolSeed), relative to the school's clock.
//
// Made and started on one thread; the requests are served on threads of the server's own. The
// accessors are thread-safe.
class SchoolServer
{
public:
    // liveTokens: the live service's, so the signalling tokens and channel keys issued here pass its
    // checks. It must outlive this object.
    SchoolServer(const QString& dataDir, const LiveTokens& liveTokens);
    ~SchoolServer(); // stop()

    // Further services on the same HTTPS origin (object storage, Upyun): called by start() with the
    // server's routes and the data folder's secrets, before the server listens.
    using RouteHook = std::function<void(httplib::Server& routes, const SchoolSecrets& secrets)>;
    void setExtraRoutes(RouteHook hook);
    // How long each phase of a connection may last and how large bodies may be (HttpsServer). Before
    // start(). A route that takes larger bodies (a storage upload) raises its limit by path prefix.
    void setHttpsLimits(const HttpsServer::Limits& limits);
    void setBodyLimit(const std::string& pathPrefix, std::size_t bodyBytes);

    // The user's record of the last week scheduled by any of the user's data folders (WeekRecord): a new
    // week's number lies above it, so lesson ids never repeat for the user on the machine, also when a data
    // folder is removed and made again within the minute (SchoolSeed). Empty: none. A record whose folder
    // is not the user's own or cannot be locked stops start(); one that cannot be read is written anew,
    // one at the highest week stops a start that would schedule a new week, and one that cannot be written
    // (a full disk) stops a start whose week it does not hold yet, with the week left out of the data
    // folder. Before start().
    void setWeekRecord(const QString& filePath);

    // Prepares the data folder and serves on 127.0.0.1:port (0: a free port). False with *error.
    bool start(quint16 port, QString* error);
    void stop();

    quint16 port() const;
    QString baseUrl() const;        // "https://127.0.0.1:<port>/", the API base clients configure
    QString commentBaseUrl() const; // "https://127.0.0.1:<port>/comment-api"
    QString caFile() const;         // the CA certificate clients trust
    QString dataDir() const;
    QString filesDir() const; // files served below "/files/"

    // Shifts the school's clock; before start() it also shifts the schedule.
    void setTimeOffsetSecs(qint64 secs);
    qint64 nowMs() const;

    // After a successful start:
    const SchoolSecrets& secrets() const;
    QString liveAppId() const;
    QJsonObject clientDeploy() const;
    bool writeClientDeploy(const QString& filePath, QString* error) const;

    // For tests: a copy of the state, the fault injection of downloads and the requests received.
    SchoolData snapshot() const;
    FileService& files();
    RequestLog& requests();
    // Connections the HTTPS side holds between requests (handshaking, idle, sending their head).
    std::size_t waitingConnections() const;
    // Requests whose head arrived and that wait for a worker.
    std::size_t queuedConnections() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};
