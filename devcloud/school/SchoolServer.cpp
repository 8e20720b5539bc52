#include "SchoolServer.h"

#include "ClientDeploy.h"
#include "CommentApi.h"
#include "CoursewarePackage.h"
#include "DataDir.h"
#include "DevCertificates.h"
#include "FileService.h"
#include "HttpsServer.h"
#include "LiveTokens.h"
#include "LoginGuard.h"
#include "RequestLog.h"
#include "SamplePictures.h"
#include "SchoolApi.h"
#include "SchoolClock.h"
#include "SchoolLog.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"
#include "SchoolStore.h"
#include "SessionTable.h"
#include "VerificationCodes.h"
#include "WeekRecord.h"

#include <QDir>

#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

class SchoolServer::Private
{
public:
    Private(const QString& dataDir, const LiveTokens& liveTokens)
        : dataDir(QDir(dataDir).absolutePath()),
          store(QDir(this->dataDir).filePath(QStringLiteral("school-state.json")),
                QDir(this->dataDir).filePath(QStringLiteral("school-reports.jsonl"))),
          files(QDir(this->dataDir).filePath(QStringLiteral("files")))
    {
        context.store = &store;
        context.sessions = &sessions;
        context.codes = &codes;
        context.logins = &logins;
        context.clock = &clock;
        context.secrets = &secrets;
        context.liveTokens = &liveTokens;
        context.log = &requests;
    }

    QString dataDir;
    QString caFile;
    QString weekRecord;
    RouteHook extraRoutes;
    HttpsServer::Limits httpsLimits;
    std::vector<std::pair<std::string, std::size_t>> bodyLimits;
    SchoolClock clock;
    SchoolSecrets secrets;
    SchoolStore store;
    SessionTable sessions;
    VerificationCodes codes;
    LoginGuard logins;
    RequestLog requests;
    FileService files;
    SchoolContext context;
    std::unique_ptr<SchoolApi> api;
    std::unique_ptr<CommentApi> comments;
    // Last, so it is gone before anything its handlers use.
    std::unique_ptr<HttpsServer> https;
};

namespace {

// Another devcloud holds the record only for its read and write.
constexpr int kWeekRecordWaitMs = 10000;
constexpr int kDownloadWorkers = 8;
constexpr int kStorageWorkers = 8;
// Where the storage services mounted on this origin (setExtraRoutes()) answer: object storage and Upyun.
const std::vector<std::string> kStoragePrefixes{"/oss/", "/oss-public/", "/upyun/", "/upyun-files/"};

bool hasPrefix(const std::string& path, const std::vector<std::string>& prefixes)
{
    for (const std::string& prefix : prefixes) {
        if (path.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

} // namespace

SchoolServer::SchoolServer(const QString& dataDir, const LiveTokens& liveTokens) : d(new Private(dataDir, liveTokens))
{
}

SchoolServer::~SchoolServer()
{
    stop();
}

void SchoolServer::setWeekRecord(const QString& filePath)
{
    d->weekRecord = filePath;
}

void SchoolServer::setExtraRoutes(RouteHook hook)
{
    d->extraRoutes = std::move(hook);
}

void SchoolServer::setHttpsLimits(const HttpsServer::Limits& limits)
{
    d->httpsLimits = limits;
}

void SchoolServer::setBodyLimit(const std::string& pathPrefix, std::size_t bodyBytes)
{
    d->bodyLimits.emplace_back(pathPrefix, bodyBytes);
}

std::size_t SchoolServer::waitingConnections() const
{
    return d->https ? d->https->waitingConnections() : 0;
}

std::size_t SchoolServer::queuedConnections() const
{
    return d->https ? d->https->queuedConnections() : 0;
}

bool SchoolServer::start(quint16 port, QString* error)
{
    if (d->https) {
        *error = QStringLiteral("the school services run already");
        return false;
    }
    DataDir folder(d->dataDir);
    DevCertificates::Identity identity;
    if (!folder.prepare(error) || !DevCertificates::ensure(d->dataDir, &identity, error))
        return false;
    d->caFile = identity.caFile;
    if (!SchoolSecrets::ensure(QDir(d->dataDir).filePath(QStringLiteral("school-secrets.json")),
                               SchoolSeed::accountNames(), &d->secrets, error))
        return false;
    if (!d->store.load(error))
        return false;
    const qint64 now = d->clock.nowMs();
    // The record is locked from its read to its write, so two devclouds starting in the same minute for
    // different folders schedule different weeks.
    std::unique_ptr<WeekRecord> record;
    if (!d->weekRecord.isEmpty()) {
        record = std::make_unique<WeekRecord>(d->weekRecord);
        if (!record->begin(kWeekRecordWaitMs, error))
            return false;
    }
    const int lastWeekOfMachine = record ? record->lastWeek() : 0;
    // The week is made on a copy and goes into the data folder only once the record holds it: a folder that
    // kept a week the record does not know would hand out its ids again with the next folder's.
    SchoolData data = d->store.read([](const SchoolData& stored) { return stored; });
    SchoolSeed::seedSchool(&data, d->secrets);
    // Past the highest week no new number is above every one given out: the ids would repeat.
    if (lastWeekOfMachine >= SchoolSeed::maxGeneration && !SchoolSeed::keepsWeek(data, now)) {
        *error = QStringLiteral("every lesson id has been given out on this machine (the record %1 holds the "
                                "highest week, %2): a new week would repeat old lesson ids. Remove the record "
                                "only once no recordings of old lessons are kept")
                     .arg(d->weekRecord)
                     .arg(lastWeekOfMachine);
        return false;
    }
    SchoolSeed::keepOrScheduleWeek(&data, now, lastWeekOfMachine + 1);
    const int week = data.generation;
    QString recordError;
    if (record && week > lastWeekOfMachine && !record->store(week, &recordError)) {
        *error = QStringLiteral("%1: the week %2 cannot be recorded, and another data folder would hand out its "
                                "lesson ids again. Free the space or fix the record's folder, then start again")
                     .arg(recordError)
                     .arg(week);
        return false;
    }
    record.reset();
    d->store.write([&data](SchoolData& stored) { stored = std::move(data); });
    // The programs that stayed open over a restart carry on with the sessions they logged in with.
    d->sessions.setFile(QDir(d->dataDir).filePath(QStringLiteral("school-sessions.json")));
    d->sessions.restore(now, [this](int userId, int role) {
        return d->store.read([&](const SchoolData& data) {
            const SchoolUser* user = data.user(userId);
            return user != nullptr && user->role == role;
        });
    });
    if (!SamplePictures::ensure(d->files.rootDir(), error) || !CoursewarePackage::ensure(d->files.rootDir(), error))
        return false;

    auto https = std::make_unique<HttpsServer>();
    if (!https->setIdentity(identity.certificatePem, identity.privateKeyPem, error))
        return false;
    https->setLimits(d->httpsLimits);
    // A download or a storage transfer lasts as long as its client takes to read or send it: threads of
    // their own, so a flood of them leaves the API its workers.
    https->addWorkerPool({"/files/"}, kDownloadWorkers);
    https->addWorkerPool(kStoragePrefixes, kStorageWorkers);
    for (const auto& prefixed : d->bodyLimits)
        https->setBodyLimit(prefixed.first, prefixed.second);
    httplib::Server& routes = *https->routes();
    d->api = std::make_unique<SchoolApi>(d->context);
    d->comments = std::make_unique<CommentApi>(d->context);
    d->api->registerRoutes(routes);
    d->comments->registerRoutes(routes);
    d->files.registerRoutes(routes, &d->requests);
    if (d->extraRoutes)
        d->extraRoutes(routes, d->secrets);
    RequestLog* log = &d->requests;
    https->setErrorHandler([log](const httplib::Request& request, httplib::Response& response) {
        // Downloads answer their own errors in plain text, and the storage services in their own forms
        // (Upyun's JSON with its code, the object storage's error code), which their clients act on: a
        // part the service holds already is skipped, a forgotten upload started again. Everything else
        // is an API path and answers with the envelope. Downloads log their requests themselves; a
        // storage request that fails is logged here, as the API's are.
        if (request.path.rfind("/files/", 0) == 0)
            return false;
        log->record(request);
        if (hasPrefix(request.path, kStoragePrefixes))
            return false;
        ApiReply reply = ApiReply::badRequest(QStringLiteral("malformed request"));
        if (response.status == 404)
            reply = ApiReply::notFound(QStringLiteral("no such endpoint"));
        else if (response.status == 413)
            reply = ApiReply::badRequest(QStringLiteral("the body is too large"));
        else if (response.status == 415)
            reply = ApiReply::badRequest(QStringLiteral("the body must not be compressed"));
        response.set_content(reply.toJson().toStdString(), "application/json; charset=utf-8");
        return true;
    });
    if (!https->start(port, error))
        return false;
    d->files.setOrigin(QStringLiteral("https://127.0.0.1:%1").arg(https->port()).toLatin1());
    d->https = std::move(https);
    qCInfo(lcSchool) << "school services on port" << d->https->port();
    return true;
}

void SchoolServer::stop()
{
    d->files.shutdown(); // stalled downloads must not hold the server's threads
    if (d->https)
        d->https->stop();
}

quint16 SchoolServer::port() const
{
    return d->https ? d->https->port() : 0;
}

QString SchoolServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/").arg(port());
}

QString SchoolServer::commentBaseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port()) + CommentApi::basePath();
}

QString SchoolServer::caFile() const
{
    return d->caFile;
}

QString SchoolServer::dataDir() const
{
    return d->dataDir;
}

QString SchoolServer::filesDir() const
{
    return d->files.rootDir();
}

void SchoolServer::setTimeOffsetSecs(qint64 secs)
{
    d->clock.setOffsetMs(secs * 1000);
}

qint64 SchoolServer::nowMs() const
{
    return d->clock.nowMs();
}

const SchoolSecrets& SchoolServer::secrets() const
{
    return d->secrets;
}

QString SchoolServer::liveAppId() const
{
    return d->secrets.liveAppId;
}

QJsonObject SchoolServer::clientDeploy() const
{
    return ClientDeploy::make(baseUrl(), d->secrets, d->caFile);
}

bool SchoolServer::writeClientDeploy(const QString& filePath, QString* error) const
{
    return ClientDeploy::write(filePath, clientDeploy(), error);
}

SchoolData SchoolServer::snapshot() const
{
    return d->store.read([](const SchoolData& data) { return data; });
}

FileService& SchoolServer::files()
{
    return d->files;
}

RequestLog& SchoolServer::requests()
{
    return d->requests;
}
