/*
 * Implements the storage client over an HTTP library: each public call checks refusal(), signs and
 * sends one exchange through Transport, and turns the result into a CallResult with failureOf().
 * Transport runs every call that may write to a socket under a PipeSignalGuard, so a peer that
 * hangs up fails the request, not the process. The atomic disabled flag set by DisableRequest is
 * read before sending, between body chunks and after each exchange, so a stopped call reports
 * RequestDisabled. ResumableUploadObject chains the multipart calls: it reuses or initiates an
 * upload id, sends the parts the checkpoint lacks and saves the checkpoint after each one, then
 * completes the upload and removes the checkpoint.
 */
#include "OssClient.h"

#include "OssSdk.h"
#include "StorageWire.h"
#include "UploadCheckpoint.h"

#include <httplib.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace oss {

namespace {

// Upper bound on one read from an upload stream, and so on the increment that one progress report
// carries.
constexpr std::size_t kChunkBytes = 64 * 1024;
// At most this many bytes of an error body become a failure's message.
constexpr std::size_t kMessageBytes = 300;
constexpr char kBinaryType[] = "application/octet-stream";
constexpr char kTextType[] = "text/plain";

// Failures the client makes itself carry no request id and HTTP status 0.
CallFailure clientFailure(const std::string& code, const std::string& message)
{
    return CallFailure(code, message);
}

// Keeps the first 300 bytes and drops trailing line ends, so "Access denied\r\n" becomes "Access
// denied"; an empty body gives an empty message.
std::string trimmedMessage(const std::string& body)
{
    std::string text = body.substr(0, std::min(body.size(), kMessageBytes));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// True only when stoll consumed the whole text: "42" gives 42, "42a" stops after 2 of 3 characters
// and fails, and an empty or out-of-range text throws and fails. *value may already be written
// when false is returned.
bool parseInt64(const std::string& text, std::int64_t* value)
{
    try {
        std::size_t used = 0;
        *value = std::stoll(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Ticks of the filesystem clock since its epoch, not seconds; 0 when the time cannot be read, as
// for a missing file.
std::int64_t fileTime(const std::string& path)
{
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    return error ? 0 : static_cast<std::int64_t>(time.time_since_epoch().count());
}

// Writing to a connection the peer has closed or reset raises SIGPIPE, whose default action ends the
// process: a library must not decide that for the program that uses it. The HTTP library writes without
// MSG_NOSIGNAL (it is linked prebuilt), and TLS writes go through OpenSSL's own socket calls, the close
// notice after a reset among them. So every exchange runs with the signal blocked on its thread, and a
// SIGPIPE it raised is taken back before the thread's mask is restored: the write fails with EPIPE, and
// with it the request, as any other network failure.
class PipeSignalGuard
{
public:
    PipeSignalGuard()
    {
        // Saved and restored so the guard's own signal calls leave errno as the surrounding code
        // set it.
        const int savedErrno = errno;
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // One already pending belongs to someone else and stays.
        m_pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        // When blocking fails, m_blocked stays false and the destructor neither takes a signal nor
        // touches the mask.
        m_blocked = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous) == 0;
        errno = savedErrno;
    }
    ~PipeSignalGuard()
    {
        if (!m_blocked) {
            return;
        }
        const int savedErrno = errno;
        sigset_t pending;
        sigemptyset(&pending);
        // A SIGPIPE that is pending now but was not before was raised during the exchange. A zero
        // timeout takes one pending instance without waiting, and the loop retries only when
        // interrupted. This must come before the mask is restored, because unblocking with the
        // signal still pending would deliver it.
        if (!m_pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        // The previous mask may itself block SIGPIPE; a signal that was pending before the guard
        // then stays pending.
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
        errno = savedErrno;
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    // m_pipe holds only SIGPIPE; m_previous is the thread's mask to restore.
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_pendingBefore = false;
    bool m_blocked = false;
};

// The HTTP client, every call of which that may write to the connection (requests, stopping, closing a
// TLS connection at the end) runs under a PipeSignalGuard.
class Transport
{
public:
    explicit Transport(const std::string& address) : m_client(std::make_unique<httplib::Client>(address)) {}
    ~Transport()
    {
        // Dropping the client closes its connection, which for TLS may write a close notice.
        const PipeSignalGuard guard;
        m_client.reset();
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // For the settings made before the first request.
    httplib::Client& settings() { return *m_client; }
    bool is_valid() const { return m_client->is_valid(); }

    template <typename... Args> httplib::Result Head(Args&&... args)
    {
        const PipeSignalGuard guard;
        return m_client->Head(std::forward<Args>(args)...);
    }
    template <typename... Args> httplib::Result Get(Args&&... args)
    {
        const PipeSignalGuard guard;
        return m_client->Get(std::forward<Args>(args)...);
    }
    template <typename... Args> httplib::Result Post(Args&&... args)
    {
        const PipeSignalGuard guard;
        return m_client->Post(std::forward<Args>(args)...);
    }
    template <typename... Args> httplib::Result Put(Args&&... args)
    {
        const PipeSignalGuard guard;
        return m_client->Put(std::forward<Args>(args)...);
    }
    template <typename... Args> httplib::Result Delete(Args&&... args)
    {
        const PipeSignalGuard guard;
        return m_client->Delete(std::forward<Args>(args)...);
    }
    void stop()
    {
        const PipeSignalGuard guard;
        m_client->stop();
    }

private:
    std::unique_ptr<httplib::Client> m_client;
};

} // namespace

// Holds the credentials, the configuration, the end point's path prefix and the transport; http
// stays null when the end point was empty.
class OssClient::Private
{
public:
    std::string keyId;
    std::string secret;
    ClientConfiguration configuration;
    // The path part of the end point without trailing slashes, placed before each request target;
    // empty when the end point had none.
    std::string basePath;
    std::unique_ptr<Transport> http;
    // Atomic because DisableRequest may store it while a request on another thread reads it.
    std::atomic<bool> disabled{false};

    // Checks in this order and returns the first reason: the library not started, the client
    // disabled, no usable transport (an empty end point or one the transport did not accept).
    std::optional<CallFailure> refusal() const
    {
        if (!IsSdkInitialized()) {
            return clientFailure("SdkNotInitialized", "the storage library is not started");
        }
        if (disabled.load()) {
            return clientFailure("RequestDisabled", "requests of this client are disabled");
        }
        if (!http || !http->is_valid()) {
            return clientFailure("InvalidArgument", "the end point is not usable");
        }
        return std::nullopt;
    }

    // Used once an exchange has begun; refusal() covers calls turned away before sending.
    CallFailure disabledFailure() const { return clientFailure("RequestDisabled", "the request was stopped"); }

    httplib::Headers signedHeaders(const std::string& method, const std::string& bucket, const std::string& key,
                                   const storagewire::Params& params) const
    {
        // The same Unix seconds go into the string to sign and into the date header, so the two
        // agree; headers are made anew for each exchange.
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        const std::string text =
            storagewire::stringToSign(method, storagewire::canonicalResource(bucket, key, params), now);
        return {{storagewire::kDateHeader, std::to_string(now)},
                {"Authorization", storagewire::authorizationValue(keyId, storagewire::signature(secret, text))}};
    }

    std::string target(const std::string& bucket, const std::string& key, const storagewire::Params& params) const
    {
        return storagewire::requestTarget(basePath, bucket, key, params);
    }

    // The failure a finished exchange stands for, or nothing when the service said yes.
    std::optional<CallFailure> failureOf(const httplib::Result& result) const
    {
        if (disabled.load()) {
            return disabledFailure();
        }
        if (!result) {
            return clientFailure("NetworkError", httplib::to_string(result.error()));
        }
        const httplib::Response& response = *result;
        if (response.status >= 200 && response.status < 300) {
            return std::nullopt;
        }
        std::string code = response.get_header_value(storagewire::kErrorCodeHeader);
        // With no error code header the status stands in; 503, for example, gives "Http503".
        if (code.empty()) {
            code = "Http" + std::to_string(response.status);
        }
        return CallFailure(code, trimmedMessage(response.body),
                           response.get_header_value(storagewire::kRequestIdHeader), response.status);
    }

    // Sends length bytes of the stream, from where it stands, as the body of a PUT.
    httplib::Result putStream(const std::string& bucket, const std::string& key, const storagewire::Params& params,
                              std::istream& stream, std::int64_t length, const ProgressHook& hook) const
    {
        std::int64_t sent = 0;
        std::vector<char> buffer(kChunkBytes);
        // Each call sends min(asked, 64 KiB, bytes left) from the stream's current position and
        // ignores the offset argument; a 150 KiB body goes out as 64, 64 and 22 KiB when the
        // library asks for more. Returning false ends the request: when the client is disabled,
        // when the stream yields nothing (a file now shorter than length), or when the sink
        // refuses.
        auto provider = [&](std::size_t, std::size_t want, httplib::DataSink& sink) -> bool {
            if (disabled.load()) {
                return false;
            }
            const std::size_t n = std::min({want, buffer.size(), static_cast<std::size_t>(length - sent)});
            stream.read(buffer.data(), static_cast<std::streamsize>(n));
            const std::streamsize got = stream.gcount();
            if (got <= 0 || !sink.write(buffer.data(), static_cast<std::size_t>(got))) {
                return false;
            }
            sent += got;
            if (hook.handler) {
                // The hook gets this chunk's size, the total sent so far and the body length.
                hook.handler(static_cast<std::size_t>(got), sent, length, hook.userData);
            }
            return true;
        };
        const httplib::Headers headers = signedHeaders("PUT", bucket, key, params);
        // The length is declared up front as the body size; the lambda and buffer live on this
        // frame and are used only while this blocking call runs.
        return http->Put(target(bucket, key, params), headers, static_cast<std::size_t>(length), provider, kBinaryType);
    }

    CallResult<PartListing> listParts(const ListPartsRequest& request) const;
    CallResult<PartListing> listAllParts(const std::string& bucket, const std::string& key,
                                         const std::string& uploadId) const;
};

OssClient::OssClient(const std::string& endPoint, const std::string& accessKeyId, const std::string& accessKeySecret,
                     const ClientConfiguration& configuration)
    : d(std::make_unique<Private>())
{
    d->keyId = accessKeyId;
    d->secret = accessKeySecret;
    d->configuration = configuration;
    // An empty end point leaves http null, so refusal() turns every call away with
    // InvalidArgument.
    if (endPoint.empty()) {
        return;
    }
    std::string address = endPoint.find("://") == std::string::npos ? "http://" + endPoint : endPoint;
    const std::size_t hostStart = address.find("://") + 3;
    const std::size_t slash = address.find('/', hostStart);
    if (slash != std::string::npos) {
        d->basePath = address.substr(slash);
        address.resize(slash);
        while (!d->basePath.empty() && d->basePath.back() == '/') {
            d->basePath.pop_back();
        }
    }
    d->http = std::make_unique<Transport>(address);
    // A transport that is not valid keeps the library defaults; refusal() turns every call away
    // anyway.
    if (!d->http->is_valid()) {
        return;
    }
    httplib::Client& client = d->http->settings();
    // The library sends the target exactly as requestTarget built it, without encoding it again.
    client.set_url_encode(false);
    client.set_keep_alive(true);
    // A redirect is not followed; its 3xx status reaches failureOf and fails the call.
    client.set_follow_location(false);
    client.set_tcp_nodelay(true);
    // Milliseconds are split into seconds and microseconds: 10500 gives 10 s and 500000
    // microseconds.
    const auto secs = [](int ms) { return static_cast<time_t>(ms / 1000); };
    const auto usecs = [](int ms) { return static_cast<time_t>((ms % 1000) * 1000); };
    client.set_connection_timeout(secs(configuration.connectTimeoutMs), usecs(configuration.connectTimeoutMs));
    // The idle timeout bounds each wait to read or to write, not the whole request.
    client.set_read_timeout(secs(configuration.idleTimeoutMs), usecs(configuration.idleTimeoutMs));
    client.set_write_timeout(secs(configuration.idleTimeoutMs), usecs(configuration.idleTimeoutMs));
    if (!configuration.caFile.empty()) {
        client.set_ca_cert_path(configuration.caFile);
    }
    // Certificate checking applies only to https end points.
    client.enable_server_certificate_verification(true);
}

OssClient::~OssClient() = default;

void OssClient::DisableRequest()
{
    // The flag is set before stopping, so the call whose socket stop() cuts sees it in failureOf
    // and reports RequestDisabled instead of a network error. No method here clears it, so the
    // client stays disabled.
    d->disabled.store(true);
    if (d->http) {
        // Shuts the socket of a request in flight; the blocked call then returns with an error.
        d->http->stop();
    }
}

bool OssClient::isRequestDisabled() const
{
    return d->disabled.load();
}

// Any failure, a network error or a refusal included, reads as absent.
bool OssClient::DoesObjectExist(const std::string& bucket, const std::string& key) const
{
    return StatObject(bucket, key).succeeded();
}

CallResult<ObjectMeta> OssClient::StatObject(const std::string& bucket, const std::string& key) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    const httplib::Result result = d->http->Head(d->target(bucket, key, {}), d->signedHeaders("HEAD", bucket, key, {}));
    if (auto failure = d->failureOf(result)) {
        // A HEAD answer has no body to explain itself, so any 404 is reported as NoSuchKey,
        // keeping the service's request id.
        if (failure->httpStatus() == 404) {
            return CallFailure("NoSuchKey", "no object under this key", failure->requestId(), 404);
        }
        return *failure;
    }
    ObjectMeta meta;
    // A missing or non-numeric size header fails the whole call; the ETag and MD5 may come back
    // empty.
    if (!parseInt64(result->get_header_value(storagewire::kObjectSizeHeader), &meta.sizeBytes)) {
        return clientFailure("InvalidResponse", "the object size is missing");
    }
    meta.eTag = result->get_header_value(storagewire::kETagHeader);
    meta.contentMd5 = result->get_header_value(storagewire::kContentMd5Header);
    return meta;
}

CallResult<StoredObject> OssClient::PutObject(const std::string& bucket, const std::string& key,
                                              const std::string& localFilePath) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    // The file is opened at its end, so tellg gives the size before seekg rewinds; the whole file
    // goes in one PUT with no progress reports.
    std::ifstream file(localFilePath, std::ios::binary | std::ios::ate);
    if (!file) {
        return clientFailure("FileNotFound", "cannot open the local file");
    }
    const std::int64_t size = static_cast<std::int64_t>(file.tellg());
    file.seekg(0);
    const httplib::Result result = d->putStream(bucket, key, {}, file, size, ProgressHook());
    if (auto failure = d->failureOf(result)) {
        return *failure;
    }
    return StoredObject{result->get_header_value(storagewire::kETagHeader)};
}

CallResult<PendingUploadListing> OssClient::ListMultipartUploads(const ListMultipartUploadsRequest& request) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    // The uploads parameter with an empty value selects the listing. The optional parameters are
    // sent only when set, so a default request asks for the first page of the whole bucket.
    storagewire::Params params{{storagewire::kUploadsParam, ""}};
    if (!request.prefix().empty()) {
        params.emplace(storagewire::kPrefixParam, request.prefix());
    }
    if (!request.keyMarker().empty()) {
        params.emplace(storagewire::kKeyMarkerParam, request.keyMarker());
    }
    if (!request.uploadIdMarker().empty()) {
        params.emplace(storagewire::kUploadIdMarkerParam, request.uploadIdMarker());
    }
    if (request.maxUploads() > 0) {
        params.emplace(storagewire::kMaxUploadsParam, std::to_string(request.maxUploads()));
    }
    const std::string& bucket = request.bucket();
    const httplib::Result result =
        d->http->Get(d->target(bucket, std::string(), params), d->signedHeaders("GET", bucket, std::string(), params));
    if (auto failure = d->failureOf(result)) {
        return *failure;
    }
    std::vector<storagewire::UploadEntry> entries;
    if (!storagewire::decodeUploads(result->body, &entries)) {
        return clientFailure("InvalidResponse", "the upload listing cannot be read");
    }
    PendingUploadListing listing;
    for (const auto& entry : entries) {
        listing.uploads.push_back(PendingUpload{entry.key, entry.uploadId, entry.initiatedSecs});
    }
    // The listing counts as truncated only for the exact text "true"; the next markers are copied
    // as given, empty ones included, for the caller's next request.
    listing.truncated = result->get_header_value(storagewire::kTruncatedHeader) == "true";
    listing.nextKeyMarker = result->get_header_value(storagewire::kNextMarkerHeader);
    listing.nextUploadIdMarker = result->get_header_value(storagewire::kNextUploadIdMarkerHeader);
    return listing;
}

// No refusal() check here; ListParts and ResumableUploadObject make it before calling.
CallResult<PartListing> OssClient::Private::listParts(const ListPartsRequest& request) const
{
    storagewire::Params params{{storagewire::kUploadIdParam, request.uploadId()}};
    if (request.partNumberMarker() > 0) {
        params.emplace(storagewire::kPartNumberMarkerParam, std::to_string(request.partNumberMarker()));
    }
    if (request.maxParts() > 0) {
        params.emplace(storagewire::kMaxPartsParam, std::to_string(request.maxParts()));
    }
    const httplib::Result result = http->Get(target(request.bucket(), request.key(), params),
                                             signedHeaders("GET", request.bucket(), request.key(), params));
    if (auto failure = failureOf(result)) {
        return *failure;
    }
    std::vector<storagewire::PartEntry> entries;
    if (!storagewire::decodeParts(result->body, &entries)) {
        return clientFailure("InvalidResponse", "the part listing cannot be read");
    }
    PartListing listing;
    for (const auto& entry : entries) {
        listing.parts.emplace_back(entry.number, entry.eTag, entry.size);
    }
    listing.truncated = result->get_header_value(storagewire::kTruncatedHeader) == "true";
    std::int64_t marker = 0;
    // A truncated page must give a positive next marker, or paging could not go on; a complete
    // page leaves nextPartNumberMarker at 0.
    if (listing.truncated &&
        (!parseInt64(result->get_header_value(storagewire::kNextMarkerHeader), &marker) || marker <= 0)) {
        return clientFailure("InvalidResponse", "the part listing has no next marker");
    }
    listing.nextPartNumberMarker = static_cast<int>(marker);
    return listing;
}

CallResult<PartListing> OssClient::Private::listAllParts(const std::string& bucket, const std::string& key,
                                                         const std::string& uploadId) const
{
    // Gathers pages in order until one is not truncated; a failing page fails the whole listing,
    // and the parts gathered so far are dropped.
    PartListing all;
    ListPartsRequest request(bucket, key, uploadId);
    for (;;) {
        const CallResult<PartListing> page = listParts(request);
        if (!page.succeeded()) {
            return page;
        }
        all.parts.insert(all.parts.end(), page.value().parts.begin(), page.value().parts.end());
        if (!page.value().truncated) {
            return all;
        }
        // The marker must grow from page to page (for example 0, then 1000, then 2000); a marker
        // that does not grow would repeat the same request forever.
        if (page.value().nextPartNumberMarker <= request.partNumberMarker()) {
            return clientFailure("InvalidResponse", "the part listing does not advance");
        }
        request.setPartNumberMarker(page.value().nextPartNumberMarker);
    }
}

CallResult<PartListing> OssClient::ListParts(const ListPartsRequest& request) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    // One page only; the caller pages on with nextPartNumberMarker.
    return d->listParts(request);
}

CallResult<MultipartStart> OssClient::InitiateMultipartUpload(const InitiateMultipartUploadRequest& request) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    const storagewire::Params params{{storagewire::kUploadsParam, ""}};
    // The POST has an empty body; the upload id comes back in a header, and an empty id fails the
    // call.
    const httplib::Result result =
        d->http->Post(d->target(request.bucket(), request.key(), params),
                      d->signedHeaders("POST", request.bucket(), request.key(), params), std::string(), kTextType);
    if (auto failure = d->failureOf(result)) {
        return *failure;
    }
    const std::string uploadId = result->get_header_value(storagewire::kUploadIdHeader);
    if (uploadId.empty()) {
        return clientFailure("InvalidResponse", "no upload id");
    }
    return MultipartStart{uploadId};
}

CallResult<PartReceipt> OssClient::UploadPart(const UploadPartRequest& request) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    // The stream must be given and positioned by the caller, since putStream reads from where it
    // stands; a length of 0 passes and sends an empty part.
    if (!request.content() || request.contentLength() < 0 || request.partNumber() < 1 || request.uploadId().empty()) {
        return clientFailure("InvalidArgument", "the part request is incomplete");
    }
    const storagewire::Params params{{storagewire::kPartNumberParam, std::to_string(request.partNumber())},
                                     {storagewire::kUploadIdParam, request.uploadId()}};
    const httplib::Result result = d->putStream(request.bucket(), request.key(), params, *request.content(),
                                                request.contentLength(), request.transferProgress());
    if (auto failure = d->failureOf(result)) {
        return *failure;
    }
    const std::string eTag = result->get_header_value(storagewire::kETagHeader);
    if (eTag.empty()) {
        return clientFailure("InvalidResponse", "the part has no ETag");
    }
    return PartReceipt{eTag};
}

CallResult<StoredObject> OssClient::CompleteMultipartUpload(const CompleteMultipartUploadRequest& request) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    // Parts are sent in the order the request lists them, each with its number, size and ETag; the
    // answer's ETag may be empty.
    std::vector<storagewire::PartEntry> entries;
    for (const Part& part : request.partList()) {
        entries.push_back(storagewire::PartEntry{part.number(), part.sizeBytes(), part.eTag()});
    }
    const storagewire::Params params{{storagewire::kUploadIdParam, request.uploadId()}};
    const httplib::Result result = d->http->Post(d->target(request.bucket(), request.key(), params),
                                                 d->signedHeaders("POST", request.bucket(), request.key(), params),
                                                 storagewire::encodeParts(entries), kTextType);
    if (auto failure = d->failureOf(result)) {
        return *failure;
    }
    return StoredObject{result->get_header_value(storagewire::kETagHeader)};
}

CallResult<MultipartStart> OssClient::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                                           const std::string& uploadId) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    const storagewire::Params params{{storagewire::kUploadIdParam, uploadId}};
    const httplib::Result result =
        d->http->Delete(d->target(bucket, key, params), d->signedHeaders("DELETE", bucket, key, params));
    if (auto failure = d->failureOf(result)) {
        return *failure;
    }
    // Success carries back the id that was aborted.
    return MultipartStart{uploadId};
}

CallResult<StoredObject> OssClient::ResumableUploadObject(const UploadObjectRequest& request) const
{
    if (auto refused = d->refusal()) {
        return *refused;
    }
    const std::int64_t partSize = request.partSizeBytes();
    if (partSize <= 0) {
        return clientFailure("InvalidArgument", "the part size must be positive");
    }
    auto file = std::make_shared<std::ifstream>(request.filePath(), std::ios::binary | std::ios::ate);
    if (!*file) {
        return clientFailure("FileNotFound", "cannot open the local file");
    }
    const std::int64_t size = static_cast<std::int64_t>(file->tellg());
    // The part count rounds up: 10 MiB in 4 MiB parts gives 3 parts (4, 4 and 2 MiB), and an empty
    // file still takes one part of 0 bytes. A file needing too many parts is refused before any
    // request is made.
    const std::int64_t partCount = size == 0 ? 1 : (size + partSize - 1) / partSize;
    if (partCount > storagewire::kMaxPartNumber) {
        return clientFailure("InvalidArgument", "the file needs too many parts");
    }

    // The checkpoint is tied to the folder, bucket, key and local path. load() is given this
    // file's size, time and part size, and the saved upload is used only when load() returns true.
    UploadCheckpoint checkpoint(request.checkpointDir(), request.bucket(), request.key(), request.filePath());
    const std::int64_t time = fileTime(request.filePath());
    if (checkpoint.load(size, time, partSize)) {
        // Keep only the parts the service still holds with the size this file gives them.
        const auto stored = d->listAllParts(request.bucket(), request.key(), checkpoint.uploadId);
        std::map<int, std::string> kept;
        if (stored.succeeded()) {
            for (const Part& part : stored.value().parts) {
                const auto known = checkpoint.eTags.find(part.number());
                // Every part but the last has partSize bytes and the last has the rest, 2 MiB in
                // the example above. A part the checkpoint does not know, or whose ETag or size
                // differs, is left out and so is sent again below.
                const std::int64_t expected = part.number() < partCount ? partSize : size - (partCount - 1) * partSize;
                if (known != checkpoint.eTags.end() && known->second == part.eTag() && part.sizeBytes() == expected) {
                    kept[part.number()] = part.eTag();
                }
            }
            checkpoint.eTags = kept;
        } else if (stored.failure().code() == "NoSuchUpload") {
            checkpoint.uploadId.clear();
        } else {
            return stored.failure();
        }
    } else {
        checkpoint.uploadId.clear();
    }
    if (checkpoint.uploadId.empty()) {
        const auto started = InitiateMultipartUpload(InitiateMultipartUploadRequest(request.bucket(), request.key()));
        if (!started.succeeded()) {
            return started.failure();
        }
        checkpoint.uploadId = started.value().uploadId;
        checkpoint.fileSizeBytes = size;
        checkpoint.fileTime = time;
        checkpoint.partSizeBytes = partSize;
        checkpoint.eTags.clear();
        // Saved before any part is sent, so the new upload id is on disk should the process stop
        // during the parts.
        checkpoint.save();
    }

    const ProgressHook& outer = request.transferProgress();
    std::int64_t done = 0;
    // Parts already held count as done: keeping parts 1 and 3 of the example gives 4 + 2 = 6 MiB
    // before any part is sent.
    for (const auto& entry : checkpoint.eTags) {
        done += entry.first < partCount ? partSize : size - (partCount - 1) * partSize;
    }
    PartList parts;
    for (int number = 1; number <= partCount; ++number) {
        const std::int64_t offset = (number - 1) * partSize;
        const std::int64_t length = std::min(partSize, size - offset);
        const auto known = checkpoint.eTags.find(number);
        if (known != checkpoint.eTags.end()) {
            parts.emplace_back(number, known->second, length);
            continue;
        }
        // clear() drops the eof or fail state that an earlier read left; without it seekg would
        // fail and the part would read nothing.
        file->clear();
        file->seekg(offset);
        // The part request shares the one open file.
        UploadPartRequest part(request.bucket(), request.key(), file);
        part.setContentLength(length);
        part.setUploadId(checkpoint.uploadId);
        part.setPartNumber(number);
        // before is captured by value because done grows after each part. The hook maps this
        // part's progress onto the whole file: 6 MiB done plus 1.5 MiB of part 2 reports 7.5 of 10
        // MiB. outer refers into request and is used only while this call runs.
        const std::int64_t before = done;
        ProgressHook inner;
        inner.handler = [&outer, before, size](std::size_t increment, std::int64_t transferred, std::int64_t, void*) {
            if (outer.handler) {
                outer.handler(increment, before + transferred, size, outer.userData);
            }
        };
        part.setTransferProgress(inner);
        const auto sent = UploadPart(part);
        if (!sent.succeeded()) {
            // A failed part ends the call; the checkpoint keeps the parts sent before it.
            return sent.failure();
        }
        done += length;
        checkpoint.eTags[number] = sent.value().eTag;
        // Saved after every part, so each part's ETag is on disk as soon as the service has given
        // it.
        checkpoint.save();
        parts.emplace_back(number, sent.value().eTag, length);
    }

    CompleteMultipartUploadRequest complete(request.bucket(), request.key());
    complete.setUploadId(checkpoint.uploadId);
    complete.setPartList(parts);
    const auto stored = CompleteMultipartUpload(complete);
    if (stored.succeeded()) {
        // Removed only on success; after a failed completion the checkpoint still names the upload
        // and its parts.
        checkpoint.remove();
    }
    return stored;
}

} // namespace oss
