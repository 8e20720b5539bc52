#pragma once

#include "StorageRequestRecord.h"

#include <QByteArray>

#include <string>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
} // namespace httplib

class ObjectStore;
class RequestGate;

// The object-storage API that our storage client library speaks (StorageWire.h): objects, multipart
// uploads and their listings under "/oss", every request signed with the key pair; and the stored objects
// again, unsigned, under "/oss-public/<bucket>/<key>", the public address of a readable bucket.
class OssApi
{
public:
    OssApi(ObjectStore& store, RequestGate& gate, const QByteArray& accessKeyId, const QByteArray& accessKeySecret);

    void registerRoutes(httplib::Server& server);

private:
    struct Exchange
    {
        std::string bucket;
        std::string key;
        StorageRequestRecord record;
    };

    bool begin(const httplib::Request& request, httplib::Response& response, Exchange& exchange, const char* operation,
               const httplib::ContentReader* body, bool signedRequest = true);
    void fail(httplib::Response& response, Exchange& exchange, int status, const char* code,
              const std::string& message);
    void done(httplib::Response& response, Exchange& exchange);
    // Empty when the request is signed with our key pair; else the error code.
    std::string authorizationError(const httplib::Request& request, const Exchange& exchange) const;

    void onObjectGet(const httplib::Request& request, httplib::Response& response);
    void onBucketGet(const httplib::Request& request, httplib::Response& response);
    void onObjectPut(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& body);
    void onObjectPost(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& body);
    void onObjectDelete(const httplib::Request& request, httplib::Response& response);
    void onPublicGet(const httplib::Request& request, httplib::Response& response);

    ObjectStore& m_store;
    RequestGate& m_gate;
    std::string m_accessKeyId;
    std::string m_accessKeySecret;
};
