#pragma once

#include "StorageHttp.h"
#include "StorageRequestRecord.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
} // namespace httplib

class ObjectStore;
class RequestGate;

// Upyun's multipart upload as our client uses it, under "/upyun": PUT "/upyun/<bucket>/<path>" with
// "x-upyun-multi-stage" initiate (with "x-upyun-multi-length" and "x-upyun-multi-type"), upload (with
// "x-upyun-multi-uuid", "x-upyun-part-id" and at most 1 MiB of body) or complete (with the uuid). Every
// request is signed by the operator: "Authorization: UpYun <operator>:<signature>" over "PUT&<path>&<Date>"
// with the HMAC-SHA1 of the MD5 hex of the operator password, and a "Date" near the service's clock.
// Replies carry "x-upyun-multi-uuid" and "x-upyun-next-part-id" (the lowest part not yet received, -1 when
// all are in); errors carry a JSON body {"msg", "code", "id"}. Stored files are served unsigned under
// "/upyun-files/<bucket>/<path>", the picture host.
//
// Unfinished uploads live in memory only: a restart forgets them.
class UpyunApi
{
public:
    static constexpr qint64 kPartBytes = 1 << 20;

    UpyunApi(ObjectStore& store, RequestGate& gate, const QString& operatorName, const QByteArray& password);

    void registerRoutes(httplib::Server& server);

private:
    struct Session
    {
        std::string bucket;
        std::string key;
        qint64 lengthBytes = 0;
        int partCount = 0;
        // The parts are written at their places in one file (made with the first part), which becomes the
        // stored file at completion as it is: nothing is copied.
        QString dataPath;
        // The file made at dataPath: a part is written, and the upload completed, only while the name
        // still stands for it.
        storagehttp::FileIdentity dataFile;
        std::set<int> received;
        std::set<int> receiving; // being written now: the same part is refused meanwhile
        // The file's MD5 (its ETag), fed as the parts come in order: of its first hashedBytes (-1: of no
        // known bytes, after a part fed to it failed). Fed by one part at a time.
        std::shared_ptr<QCryptographicHash> md5;
        qint64 hashedBytes = 0;
        bool hashing = false;
    };
    struct Exchange;

    void onPut(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& body);
    void onFileGet(const httplib::Request& request, httplib::Response& response);
    void fail(httplib::Response& response, Exchange& exchange, int status, int code, const std::string& message);
    // The code of the signature check's failure; 0 when the request is signed well.
    int authorizationError(const httplib::Request& request, const std::string& rawPath,
                           const std::string& decodedPath) const;
    void initiate(const httplib::Request& request, httplib::Response& response, Exchange& exchange);
    void receivePart(const httplib::Request& request, httplib::Response& response, Exchange& exchange,
                     const httplib::ContentReader& body);
    void complete(const httplib::Request& request, httplib::Response& response, Exchange& exchange);
    static int nextPartId(const Session& session);

    ObjectStore& m_store;
    RequestGate& m_gate;
    std::string m_operator;
    QByteArray m_signingKey;
    std::mutex m_mutex;
    std::map<std::string, Session> m_sessions;
};
