/*
 * Serves the signed object-storage routes under /oss and the unsigned read route under
 * /oss-public, turning each HTTP method and query parameter (uploads, uploadId, partNumber) into
 * one ObjectStore operation. Every handler first calls begin(), which takes bucket and key from
 * the route captures, stamps a request id, passes the request through RequestGate, and checks
 * names and, on signed routes, the signature. When begin() returns false it has already answered
 * and recorded the request. Otherwise the handler ends in fail() or done(), and both call
 * RequestGate::finish, so each request that entered the gate is recorded and counted out.
 */
#include "OssApi.h"

#include "ObjectStore.h"
#include "RequestGate.h"
#include "StorageHttp.h"
#include "StorageWire.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Capture 1 is the bucket and capture 2 the key. The key pattern `.+` lets keys contain slashes.
constexpr char kObjectRoute[] = R"(/oss/([^/]+)/(.+))";
// The bucket route has no key capture, so its matches size is 2 and begin() skips the key check.
constexpr char kBucketRoute[] = R"(/oss/([^/]+)/?)";
constexpr char kPublicRoute[] = R"(/oss-public/([^/]+)/(.+))";
// 5 << 30 bytes is 5 GiB, the cap on one PUT body, whether object or part.
constexpr std::int64_t kMaxObjectBytes = 5LL << 30;
// 1 << 20 bytes is 1 MiB, the cap on a CompleteMultipartUpload part list held in memory.
constexpr std::int64_t kMaxPartListBytes = 1 << 20;

// A whole decimal number, or fallback when the text is empty; false when it is something else.
bool parseNumber(const std::string& text, std::int64_t fallback, std::int64_t* value)
{
    // get_param_value and get_header_value give an empty string for an absent name, so a missing
    // parameter takes the fallback.
    if (text.empty()) {
        *value = fallback;
        return true;
    }
    // The largest 18-digit number, 999,999,999,999,999,999, is below the int64 maximum of about
    // 9.22e18, so strtoll cannot overflow. Signs and spaces are rejected: "-5" and " 7" fail, and
    // "007" gives 7.
    if (text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    *value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

} // namespace

// With an empty accessKeyId every signed request fails with InvalidAccessKeyId.
OssApi::OssApi(ObjectStore& store, RequestGate& gate, const QByteArray& accessKeyId, const QByteArray& accessKeySecret)
    : m_store(store), m_gate(gate), m_accessKeyId(accessKeyId.toStdString()),
      m_accessKeySecret(accessKeySecret.toStdString())
{
}

// HEAD requests reach the Get handlers, which tell them apart by request.method. PUT and POST
// handlers get a ContentReader and must read or drain the body themselves.
void OssApi::registerRoutes(httplib::Server& server)
{
    using httplib::ContentReader;
    using httplib::Request;
    using httplib::Response;
    server.Get(kPublicRoute, [this](const Request& q, Response& r) { onPublicGet(q, r); });
    server.Get(kObjectRoute, [this](const Request& q, Response& r) { onObjectGet(q, r); });
    server.Get(kBucketRoute, [this](const Request& q, Response& r) { onBucketGet(q, r); });
    server.Put(kObjectRoute, [this](const Request& q, Response& r, const ContentReader& b) { onObjectPut(q, r, b); });
    server.Post(kObjectRoute, [this](const Request& q, Response& r, const ContentReader& b) { onObjectPost(q, r, b); });
    server.Delete(kObjectRoute, [this](const Request& q, Response& r) { onObjectDelete(q, r); });
}

bool OssApi::begin(const httplib::Request& request, httplib::Response& response, Exchange& exchange,
                   const char* operation, const httplib::ContentReader* body, bool signedRequest)
{
    // matches[0] is the whole path. On the bucket route there is no capture 2, so the key stays
    // empty.
    exchange.bucket = request.matches.size() > 1 ? request.matches[1].str() : std::string();
    exchange.key = request.matches.size() > 2 ? request.matches[2].str() : std::string();
    exchange.record.operation = QString::fromLatin1(operation);
    exchange.record.bucket = QString::fromStdString(exchange.bucket);
    exchange.record.key = QString::fromStdString(exchange.key);
    // Only the record gets this value. A non-numeric partNumber records 0, and onObjectPut
    // validates the number itself.
    if (request.has_param(storagewire::kPartNumberParam)) {
        exchange.record.partNumber = std::atoi(request.get_param_value(storagewire::kPartNumberParam).c_str());
    }
    // Set before the gate, so faulted and refused answers also carry a request id.
    response.set_header(storagewire::kRequestIdHeader, m_gate.newRequestId());

    // enter() counts the request in flight and may block on a Stall fault. Every path after it
    // must reach finish().
    const RequestGate::Verdict verdict = m_gate.enter(exchange.record);
    if (!verdict.proceed) {
        // The unread body is consumed before the answer is written.
        if (body) {
            storagehttp::drain(*body);
        }
        response.status = verdict.status;
        response.set_content(verdict.body, "text/plain");
        // Finished directly rather than through fail(): a fault's answer carries no error-code
        // header.
        m_gate.finish(exchange.record, response.status);
        return false;
    }
    const char* error = nullptr;
    std::string authError;
    // Names are checked before the signature, so a bad name gets 400 even when the request is
    // unsigned.
    if (!storagewire::isValidBucket(exchange.bucket)) {
        error = "InvalidBucketName";
    } else if (request.matches.size() > 2 && !storagewire::isValidKey(exchange.key)) {
        error = "InvalidObjectName";
    } else if (signedRequest) {
        authError = authorizationError(request, exchange);
    }
    if (error || !authError.empty()) {
        if (body) {
            storagehttp::drain(*body);
        }
        if (error) {
            fail(response, exchange, 400, error, "the bucket or key is not valid");
        } else {
            fail(response, exchange, 403, authError.c_str(), "the request is not signed with a valid key");
        }
        return false;
    }
    return true;
}

// The first failing check decides the code, in this order: missing headers, non-numeric date,
// skewed clock, malformed Authorization, wrong key id, wrong signature. The date is whole seconds
// since the epoch, as decimal text.
std::string OssApi::authorizationError(const httplib::Request& request, const Exchange& exchange) const
{
    std::int64_t date = 0;
    const std::string dateText = request.get_header_value(storagewire::kDateHeader);
    std::string keyId;
    std::string given;
    if (dateText.empty() || !request.has_header("Authorization")) {
        return "MissingSecurityHeader";
    }
    if (!parseNumber(dateText, 0, &date)) {
        return "InvalidDate";
    }
    // The skew is checked in both directions against the gate's clock, which tests can replace
    // through setClock().
    if (std::llabs(m_gate.nowSecs() - date) > storagewire::kMaxClockSkewSecs) {
        return "RequestTimeTooSkewed";
    }
    if (!storagewire::parseAuthorization(request.get_header_value("Authorization"), &keyId, &given)) {
        return "InvalidAuthorization";
    }
    // Key ids are compared with constantTimeEquals, as is the signature.
    if (m_accessKeyId.empty() || !storagewire::constantTimeEquals(keyId, m_accessKeyId)) {
        return "InvalidAccessKeyId";
    }
    // The signed string covers the method, the canonical resource (bucket, key and query
    // parameters) and the date. The body is not an input to it.
    const std::string resource = storagewire::canonicalResource(exchange.bucket, exchange.key, request.params);
    const std::string expected =
        storagewire::signature(m_accessKeySecret, storagewire::stringToSign(request.method, resource, date));
    if (!storagewire::constantTimeEquals(given, expected)) {
        return "SignatureDoesNotMatch";
    }
    return std::string();
}

void OssApi::fail(httplib::Response& response, Exchange& exchange, int status, const char* code,
                  const std::string& message)
{
    response.status = status;
    response.set_header(storagewire::kErrorCodeHeader, code);
    response.set_content(message, "text/plain");
    m_gate.finish(exchange.record, status);
}

// httplib leaves status unset (non-positive) until a handler sets it, so answers that only set
// content become 200. A status already set by serveFile (206, 416 or 500) is kept.
void OssApi::done(httplib::Response& response, Exchange& exchange)
{
    if (response.status <= 0) {
        response.status = 200;
    }
    m_gate.finish(exchange.record, response.status);
}

// With uploadId this is ListParts. Otherwise it is GetObject, or StatObject for HEAD.
void OssApi::onObjectGet(const httplib::Request& request, httplib::Response& response)
{
    Exchange x;
    const bool head = request.method == "HEAD";
    if (request.has_param(storagewire::kUploadIdParam)) {
        if (!begin(request, response, x, "ListParts", nullptr)) {
            return;
        }
        const QString uploadId = QString::fromStdString(request.get_param_value(storagewire::kUploadIdParam));
        std::int64_t marker = 0;
        std::int64_t max = 0;
        // marker defaults to 0 (list from the start) and max to kMaxListPage. max below 1, or a
        // marker above kMaxPartNumber, is rejected.
        if (!parseNumber(request.get_param_value(storagewire::kPartNumberMarkerParam), 0, &marker) ||
            !parseNumber(request.get_param_value(storagewire::kMaxPartsParam), storagewire::kMaxListPage, &max) ||
            max < 1 || marker > storagewire::kMaxPartNumber) {
            fail(response, x, 400, "InvalidArgument", "bad part-number-marker or max-parts");
            return;
        }
        // The upload must belong to this bucket and key, not just exist.
        if (!m_store.hasUpload(uploadId, x.bucket, x.key)) {
            fail(response, x, 404, "NoSuchUpload", "no such upload");
            return;
        }
        bool truncated = false;
        // The page is the smaller of the asked and gate limits: max-parts 1000 with a gate limit
        // of 2 gives 2.
        const int pageSize = static_cast<int>(std::min<std::int64_t>(max, m_gate.listPageLimit()));
        const auto parts = m_store.parts(uploadId, static_cast<int>(marker), pageSize, &truncated);
        std::vector<storagewire::PartEntry> entries;
        for (const auto& part : parts) {
            entries.push_back(storagewire::PartEntry{part.number, part.sizeBytes, part.eTag.toStdString()});
        }
        response.set_header(storagewire::kTruncatedHeader, truncated ? "true" : "false");
        if (truncated) {
            // The client passes this last part number back as part-number-marker to get the next
            // page.
            response.set_header(storagewire::kNextMarkerHeader, std::to_string(entries.back().number));
        }
        response.set_content(storagewire::encodeParts(entries), "text/plain");
        done(response, x);
        return;
    }
    if (!begin(request, response, x, head ? "StatObject" : "GetObject", nullptr)) {
        return;
    }
    // A missing stat or a missing content path both mean 404.
    const auto object = m_store.stat(x.bucket, x.key);
    const QString path = m_store.contentPath(x.bucket, x.key);
    if (!object || path.isEmpty()) {
        fail(response, x, 404, "NoSuchKey", "no object under this key");
        return;
    }
    // These headers are set before serveFile, so they go with full, ranged and HEAD answers alike.
    response.set_header(storagewire::kObjectSizeHeader, std::to_string(object->sizeBytes));
    response.set_header(storagewire::kETagHeader, object->eTag.toStdString());
    if (!object->contentMd5.isEmpty()) {
        response.set_header(storagewire::kContentMd5Header, object->contentMd5.toStdString());
    }
    // serveFile settles Range handling and the status.
    storagehttp::serveFile(request, response, path, object->sizeBytes,
                           storagehttp::contentTypeFor(QString::fromStdString(x.key)), head);
    done(response, x);
}

// Only ?uploads is served on a bucket. Other bucket GETs still pass the gate and the signature
// check before getting NotImplemented, recorded as "Unknown".
void OssApi::onBucketGet(const httplib::Request& request, httplib::Response& response)
{
    Exchange x;
    if (!request.has_param(storagewire::kUploadsParam)) {
        if (begin(request, response, x, "Unknown", nullptr)) {
            fail(response, x, 400, "NotImplemented", "only the listing of unfinished uploads is served");
        }
        return;
    }
    if (!begin(request, response, x, "ListMultipartUploads", nullptr)) {
        return;
    }
    std::int64_t max = 0;
    // Without max-uploads the page defaults to kMaxListPage, then is capped by the gate limit
    // below.
    if (!parseNumber(request.get_param_value(storagewire::kMaxUploadsParam), storagewire::kMaxListPage, &max) ||
        max < 1) {
        fail(response, x, 400, "InvalidArgument", "bad max-uploads");
        return;
    }
    bool truncated = false;
    const auto uploads =
        m_store.uploads(x.bucket, request.get_param_value(storagewire::kPrefixParam),
                        request.get_param_value(storagewire::kKeyMarkerParam),
                        QString::fromStdString(request.get_param_value(storagewire::kUploadIdMarkerParam)),
                        static_cast<int>(std::min<std::int64_t>(max, m_gate.listPageLimit())), &truncated);
    std::vector<storagewire::UploadEntry> entries;
    for (const auto& upload : uploads) {
        entries.push_back(storagewire::UploadEntry{upload.uploadId.toStdString(), upload.initiatedSecs, upload.key});
    }
    response.set_header(storagewire::kTruncatedHeader, truncated ? "true" : "false");
    // Together, the last entry's key and upload id form the marker pair for the next page.
    if (truncated) {
        response.set_header(storagewire::kNextMarkerHeader, entries.back().key);
        response.set_header(storagewire::kNextUploadIdMarkerHeader, entries.back().uploadId);
    }
    response.set_content(storagewire::encodeUploads(entries), "text/plain");
    done(response, x);
}

// The presence of partNumber makes this UploadPart; otherwise it is PutObject.
void OssApi::onObjectPut(const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& body)
{
    Exchange x;
    const bool part = request.has_param(storagewire::kPartNumberParam);
    if (!begin(request, response, x, part ? "UploadPart" : "PutObject", &body)) {
        return;
    }
    QString uploadId;
    std::int64_t number = 0;
    if (part) {
        uploadId = QString::fromStdString(request.get_param_value(storagewire::kUploadIdParam));
        // A present but empty partNumber parses to 0 and is rejected like any value outside
        // 1..kMaxPartNumber.
        if (!parseNumber(request.get_param_value(storagewire::kPartNumberParam), 0, &number) || number < 1 ||
            number > storagewire::kMaxPartNumber) {
            // begin() has passed, so rejecting here must drain the body itself.
            storagehttp::drain(body);
            fail(response, x, 400, "InvalidArgument", "the part number must be 1 to 10000");
            return;
        }
        // The upload is checked before receiving, so a wrong id writes no temp file.
        if (!m_store.hasUpload(uploadId, x.bucket, x.key)) {
            storagehttp::drain(body);
            fail(response, x, 404, "NoSuchUpload", "no such upload");
            return;
        }
    }
    const QString temp = m_store.newTempPath();
    std::int64_t size = 0;
    QByteArray md5;
    // The body goes to a fresh temp path, capped at kMaxObjectBytes and paced by the gate's shared
    // link limit. Size and MD5 come back together.
    switch (storagehttp::receiveToFile(body, temp, kMaxObjectBytes, &size, &md5,
                                       [this](std::size_t bytes) { m_gate.paceReceived(bytes); })) {
    case storagehttp::Receive::Ok: break;
    case storagehttp::Receive::TooLarge: fail(response, x, 400, "EntityTooLarge", "the body is too large"); return;
    case storagehttp::Receive::Failed:
    case storagehttp::Receive::Replaced: // only of receiveAt()
        fail(response, x, 400, "IncompleteBody", "the body did not arrive whole");
        return;
    }
    // The ETag is derived from the MD5 of the bytes actually received.
    const QByteArray eTag = ObjectStore::eTagOf(md5);
    // A failed putPart is answered as NoSuchUpload (404); a failed putObject is answered as
    // InternalError (500).
    const bool stored = part ? m_store.putPart(uploadId, static_cast<int>(number), temp, size, eTag)
                             : m_store.putObject(x.bucket, x.key, temp, size, eTag);
    if (!stored) {
        fail(response, x, part ? 404 : 500, part ? "NoSuchUpload" : "InternalError", "the body was not stored");
        return;
    }
    response.set_header(storagewire::kETagHeader, eTag.toStdString());
    response.status = 200;
    done(response, x);
}

// ?uploads starts a multipart upload and ?uploadId completes one. Any other POST gets
// NotImplemented.
void OssApi::onObjectPost(const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& body)
{
    Exchange x;
    if (request.has_param(storagewire::kUploadsParam)) {
        if (!begin(request, response, x, "InitiateMultipartUpload", &body)) {
            return;
        }
        // Any body sent with initiation is read and ignored.
        storagehttp::drain(body);
        // The initiation time comes from the gate clock, so a test clock also sets the initiated
        // times seen in listings.
        const QString uploadId = m_store.initiate(x.bucket, x.key, m_gate.nowSecs());
        if (uploadId.isEmpty()) {
            fail(response, x, 500, "InternalError", "the upload could not be started");
            return;
        }
        response.set_header(storagewire::kUploadIdHeader, uploadId.toStdString());
        response.set_content(uploadId.toStdString(), "text/plain");
        done(response, x);
        return;
    }
    if (!request.has_param(storagewire::kUploadIdParam)) {
        if (begin(request, response, x, "Unknown", &body)) {
            storagehttp::drain(body);
            fail(response, x, 400, "NotImplemented", "POST takes ?uploads or ?uploadId");
        }
        return;
    }
    if (!begin(request, response, x, "CompleteMultipartUpload", &body)) {
        return;
    }
    std::string text;
    bool tooLarge = false;
    // The whole list is buffered. Returning false stops reading: with 1,048,000 bytes held, a
    // 4,096-byte piece makes 1,052,096, over 1,048,576, so tooLarge is set.
    body([&](const char* data, std::size_t length) {
        if (text.size() + length > static_cast<std::size_t>(kMaxPartListBytes)) {
            tooLarge = true;
            return false;
        }
        text.append(data, length);
        return true;
    });
    std::vector<storagewire::PartEntry> entries;
    // An oversized list and an unreadable one get the same MalformedPartList answer.
    if (tooLarge || !storagewire::decodeParts(text, &entries)) {
        fail(response, x, 400, "MalformedPartList", "the part list cannot be read");
        return;
    }
    // Only number and ETag are passed on. The store checks them and reports order or mismatch
    // through CompleteResult.
    std::vector<std::pair<int, QByteArray>> parts;
    for (const auto& entry : entries) {
        parts.emplace_back(entry.number, QByteArray::fromStdString(entry.eTag));
    }
    QByteArray eTag;
    const QString uploadId = QString::fromStdString(request.get_param_value(storagewire::kUploadIdParam));
    switch (m_store.complete(uploadId, x.bucket, x.key, parts, &eTag)) {
    case ObjectStore::CompleteResult::Done:
        response.set_header(storagewire::kETagHeader, eTag.toStdString());
        response.status = 200;
        done(response, x);
        return;
    case ObjectStore::CompleteResult::NoSuchUpload: fail(response, x, 404, "NoSuchUpload", "no such upload"); return;
    case ObjectStore::CompleteResult::InvalidPart:
        fail(response, x, 400, "InvalidPart", "a listed part is not stored with that ETag");
        return;
    case ObjectStore::CompleteResult::InvalidPartOrder:
        fail(response, x, 400, "InvalidPartOrder", "the parts are not in ascending order");
        return;
    case ObjectStore::CompleteResult::IoError:
        fail(response, x, 500, "InternalError", "the object could not be written");
        return;
    }
}

// With uploadId this aborts the upload. Otherwise it deletes the object.
void OssApi::onObjectDelete(const httplib::Request& request, httplib::Response& response)
{
    Exchange x;
    const bool abort = request.has_param(storagewire::kUploadIdParam);
    if (!begin(request, response, x, abort ? "AbortMultipartUpload" : "DeleteObject", nullptr)) {
        return;
    }
    if (abort) {
        const QString uploadId = QString::fromStdString(request.get_param_value(storagewire::kUploadIdParam));
        if (!m_store.abort(uploadId, x.bucket, x.key)) {
            fail(response, x, 404, "NoSuchUpload", "no such upload");
            return;
        }
    } else {
        // The result is ignored, so deleting an absent key still answers 204.
        m_store.remove(x.bucket, x.key);
    }
    response.status = 204;
    done(response, x);
}

// This route is unsigned but still passes the gate and the name checks. Unlike GetObject, it sends
// no size, ETag or MD5 headers.
void OssApi::onPublicGet(const httplib::Request& request, httplib::Response& response)
{
    Exchange x;
    if (!begin(request, response, x, "PublicGet", nullptr, false)) {
        return;
    }
    const auto object = m_store.stat(x.bucket, x.key);
    const QString path = m_store.contentPath(x.bucket, x.key);
    if (!object || path.isEmpty()) {
        fail(response, x, 404, "NoSuchKey", "no object under this key");
        return;
    }
    storagehttp::serveFile(request, response, path, object->sizeBytes,
                           storagehttp::contentTypeFor(QString::fromStdString(x.key)), request.method == "HEAD");
    done(response, x);
}
