/*
 * Sends HTTP requests to the storage service and hands back status, headers and body just as they
 * arrived, with no retries and no checks of its own. A single keep-alive httplib client made in
 * the constructor carries every request. oss and ossSignedFor build the signed date and
 * Authorization headers through the storagewire helpers and then go through raw, which is the only
 * place a request is sent. The static members hold shared range-test expectations and the upyun
 * signing and date helpers, and they use no connection.
 */
#include "StorageTestClient.h"

#include "StorageWire.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QLocale>
#include <QMessageAuthenticationCode>

#include <httplib.h>

#include <ctime>

// Header names are compared without case by scanning the whole map, and the first match in the
// map's byte order wins. An absent header gives an empty array, which lets tests compare an
// unexpected error code against QByteArray().
QByteArray StorageTestClient::Answer::header(const char* name) const
{
    for (const auto& entry : headers) {
        if (QByteArray::fromStdString(entry.first).compare(name, Qt::CaseInsensitive) == 0) {
            return QByteArray::fromStdString(entry.second);
        }
    }
    return QByteArray();
}

StorageTestClient::StorageTestClient(const QString& baseUrl, const QString& caFile)
    : m_http(std::make_unique<httplib::Client>(baseUrl.toStdString()))
{
    // The server certificate is verified only when a CA file is given, so an https origin with no
    // caFile is not checked.
    if (!caFile.isEmpty()) {
        m_http->set_ca_cert_path(caFile.toStdString());
        m_http->enable_server_certificate_verification(true);
    }
    // With encoding off, a target such as "/oss/tolvane/a%09b" goes on the wire exactly as
    // written, so tests control the escapes the service must decode.
    m_http->set_url_encode(false);
    m_http->set_keep_alive(true);
    m_http->set_tcp_nodelay(true);
    // A request stalled on purpose by the service can hold this client for up to 30 seconds before
    // the read fails with status 0.
    m_http->set_read_timeout(30, 0);
}

StorageTestClient::~StorageTestClient() = default;

StorageTestClient::Answer StorageTestClient::oss(const std::string& method, const std::string& bucket,
                                                 const std::string& key, const Params& params, const QByteArray& body,
                                                 const std::string& keyId, const std::string& secret,
                                                 std::int64_t dateSecs)
{
    // A dateSecs of 0 means the current time, so a caller cannot sign with the epoch itself.
    const std::int64_t date = dateSecs != 0 ? dateSecs : static_cast<std::int64_t>(std::time(nullptr));
    const std::string text =
        storagewire::stringToSign(method, storagewire::canonicalResource(bucket, key, params), date);
    const Headers headers{
        {storagewire::kDateHeader, std::to_string(date)},
        {"Authorization", storagewire::authorizationValue(keyId, storagewire::signature(secret, text))}};
    // Every signed call is sent under the "/oss" prefix, and the bucket and key come after it.
    return raw(method, storagewire::requestTarget("/oss", bucket, key, params), headers, body);
}

StorageTestClient::Answer StorageTestClient::ossSignedFor(const std::string& method, const std::string& bucket,
                                                          const std::string& key, const Params& params,
                                                          const QByteArray& body, const std::string& signedMethod,
                                                          const Params& signedParams, const std::string& keyId,
                                                          const std::string& secret)
{
    // The date is always the current time, so only the method and query differ from what was
    // signed.
    const std::int64_t date = static_cast<std::int64_t>(std::time(nullptr));
    const std::string text =
        storagewire::stringToSign(signedMethod, storagewire::canonicalResource(bucket, key, signedParams), date);
    const Headers headers{
        {storagewire::kDateHeader, std::to_string(date)},
        {"Authorization", storagewire::authorizationValue(keyId, storagewire::signature(secret, text))}};
    // The request is sent with method and params, but the signature above covers signedMethod and
    // signedParams, so any difference between them should make the signature check fail.
    return raw(method, storagewire::requestTarget("/oss", bucket, key, params), headers, body);
}

const QByteArray StorageTestClient::kRangeObject("0123456789");

std::vector<StorageTestClient::RangeRow> StorageTestClient::rangeRows()
{
    return {
        {"no range", "", 200, "0123456789", ""},
        {"bytes=4-", "bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"bytes=0-1", "bytes=0-1", 206, "01", "bytes 0-1/10"},
        {"bytes=-3", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-30, more than the object", "bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=4-100, end past the object", "bytes=4-100", 206, "456789", "bytes 4-9/10"},
        {"bytes=9-9, the last byte", "bytes=9-9", 206, "9", "bytes 9-9/10"},
        {"bytes=10-, start at the end", "bytes=10-", 416, "", "bytes */10"},
        {"bytes=20-30, start past the end", "bytes=20-30", 416, "", "bytes */10"},
        {"bytes=0-1,4-5, two ranges", "bytes=0-1,4-5", 200, "0123456789", ""},
    };
}

StorageTestClient::Answer StorageTestClient::raw(const std::string& method, const std::string& target,
                                                 const Headers& headers, const QByteArray& body)
{
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = httplib::Headers(headers.begin(), headers.end());
    request.body = body.toStdString();
    // Only PUT and POST carry a body type, because only those send a body in these tests.
    if (method == "PUT" || method == "POST") {
        request.set_header("Content-Type", "application/octet-stream");
    }
    Answer answer;
    const httplib::Result result = m_http->send(request);
    // When the request fails (refused connection, timeout), the Answer is returned with status 0
    // and no headers or body, and callers read that as "no answer".
    if (!result) {
        return answer;
    }
    answer.status = result->status;
    answer.headers.insert(result->headers.begin(), result->headers.end());
    answer.body = QByteArray::fromStdString(result->body);
    return answer;
}

QByteArray StorageTestClient::upyunSignature(const QString& path, const QString& date, const QString& password)
{
    // The HMAC key is the lowercase hex text of the password's MD5, not the raw digest bytes.
    const QByteArray key = QCryptographicHash::hash(password.toLatin1(), QCryptographicHash::Md5).toHex();
    const QByteArray text = QStringLiteral("PUT&%1&%2").arg(path, date).toUtf8();
    return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha1).toBase64();
}

QString StorageTestClient::upyunDate(std::int64_t secs)
{
    // The English locale keeps day and month names independent of the system locale. For example,
    // 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    return QLocale(QLocale::English, QLocale::UnitedStates)
               .toString(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")) +
           QStringLiteral(" GMT");
}
