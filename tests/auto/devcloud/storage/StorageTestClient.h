#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class Client;
}

// Raw requests to devcloud's storage service, signed (or not) the way the test wants, with the answer as
// received. Blocking; any thread.
class StorageTestClient
{
public:
    struct Answer
    {
        int status = 0; // 0: no answer
        std::map<std::string, std::string> headers;
        QByteArray body;
        QByteArray header(const char* name) const;
    };
    using Params = std::multimap<std::string, std::string>;
    using Headers = std::multimap<std::string, std::string>;

    // baseUrl "http://..." or "https://..."; an https origin's certificate is checked against caFile.
    explicit StorageTestClient(const QString& baseUrl, const QString& caFile = QString());
    ~StorageTestClient();

    // An object-storage request signed with the key pair at the date (0: now).
    Answer oss(const std::string& method, const std::string& bucket, const std::string& key, const Params& params,
               const QByteArray& body, const std::string& keyId, const std::string& secret, std::int64_t dateSecs = 0);
    // Any request as given.
    Answer raw(const std::string& method, const std::string& target, const Headers& headers,
               const QByteArray& body = QByteArray());

    // An object-storage request whose signature was made for signedMethod and signedParams instead.
    Answer ossSignedFor(const std::string& method, const std::string& bucket, const std::string& key,
                        const Params& params, const QByteArray& body, const std::string& signedMethod,
                        const Params& signedParams, const std::string& keyId, const std::string& secret);

    // Range requests on a stored object of kRangeObject's bytes, with what every storage route must answer.
    static const QByteArray kRangeObject;
    struct RangeRow
    {
        const char* name;
        std::string range; // the Range header; empty: none
        int status;
        QByteArray body;
        QByteArray contentRange; // empty: none expected
    };
    static std::vector<RangeRow> rangeRows();

    // Upyun: the signature of "PUT&path&date" with the password, and a Date header for a time.
    static QByteArray upyunSignature(const QString& path, const QString& date, const QString& password);
    static QString upyunDate(std::int64_t secs);

private:
    std::unique_ptr<httplib::Client> m_http;
};
