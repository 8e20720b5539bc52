/*
 * Serves Upyun's multipart upload and an unsigned download of the files it stored. A PUT under
 * /upyun/<bucket>/<key> is dispatched on its x-upyun-multi-stage header. initiate records an
 * in-memory session under a fresh UUID. upload writes one part of kPartBytes at its offset into a
 * single temp file, made when the first part arrives. complete checks that every part is in, drops
 * the session and hands the file to the ObjectStore. Sessions live in m_sessions and are touched
 * only under m_mutex, which is released while bodies are read or files are stored. Each request
 * first passes the gate's enter() and then makes one finish() call, directly or through fail().
 */
#include "UpyunApi.h"

#include "ObjectStore.h"
#include "RequestGate.h"
#include "StorageHttp.h"
#include "StorageWire.h"

#include "NamedFileWriter.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QUuid>

#include <httplib.h>

#include <cstdlib>

namespace {

// Captures everything after /upyun/ as one group. onPut splits it into bucket and key.
constexpr char kPutRoute[] = R"(/upyun/(.+))";
// The bucket is the first segment and the key is all the rest, slashes included.
constexpr char kFileRoute[] = R"(/upyun-files/([^/]+)/(.+))";
// Stripped from the raw target before signatures are checked. sizeof(kRoutePrefix) - 1 is its
// length without the terminating NUL, which is 6.
constexpr char kRoutePrefix[] = "/upyun";
// The largest declared length initiate accepts: 10 << 30, which is 10737418240 bytes.
constexpr qint64 kMaxUploadBytes = 10LL << 30;

// Headers the client sends, and the ones the answers carry back.
constexpr char kStage[] = "x-upyun-multi-stage";
constexpr char kLength[] = "x-upyun-multi-length";
constexpr char kType[] = "x-upyun-multi-type";
constexpr char kUuid[] = "x-upyun-multi-uuid";
constexpr char kPartId[] = "x-upyun-part-id";
constexpr char kNextPartId[] = "x-upyun-next-part-id";

// Error codes of the JSON answers.
constexpr int kMissingAuthorization = 40100001;
constexpr int kSignatureMismatch = 40100002;
constexpr int kDateOutOfRange = 40100003;
constexpr int kUnknownOperator = 40100004;
constexpr int kMissingHeader = 40011001;
constexpr int kBadPath = 40011002;
constexpr int kPartAlreadyReceived = 40011061;
constexpr int kPartIdOutOfRange = 40011062;
constexpr int kPartSizeWrong = 40011063;
constexpr int kPartsMissing = 40011064;
constexpr int kNoSuchUpload = 40411059;
constexpr int kInternal = 50000000;

// Accepts 1 to 18 characters that strtoll consumes completely. 18 digits always fit in 64 bits, so
// overflow cannot occur. "12" gives 12; "12a" fails because end stops at 'a'. Leading whitespace
// and a sign are accepted, so callers check the range themselves. *value is written even when
// false is returned.
bool parseWhole(const std::string& text, qint64* value)
{
    if (text.empty() || text.size() > 18) {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 10);
    return end == text.c_str() + text.size();
}

} // namespace

// Per-request state handed to fail(). record goes to the gate, and requestId is echoed in JSON
// error bodies.
struct UpyunApi::Exchange
{
    StorageRequestRecord record;
    std::string requestId;
    std::string bucket;
    std::string key; // inside the bucket
};

// The signing key is the hex MD5 of the password. An empty password gives an empty key, and
// authorizationError() then answers every request with kUnknownOperator.
UpyunApi::UpyunApi(ObjectStore& store, RequestGate& gate, const QString& operatorName, const QByteArray& password)
    : m_store(store), m_gate(gate), m_operator(operatorName.toStdString()),
      m_signingKey(password.isEmpty() ? QByteArray()
                                      : QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex())
{
}

void UpyunApi::registerRoutes(httplib::Server& server)
{
    // The content-reader overload lets the handlers read or drain the body themselves, instead of
    // the server buffering it first.
    server.Put(kPutRoute, [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& b) {
        onPut(q, r, b);
    });
    // httplib also sends HEAD requests to this GET handler, and onFileGet tells the two apart by
    // the method.
    server.Get(kFileRoute, [this](const httplib::Request& q, httplib::Response& r) { onFileGet(q, r); });
}

// Answers with {"msg","code","id"} and records the status at the gate. Each request must reach it,
// or finish(), only once.
void UpyunApi::fail(httplib::Response& response, Exchange& exchange, int status, int code, const std::string& message)
{
    const QJsonObject body{{QStringLiteral("msg"), QString::fromStdString(message)},
                           {QStringLiteral("code"), code},
                           {QStringLiteral("id"), QString::fromStdString(exchange.requestId)}};
    response.status = status;
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    m_gate.finish(exchange.record, status);
}

// Returns 0 when the request is signed, or else an error code. The checks run in this order: both
// headers are present, Date parses, Date is within kMaxClockSkewSecs of the gate's clock, the
// "UpYun <operator>:<signature>" form holds, the operator matches, and the signature equals
// base64(HMAC-SHA1(key, "PUT&<path>&<date>")).
int UpyunApi::authorizationError(const httplib::Request& request, const std::string& rawPath,
                                 const std::string& decodedPath) const
{
    const std::string authorization = request.get_header_value("Authorization");
    const std::string date = request.get_header_value("Date");
    if (authorization.empty() || date.empty()) {
        return kMissingAuthorization;
    }
    const QString dateText = QString::fromStdString(date);
    if (!dateText.endsWith(QLatin1String(" GMT"))) {
        return kDateOutOfRange;
    }
    // Parsed with an English locale so that day and month names match whatever the system locale
    // is. The trailing " GMT" is chopped off first.
    QDateTime when = QLocale(QLocale::English, QLocale::UnitedStates)
                         .toDateTime(dateText.chopped(4), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"));
    if (!when.isValid()) {
        return kDateOutOfRange;
    }
    // The text is GMT, so the parsed fields are relabelled as UTC rather than shifted from local
    // time.
    when.setTimeSpec(Qt::UTC);
    // llabs makes the window apply both ways: a Date too far ahead is refused as well as one too
    // far behind.
    if (std::llabs(m_gate.nowSecs() - when.toSecsSinceEpoch()) > storagewire::kMaxClockSkewSecs) {
        return kDateOutOfRange;
    }
    const std::string scheme = "UpYun ";
    const std::size_t colon = authorization.find(':');
    if (authorization.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos) {
        return kMissingAuthorization;
    }
    // The operator is the text between "UpYun " and the first colon; everything after that colon
    // is the signature.
    const std::string operatorName = authorization.substr(scheme.size(), colon - scheme.size());
    const std::string given = authorization.substr(colon + 1);
    if (m_signingKey.isEmpty() || !storagewire::constantTimeEquals(operatorName, m_operator)) {
        return kUnknownOperator;
    }
    // The client signs the path as it wrote it; accept it as sent on the wire or decoded.
    for (const std::string& path : {rawPath, decodedPath}) {
        const QByteArray text = QByteArray::fromStdString(request.method + "&" + path + "&" + date);
        const std::string expected =
            QMessageAuthenticationCode::hash(text, m_signingKey, QCryptographicHash::Sha1).toBase64().toStdString();
        if (storagewire::constantTimeEquals(given, expected)) {
            return 0;
        }
    }
    return kSignatureMismatch;
}

// Returns the lowest part id not yet received, or -1 when all are in. A part still being written
// counts as missing. A zero-length upload has a partCount of 0, so it gives -1 at once.
int UpyunApi::nextPartId(const Session& session)
{
    for (int id = 0; id < session.partCount; ++id) {
        if (session.received.count(id) == 0) {
            return id;
        }
    }
    return -1;
}

void UpyunApi::onPut(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& body)
{
    Exchange x;
    const std::string stage = request.get_header_value(kStage);
    // httplib matches against the decoded path, so this is the decoded form. The client may have
    // signed either form.
    const std::string decodedPath = "/" + request.matches[1].str();
    std::string rawPath = request.target.substr(0, request.target.find('?'));
    // If the target does not start with the prefix, the decoded path stands in for the raw one.
    rawPath = rawPath.compare(0, sizeof(kRoutePrefix) - 1, kRoutePrefix) == 0 ? rawPath.substr(sizeof(kRoutePrefix) - 1)
                                                                              : decodedPath;
    // Splits at the second slash: "/b/dir/f.jpg" gives bucket "b" and key "dir/f.jpg". Without a
    // second slash both stay empty and the request is refused as kBadPath.
    const std::size_t slash = decodedPath.find('/', 1);
    x.bucket = slash == std::string::npos ? std::string() : decodedPath.substr(1, slash - 1);
    x.key = slash == std::string::npos ? std::string() : decodedPath.substr(slash + 1);
    x.record.operation = stage == "initiate"   ? QStringLiteral("UpyunInitiate")
                         : stage == "upload"   ? QStringLiteral("UpyunPart")
                         : stage == "complete" ? QStringLiteral("UpyunComplete")
                                               : QStringLiteral("Unknown");
    x.record.bucket = QString::fromStdString(x.bucket);
    x.record.key = QString::fromStdString(x.key);
    qint64 partId = -1;
    // The part number is recorded whenever the header parses, whatever the stage.
    if (parseWhole(request.get_header_value(kPartId), &partId)) {
        x.record.partNumber = static_cast<int>(partId);
    }
    x.requestId = m_gate.newRequestId();

    // The record is complete before the gate sees it. Every early answer below drains the body
    // first, so the keep-alive connection can carry the next request.
    const RequestGate::Verdict verdict = m_gate.enter(x.record);
    if (!verdict.proceed) {
        storagehttp::drain(body);
        response.status = verdict.status;
        response.set_content(verdict.body, "application/json");
        m_gate.finish(x.record, response.status);
        return;
    }
    if (const int authError = authorizationError(request, rawPath, decodedPath)) {
        storagehttp::drain(body);
        fail(response, x, 401, authError, "the request is not signed by the operator");
        return;
    }
    if (!storagewire::isValidBucket(x.bucket) || !storagewire::isValidKey(x.key)) {
        storagehttp::drain(body);
        fail(response, x, 400, kBadPath, "the path is not /<bucket>/<file>");
        return;
    }
    if (stage == "initiate") {
        storagehttp::drain(body);
        initiate(request, response, x);
    } else if (stage == "upload") {
        // Not drained: receivePart reads the body itself.
        receivePart(request, response, x, body);
    } else if (stage == "complete") {
        storagehttp::drain(body);
        complete(request, response, x);
    } else {
        storagehttp::drain(body);
        fail(response, x, 400, kMissingHeader, "x-upyun-multi-stage is missing or unknown");
    }
}

void UpyunApi::initiate(const httplib::Request& request, httplib::Response& response, Exchange& x)
{
    qint64 length = 0;
    // The declared length must lie between 0 and kMaxUploadBytes. The type header must be present
    // but is not stored.
    if (!parseWhole(request.get_header_value(kLength), &length) || length < 0 || length > kMaxUploadBytes) {
        fail(response, x, 400, kMissingHeader, "x-upyun-multi-length is missing or wrong");
        return;
    }
    if (request.get_header_value(kType).empty()) {
        fail(response, x, 400, kMissingHeader, "x-upyun-multi-type is missing");
        return;
    }
    Session session;
    session.bucket = x.bucket;
    session.key = x.key;
    session.lengthBytes = length;
    // Rounds up: a length of 2 * kPartBytes + 1 gives 3 parts, and a length of 0 gives none.
    session.partCount = static_cast<int>((length + kPartBytes - 1) / kPartBytes);
    // Shared, so the part writer that holds it and the copy complete() takes both reach the same
    // hash.
    session.md5 = std::make_shared<QCryptographicHash>(QCryptographicHash::Md5);
    const std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    // For a new session this is 0, or -1 when the length is 0, so the client may complete at once.
    int next = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        next = nextPartId(session);
        // The data file is not made yet; the first part to arrive makes it.
        m_sessions[uuid] = session;
    }
    response.status = 204;
    response.set_header(kUuid, uuid);
    response.set_header(kNextPartId, std::to_string(next));
    m_gate.finish(x.record, response.status);
}

void UpyunApi::receivePart(const httplib::Request& request, httplib::Response& response, Exchange& x,
                           const httplib::ContentReader& body)
{
    const std::string uuid = request.get_header_value(kUuid);
    qint64 partId = -1;
    if (uuid.empty() || !parseWhole(request.get_header_value(kPartId), &partId)) {
        storagehttp::drain(body);
        fail(response, x, 400, kMissingHeader, "x-upyun-multi-uuid or x-upyun-part-id is missing");
        return;
    }
    qint64 expected = 0;
    int code = 0;
    QString dataPath;
    storagehttp::FileIdentity dataFile;
    std::shared_ptr<QCryptographicHash> md5; // set when this part is the next the MD5 takes
    const int part = static_cast<int>(partId);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sessions.find(uuid);
        // The UUID must belong to this very bucket and key; otherwise the answer is 404.
        if (found == m_sessions.end() || found->second.bucket != x.bucket || found->second.key != x.key) {
            code = kNoSuchUpload;
        } else if (partId < 0 || partId >= found->second.partCount) {
            code = kPartIdOutOfRange;
        } else if (found->second.received.count(part) != 0 || found->second.receiving.count(part) != 0) {
            code = kPartAlreadyReceived;
        } else {
            // The last part takes only the remainder: with a length of 2 * kPartBytes + 100, part
            // 2 expects 100 bytes.
            expected = std::min(kPartBytes, found->second.lengthBytes - partId * kPartBytes);
            if (found->second.dataPath.isEmpty()) {
                // Made here, once, so that every part (whichever comes first) writes into this very file.
                const QString made = m_store.newTempPath();
                if (storagehttp::makeNewFile(made, &found->second.dataFile)) {
                    found->second.dataPath = made;
                } else {
                    code = kInternal;
                }
            }
        }
        if (code == 0) {
            dataPath = found->second.dataPath;
            dataFile = found->second.dataFile;
            found->second.receiving.insert(part);
            // The MD5 is fed only in order: only when no part is hashing and everything before
            // this part's offset is already hashed. Once hashedBytes is -1 it can never equal an
            // offset, so in-order hashing has stopped for this session.
            if (!found->second.hashing && found->second.hashedBytes == partId * kPartBytes) {
                found->second.hashing = true;
                md5 = found->second.md5;
            }
        }
    }
    // Failing to make the file is a 500. The other codes answer 404 for an unknown upload and 400
    // otherwise.
    if (code == kInternal) {
        storagehttp::drain(body);
        fail(response, x, 500, code, "the upload's file could not be made");
        return;
    }
    if (code != 0) {
        storagehttp::drain(body);
        fail(response, x, code == kNoSuchUpload ? 404 : 400, code, "the part is not expected");
        return;
    }
    std::int64_t size = 0;
    // receiveAt stops at expected bytes. Pacing goes through the gate so that receiveBytesPerSec
    // holds over all requests together.
    const storagehttp::Receive received = storagehttp::receiveAt(
        body, dataPath, dataFile, partId * kPartBytes, expected, &size,
        [this](std::size_t bytes) { m_gate.paceReceived(bytes); }, md5.get());
    // What a part that failed left at its place is written over when it comes again.
    const bool whole = received == storagehttp::Receive::Ok && size == expected;
    // next is taken after this part's outcome is recorded, so it reflects this part.
    int next = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Still there: a session ends only at completion, which waits for every part.
        const auto found = m_sessions.find(uuid);
        if (found != m_sessions.end()) {
            // Cleared whatever the outcome, so that a part that failed can be sent again.
            found->second.receiving.erase(part);
            if (whole) {
                found->second.received.insert(part);
            }
            // Only the request that took the hash updates the hashing state.
            if (md5) {
                found->second.hashing = false;
                // A part cut short has fed the MD5 bytes that are not the file's: completion reads it all.
                found->second.hashedBytes = whole ? found->second.hashedBytes + size : -1;
            }
            next = nextPartId(found->second);
        }
    }
    if (received == storagehttp::Receive::Replaced) {
        // Something else stands at the name of the upload's file now: the part is not written anywhere.
        fail(response, x, 500, kInternal, "the upload's file was replaced");
        return;
    }
    // TooLarge, Failed and short bodies all end here, with kPartSizeWrong.
    if (!whole) {
        fail(response, x, 400, kPartSizeWrong, "the part must hold 1 MiB, or the rest of the file for the last");
        return;
    }
    response.status = 204;
    response.set_header(kUuid, uuid);
    response.set_header(kNextPartId, std::to_string(next));
    m_gate.finish(x.record, response.status);
}

void UpyunApi::complete(const httplib::Request& request, httplib::Response& response, Exchange& x)
{
    const std::string uuid = request.get_header_value(kUuid);
    if (uuid.empty()) {
        fail(response, x, 400, kMissingHeader, "x-upyun-multi-uuid is missing");
        return;
    }
    Session session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sessions.find(uuid);
        if (found == m_sessions.end() || found->second.bucket != x.bucket || found->second.key != x.key) {
            fail(response, x, 404, kNoSuchUpload, "no such upload");
            return;
        }
        // The session stays while parts are missing, being written or being hashed, so complete
        // can be retried later.
        if (nextPartId(found->second) != -1 || !found->second.receiving.empty() || found->second.hashing) {
            fail(response, x, 400, kPartsMissing, "parts are missing");
            return;
        }
        // Copied, then erased. From here on a repeated complete gets 404, even if storing fails
        // below.
        session = found->second;
        m_sessions.erase(found);
    }
    QString path = session.dataPath;
    if (!path.isEmpty() && !storagehttp::isSameFile(path, session.dataFile)) {
        // Not the file the parts were written into: nothing else is taken in as the upload.
        fail(response, x, 500, kInternal, "the upload's file was replaced");
        return;
    }
    // The path is empty only when no part ever arrived, which with every part in means a length of
    // 0.
    if (path.isEmpty()) {
        // An empty file has no parts.
        path = m_store.newTempPath();
        // Opening for writing creates the file. The QFile closes when this block ends, leaving the
        // file empty.
        QFile empty;
        if (!NamedFileWriter::openForWrite(&empty, path, NamedFileWriter::Access::Readable)) {
            fail(response, x, 500, kInternal, "the file could not be stored");
            return;
        }
    }
    QByteArray eTag;
    // Parts that came in order are hashed already; only what came out of turn is read back.
    const bool hashed = session.md5 && session.hashedBytes >= 0;
    if (!m_store.putWhole(session.bucket, session.key, path, session.lengthBytes, &eTag,
                          hashed ? session.md5.get() : nullptr, hashed ? session.hashedBytes : 0)) {
        // The temp file is removed. The session is already gone, so the upload cannot be completed
        // again.
        QFile::remove(path);
        fail(response, x, 500, kInternal, "the file could not be stored");
        return;
    }
    response.status = 204;
    response.set_header(kUuid, uuid);
    m_gate.finish(x.record, response.status);
}

// No signature is checked on this route.
void UpyunApi::onFileGet(const httplib::Request& request, httplib::Response& response)
{
    Exchange x;
    x.bucket = request.matches[1].str();
    x.key = request.matches[2].str();
    x.record.operation = QStringLiteral("UpyunFile");
    x.record.bucket = QString::fromStdString(x.bucket);
    x.record.key = QString::fromStdString(x.key);
    x.requestId = m_gate.newRequestId();
    const RequestGate::Verdict verdict = m_gate.enter(x.record);
    if (!verdict.proceed) {
        response.status = verdict.status;
        response.set_content(verdict.body, "application/json");
        m_gate.finish(x.record, response.status);
        return;
    }
    // Both the stat and a content path are needed; if either is missing, the answer is 404.
    const auto object = m_store.stat(x.bucket, x.key);
    const QString path = m_store.contentPath(x.bucket, x.key);
    if (!object || path.isEmpty()) {
        fail(response, x, 404, kNoSuchUpload, "no such file");
        return;
    }
    storagehttp::serveFile(request, response, path, object->sizeBytes,
                           storagehttp::contentTypeFor(QString::fromStdString(x.key)), request.method == "HEAD");
    m_gate.finish(x.record, response.status);
}
