// devcloud's object storage: the signature check, names, objects with their content digest and byte
// ranges, multipart uploads with their paged listings, what survives a restart, and the faults it acts out.
// Every error is answered in the service's own form, on its own listener and on the school's origin as
// devcloud serves it.
#include "NamedFileAdversary.h"
#include "SchoolSecrets.h"
#include "SchoolStorageOrigin.h"
#include "StorageHttp.h"
#include "StorageService.h"
#include "StorageTestClient.h"
#include "StorageWire.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <thread>

namespace {

// startService gives the service exactly this key pair, so every request signed with it by put and
// call passes the signature check.
const std::string kKeyId = "TESTKEYID0000001";
const std::string kSecret = "test-secret-of-thirty-chars-00";
// Literal targets such as "/oss/tolvane/..." and "/oss-public/tolvane/..." must name this same
// bucket.
const std::string kBucket = "tolvane";

// A file that cannot be opened reads as empty, so a missing stored file compares equal to an empty
// body.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test function runs against a fresh StorageService over its own temporary folder, which init
// creates and cleanup destroys. The school origin is started once in initTestCase and lives for
// the whole suite.
class tst_StorageOss : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signature_data();
    void signature();
    void names_data();
    void names();
    void objectIsStoredAndServed();
    void receivedBodyNameTaken_data();
    void receivedBodyNameTaken();
    void rangeIsAnsweredWithPartialContent_data();
    void rangeIsAnsweredWithPartialContent();
    void statGivesContentMd5_data();
    void statGivesContentMd5();
    void multipartJoinsPartsInOrder();
    void listingsArePagedAt1000();
    void uploadListingMarkers();
    void completeErrors_data();
    void completeErrors();
    void storedStateSurvivesRestart();
    void failNthRequest();
    void refuseFromNthRequest();
    void stallHoldsRequestUntilReleased();
    void errorsKeepTheServicesOwnForm_data();
    void errorsKeepTheServicesOwnForm();

private:
    using Answer = StorageTestClient::Answer;
    Answer put(const std::string& key, const QByteArray& body, const StorageTestClient::Params& params = {});
    Answer call(const std::string& method, const std::string& key, const StorageTestClient::Params& params,
                const QByteArray& body = QByteArray());
    QString startUpload(const std::string& key);
    void startService();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<StorageService> m_service;
    std::unique_ptr<StorageTestClient> m_client;
    // The storage on the school's HTTPS origin, for the whole suite.
    SchoolStorageOrigin m_school;
    std::unique_ptr<StorageTestClient> m_schoolClient;
};

// If the school origin cannot start, the suite stops here and the reason is printed.
void tst_StorageOss::initTestCase()
{
    QString error;
    QVERIFY2(m_school.start(&error), qPrintable(error));
    m_schoolClient = std::make_unique<StorageTestClient>(m_school.origin(), m_school.caFile());
}

// The service listens on port 0, so it takes any free port, and the client is pointed at whatever
// baseUrl results. The same call after a reset starts a new service over the existing m_dir, which
// is how the restart tests reopen stored state.
void tst_StorageOss::startService()
{
    StorageSettings settings;
    settings.dataDir = m_dir->path();
    settings.accessKeyId = QString::fromStdString(kKeyId);
    settings.accessKeySecret = QString::fromStdString(kSecret);
    settings.upyunPassword = QStringLiteral("operator-pass");
    m_service = std::make_unique<StorageService>(settings);
    QVERIFY(m_service->listen(0));
    m_client = std::make_unique<StorageTestClient>(m_service->baseUrl());
}

// A new folder per test means objects and uploads from one test never show up in another.
void tst_StorageOss::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    startService();
}

// The client and the service are dropped before the folder that holds the service's data.
void tst_StorageOss::cleanup()
{
    m_client.reset();
    m_service.reset();
    m_dir.reset();
}

// put and call always sign with the suite's key pair at the current time and address kBucket.
tst_StorageOss::Answer tst_StorageOss::put(const std::string& key, const QByteArray& body,
                                           const StorageTestClient::Params& params)
{
    return m_client->oss("PUT", kBucket, key, params, body, kKeyId, kSecret);
}

tst_StorageOss::Answer tst_StorageOss::call(const std::string& method, const std::string& key,
                                            const StorageTestClient::Params& params, const QByteArray& body)
{
    return m_client->oss(method, kBucket, key, params, body, kKeyId, kSecret);
}

// The upload id comes from a response header, and an empty string means the start was refused, so
// callers check for empty before using it.
QString tst_StorageOss::startUpload(const std::string& key)
{
    const Answer started = call("POST", key, {{"uploads", ""}});
    return started.status == 200 ? QString::fromLatin1(started.header(storagewire::kUploadIdHeader)) : QString();
}

// The secret column holds a plain value, while the last two rows are told apart only by their tags
// in signature(). From the skew rows, 840 seconds in the past passes and 960 seconds either way
// fails, so the accepted window ends somewhere between 14 and 16 minutes.
void tst_StorageOss::signature_data()
{
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<qint64>("skewSecs");
    QTest::addColumn<bool>("dropAuthorization");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("code");

    const QString id = QString::fromStdString(kKeyId);
    const QString secret = QString::fromStdString(kSecret);
    QTest::newRow("signed now") << id << secret << 0LL << false << 200 << QByteArray();
    QTest::newRow("signed 14 minutes ago") << id << secret << -840LL << false << 200 << QByteArray();
    QTest::newRow("no authorization") << id << secret << 0LL << true << 403 << QByteArray("MissingSecurityHeader");
    QTest::newRow("wrong secret") << id << "another-secret" << 0LL << false << 403
                                  << QByteArray("SignatureDoesNotMatch");
    QTest::newRow("unknown key id") << "OTHERKEYID000001" << secret << 0LL << false << 403
                                    << QByteArray("InvalidAccessKeyId");
    QTest::newRow("signed 16 minutes ago")
        << id << secret << -960LL << false << 403 << QByteArray("RequestTimeTooSkewed");
    QTest::newRow("signed 16 minutes ahead")
        << id << secret << 960LL << false << 403 << QByteArray("RequestTimeTooSkewed");
    // The signature covers the method and the query: one made for another request does not pass.
    QTest::newRow("signed for another method")
        << id << secret << 0LL << false << 403 << QByteArray("SignatureDoesNotMatch");
    QTest::newRow("signed for another query")
        << id << secret << 0LL << false << 403 << QByteArray("SignatureDoesNotMatch");
}

void tst_StorageOss::signature()
{
    QFETCH(QString, keyId);
    QFETCH(QString, secret);
    QFETCH(qint64, skewSecs);
    QFETCH(bool, dropAuthorization);
    QFETCH(int, status);
    QFETCH(QByteArray, code);

    Answer answer;
    const QByteArray row = QTest::currentDataTag();
    // The date header is present but Authorization is not, which must give MissingSecurityHeader
    // rather than a signature mismatch.
    if (dropAuthorization) {
        answer = m_client->raw("PUT", "/oss/tolvane/a.txt",
                               {{storagewire::kDateHeader, std::to_string(std::time(nullptr))}}, "x");
    } else if (row == "signed for another method") {
        answer = m_client->ossSignedFor("PUT", kBucket, "a.txt", {}, "x", "POST", {}, keyId.toStdString(),
                                        secret.toStdString());
    } else if (row == "signed for another query") {
        answer = m_client->ossSignedFor("PUT", kBucket, "a.txt", {}, "x", "PUT", {{"uploads", ""}}, keyId.toStdString(),
                                        secret.toStdString());
    } else {
        // The skew shifts the signed date away from the current time, so -840 signs 14 minutes in
        // the past.
        answer = m_client->oss("PUT", kBucket, "a.txt", {}, "x", keyId.toStdString(), secret.toStdString(),
                               static_cast<std::int64_t>(std::time(nullptr)) + skewSecs);
    }
    QCOMPARE(answer.status, status);
    // Successful rows expect an empty code because header() returns empty when the error-code
    // header is absent.
    QCOMPARE(answer.header(storagewire::kErrorCodeHeader), code);
    QVERIFY(!answer.header(storagewire::kRequestIdHeader).isEmpty());
    // The secret never appears in what the service says.
    QVERIFY(!answer.body.contains(QByteArray::fromStdString(kSecret)));
    // The object exists exactly when the request succeeded, so no refused PUT leaves bytes behind.
    QCOMPARE(m_service->storedFile(StorageService::Area::Oss, "tolvane", "a.txt").isEmpty(), status != 200);
}

// Each target is a raw path sent without further encoding. "%09" is a tab, the 1024-byte key is
// one 'k' repeated, and the dot-dot key is accepted but must still land inside the data folder.
void tst_StorageOss::names_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status");

    QTest::newRow("upper-case bucket") << "/oss/Tolvane/a.txt" << 400;
    QTest::newRow("bucket of two letters") << "/oss/tv/a.txt" << 400;
    QTest::newRow("key with a tab") << "/oss/tolvane/a%09b" << 400;
    QTest::newRow("key starting with a slash") << "/oss/tolvane//a" << 400;
    QTest::newRow("key of 1024 bytes") << "/oss/tolvane/" + QString(1024, QLatin1Char('k')) << 400;
    QTest::newRow("key with dot-dot segments") << "/oss/tolvane/../../etc/passwd" << 200;
    QTest::newRow("key with spaces and unicode") << "/oss/tolvane/my%20class%20%E4%BD%A0.zip" << 200;
}

void tst_StorageOss::names()
{
    QFETCH(QString, target);
    QFETCH(int, status);

    // Signed for the decoded path the service will see.
    const QByteArray decoded = QByteArray::fromPercentEncoding(target.toUtf8());
    // The decoded path starts with "/oss/", five bytes, so the bucket starts at index 5. For
    // "/oss/tolvane/a%09b", the next '/' is at 12, the bucket is mid(5, 7) = "tolvane", and the
    // key is "a\tb". For "/oss/tolvane//a", the key comes out as "/a".
    const int bucketEnd = decoded.indexOf('/', 5);
    const std::string bucket = decoded.mid(5, bucketEnd - 5).toStdString();
    const std::string key = decoded.mid(bucketEnd + 1).toStdString();
    const std::int64_t now = std::time(nullptr);
    const std::string text = storagewire::stringToSign("PUT", storagewire::canonicalResource(bucket, key, {}), now);
    // raw is used so the percent escapes reach the service as written, while the signature covers
    // the decoded bucket and key.
    const Answer answer = m_client->raw(
        "PUT", target.toStdString(),
        {{storagewire::kDateHeader, std::to_string(now)},
         {"Authorization", storagewire::authorizationValue(kKeyId, storagewire::signature(kSecret, text))}},
        "body");
    QCOMPARE(answer.status, status);
    if (status == 200) {
        // Whatever the key says, the bytes land inside the data folder.
        const QString file = m_service->storedFile(StorageService::Area::Oss, QString::fromStdString(bucket),
                                                   QString::fromStdString(key));
        // The trailing '/' keeps a sibling folder whose name merely starts with the data folder's
        // name from passing.
        QVERIFY(file.startsWith(m_dir->path() + QLatin1Char('/')));
        QCOMPARE(readFile(file), QByteArray("body"));
    }
}

void tst_StorageOss::objectIsStoredAndServed()
{
    const QByteArray content("log archive bytes");
    const Answer stored = put("tolvane-log/Anna-9/run.zip", content);
    QCOMPARE(stored.status, 200);
    // For an object from one put, the expected ETag is the lowercase hex MD5 of its body.
    const QByteArray eTag = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    QCOMPARE(stored.header(storagewire::kETagHeader), eTag);

    const Answer stat = call("HEAD", "tolvane-log/Anna-9/run.zip", {});
    QCOMPARE(stat.status, 200);
    QCOMPARE(stat.header(storagewire::kObjectSizeHeader), QByteArray::number(content.size()));
    QCOMPARE(stat.header(storagewire::kETagHeader), eTag);
    QCOMPARE(call("GET", "tolvane-log/Anna-9/run.zip", {}).body, content);

    // The "/oss-public" route serves the object with no date or Authorization header.
    const Answer open = m_client->raw("GET", "/oss-public/tolvane/tolvane-log/Anna-9/run.zip", {});
    QCOMPARE(open.status, 200);
    QCOMPARE(open.body, content);
    QCOMPARE(open.header("Content-Type"), QByteArray("application/zip"));

    // A missing key gives 404 both on the signed HEAD and on the public GET.
    QCOMPARE(call("HEAD", "tolvane-log/other.zip", {}).status, 404);
    QCOMPARE(m_client->raw("GET", "/oss-public/tolvane/tolvane-log/other.zip", {}).status, 404);

    // A second put replaces the object.
    QCOMPARE(put("tolvane-log/Anna-9/run.zip", "v2").status, 200);
    QCOMPARE(m_client->raw("GET", "/oss-public/tolvane/tolvane-log/Anna-9/run.zip", {}).body, QByteArray("v2"));
}

void tst_StorageOss::receivedBodyNameTaken_data()
{
    // The rows, and the "planted" column they supply, come from NamedFileAdversary.
    NamedFileAdversary::addWrittenNameRows();
}

// A body is written to a file of the store's own by its name: never through a link standing there (its
// target neither made nor written) and never into a FIFO, which would hold the request.
void tst_StorageOss::receivedBodyNameTaken()
{
    QFETCH(QString, planted);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath("body");
    const QString outside = dir.filePath("outside");
    const QByteArray outsideBytes(300, 'o');
    // An empty string means the adversary managed to place its file, link or FIFO at the name
    // before the body is written.
    QCOMPARE(NamedFileAdversary::placeAtWrittenName(planted, name, outside, outsideBytes), QString());

    const std::string body(5000, 'b');
    // The plain receiver gets all 5000 bytes in one call, and the multipart form is refused, so
    // only the direct-body path of receiveToFile runs.
    const httplib::ContentReader reader(
        [&body](const httplib::ContentReceiver& receiver) { return receiver(body.data(), body.size()); },
        [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) { return false; });
    std::int64_t size = -1;
    QByteArray md5;
    // The 1 << 20 = 1048576-byte limit is far above 5000, so a Failed result cannot come from the
    // size cap.
    const storagehttp::Receive received = storagehttp::receiveToFile(reader, name, 1 << 20, &size, &md5);
    // For a link, the target outside must keep its 300 original bytes. For the other rows, nothing
    // may create the outside file at all.
    if (planted == "link")
        QCOMPARE(readFile(outside), outsideBytes);
    else
        QVERIFY(!QFileInfo::exists(outside));
    QVERIFY(received == storagehttp::Receive::Failed);
}

void tst_StorageOss::rangeIsAnsweredWithPartialContent_data()
{
    QTest::addColumn<QByteArray>("route");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange");

    // Every range row runs on both routes, which gives 20 rows tagged like "public, bytes=-3".
    for (const char* route : {"public", "signed"}) {
        for (const StorageTestClient::RangeRow& row : StorageTestClient::rangeRows()) {
            QTest::addRow("%s, %s", route, row.name) << QByteArray(route) << QByteArray::fromStdString(row.range)
                                                     << row.status << row.body << row.contentRange;
        }
    }
}

void tst_StorageOss::rangeIsAnsweredWithPartialContent()
{
    QFETCH(QByteArray, route);
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentRange);

    // The object is put again on every row because init gives each row an empty store.
    QCOMPARE(put("ranges/object.bin", StorageTestClient::kRangeObject).status, 200);
    StorageTestClient::Headers headers;
    // An empty range column means the request carries no Range header at all, which is the row
    // expecting 200 and the whole object.
    if (!range.isEmpty()) {
        headers.emplace("Range", range.toStdString());
    }
    Answer answer;
    if (route == "public") {
        answer = m_client->raw("GET", "/oss-public/tolvane/ranges/object.bin", headers);
    } else {
        // The request is signed by hand because oss() cannot add a Range header. The signature
        // covers only the method, resource and date, so the Range header stays outside it.
        const std::int64_t date = static_cast<std::int64_t>(std::time(nullptr));
        const std::string text =
            storagewire::stringToSign("GET", storagewire::canonicalResource(kBucket, "ranges/object.bin", {}), date);
        headers.emplace(storagewire::kDateHeader, std::to_string(date));
        headers.emplace("Authorization",
                        storagewire::authorizationValue(kKeyId, storagewire::signature(kSecret, text)));
        answer = m_client->raw("GET", "/oss/tolvane/ranges/object.bin", headers);
    }
    // A client that asked for a range and gets 200 takes the body for the whole object.
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, body);
    // Rows without a Content-Range expect an empty value, which is what header() gives when the
    // header is absent.
    QCOMPARE(answer.header("Content-Range"), contentRange);
}

void tst_StorageOss::statGivesContentMd5_data()
{
    QTest::addColumn<bool>("inParts");
    QTest::newRow("stored in one put") << false;
    QTest::newRow("stored in parts") << true;
}

void tst_StorageOss::statGivesContentMd5()
{
    QFETCH(bool, inParts);
    const std::string key = "digest/object.bin";
    // "first part, " is exactly 12 bytes, so left(12) and mid(12) split the content back into the
    // two parts.
    const QByteArray content = QByteArray("first part, ") + QByteArray("second part");
    if (inParts) {
        const std::string id = startUpload(key).toStdString();
        QVERIFY(!id.empty());
        std::vector<storagewire::PartEntry> parts;
        for (int number = 1; number <= 2; ++number) {
            const QByteArray bytes = number == 1 ? content.left(12) : content.mid(12);
            const Answer part = put(key, bytes, {{"partNumber", std::to_string(number)}, {"uploadId", id}});
            QCOMPARE(part.status, 200);
            // Each entry keeps the part's number, its size and the ETag the service gave it, which
            // is what the completion list must repeat.
            parts.push_back({number, bytes.size(), part.header(storagewire::kETagHeader).toStdString()});
        }
        QCOMPARE(
            call("POST", key, {{"uploadId", id}}, QByteArray::fromStdString(storagewire::encodeParts(parts))).status,
            200);
    } else {
        QCOMPARE(put(key, content).status, 200);
    }
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    const Answer stat = call("HEAD", key, {});
    QCOMPARE(stat.status, 200);
    QCOMPARE(stat.header(storagewire::kContentMd5Header), md5);
    // The content MD5 always matches the whole body, but the ETag equals it only for a single put.
    // A joined object gets a different ETag, such as the "-3" form seen in
    // multipartJoinsPartsInOrder.
    QCOMPARE(stat.header(storagewire::kETagHeader) == md5, !inParts);
    QCOMPARE(call("GET", key, {}).header(storagewire::kContentMd5Header), md5);

    // Kept across a restart.
    m_client.reset();
    m_service.reset();
    startService();
    QCOMPARE(call("HEAD", key, {}).header(storagewire::kContentMd5Header), md5);
}

void tst_StorageOss::multipartJoinsPartsInOrder()
{
    const std::string key = "records/lesson.mp4";
    const QString uploadId = startUpload(key);
    QVERIFY(!uploadId.isEmpty());
    const std::string id = uploadId.toStdString();
    QList<QByteArray> eTags;
    // Sent out of order; joined by number.
    for (const int number : {2, 1, 3}) {
        const Answer part = put(key, QByteArray(number, char('a' + number)),
                                {{"partNumber", std::to_string(number)}, {"uploadId", id}});
        QCOMPARE(part.status, 200);
        eTags << part.header(storagewire::kETagHeader);
    }
    const Answer listed = call("GET", key, {{"uploadId", id}});
    QCOMPARE(listed.status, 200);
    QCOMPARE(listed.header(storagewire::kTruncatedHeader), QByteArray("false"));
    std::vector<storagewire::PartEntry> parts;
    QVERIFY(storagewire::decodeParts(listed.body.toStdString(), &parts));
    QCOMPARE(int(parts.size()), 3);
    // Part 1 comes first in the listing even though part 2 was sent first, so the listing is
    // sorted by number.
    QCOMPARE(parts[0].number, 1);
    QCOMPARE(parts[2].size, std::int64_t(3));

    // An empty key with the "uploads" query lists the bucket's pending uploads.
    const Answer uploads = call("GET", std::string(), {{"uploads", ""}});
    QVERIFY(uploads.body.contains(id.c_str()));

    const std::string list = storagewire::encodeParts(parts);
    const Answer done = call("POST", key, {{"uploadId", id}}, QByteArray::fromStdString(list));
    QCOMPARE(done.status, 200);
    QVERIFY(done.header(storagewire::kETagHeader).endsWith("-3"));
    QCOMPARE(m_client->raw("GET", "/oss-public/tolvane/records/lesson.mp4", {}).body, QByteArray("bccddd"));
    // After completion the upload is gone both from the service's count and from part listing,
    // which now answers 404.
    QCOMPARE(m_service->pendingUploads("tolvane"), 0);
    QCOMPARE(call("GET", key, {{"uploadId", id}}).status, 404);
}

void tst_StorageOss::listingsArePagedAt1000()
{
    const std::string key = "many.bin";
    const std::string id = startUpload(key).toStdString();
    // 1001 one-byte parts make the listing one entry longer than a full page.
    for (int number = 1; number <= 1001; ++number) {
        QCOMPARE(put(key, "p", {{"partNumber", std::to_string(number)}, {"uploadId", id}}).status, 200);
    }
    std::vector<storagewire::PartEntry> parts;

    // Asking for more than 1000 still gives 1000.
    const Answer first = call("GET", key, {{"uploadId", id}, {"max-parts", "5000"}});
    QCOMPARE(first.header(storagewire::kTruncatedHeader), QByteArray("true"));
    QCOMPARE(first.header(storagewire::kNextMarkerHeader), QByteArray("1000"));
    QVERIFY(storagewire::decodeParts(first.body.toStdString(), &parts));
    QCOMPARE(int(parts.size()), 1000);

    const Answer second = call("GET", key, {{"uploadId", id}, {"part-number-marker", "1000"}});
    QCOMPARE(second.header(storagewire::kTruncatedHeader), QByteArray("false"));
    // The single entry expected here relies on decodeParts replacing the vector's content rather
    // than appending to the first page.
    QVERIFY(storagewire::decodeParts(second.body.toStdString(), &parts));
    QCOMPARE(int(parts.size()), 1);
    QCOMPARE(parts[0].number, 1001);
}

void tst_StorageOss::uploadListingMarkers()
{
    // Three uploads of two keys, listed two at a time.
    const std::string a1 = startUpload("a.bin").toStdString();
    const std::string a2 = startUpload("a.bin").toStdString();
    const std::string b1 = startUpload("b.bin").toStdString();
    QVERIFY(!a1.empty() && !a2.empty() && !b1.empty());

    const Answer first = call("GET", std::string(), {{"uploads", ""}, {"max-uploads", "2"}});
    std::vector<storagewire::UploadEntry> page;
    QVERIFY(storagewire::decodeUploads(first.body.toStdString(), &page));
    QCOMPARE(int(page.size()), 2);
    QCOMPARE(page[0].key, std::string("a.bin"));
    QCOMPARE(page[1].key, std::string("a.bin"));
    QCOMPARE(first.header(storagewire::kTruncatedHeader), QByteArray("true"));
    QCOMPARE(first.header(storagewire::kNextMarkerHeader), QByteArray("a.bin"));

    // The key marker alone would not separate two uploads of the same key, so the upload-id marker
    // is passed as well. The next page then holds only b1.
    const Answer second =
        call("GET", std::string(),
             {{"uploads", ""},
              {"key-marker", first.header(storagewire::kNextMarkerHeader).toStdString()},
              {"upload-id-marker", first.header(storagewire::kNextUploadIdMarkerHeader).toStdString()}});
    QVERIFY(storagewire::decodeUploads(second.body.toStdString(), &page));
    QCOMPARE(int(page.size()), 1);
    QCOMPARE(page[0].uploadId, b1);
    QCOMPARE(second.header(storagewire::kTruncatedHeader), QByteArray("false"));

    // A prefix of "b" leaves only the b.bin upload.
    const Answer prefixed = call("GET", std::string(), {{"uploads", ""}, {"prefix", "b"}});
    QVERIFY(storagewire::decodeUploads(prefixed.body.toStdString(), &page));
    QCOMPARE(int(page.size()), 1);
}

void tst_StorageOss::completeErrors_data()
{
    QTest::addColumn<QString>("partList");
    QTest::addColumn<bool>("knownUpload");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("code");

    // %1 and %2 stand for the ETags of parts 1 and 2.
    QTest::newRow("wrong ETag") << "1 1 %1\n2 1 0123\n" << true << 400 << QByteArray("InvalidPart");
    QTest::newRow("part never sent") << "1 1 %1\n3 1 %2\n" << true << 400 << QByteArray("InvalidPart");
    QTest::newRow("descending") << "2 1 %2\n1 1 %1\n" << true << 400 << QByteArray("InvalidPartOrder");
    QTest::newRow("number twice") << "1 1 %1\n1 1 %1\n" << true << 400 << QByteArray("InvalidPartOrder");
    QTest::newRow("unreadable list") << "one two\n" << true << 400 << QByteArray("MalformedPartList");
    QTest::newRow("unknown upload") << "1 1 %1\n" << false << 404 << QByteArray("NoSuchUpload");
}

void tst_StorageOss::completeErrors()
{
    QFETCH(QString, partList);
    QFETCH(bool, knownUpload);
    QFETCH(int, status);
    QFETCH(QByteArray, code);

    const std::string key = "x.bin";
    const std::string id = startUpload(key).toStdString();
    const QByteArray e1 = put(key, "1", {{"partNumber", "1"}, {"uploadId", id}}).header(storagewire::kETagHeader);
    const QByteArray e2 = put(key, "2", {{"partNumber", "2"}, {"uploadId", id}}).header(storagewire::kETagHeader);
    QString body = partList;
    // The placeholders are swapped by plain replacement, so ETag text can never be read as further
    // arg() markers.
    body.replace(QLatin1String("%1"), QString::fromLatin1(e1)).replace(QLatin1String("%2"), QString::fromLatin1(e2));
    const Answer answer = call("POST", key, {{"uploadId", knownUpload ? id : std::string("f00")}}, body.toUtf8());
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.header(storagewire::kErrorCodeHeader), code);
    // No refused completion may leave an object under the key, and the upload stays pending.
    QVERIFY(m_service->storedFile(StorageService::Area::Oss, "tolvane", "x.bin").isEmpty());
    // A refused completion leaves the upload to be completed later.
    QCOMPARE(m_service->pendingUploads("tolvane"), 1);
}

void tst_StorageOss::storedStateSurvivesRestart()
{
    // Both a finished object and an upload with one 5-byte part are left behind before the
    // restart.
    QCOMPARE(put("kept.txt", "kept").status, 200);
    const std::string id = startUpload("half.bin").toStdString();
    QCOMPARE(put("half.bin", "12345", {{"partNumber", "1"}, {"uploadId", id}}).status, 200);

    m_client.reset();
    m_service.reset();
    startService();

    QCOMPARE(m_client->raw("GET", "/oss-public/tolvane/kept.txt", {}).body, QByteArray("kept"));
    const Answer listed = call("GET", "half.bin", {{"uploadId", id}});
    std::vector<storagewire::PartEntry> parts;
    QVERIFY(storagewire::decodeParts(listed.body.toStdString(), &parts));
    QCOMPARE(int(parts.size()), 1);
    QCOMPARE(parts[0].size, std::int64_t(5));
}

void tst_StorageOss::failNthRequest()
{
    StorageFault fault;
    fault.kind = StorageFault::Kind::Fail;
    fault.operation = QStringLiteral("PutObject");
    // Only the second PutObject fails. Its answer is the given status and body, and earlier and
    // later puts go through.
    fault.nth = 2;
    fault.status = 503;
    fault.body = "injected";
    m_service->addFault(fault);

    // The HEAD is a different operation, so it does not count toward the nth PutObject.
    QCOMPARE(call("HEAD", "a", {}).status, 404); // another operation does not count
    QCOMPARE(put("a", "1").status, 200);
    const Answer failed = put("b", "2");
    QCOMPARE(failed.status, 503);
    QCOMPARE(failed.body, QByteArray("injected"));
    QCOMPARE(put("c", "3").status, 200);
    QVERIFY(m_service->storedFile(StorageService::Area::Oss, "tolvane", "b").isEmpty());

    const QList<StorageRequestRecord> requests = m_service->requests();
    // The log holds all four requests in order: HEAD, put a, put b, put c. Index 2 is therefore
    // the failed put of b, recorded with its injected status.
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests.at(2).operation, QStringLiteral("PutObject"));
    QCOMPARE(requests.at(2).key, QStringLiteral("b"));
    QCOMPARE(requests.at(2).status, 503);
}

void tst_StorageOss::refuseFromNthRequest()
{
    // With no operation set, the refusal covers every request from the second on, the HEAD
    // included, until clearFaults.
    StorageFault fault;
    fault.kind = StorageFault::Kind::Refuse;
    fault.nth = 2;
    fault.status = 403;
    m_service->addFault(fault);
    QCOMPARE(put("a", "1").status, 200);
    QCOMPARE(put("b", "2").status, 403);
    QCOMPARE(call("HEAD", "a", {}).status, 403);
    m_service->clearFaults();
    QCOMPARE(call("HEAD", "a", {}).status, 200);
}

void tst_StorageOss::stallHoldsRequestUntilReleased()
{
    StorageFault fault;
    fault.kind = StorageFault::Kind::Stall;
    fault.operation = QStringLiteral("PutObject");
    m_service->addFault(fault);

    // A second client is used because the stalled PUT holds its connection while m_client keeps
    // sending from this thread.
    StorageTestClient other(m_service->baseUrl());
    int status = 0;
    std::thread sender([&] { status = other.oss("PUT", kBucket, "slow.bin", {}, "slow", kKeyId, kSecret).status; });
    // QTRY_COMPARE polls until the service reports the PUT as held.
    QTRY_COMPARE(m_service->stalledRequests(), 1);
    // Other requests go on meanwhile.
    QCOMPARE(put("fast.bin", "fast").status, 200);
    // The held body must not be stored before release.
    QVERIFY(m_service->storedFile(StorageService::Area::Oss, "tolvane", "slow.bin").isEmpty());
    m_service->releaseStalls();
    // The join comes before status is read, since the sender thread writes it.
    sender.join();
    QCOMPARE(status, 200);
    QCOMPARE(readFile(m_service->storedFile(StorageService::Area::Oss, "tolvane", "slow.bin")), QByteArray("slow"));
}

void tst_StorageOss::errorsKeepTheServicesOwnForm_data()
{
    QTest::addColumn<bool>("schoolOrigin");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("message");

    // Each row's message is the exact body expected, and its code is the exact error-code header.
    struct Row
    {
        const char* error;
        int status;
        const char* code;
        const char* message;
    };
    // NoSuchUpload tells the client to start a forgotten upload again.
    const Row rows[] = {
        {"GET of a missing object", 404, "NoSuchKey", "no object under this key"},
        {"public GET of a missing object", 404, "NoSuchKey", "no object under this key"},
        {"part of an unknown upload id", 404, "NoSuchUpload", "no such upload"},
        {"part number 0", 400, "InvalidArgument", "the part number must be 1 to 10000"},
        {"parts of an unknown upload id", 404, "NoSuchUpload", "no such upload"},
        {"complete of an unknown upload id", 404, "NoSuchUpload", "no such upload"},
        {"complete with an unreadable part list", 400, "MalformedPartList", "the part list cannot be read"},
        {"abort of an unknown upload id", 404, "NoSuchUpload", "no such upload"},
        {"unsigned GET of a missing object", 403, "MissingSecurityHeader",
         "the request is not signed with a valid key"},
        {"wrong secret", 403, "SignatureDoesNotMatch", "the request is not signed with a valid key"},
        {"bad bucket name", 400, "InvalidBucketName", "the bucket or key is not valid"},
    };
    // Every row runs against the service's own listener and against the school origin, which gives
    // 22 rows.
    for (const bool schoolOrigin : {false, true}) {
        for (const Row& row : rows) {
            QTest::addRow("%s, %s", row.error, schoolOrigin ? "school origin" : "own listener")
                << schoolOrigin << QString::fromLatin1(row.error) << row.status << QByteArray(row.code)
                << QByteArray(row.message);
        }
    }
}

// What the storage client acts on is the service's error code and message: devcloud's school, which serves
// the storage on its origin, must not put its own answer in place of them.
void tst_StorageOss::errorsKeepTheServicesOwnForm()
{
    QFETCH(bool, schoolOrigin);
    QFETCH(QString, error);
    QFETCH(int, status);
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, message);

    // The school origin is reached through the suite-wide client with its own key pair, and
    // everything else uses this test's service and the suite key.
    StorageTestClient& client = schoolOrigin ? *m_schoolClient : *m_client;
    const std::string keyId = schoolOrigin ? m_school.secrets().ossAccessKeyId.toStdString() : kKeyId;
    const std::string secret = schoolOrigin ? m_school.secrets().ossAccessKeySecret.toStdString() : kSecret;
    const auto call = [&](const std::string& method, const std::string& key, const StorageTestClient::Params& params,
                          const QByteArray& body = QByteArray()) {
        return client.oss(method, kBucket, key, params, body, keyId, secret);
    };
    // One entry, part 1 of 3 bytes, gives the completion rows a well-formed list, so only the
    // unknown id can be refused.
    const QByteArray partList = QByteArray::fromStdString(storagewire::encodeParts({{1, 3, "0123456789abcdef"}}));

    Answer answer;
    if (error == QLatin1String("GET of a missing object")) {
        answer = call("GET", "errors/none.bin", {});
    } else if (error == QLatin1String("public GET of a missing object")) {
        answer = client.raw("GET", "/oss-public/tolvane/errors/none.bin", {});
    } else if (error == QLatin1String("part of an unknown upload id")) {
        // The part number 0 row below sends the same unknown id yet expects InvalidArgument, so
        // the number is checked before the upload is looked up.
        answer = call("PUT", "errors/a.bin", {{"partNumber", "1"}, {"uploadId", "nope"}}, "abc");
    } else if (error == QLatin1String("part number 0")) {
        answer = call("PUT", "errors/a.bin", {{"partNumber", "0"}, {"uploadId", "nope"}}, "abc");
    } else if (error == QLatin1String("parts of an unknown upload id")) {
        answer = call("GET", "errors/a.bin", {{"uploadId", "nope"}});
    } else if (error == QLatin1String("complete of an unknown upload id")) {
        answer = call("POST", "errors/a.bin", {{"uploadId", "nope"}}, partList);
    } else if (error == QLatin1String("complete with an unreadable part list")) {
        // An unreadable list with an unknown id expects MalformedPartList, so the list is read
        // before the id is looked up.
        answer = call("POST", "errors/a.bin", {{"uploadId", "nope"}}, "not a part list");
    } else if (error == QLatin1String("abort of an unknown upload id")) {
        answer = call("DELETE", "errors/a.bin", {{"uploadId", "nope"}});
    } else if (error == QLatin1String("unsigned GET of a missing object")) {
        answer = client.raw("GET", "/oss/tolvane/errors/none.bin", {});
    } else if (error == QLatin1String("wrong secret")) {
        answer = client.oss("GET", kBucket, "errors/none.bin", {}, QByteArray(), keyId, "another-secret");
    } else if (error == QLatin1String("bad bucket name")) {
        // Upper-case letters and '_' make the bucket name invalid, and that is reported before any
        // object lookup.
        answer = client.oss("GET", "No_Such_Bucket", "errors/none.bin", {}, QByteArray(), keyId, secret);
    } else {
        // A tag that no branch handles fails the row instead of checking an empty answer.
        QFAIL("no such row");
    }

    QCOMPARE(answer.status, status);
    QCOMPARE(answer.header(storagewire::kErrorCodeHeader), code);
    QCOMPARE(answer.body, message);
    // The actual Content-Type is printed when the check fails.
    QVERIFY2(answer.header("Content-Type").startsWith("text/plain"), answer.header("Content-Type").constData());
    QVERIFY(!answer.header(storagewire::kRequestIdHeader).isEmpty());
}

QTEST_GUILESS_MAIN(tst_StorageOss)
#include "tst_storageoss.moc"
