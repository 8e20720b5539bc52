// devcloud's Upyun multipart upload: initiate, parts and complete with their next-part ids, the
// operator signature and Date checks, the headers each stage needs, and the picture host. Every error is
// answered in the service's own form, on its own listener and on the school's origin as devcloud serves it.
// The file an upload's parts are written into is written only while its name still stands for it.
#include "SchoolSecrets.h"
#include "SchoolStorageOrigin.h"
#include "StorageService.h"
#include "StorageTestClient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Operator password the service is configured with in init and that put signs with; the signature
// rows swap in another one to get refused.
const QString kPassword = QStringLiteral("operator-pas");
// Part size the tests expect the service to cut an upload into: 1 << 20 is 1,048,576 bytes. For
// example, a length of 2 * kPart + 5 is three parts: two of 1 MiB and a last one of 5 bytes.
constexpr qint64 kPart = 1 << 20;

// Reads the numeric "code" field of a JSON error body. A body that does not parse, or that has no
// code, gives 0; no refusal row expects 0.
int codeOf(const QByteArray& body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("code")).toInt();
}

// The ETag the store keeps of a stored file (in the record beside its bytes), as hex.
QByteArray storedETag(const QString& dataPath)
{
    // The record's name is the data path with everything from its last dot replaced by ".meta", so
    // "x/y.data" becomes "x/y.meta". A path with no dot keeps its whole name and gets ".meta"
    // appended.
    QFile meta(dataPath.left(dataPath.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".meta"));
    // A missing or unreadable record gives an empty array, which never equals a 32-character MD5
    // hex, so the ETag check then fails.
    if (!meta.open(QIODevice::ReadOnly))
        return QByteArray();
    // Converted to Latin-1 bytes so it can be compared directly with md5Of's hex output. A missing
    // "etag" field gives an empty array.
    return QJsonDocument::fromJson(meta.readAll()).object().value(QStringLiteral("etag")).toString().toLatin1();
}

QByteArray md5Of(const QByteArray& bytes)
{
    // Hex MD5 of the whole byte array: 32 characters for any input, the empty one included.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // An unreadable path reads as empty, so a later comparison against expected bytes fails
    // instead of crashing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as failure as well as a failed open.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Qt Test suite. Each private slot is a test function, and each *_data slot supplies its rows.
// initTestCase starts the school origin once for the whole run. init and cleanup run around every
// row and give it a fresh service, data directory and client.
class tst_StorageUpyun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void uploadInParts_data();
    void uploadInParts();
    void partErrors_data();
    void partErrors();
    void completeNeedsEveryPart();
    void partRefusedThenSentWhole_data();
    void partRefusedThenSentWhole();
    void signature_data();
    void signature();
    void missingHeader_data();
    void missingHeader();
    void injectedFailure();
    void rangeIsAnsweredWithPartialContent_data();
    void rangeIsAnsweredWithPartialContent();
    void errorsKeepTheServicesOwnForm_data();
    void errorsKeepTheServicesOwnForm();
    void partFileReplacedIsNotWritten_data();
    void partFileReplacedIsNotWritten();

private:
    using Answer = StorageTestClient::Answer;
    using Headers = StorageTestClient::Headers;
    // A PUT to /upyun<path> signed by the operator now, with the given headers added.
    Answer put(const QString& path, Headers headers, const QByteArray& body = QByteArray());
    // The same through client, signed with password.
    static Answer putWith(StorageTestClient& client, const QString& password, const QString& path, Headers headers,
                          const QByteArray& body = QByteArray());
    // Starts an upload of the given length at path and returns its uuid. Returns an empty array
    // unless the service answered 204; some callers check for that and others go on to use it as
    // is.
    QByteArray initiate(const QString& path, qint64 length);

    // Owns the per-row data directory. The service stores its files, and its tmp folder of part
    // files, under it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Service on a local listener, rebuilt for every row.
    std::unique_ptr<StorageService> m_service;
    // Talks to m_service's base URL. It is rebuilt with the service because the port changes on
    // each row.
    std::unique_ptr<StorageTestClient> m_client;
    // The storage on the school's HTTPS origin, for the whole suite.
    SchoolStorageOrigin m_school;
    // Built once in initTestCase against the school origin, with its CA file.
    std::unique_ptr<StorageTestClient> m_schoolClient;
};

void tst_StorageUpyun::initTestCase()
{
    QString error;
    // If the origin cannot start, the error text is shown and initTestCase fails, which stops the
    // suite before any test function runs.
    QVERIFY2(m_school.start(&error), qPrintable(error));
    m_schoolClient = std::make_unique<StorageTestClient>(m_school.origin(), m_school.caFile());
}

void tst_StorageUpyun::init()
{
    // A new directory per row, so part files and stored files from one row never reach another.
    // partFileReplacedIsNotWritten counts the files in its tmp folder and needs it empty
    // beforehand.
    m_dir = std::make_unique<QTemporaryDir>();
    StorageSettings settings;
    settings.dataDir = m_dir->path();
    settings.accessKeyId = QStringLiteral("TESTKEYID0000001");
    settings.accessKeySecret = QStringLiteral("secret");
    settings.upyunPassword = kPassword;
    m_service = std::make_unique<StorageService>(settings);
    // Port 0 lets the system choose a free port; baseUrl then carries the chosen one to the
    // client.
    QVERIFY(m_service->listen(0));
    m_client = std::make_unique<StorageTestClient>(m_service->baseUrl());
}

void tst_StorageUpyun::cleanup()
{
    // Torn down in reverse order of creation: client, then service, then the directory. The
    // service is gone before the files it uses are removed.
    m_client.reset();
    m_service.reset();
    m_dir.reset();
}

tst_StorageUpyun::Answer tst_StorageUpyun::put(const QString& path, Headers headers, const QByteArray& body)
{
    // Every request through here comes from operator "upload", signed with kPassword at the
    // current time.
    return putWith(*m_client, kPassword, path, std::move(headers), body);
}

tst_StorageUpyun::Answer tst_StorageUpyun::putWith(StorageTestClient& client, const QString& password,
                                                   const QString& path, Headers headers, const QByteArray& body)
{
    // The date is taken from the current time because the service refuses a stale Date: the
    // signature rows show one 1200 s old answered with 40100003.
    const QString date = StorageTestClient::upyunDate(std::time(nullptr));
    headers.emplace("Date", date.toStdString());
    // The signature covers the path without the "/upyun" prefix and the same Date string sent in
    // the header. The header value has the form "UpYun upload:<signature>".
    headers.emplace("Authorization",
                    "UpYun upload:" + StorageTestClient::upyunSignature(path, date, password).toStdString());
    // The route prefix is added only to the request path, so the service has to strip it before
    // checking the signature.
    return client.raw("PUT", "/upyun" + path.toStdString(), headers, body);
}

QByteArray tst_StorageUpyun::initiate(const QString& path, qint64 length)
{
    const Answer answer = put(path, {{"x-upyun-multi-stage", "initiate"},
                                     {"x-upyun-multi-type", "image/jpeg"},
                                     {"x-upyun-multi-length", std::to_string(length)}});
    // A successful initiate has status 204 and carries the new upload's id only in the
    // x-upyun-multi-uuid header.
    return answer.status == 204 ? answer.header("x-upyun-multi-uuid") : QByteArray();
}

void tst_StorageUpyun::uploadInParts_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QList<int>>("nextIds");

    // nextIds holds the x-upyun-next-part-id expected after each part in turn, and -1 means none
    // is left. 10 bytes fit in part 0 alone.
    QTest::newRow("one part of 10 bytes") << qint64(10) << QList<int>{-1};
    // Exactly 1,048,576 bytes is still one part, not one full part and an empty second one.
    QTest::newRow("one part of exactly 1 MiB") << kPart << QList<int>{-1};
    // 2,097,157 bytes: after parts 0 and 1 the next ids are 1 and 2, and after the 5-byte part 2
    // it is -1.
    QTest::newRow("three parts, last of 5 bytes") << 2 * kPart + 5 << QList<int>{1, 2, -1};
}

void tst_StorageUpyun::uploadInParts()
{
    QFETCH(qint64, length);
    QFETCH(QList<int>, nextIds);

    // Uninitialized is fine here because the loop below writes every byte.
    QByteArray content(static_cast<int>(length), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i) {
        // The 23-letter cycle does not divide 1 MiB (1,048,576 = 23 × 45,590 + 6), so a part
        // written at the wrong offset changes the bytes read back.
        content[i] = static_cast<char>('a' + i % 23);
    }
    const QString path = QStringLiteral("/tolvane/dorn/avatar/1-2/0123abcd.jpg");
    const Answer started = put(path, {{"x-upyun-multi-stage", "initiate"},
                                      {"mkdir", "true"},
                                      {"x-upyun-multi-type", "image/jpeg"},
                                      {"x-upyun-multi-length", std::to_string(length)}});
    QCOMPARE(started.status, 204);
    // Before any part has come in, the next expected id is 0.
    QCOMPARE(started.header("x-upyun-next-part-id"), QByteArray("0"));
    const QByteArray uuid = started.header("x-upyun-multi-uuid");
    QVERIFY(!uuid.isEmpty());

    for (int i = 0; i < nextIds.size(); ++i) {
        const Answer part = put(path,
                                {{"x-upyun-multi-stage", "upload"},
                                 {"x-upyun-multi-uuid", uuid.toStdString()},
                                 {"x-upyun-part-id", std::to_string(i)}},
                                content.mid(static_cast<int>(i * kPart), static_cast<int>(kPart)));
        QCOMPARE(part.status, 204);
        QCOMPARE(part.header("x-upyun-multi-uuid"), uuid);
        QCOMPARE(part.header("x-upyun-next-part-id").toInt(), nextIds.at(i));
    }
    // Until complete, nothing appears as a stored file at the final name.
    QVERIFY(m_service->storedFile(StorageService::Area::Upyun, "tolvane", "dorn/avatar/1-2/0123abcd.jpg").isEmpty());
    const Answer done = put(path, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid.toStdString()}});
    QCOMPARE(done.status, 204);

    // The picture host serves the stored file at /upyun-files followed by the same path that was
    // uploaded.
    const Answer picture = m_client->raw("GET", "/upyun-files/tolvane/dorn/avatar/1-2/0123abcd.jpg", {});
    QCOMPARE(picture.status, 200);
    // The type comes from x-upyun-multi-type given at initiate, since no part carried one.
    QCOMPARE(picture.header("Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(picture.body, content);
    // Hashed as the parts came in order.
    QCOMPARE(storedETag(m_service->storedFile(StorageService::Area::Upyun, "tolvane", "dorn/avatar/1-2/0123abcd.jpg")),
             md5Of(content));
}

void tst_StorageUpyun::partErrors_data()
{
    // Each row sends one more part after part 0 of a two-part upload has been accepted.
    QTest::addColumn<int>("partId");
    QTest::addColumn<int>("bodyBytes");
    QTest::addColumn<int>("code");

    // Part 0 again with its full 1 MiB is refused as already held.
    QTest::newRow("part sent twice") << 0 << int(kPart) << 40011061;
    // Only ids 0 and 1 exist for 1,048,586 bytes, so 2 is past the end, and so is -1 below.
    QTest::newRow("part id past the end") << 2 << 10 << 40011062;
    QTest::newRow("negative part id") << -1 << 10 << 40011062;
    // Part 1 must be exactly the 10 remaining bytes, so 9 is refused.
    QTest::newRow("last part short") << 1 << 9 << 40011063;
}

void tst_StorageUpyun::partErrors()
{
    QFETCH(int, partId);
    QFETCH(int, bodyBytes);
    QFETCH(int, code);

    // Two parts: 1 MiB and 10 bytes; part 0 is in already.
    const QString path = QStringLiteral("/tolvane/dorn/x/y.mp4");
    // kPart + 10 gives parts 0 (1 MiB) and 1 (10 bytes).
    const QByteArray uuid = initiate(path, kPart + 10);
    const Headers first{
        {"x-upyun-multi-stage", "upload"}, {"x-upyun-multi-uuid", uuid.toStdString()}, {"x-upyun-part-id", "0"}};
    QCOMPARE(put(path, first, QByteArray(int(kPart), 'x')).status, 204);

    const Answer answer = put(path,
                              {{"x-upyun-multi-stage", "upload"},
                               {"x-upyun-multi-uuid", uuid.toStdString()},
                               {"x-upyun-part-id", std::to_string(partId)}},
                              QByteArray(bodyBytes, 'y'));
    QCOMPARE(answer.status, 400);
    QCOMPARE(codeOf(answer.body), code);
    // A refused part gives the client no next id to act on.
    QVERIFY(answer.header("x-upyun-next-part-id").isEmpty());
}

void tst_StorageUpyun::completeNeedsEveryPart()
{
    const QString path = QStringLiteral("/tolvane/dorn/x/z.jpg");
    // Length kPart + 1 makes part 1 a single byte, so the one-byte body "z" below is that part
    // whole.
    const QByteArray uuid = initiate(path, kPart + 1);
    // Complete before any part is sent is refused with 40011064.
    const Answer early = put(path, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid.toStdString()}});
    QCOMPARE(early.status, 400);
    QCOMPARE(codeOf(early.body), 40011064);
    // Part 1 may come first; the next id is then the lowest one missing.
    const Answer last = put(
        path, {{"x-upyun-multi-stage", "upload"}, {"x-upyun-multi-uuid", uuid.toStdString()}, {"x-upyun-part-id", "1"}},
        "z");
    // Part 1 is accepted out of order, and the answer points back to part 0, still missing.
    QCOMPARE(last.header("x-upyun-next-part-id"), QByteArray("0"));
    const Answer unknown = put(path, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", "nope"}});
    // An id the service never issued is answered 404.
    QCOMPARE(unknown.status, 404);
}

void tst_StorageUpyun::partRefusedThenSentWhole_data()
{
    // The order the parts are sent in, whole; a refused part 0 ("cut") comes before them where asked.
    QTest::addColumn<QList<int>>("order");
    QTest::addColumn<bool>("cutFirst");
    // Part 0 is first refused for being 5 bytes short; then the parts come whole as 1, 2, 0.
    QTest::newRow("second, cut first, last, first") << QList<int>{1, 2, 0} << true;
    QTest::newRow("first, last, second") << QList<int>{0, 2, 1} << false;
    QTest::newRow("last, second, first") << QList<int>{2, 1, 0} << false;
}

void tst_StorageUpyun::partRefusedThenSentWhole()
{
    // The parts are written at their places in one file and hashed as they come in order: what a refused
    // part left there (one cut short, a last one too long) is written over when the part comes whole,
    // nothing lands in another part's place, and the file is stored as sent with the MD5 of its bytes as
    // its ETag, whatever order the parts came in.
    QFETCH(QList<int>, order);
    QFETCH(bool, cutFirst);
    const QString path = QStringLiteral("/tolvane/dorn/x/again.jpg");
    const QByteArray uuid = initiate(path, 2 * kPart + 10);
    // Sends one part of this upload under the given id, signed as operator "upload".
    const auto sendPart = [&](int id, const QByteArray& body) {
        return put(path,
                   {{"x-upyun-multi-stage", "upload"},
                    {"x-upyun-multi-uuid", uuid.toStdString()},
                    {"x-upyun-part-id", std::to_string(id)}},
                   body);
    };
    // A distinct fill byte per part, so a byte left by a refused part or written in the wrong
    // place shows up in the stored body.
    const QByteArray parts[3] = {QByteArray(int(kPart), 'a'), QByteArray(int(kPart), 'b'), QByteArray(10, 'c')};
    if (cutFirst) {
        // kPart - 5 bytes for part 0 is refused as the wrong size; whatever it wrote must not
        // survive the whole part 0 sent later.
        const Answer cut = sendPart(0, QByteArray(int(kPart) - 5, 'x'));
        QCOMPARE(cut.status, 400);
        QCOMPARE(codeOf(cut.body), 40011063);
    }
    // 11 bytes for a 10-byte last part is also refused. Its extra byte would lie past 2,097,162 if
    // kept.
    const Answer tooLong = sendPart(2, QByteArray(11, 'y'));
    QCOMPARE(tooLong.status, 400);
    QCOMPARE(codeOf(tooLong.body), 40011063);
    for (int i = 0; i < order.size(); ++i) {
        // Before each whole part there is still at least one missing, the last part included, so
        // complete is refused every time.
        const Answer early =
            put(path, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid.toStdString()}});
        QCOMPARE(codeOf(early.body), 40011064);
        // The body is picked by id, not by position, so each part carries its own fill whatever
        // order is used.
        QCOMPARE(sendPart(order.at(i), parts[order.at(i)]).status, 204);
    }
    const QByteArray first = parts[0];
    const QByteArray second = parts[1];
    const QByteArray last = parts[2];
    const Answer done = put(path, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid.toStdString()}});
    QCOMPARE(done.status, 204);
    const Answer stored = m_client->raw("GET", "/upyun-files/tolvane/dorn/x/again.jpg", {});
    QCOMPARE(stored.status, 200);
    // Exactly 2 × 1,048,576 + 10 = 2,097,162 bytes; a leftover byte from the 11-byte refusal would
    // make it 2,097,163.
    QCOMPARE(stored.body.size(), int(2 * kPart + 10));
    QVERIFY(stored.body == first + second + last);
    // The ETag is the MD5 of the bytes in part order, not in the order they were sent.
    QCOMPARE(storedETag(m_service->storedFile(StorageService::Area::Upyun, "tolvane", "dorn/x/again.jpg")),
             md5Of(first + second + last));
}

void tst_StorageUpyun::signature_data()
{
    QTest::addColumn<QString>("operatorName");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("signedPath");
    QTest::addColumn<qint64>("skewSecs");
    QTest::addColumn<bool>("withDate");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");

    const QString path = QStringLiteral("/tolvane/dorn/a/b.jpg");
    // Status 204 with code 0 means the body is not checked.
    QTest::newRow("signed well") << "upload" << kPassword << path << 0LL << true << 204 << 0;
    QTest::newRow("wrong password") << "upload"
                                    << "wrong-passwd" << path << 0LL << true << 401 << 40100002;
    // The signature is made over another path but sent to /tolvane/dorn/a/b.jpg, so it does not
    // match.
    QTest::newRow("signed for another path")
        << "upload" << kPassword << "/tolvane/dorn/a/c.jpg" << 0LL << true << 401 << 40100002;
    QTest::newRow("unknown operator") << "someone" << kPassword << path << 0LL << true << 401 << 40100004;
    // The Date header is present and signed correctly but 1200 s in the past.
    QTest::newRow("date 20 minutes old") << "upload" << kPassword << path << -1200LL << true << 401 << 40100003;
    // The signature is still computed over a date, but the Date header is left out.
    QTest::newRow("no Date header") << "upload" << kPassword << path << 0LL << false << 401 << 40100001;
}

void tst_StorageUpyun::signature()
{
    QFETCH(QString, operatorName);
    QFETCH(QString, password);
    QFETCH(QString, signedPath);
    QFETCH(qint64, skewSecs);
    QFETCH(bool, withDate);
    QFETCH(int, status);
    QFETCH(int, code);

    // The skew moves the signed and sent date away from now; negative values are in the past.
    const QString date = StorageTestClient::upyunDate(std::time(nullptr) + skewSecs);
    // An initiate of 3 bytes. The operator name goes in the Authorization header, and the
    // signature uses this row's password and signed path.
    Headers headers{{"x-upyun-multi-stage", "initiate"},
                    {"x-upyun-multi-type", "image/jpeg"},
                    {"x-upyun-multi-length", "3"},
                    {"Authorization", QStringLiteral("UpYun %1:").arg(operatorName).toStdString() +
                                          StorageTestClient::upyunSignature(signedPath, date, password).toStdString()}};
    if (withDate) {
        headers.emplace("Date", date.toStdString());
    }
    // The request path is the same in every row; only what was signed varies.
    const Answer answer = m_client->raw("PUT", "/upyun/tolvane/dorn/a/b.jpg", headers);
    QCOMPARE(answer.status, status);
    if (code != 0) {
        QCOMPARE(codeOf(answer.body), code);
        // A refused initiate must not hand out an upload id.
        QVERIFY(answer.header("x-upyun-multi-uuid").isEmpty());
    }
}

void tst_StorageUpyun::missingHeader_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<QString>("dropped");

    QTest::newRow("initiate without length") << "initiate"
                                             << "x-upyun-multi-length";
    QTest::newRow("initiate without type") << "initiate"
                                           << "x-upyun-multi-type";
    QTest::newRow("upload without uuid") << "upload"
                                         << "x-upyun-multi-uuid";
    QTest::newRow("upload without part id") << "upload"
                                            << "x-upyun-part-id";
    QTest::newRow("complete without uuid") << "complete"
                                           << "x-upyun-multi-uuid";
    // "no stage" builds the initiate headers and then removes x-upyun-multi-stage itself.
    QTest::newRow("no stage") << "initiate"
                              << "x-upyun-multi-stage";
}

void tst_StorageUpyun::missingHeader()
{
    QFETCH(QString, stage);
    QFETCH(QString, dropped);

    const QString path = QStringLiteral("/tolvane/dorn/h/i.jpg");
    // A real id, so in the upload and complete rows the only fault is the dropped header.
    const QByteArray uuid = initiate(path, 3);
    // One full header set is built for every stage, and then just the named header is removed.
    Headers headers{{"x-upyun-multi-stage", stage.toStdString()},
                    {"x-upyun-multi-type", "image/jpeg"},
                    {"x-upyun-multi-length", "3"},
                    {"x-upyun-multi-uuid", uuid.toStdString()},
                    {"x-upyun-part-id", "0"}};
    headers.erase(dropped.toStdString());
    // Three bytes match the initiated length of 3, so a part body is not the cause of the refusal.
    const Answer answer = put(path, headers, stage == QLatin1String("upload") ? QByteArray("abc") : QByteArray());
    QCOMPARE(answer.status, 400);
    // Every missing header, whatever the stage, shares one code.
    QCOMPARE(codeOf(answer.body), 40011001);
}

void tst_StorageUpyun::injectedFailure()
{
    // The fault is tied to the operation named "UpyunPart" and carries its own status and JSON
    // body; initiate is not that operation and goes through.
    StorageFault fault;
    fault.kind = StorageFault::Kind::Fail;
    fault.operation = QStringLiteral("UpyunPart");
    fault.status = 400;
    fault.body = R"({"code":40011061})";
    m_service->addFault(fault);
    const QString path = QStringLiteral("/tolvane/dorn/f/g.jpg");
    const QByteArray uuid = initiate(path, 3);
    const Headers part{
        {"x-upyun-multi-stage", "upload"}, {"x-upyun-multi-uuid", uuid.toStdString()}, {"x-upyun-part-id", "0"}};
    const Answer failed = put(path, part, "abc");
    QCOMPARE(failed.status, 400);
    QCOMPARE(codeOf(failed.body), 40011061);
    // The injected answer stored nothing: the same part is accepted next time.
    QCOMPARE(put(path, part, "abc").header("x-upyun-next-part-id"), QByteArray("-1"));
}

void tst_StorageUpyun::rangeIsAnsweredWithPartialContent_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange");
    // The rows come from the client's shared range table. An empty range stands for a request
    // without a Range header.
    for (const StorageTestClient::RangeRow& row : StorageTestClient::rangeRows()) {
        QTest::newRow(row.name) << QByteArray::fromStdString(row.range) << row.status << row.body << row.contentRange;
    }
}

void tst_StorageUpyun::rangeIsAnsweredWithPartialContent()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentRange);

    const QByteArray content = StorageTestClient::kRangeObject;
    const QString path = QStringLiteral("/tolvane/dorn/ranges/0123abcd.jpg");
    // The object is uploaded with initiate, a single part 0 and complete. The 204s expected
    // require it to fit in one part.
    const Answer started = put(path, {{"x-upyun-multi-stage", "initiate"},
                                      {"x-upyun-multi-type", "image/jpeg"},
                                      {"x-upyun-multi-length", std::to_string(content.size())}});
    QCOMPARE(started.status, 204);
    const std::string uuid = started.header("x-upyun-multi-uuid").toStdString();
    QCOMPARE(
        put(path, {{"x-upyun-multi-stage", "upload"}, {"x-upyun-multi-uuid", uuid}, {"x-upyun-part-id", "0"}}, content)
            .status,
        204);
    QCOMPARE(put(path, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid}}).status, 204);

    StorageTestClient::Headers headers;
    // Without a range the header is left out entirely, not sent empty.
    if (!range.isEmpty()) {
        headers.emplace("Range", range.toStdString());
    }
    const Answer answer = m_client->raw("GET", "/upyun-files/tolvane/dorn/ranges/0123abcd.jpg", headers);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, body);
    // A missing Content-Range header reads as empty, so rows without one expect an empty value.
    QCOMPARE(answer.header("Content-Range"), contentRange);
}

void tst_StorageUpyun::errorsKeepTheServicesOwnForm_data()
{
    QTest::addColumn<bool>("schoolOrigin");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");

    struct Row
    {
        const char* error;
        int status;
        int code;
    };
    // 40011061 and 40011062 tell the client to skip a part the service holds already.
    const Row rows[] = {
        {"part sent again", 400, 40011061},
        {"part id past the end", 400, 40011062},
        {"part cut short", 400, 40011063},
        {"part of an unknown upload", 404, 40411059},
        {"complete with a part missing", 400, 40011064},
        {"complete of an unknown upload", 404, 40411059},
        {"wrong signature", 401, 40100002},
        {"no Date header", 401, 40100001},
        {"date 20 minutes old", 401, 40100003},
        {"unknown operator", 401, 40100004},
        {"no stage", 400, 40011001},
        {"path without a file", 400, 40011002},
        {"picture host, no such file", 404, 40411059},
    };
    // Every error row runs twice: on the service's own listener and through the school origin.
    // That makes 13 × 2 = 26 rows.
    for (const bool schoolOrigin : {false, true}) {
        for (const Row& row : rows) {
            QTest::addRow("%s, %s", row.error, schoolOrigin ? "school origin" : "own listener")
                << schoolOrigin << QString::fromLatin1(row.error) << row.status << row.code;
        }
    }
}

// What an Upyun client acts on is the code in the service's JSON answer: devcloud's school, which serves
// the storage on its origin, must not put its own answer in place of it.
void tst_StorageUpyun::errorsKeepTheServicesOwnForm()
{
    QFETCH(bool, schoolOrigin);
    QFETCH(QString, error);
    QFETCH(int, status);
    QFETCH(int, code);

    // The school origin is started with its own secrets, so requests there are signed with its
    // operator password.
    StorageTestClient& client = schoolOrigin ? *m_schoolClient : *m_client;
    const QString password = schoolOrigin ? m_school.secrets().upyunOperatorPassword : kPassword;
    // The school origin lives for the whole suite, so each error gets its own file name from a
    // hash of its text to keep rows from reusing one upload's path.
    const QString path = QStringLiteral("/tolvane/errors/") + QString::number(qHash(error)) + QStringLiteral(".jpg");
    const auto send = [&](Headers headers, const QByteArray& body = QByteArray()) {
        return putWith(client, password, path, std::move(headers), body);
    };
    // Builds a 3-byte initiate for signedPath and sends it to that same path, with this operator,
    // signer password, time and Date presence.
    const auto signedAs = [&](const QString& operatorName, const QString& signer, const QString& signedPath,
                              std::time_t when, bool withDate) {
        const QString date = StorageTestClient::upyunDate(when);
        Headers headers{
            {"x-upyun-multi-stage", "initiate"},
            {"x-upyun-multi-type", "image/jpeg"},
            {"x-upyun-multi-length", "3"},
            {"Authorization", QStringLiteral("UpYun %1:").arg(operatorName).toStdString() +
                                  StorageTestClient::upyunSignature(signedPath, date, signer).toStdString()}};
        if (withDate)
            headers.emplace("Date", date.toStdString());
        return client.raw("PUT", "/upyun" + signedPath.toStdString(), headers);
    };
    // Two parts, 1 MiB and 10 bytes, with part 0 in.
    const auto started = [&] {
        const Answer begun = send({{"x-upyun-multi-stage", "initiate"},
                                   {"x-upyun-multi-type", "image/jpeg"},
                                   {"x-upyun-multi-length", std::to_string(kPart + 10)}});
        const std::string uuid = begun.header("x-upyun-multi-uuid").toStdString();
        const Answer first =
            send({{"x-upyun-multi-stage", "upload"}, {"x-upyun-multi-uuid", uuid}, {"x-upyun-part-id", "0"}},
                 QByteArray(int(kPart), 'p'));
        return first.status == 204 ? uuid : std::string();
    };
    const auto part = [&](const std::string& uuid, const char* id, const QByteArray& body) {
        return send({{"x-upyun-multi-stage", "upload"}, {"x-upyun-multi-uuid", uuid}, {"x-upyun-part-id", id}}, body);
    };

    Answer answer;
    if (error == QLatin1String("part sent again")) {
        const std::string uuid = started();
        QVERIFY(!uuid.empty());
        // Part 0 sent again in full after it was accepted.
        answer = part(uuid, "0", QByteArray(int(kPart), 'p'));
    } else if (error == QLatin1String("part id past the end")) {
        const std::string uuid = started();
        QVERIFY(!uuid.empty());
        // Id 2, where only parts 0 and 1 exist.
        answer = part(uuid, "2", "x");
    } else if (error == QLatin1String("part cut short")) {
        const std::string uuid = started();
        QVERIFY(!uuid.empty());
        // Part 1 needs 10 bytes; one is sent.
        answer = part(uuid, "1", "x");
    } else if (error == QLatin1String("part of an unknown upload")) {
        answer = part("00000000-0000-0000-0000-000000000000", "0", "x");
    } else if (error == QLatin1String("complete with a part missing")) {
        const std::string uuid = started();
        QVERIFY(!uuid.empty());
        // Complete with part 1 never sent.
        answer = send({{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid}});
    } else if (error == QLatin1String("complete of an unknown upload")) {
        answer = send({{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", "nope"}});
    } else if (error == QLatin1String("wrong signature")) {
        answer = signedAs("upload", "wrong-passwd", path, std::time(nullptr), true);
    } else if (error == QLatin1String("no Date header")) {
        answer = signedAs("upload", password, path, std::time(nullptr), false);
    } else if (error == QLatin1String("date 20 minutes old")) {
        answer = signedAs("upload", password, path, std::time(nullptr) - 1200, true);
    } else if (error == QLatin1String("unknown operator")) {
        answer = signedAs("someone", password, path, std::time(nullptr), true);
    } else if (error == QLatin1String("no stage")) {
        // Signed correctly but with no stage header at all.
        answer = send({{"x-upyun-multi-type", "image/jpeg"}, {"x-upyun-multi-length", "3"}});
    } else if (error == QLatin1String("path without a file")) {
        // Signed for, and sent to, a path with one segment and no file under it.
        answer = signedAs("upload", password, QStringLiteral("/tolvane"), std::time(nullptr), true);
    } else if (error == QLatin1String("picture host, no such file")) {
        // A GET on the picture host for a file never uploaded.
        answer = client.raw("GET", "/upyun-files/tolvane/errors/none.jpg", {});
    } else {
        QFAIL("no such row");
    }

    QCOMPARE(answer.status, status);
    // The body must be declared JSON, and the actual Content-Type is printed if not.
    QVERIFY2(answer.header("Content-Type").startsWith("application/json"), answer.header("Content-Type").constData());
    const QJsonObject body = QJsonDocument::fromJson(answer.body).object();
    // The code must be a JSON number, not a string; the body is printed on failure.
    QVERIFY2(body.value(QStringLiteral("code")).isDouble(), answer.body.constData());
    QCOMPARE(body.value(QStringLiteral("code")).toInt(), code);
    QVERIFY2(!body.value(QStringLiteral("msg")).toString().isEmpty(), answer.body.constData());
    QVERIFY2(!body.value(QStringLiteral("id")).toString().isEmpty(), answer.body.constData());
    // No error form, on either listener, offers a next part id.
    QVERIFY(answer.header("x-upyun-next-part-id").isEmpty());
}

void tst_StorageUpyun::partFileReplacedIsNotWritten_data()
{
    QTest::addColumn<QString>("planted");
    // false: the name is changed after part 0 only and part 1 is sent afterwards. true: both parts
    // are sent first.
    QTest::addColumn<bool>("beforeComplete"); // planted after both parts, before the completion

    const char* const kinds[] = {"hard link to another file", "another file renamed over it", "symlink to another file",
                                 "FIFO", "second name for the part file"};
    // Five kinds times two moments make 10 rows.
    for (const bool beforeComplete : {false, true}) {
        for (const char* kind : kinds) {
            QTest::addRow("%s, %s", kind, beforeComplete ? "before the completion" : "before the next part")
                << QString::fromLatin1(kind) << beforeComplete;
        }
    }
}

// The parts of an upload are written into one file in the storage's tmp folder, which another local user
// may reach. Whatever was put at its name after the first part (a hard link to someone's file, another
// file renamed there, a link, a FIFO), or a second name given to it, nothing more is written there, nothing
// is taken in as the upload, and the other file keeps its bytes.
void tst_StorageUpyun::partFileReplacedIsNotWritten()
{
    QFETCH(QString, planted);
    QFETCH(bool, beforeComplete);

    const QString path = QStringLiteral("/tolvane/dorn/planted/a.mp4");
    const QByteArray first(int(kPart), 'a');
    const QByteArray last(10, 'b');
    // kPart + 10 gives parts 0 (1 MiB of 'a') and 1 (10 bytes of 'b').
    const QByteArray uuid = initiate(path, kPart + last.size());
    QVERIFY(!uuid.isEmpty());
    const auto sendPart = [&](const char* id, const QByteArray& body) {
        return put(
            path,
            {{"x-upyun-multi-stage", "upload"}, {"x-upyun-multi-uuid", uuid.toStdString()}, {"x-upyun-part-id", id}},
            body);
    };
    QCOMPARE(sendPart("0", first).status, 204);
    // When checking the completion, part 1 goes in before anything is changed, so only complete
    // can still touch the file.
    if (beforeComplete)
        QCOMPARE(sendPart("1", last).status, 204);

    const QDir tmp(m_dir->filePath(QStringLiteral("storage/upyun/tmp")));
    // System is included so a FIFO or symlink left there would also be counted. Exactly one entry
    // is expected: this upload's part file.
    const QStringList made = tmp.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    QCOMPARE(made.size(), 1);
    const QString partFile = tmp.filePath(made.first());
    const QByteArray partName = QFile::encodeName(partFile);

    // Someone else's file, as long as the upload: a part written at 1 MiB would land inside it, and the
    // completion would find the length it expects.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString other = elsewhere.filePath(QStringLiteral("other.bin"));
    // 1,048,586 bytes of 'V', the full upload length.
    const QByteArray otherBytes(int(kPart) + last.size(), 'V');
    QVERIFY(writeFile(other, otherBytes));
    // By default the other file must still hold its 'V' bytes at the end.
    QString untouched = other; // the file that must keep its bytes
    QByteArray untouchedBytes = otherBytes;
    if (planted == QLatin1String("hard link to another file")) {
        // The part file's name is freed and then made a hard link to the other file, so writing
        // through that name would change the other file.
        QCOMPARE(::unlink(partName.constData()), 0);
        QCOMPARE(::link(QFile::encodeName(other).constData(), partName.constData()), 0);
    } else if (planted == QLatin1String("another file renamed over it")) {
        const QString moved = tmp.filePath(QStringLiteral("moved.bin"));
        QVERIFY(writeFile(moved, otherBytes));
        QCOMPARE(::rename(QFile::encodeName(moved).constData(), partName.constData()), 0);
        // Here the bytes at risk are those now at the part file's name, which must still be the
        // renamed 'V' file.
        untouched = partFile;
    } else if (planted == QLatin1String("symlink to another file")) {
        QCOMPARE(::unlink(partName.constData()), 0);
        QCOMPARE(::symlink(QFile::encodeName(other).constData(), partName.constData()), 0);
    } else if (planted == QLatin1String("FIFO")) {
        QCOMPARE(::unlink(partName.constData()), 0);
        // A writer opening a FIFO with no reader blocks under POSIX, which is why the prompt
        // answer below matters.
        QCOMPARE(::mkfifo(partName.constData(), 0600), 0);
    } else if (planted == QLatin1String("second name for the part file")) {
        // The other name is removed and recreated as a second link to the part file itself.
        QVERIFY(QFile::remove(other));
        QCOMPARE(::link(partName.constData(), QFile::encodeName(other).constData()), 0);
        // It then shares the part file's bytes, which must stay what was sent before the link:
        // part 0 alone, or both parts when part 1 came first.
        untouchedBytes = beforeComplete ? first + last : first;
    } else {
        QFAIL("no such row");
    }

    if (!beforeComplete) {
        // Answered at once, a FIFO too (the client's wait is 30 s).
        const Answer refused = sendPart("1", last);
        // The next part is refused as an internal error with code 50000000, not written.
        QCOMPARE(refused.status, 500);
        QCOMPARE(codeOf(refused.body), 50000000);
    }
    const Answer done = put(path, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid.toStdString()}});
    // Any answer but 204 passes, and the body is printed if it is 204.
    QVERIFY2(done.status != 204, done.body.constData());
    // The final name must not be served at all: 404, not the replaced file's bytes.
    QCOMPARE(m_client->raw("GET", "/upyun-files/tolvane/dorn/planted/a.mp4", {}).status, 404);
    // The file at risk keeps exactly the bytes expected above.
    QVERIFY(readFile(untouched) == untouchedBytes);
}

// Runs the suite with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(tst_StorageUpyun)
#include "tst_storageupyun.moc"
