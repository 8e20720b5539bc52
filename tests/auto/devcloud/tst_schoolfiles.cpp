/*
 * Checks how the school fixture's HTTPS file service serves files under its files folder. A fixed
 * 300 KiB file of seeded random bytes is written once, and each reply is compared byte for byte
 * against the copy kept in memory. The tests cover byte ranges and If-Range validators, refused
 * paths, and one-shot or repeating faults injected through the service's fault list. They also
 * cover a rate limit timed by a counting clock and the seeded courseware packages and sample
 * video. cleanup() removes faults and stalls after every test function, so a test's faults never
 * reach the next one.
 */
#include "SchoolFixture.h"

#include "CoursewarePackage.h"
#include "DownloadFault.h"
#include "FileService.h"
#include "RequestLog.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

#include <quazip.h>
#include <quazipfile.h>

namespace {

// Relative to the files folder; download() reaches it under the "files/" URL prefix.
const QString kFile = QStringLiteral("test/data.bin");
// 307200 bytes, a multiple of 4 so fillRange's quint32 writes cover every byte.
constexpr int kSize = 300 * 1024; // several chunks of the file service

} // namespace

// Each private slot is one test function, run in declaration order between initTestCase() and
// cleanupTestCase(), with cleanup() after each.
class tst_SchoolFiles : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void ranges_data();
    void ranges();
    void pathsOutsideTheFilesAreRefused_data();
    void pathsOutsideTheFilesAreRefused();
    void faultIgnoreRange();
    void faultRedirect_data();
    void faultRedirect();
    void faultCutAfter();
    void faultStallAfter();
    void faultsMatchTheirPathAndCount();
    void ifRange_data();
    void ifRange();
    void replacedFileIsAnotherVersion_data();
    void replacedFileIsAnotherVersion();
    void faultIgnoreIfRange();
    void faultWholeWithContentRange();
    void rateLimitPacesTheBody();
    void samplePackages_data();
    void samplePackages();
    void sampleVideoIsAShortH264Clip();

private:
    // GET of the shared test file with optional extra headers; the empty QString passes the
    // fixture's default for its second parameter.
    SchoolFixture::Reply download(const SchoolFixture::Headers& headers = SchoolFixture::Headers())
    {
        return m_school.get(QStringLiteral("files/") + kFile, QString(), headers);
    }

    // Owns the running server that every test talks to; started in initTestCase() and stopped in
    // cleanupTestCase().
    SchoolFixture m_school;
    // Reference copy of the bytes written to disk, which replies and their mid() slices are
    // checked against.
    QByteArray m_content;
};

void tst_SchoolFiles::initTestCase()
{
    // Everything below needs the server's files folder, so a failed start ends the whole run here.
    QVERIFY(m_school.start());
    m_content.resize(kSize);
    // A fixed seed makes the content the same on every run, so a failure can be reproduced.
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32*>(m_content.data()), kSize / 4);
    // filePath joins "test/data.bin" under the files folder; mkpath then creates the missing
    // "test" folder.
    const QString path = QDir(m_school.server().filesDir()).filePath(kFile);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(m_content), qint64(kSize));
    // Older than a second, so its Last-Modified date is a usable validator.
    QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
}

void tst_SchoolFiles::cleanupTestCase()
{
    m_school.stop();
}

void tst_SchoolFiles::cleanup()
{
    // Without this, a fault a test did not spend, or a stalled reply, would change the answers the
    // next test gets.
    m_school.server().files().clearFaults();
    m_school.server().files().releaseStalls();
}

void tst_SchoolFiles::ranges_data()
{
    // The first column is sent as the raw Range value; status, first and length describe the
    // expected reply and the slice of m_content it must equal.
    QTest::addColumn<QByteArray>("range"); // empty: no Range header
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("length");
    QTest::newRow("no range") << QByteArray() << 200 << 0 << kSize;
    QTest::newRow("from 0") << QByteArray("bytes=0-") << 206 << 0 << kSize;
    QTest::newRow("from the middle") << QByteArray("bytes=100000-") << 206 << 100000 << kSize - 100000;
    QTest::newRow("closed range") << QByteArray("bytes=100-199") << 206 << 100 << 100;
    // Suffix form: kSize - 50 = 307150, so the reply must carry bytes 307150-307199 of 307200.
    QTest::newRow("last 50 bytes") << QByteArray("bytes=-50") << 206 << kSize - 50 << 50;
    QTest::newRow("end past the file") << QByteArray("bytes=10-99999999") << 206 << 10 << kSize - 10;
    QTest::newRow("last byte") << QString("bytes=%1-").arg(kSize - 1).toLatin1() << 206 << kSize - 1 << 1;
    // A start equal to the size leaves no byte to send, so 416 is expected and first/length are
    // unused.
    QTest::newRow("start at the end") << QString("bytes=%1-").arg(kSize).toLatin1() << 416 << 0 << 0;
    QTest::newRow("start past the end") << QString("bytes=%1-").arg(kSize + 10).toLatin1() << 416 << 0 << 0;
    // Multiple ranges are not served as a multipart reply; the header is dropped and the whole
    // file comes with 200.
    QTest::newRow("two ranges") << QByteArray("bytes=0-1,5-6") << 200 << 0 << kSize;
    // Not a byte range at all: the header is ignored and the whole file comes.
    QTest::newRow("end before the start") << QByteArray("bytes=5-2") << 200 << 0 << kSize;
    QTest::newRow("another unit") << QByteArray("items=0-5") << 200 << 0 << kSize;
    QTest::newRow("blank after the unit") << QByteArray("bytes= 0-5") << 200 << 0 << kSize;
    QTest::newRow("blank inside the range") << QByteArray("bytes=0 -5") << 200 << 0 << kSize;
    // 2^64 does not fit a 64-bit offset, so such a range counts as malformed and is ignored, not
    // clamped.
    QTest::newRow("start past 2^64") << QByteArray("bytes=18446744073709551616-") << 200 << 0 << kSize;
    QTest::newRow("end past 2^64") << QByteArray("bytes=0-18446744073709551616") << 200 << 0 << kSize;
    QTest::newRow("neither start nor end") << QByteArray("bytes=-") << 200 << 0 << kSize;
    QTest::newRow("second of two ranges reversed") << QByteArray("bytes=0-1,5-2") << 200 << 0 << kSize;
    // Header values are not percent-decoded; %30 is not a digit here.
    QTest::newRow("escaped digit") << QByteArray("bytes=%30-5") << 200 << 0 << kSize;
}

void tst_SchoolFiles::ranges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(int, first);
    QFETCH(int, length);
    SchoolFixture::Headers headers;
    if (!range.isEmpty())
        headers.append({QByteArrayLiteral("Range"), range});
    const SchoolFixture::Reply reply = download(headers);
    QCOMPARE(reply.httpStatus, status);
    // Every reply, including 416, advertises byte ranges and carries both validators, which the
    // If-Range tests rely on.
    QCOMPARE(reply.header("Accept-Ranges"), QByteArray("bytes"));
    QVERIFY(reply.header("ETag").startsWith('"'));
    QVERIFY(reply.header("Last-Modified").endsWith(" GMT"));
    if (status == 416) {
        QCOMPARE(reply.header("Content-Range"), QStringLiteral("bytes */%1").arg(kSize).toLatin1());
        return;
    }
    QCOMPARE(reply.body.size(), length);
    QVERIFY(reply.body == m_content.mid(first, length));
    // Last byte is inclusive: "closed range" gives first 100, length 100, so "bytes
    // 100-199/307200".
    if (status == 206)
        QCOMPARE(reply.header("Content-Range"),
                 QStringLiteral("bytes %1-%2/%3").arg(first).arg(first + length - 1).arg(kSize).toLatin1());
    else
        QVERIFY(reply.header("Content-Range").isNull());
}

// Each row must give 404, whether it climbs out of the files folder or names something that is not
// a plain visible file.
void tst_SchoolFiles::pathsOutsideTheFilesAreRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("dot-dot") << "files/../school-state.json";
    QTest::newRow("encoded dot-dot") << "files/%2e%2e/school-secrets.json";
    QTest::newRow("dot-dot below a folder") << "files/test/../../ca-key.pem";
    QTest::newRow("hidden name") << "files/test/.hidden";
    QTest::newRow("a folder") << "files/courseware";
    QTest::newRow("missing file") << "files/courseware/missing.zip";
    QTest::newRow("link leading out") << "files/test/secrets-link.json";
}

void tst_SchoolFiles::pathsOutsideTheFilesAreRefused()
{
    QFETCH(QString, path);
    const QDir files(m_school.server().filesDir());
    // Created inside the files folder so the "hidden name" row tests the leading-dot rule, not a
    // missing file.
    QFile hidden(files.filePath(QStringLiteral("test/.hidden")));
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    // Symlink inside the files folder pointing at a file in the fixture's data folder outside it;
    // the return value is not checked, so rows after the first simply reuse the link.
    QFile::link(QDir(m_school.dataDir()).filePath(QStringLiteral("school-secrets.json")),
                files.filePath(QStringLiteral("test/secrets-link.json")));

    const SchoolFixture::Reply reply = m_school.get(path);
    QCOMPARE(reply.httpStatus, 404);
    // Besides the status, the body must not leak anything from the fixture's secrets file or its
    // CA key.
    QVERIFY(!reply.body.contains("appKey"));
    QVERIFY(!reply.body.contains("PRIVATE KEY"));
}

void tst_SchoolFiles::faultIgnoreRange()
{
    // ignoreRange() applies to one request only: the first ranged request gets the whole file, the
    // second gets 206.
    m_school.server().files().addFault(DownloadFault::ignoreRange());
    const SchoolFixture::Headers range{{QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=1000-")}};
    const SchoolFixture::Reply whole = download(range);
    QCOMPARE(whole.httpStatus, 200);
    QVERIFY(whole.body == m_content);
    // Spent: the next ranged request is answered properly.
    QCOMPARE(download(range).httpStatus, 206);
}

void tst_SchoolFiles::faultRedirect_data()
{
    QTest::addColumn<int>("status");
    // With an empty location the fault redirects to the file's own full URL, and following it must
    // still give the whole file.
    QTest::addColumn<QByteArray>("location"); // empty: the same file
    QTest::newRow("302 to the same file") << 302 << QByteArray();
    QTest::newRow("301 elsewhere") << 301 << QByteArray("https://127.0.0.1:1/moved.bin");
    // The server is not asked to refuse a downgrade; it just sends the given Location as is.
    QTest::newRow("to http") << 302 << QByteArray("http://127.0.0.1:1/files/x");
}

void tst_SchoolFiles::faultRedirect()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    m_school.server().files().addFault(DownloadFault::redirect(status, location));
    const SchoolFixture::Reply redirected = download();
    QCOMPARE(redirected.httpStatus, status);
    // Expected Location is the server's base URL plus the request path, encoded as UTF-8 like the
    // header.
    const QByteArray expected =
        location.isEmpty() ? (m_school.server().baseUrl() + QStringLiteral("files/") + kFile).toUtf8() : location;
    QCOMPARE(redirected.header("Location"), expected);
    if (location.isEmpty()) {
        const SchoolFixture::Reply followed = m_school.get(QString::fromUtf8(expected));
        QCOMPARE(followed.httpStatus, 200);
        QVERIFY(followed.body == m_content);
    }
}

void tst_SchoolFiles::faultCutAfter()
{
    // The connection closes once at most 100000 bytes of the body have gone out; the status line
    // has already said 200.
    m_school.server().files().addFault(DownloadFault::cutAfter(100000));
    const SchoolFixture::Reply cut = download();
    QCOMPARE(cut.httpStatus, 200);
    QCOMPARE(cut.networkError, int(QNetworkReply::RemoteHostClosedError));
    QVERIFY(cut.body.size() <= 100000);
    // Whatever arrived must be an exact prefix of the file, not garbled data.
    QVERIFY(cut.body == m_content.left(cut.body.size()));
    // The fault is spent after one request, so the next download is complete.
    QVERIFY(download().body == m_content);
}

void tst_SchoolFiles::faultStallAfter()
{
    m_school.server().files().addFault(DownloadFault::stallAfter(70000));

    // The request is built by hand, not through the fixture, so the test can watch body bytes
    // arrive while the reply is still open.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(m_school.server().baseUrl() + QStringLiteral("files/") + kFile));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Trusting the fixture's CA certificate lets the TLS handshake with the test server succeed.
    ssl.setCaCertificates(QSslCertificate::fromPath(m_school.server().caFile()));
    request.setSslConfiguration(ssl);
    QNetworkReply* reply = network.get(request);
    QByteArray received;
    // Bytes are collected as they arrive, so received.size() shows how far the stalled body got.
    connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });

    // The service must report the stall, and exactly 70000 bytes must reach the client while the
    // reply stays unfinished.
    QTRY_COMPARE_WITH_TIMEOUT(m_school.server().files().stalledCount(), 1, SchoolFixture::waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 70000, SchoolFixture::waitMs);
    QVERIFY(!reply->isFinished());

    // Releasing the stall lets the rest of the body flow; the reply then finishes with no error
    // and the full content.
    m_school.server().files().releaseStalls();
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), SchoolFixture::waitMs);
    received += reply->readAll();
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(received == m_content);
    QCOMPARE(m_school.server().files().stalledCount(), 0);
    // The reply is deleted by hand because it has no parent other than the stack-local manager.
    delete reply;
}

void tst_SchoolFiles::faultsMatchTheirPathAndCount()
{
    // ignoreRange limited to the courseware folder, so the test file is not affected by it.
    DownloadFault elsewhere = DownloadFault::ignoreRange();
    elsewhere.pathPrefix = "/files/courseware/";
    DownloadFault always = DownloadFault::redirect();
    always.pathPrefix = "/files/test/";
    // With times set to 0 this redirect fires on every matching request; three downloads in a row
    // all get 302.
    always.times = 0;
    m_school.server().files().addFault(elsewhere);
    m_school.server().files().addFault(always);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(download().httpStatus, 302);
    const SchoolFixture::Headers range{{QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=0-9")}};
    // The courseware fault turns a ranged request into 200; the /files/test/ redirect does not
    // match this path.
    QCOMPARE(m_school.get(QStringLiteral("files/courseware/preview.html"), QString(), range).httpStatus, 200);
    // After the list is cleared, even the repeating fault stops.
    m_school.server().files().clearFaults();
    QCOMPARE(download().httpStatus, 200);
}

void tst_SchoolFiles::ifRange_data()
{
    // The placeholders "etag" and "date" are replaced with the values from a plain download of the
    // file.
    QTest::addColumn<QByteArray>("ifRange"); // "etag" and "date": the file's own
    QTest::addColumn<int>("status");
    QTest::newRow("no If-Range") << QByteArray() << 206;
    QTest::newRow("its ETag") << QByteArray("etag") << 206;
    QTest::newRow("another ETag") << QByteArray("\"another\"") << 200;
    // After replacement this is W/ followed by the file's own tag; a weak tag does not validate a
    // range, so the whole file comes.
    QTest::newRow("weak form of its ETag") << QByteArray("W/etag") << 200;
    QTest::newRow("its Last-Modified date") << QByteArray("date") << 206;
    QTest::newRow("another date") << QByteArray("Mon, 01 Jan 2024 00:00:00 GMT") << 200;
}

void tst_SchoolFiles::ifRange()
{
    QFETCH(QByteArray, ifRange);
    QFETCH(int, status);
    const SchoolFixture::Reply plain = download();
    const QByteArray etag = plain.header("ETag");
    const QByteArray date = plain.header("Last-Modified");
    QVERIFY(!etag.isEmpty());
    QVERIFY(!date.isEmpty());
    // "etag" is replaced first; "W/etag" keeps its prefix and becomes the weak form of the real
    // tag.
    ifRange.replace("etag", etag).replace("date", date);
    SchoolFixture::Headers headers{{QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=1000-")}};
    if (!ifRange.isEmpty())
        headers.append({QByteArrayLiteral("If-Range"), ifRange});
    const SchoolFixture::Reply reply = download(headers);
    QCOMPARE(reply.httpStatus, status);
    // The ETag is the same in 206 and 200 replies, because the file itself is unchanged.
    QCOMPARE(reply.header("ETag"), etag);
    QVERIFY(reply.body == (status == 206 ? m_content.mid(1000) : m_content));
}

void tst_SchoolFiles::replacedFileIsAnotherVersion_data()
{
    QTest::addColumn<int>("newSize");
    QTest::newRow("bigger") << kSize + 5000;
    QTest::newRow("smaller") << kSize - 5000;
    QTest::newRow("same size") << kSize;
}

void tst_SchoolFiles::replacedFileIsAnotherVersion()
{
    QFETCH(int, newSize);
    // One file per row, so the rows do not share a version.
    const QString path = QStringLiteral("test/replaced-%1.bin").arg(newSize);
    FileService& files = m_school.server().files();
    QVERIFY(files.replaceFile(path, m_content));
    const SchoolFixture::Reply before = m_school.get(QStringLiteral("files/") + path);
    QVERIFY(before.body == m_content);

    // A different seed per size makes the new bytes differ from the old even in the "same size"
    // row, so only the content can change the tag.
    QByteArray next(newSize, Qt::Uninitialized);
    QRandomGenerator(newSize).fillRange(reinterpret_cast<quint32*>(next.data()), newSize / 4);
    QVERIFY(files.replaceFile(path, next));
    const SchoolFixture::Headers resume{{QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=1000-")},
                                        {QByteArrayLiteral("If-Range"), before.header("ETag")}};
    const SchoolFixture::Reply after = m_school.get(QStringLiteral("files/") + path, QString(), resume);
    // The old version's tag no longer matches: the whole new file instead of a part to append.
    QCOMPARE(after.httpStatus, 200);
    // The tag must change even when size and name stay the same.
    QVERIFY(after.header("ETag") != before.header("ETag"));
    QVERIFY(after.body == next);
    const SchoolFixture::Headers current{{QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=1000-")},
                                         {QByteArrayLiteral("If-Range"), after.header("ETag")}};
    const SchoolFixture::Reply part = m_school.get(QStringLiteral("files/") + path, QString(), current);
    // With the current tag the same resume request is served as a part.
    QCOMPARE(part.httpStatus, 206);
    QVERIFY(part.body == next.mid(1000));
}

void tst_SchoolFiles::faultIgnoreIfRange()
{
    // With the fault, a stale If-Range is passed over once and the range is served; the second
    // request gets 200 again.
    m_school.server().files().addFault(DownloadFault::ignoreIfRange());
    const SchoolFixture::Headers stale{{QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=1000-")},
                                       {QByteArrayLiteral("If-Range"), QByteArrayLiteral("\"another\"")}};
    const SchoolFixture::Reply part = download(stale);
    QCOMPARE(part.httpStatus, 206);
    QVERIFY(part.body == m_content.mid(1000));
    QCOMPARE(download(stale).httpStatus, 200); // spent
}

void tst_SchoolFiles::faultWholeWithContentRange()
{
    // The reply pairs status 200 with a Content-Range spanning the whole file ("bytes
    // 0-307199/307200") for a request that asked from byte 1000.
    m_school.server().files().addFault(DownloadFault::wholeWithContentRange());
    const SchoolFixture::Headers range{{QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=1000-")}};
    const SchoolFixture::Reply broken = download(range);
    QCOMPARE(broken.httpStatus, 200);
    QCOMPARE(broken.header("Content-Range"), QStringLiteral("bytes 0-%1/%2").arg(kSize - 1).arg(kSize).toLatin1());
    QVERIFY(broken.body == m_content);
    QCOMPARE(download(range).httpStatus, 206);
}

void tst_SchoolFiles::rateLimitPacesTheBody()
{
    // A clock that moves only when the service sleeps: the time it waits is counted, not measured.
    static std::atomic<qint64> nowNs{0};
    // Reset because the static counter persists if the test function runs more than once.
    nowNs = 0;
    FileService& files = m_school.server().files();
    // The first function reads the clock and the second advances it by the requested nanoseconds
    // instead of sleeping.
    files.setPacing([] { return nowNs.load(); }, [](qint64 ns) { nowNs += ns; });
    // At 100000 bytes per second the whole file is worth 307200 * 10^9 / 100000 = 3072000000 ns,
    // the upper bound checked below.
    const qint64 rate = 100 * 1000;
    files.setRateLimit(rate);
    const SchoolFixture::Reply paced = download();
    // The limit is removed before the second download so it can show that no waiting happens
    // without it.
    files.setRateLimit(0);
    const qint64 pacedNs = nowNs.load();
    const SchoolFixture::Reply free = download();
    // Empty functions are passed back so later tests do not use the counting clock.
    files.setPacing({}, {});

    QVERIFY(paced.body == m_content);
    QVERIFY(free.body == m_content);
    // The last chunk (at most one of the service's chunks) leaves when all before it have had their time.
    QVERIFY2(pacedNs >= (kSize - FileService::chunkBytes) * 1000000000LL / rate &&
                 pacedNs <= kSize * 1000000000LL / rate,
             qPrintable(QString::number(pacedNs)));
    QCOMPARE(nowNs.load(), pacedNs); // without a limit nothing waits
}

void tst_SchoolFiles::samplePackages_data()
{
    QTest::addColumn<QString>("relativePath");
    // One row per seeded sample, titled by the sample and keyed by its path below the files
    // folder.
    for (const CoursewarePackage::Sample& sample : CoursewarePackage::samples())
        QTest::newRow(qPrintable(sample.title)) << sample.relativePath;
}

// Every seeded lesson's package is served as it lies in the files folder (its content:
// tst_coursewarepackages).
void tst_SchoolFiles::samplePackages()
{
    QFETCH(QString, relativePath);
    const SchoolFixture::Reply reply = m_school.get(QStringLiteral("files/") + relativePath);
    QCOMPARE(reply.httpStatus, 200);
    // Packages are labelled as zip archives, not as a generic binary type.
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/zip"));
    QFile file(QDir(m_school.server().filesDir()).filePath(relativePath));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!reply.body.isEmpty());
    // The body must equal the file on disk byte for byte, and it must not be empty.
    QVERIFY(reply.body == file.readAll());

    // QuaZip opens archives by path, so the body is first written to a temporary file that is
    // removed with the folder.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    QFile copy(path);
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write(reply.body);
    copy.close();
    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    // Listing the entries also proves the downloaded bytes form a readable zip archive.
    QVERIFY(zip.getFileNameList().contains(QStringLiteral("template.html")));
}

void tst_SchoolFiles::sampleVideoIsAShortH264Clip()
{
    // The check reads the file directly from the files folder, not over HTTP, and needs ffprobe on
    // the PATH.
    const QString ffprobe = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (ffprobe.isEmpty())
        QSKIP("ffprobe is not installed");
    QProcess probe;
    probe.start(ffprobe,
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_name:format=duration"), QStringLiteral("-of"), QStringLiteral("json"),
                 QDir(m_school.server().filesDir()).filePath(QStringLiteral("recordings/sample-recording.mp4"))});
    // Allows up to 30 seconds for the probe to finish.
    QVERIFY(probe.waitForFinished(30000));
    const QJsonObject info = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    QStringList codecs;
    for (const QJsonValue& stream : info.value(QStringLiteral("streams")).toArray())
        codecs.append(stream.toObject().value(QStringLiteral("codec_name")).toString());
    // Sorting makes the check independent of the order in which ffprobe lists the streams.
    codecs.sort();
    QCOMPARE(codecs, (QStringList{QStringLiteral("aac"), QStringLiteral("h264")}));
    const double seconds =
        info.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
    // A window around three seconds, with the measured value printed if it falls outside.
    QVERIFY2(seconds > 2.5 && seconds < 3.5, qPrintable(QString::number(seconds)));
}

QTEST_GUILESS_MAIN(tst_SchoolFiles)
#include "tst_schoolfiles.moc"
