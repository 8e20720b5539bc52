#include "KLHttpFileRequest.h"
#include "KLHttpManager.h"
#include "NamedFileAdversary.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QFile>
#include <QLockFile>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

// Resumable downloads against a local HTTPS server: resume, ranges answered in full, redirects,
// stalls and the file checks at the end.
class tst_KLHttpFileRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void freshDownload();
    void resumeAfterInterruption();
    void rangeAnsweredWithWholeFile();
    void otherRangeRefused();
    void staleTotalWithoutPartialFileIsDropped();
    void existingTargetDeletedAtStart();
    void schemeUpgradedOnly_data();
    void schemeUpgradedOnly();
    void redirects_data();
    void redirects();
    void stall_data();
    void stall();
    void writeFailure();
    void sizeMismatch_data();
    void sizeMismatch();
    void quitKeepsPartialFile();
    void completePartialFileAnswered416();
    void fileChangedBetweenAttempts_data();
    void fileChangedBetweenAttempts();
    void partialThatDoesNotFitTheFile_data();
    void partialThatDoesNotFitTheFile();
    void completePartialOfAnotherVersionAnswered416();
    void wholeAnswerWithContentRange_data();
    void wholeAnswerWithContentRange();
    void secondDownloadToARunningTarget_data();
    void secondDownloadToARunningTarget();
    void sameTargetAgainFromTheFinishSlot();
    void writeFailureKeepsPartialFile();
    void encodedOrUncheckableAnswers_data();
    void encodedOrUncheckableAnswers();
    void targetLockedElsewhere_data();
    void targetLockedElsewhere();
    void partialWithoutSideFileStartsOver();
    void partialFileNameTaken_data();
    void partialFileNameTaken();
    void targetNameTakenWhileRunning_data();
    void targetNameTakenWhileRunning();

private:
    struct Result
    {
        int success = 0;
        QList<QVariantList> fail;
        int quit = 0;
        int finish = 0;
        QList<float> progress;
    };
    using Setup = std::function<void(KLHttpFileRequest*)>;
    Result run(const QString& url, const QString& path, const Setup& setup = {});
    QString target(const QString& name) const { return m_dir.path() + QStringLiteral("/dl/") + name; }
    static qint64 iniTotal(const QString& path);
    static QByteArray readAll(const QString& path);
    void serveFile(const TestHttpRequest& r, TestHttpExchange* e, bool honourRange);
    void serveVersioned(const TestHttpRequest& r, TestHttpExchange* e);
    static void writeFile(const QString& path, const QByteArray& bytes);
    // A partial file as a download leaves one: its bytes and the side file beside them, holding the
    // file's total when one is given.
    static void writePartial(const QString& path, const QByteArray& bytes, qint64 total = 0);
    static QByteArray deflate(const QByteArray& bytes);
    static QByteArray pattern(int size, int seed);
    // A partial file of more than one write threshold, left by a download abandoned while the server holds
    // the rest of /versioned.bin back.
    qint64 abandonedPartial(const QString& path);

    // /versioned.bin: a file the test replaces between attempts, with optional validators, and
    // "If-Range" honoured (a range whose validator does not match is answered with the whole file) or not.
    struct Versioned
    {
        QByteArray content;
        QByteArray etag;
        QByteArray lastModified;
        bool honourIfRange = true;
        bool holdNext = false; // the next answer sends 1100000 bytes, then nothing while open
    };
    Versioned m_versioned;
    int m_run = 0;

    QTemporaryDir m_dir;
    TestTlsCertificate m_tls;
    TestHttpServer m_server;
    TestHttpServer m_plain;
    QByteArray m_content;
};

void tst_KLHttpFileRequest::initTestCase()
{
    m_tls = TestTlsCertificate::create(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl could not make a certificate");
    QVERIFY(m_server.startTls(m_tls.certificate, m_tls.key));
    QVERIFY(m_plain.start());
    KLHttpManager::instance()->addCaCertificates({m_tls.certificate});

    // More than one write threshold, so the file is written in several appends.
    m_content.resize(1500000);
    for (int i = 0; i < m_content.size(); ++i)
        m_content[i] = char((i * 7 + i / 251) & 0xff);

    m_server.route("/file.bin", [this](const TestHttpRequest& r, TestHttpExchange* e) { serveFile(r, e, true); });
    m_server.route("/norange.bin", [this](const TestHttpRequest& r, TestHttpExchange* e) { serveFile(r, e, false); });
    m_plain.route("/file.bin", [this](const TestHttpRequest& r, TestHttpExchange* e) { serveFile(r, e, true); });
    // Sends the head for the whole file and only the first 100000 bytes, then ends the connection.
    m_server.route("/cut.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->writeHead(200, {{"Content-Length", QByteArray::number(m_content.size())}});
        e->write(m_content.left(100000));
        e->close();
    });
    // Sends a head and a little data, then nothing more while the connection stays open.
    m_server.route("/hold.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->writeHead(200, {{"Content-Length", QByteArray::number(m_content.size())}});
        e->write(m_content.left(1000));
    });
    m_server.route("/holdbig.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->writeHead(200, {{"Content-Length", QByteArray::number(m_content.size())}});
        e->write(m_content.left(1100000));
    });
    // Always answers with the part from byte 0, whatever was asked for.
    m_server.route("/wrongrange.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->respond(206, m_content,
                   {{"Content-Range", "bytes 0-" + QByteArray::number(m_content.size() - 1) + "/" +
                                          QByteArray::number(m_content.size())}});
    });
    m_server.route("/versioned.bin", [this](const TestHttpRequest& r, TestHttpExchange* e) { serveVersioned(r, e); });
    // Refuses every range, with the size of a file smaller than any partial file the tests make.
    m_server.route("/always416.bin", [](const TestHttpRequest&, TestHttpExchange* e) {
        e->respond(416, "", {{"Content-Range", "bytes */10"}});
    });
    // An empty file on the server: every range is refused with its size, 0.
    m_server.route("/empty416.bin", [](const TestHttpRequest&, TestHttpExchange* e) {
        e->respond(416, "", {{"Content-Range", "bytes */0"}});
    });
    m_server.route("/416nosize.bin", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(416, ""); });
    // A broken server: a whole-file answer with the range of the whole file, or of the part asked for.
    m_server.route("/whole-with-range.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->respond(200, m_content,
                   {{"Content-Range", "bytes 0-" + QByteArray::number(m_content.size() - 1) + "/" +
                                          QByteArray::number(m_content.size())}});
    });
    m_server.route("/part-as-200.bin", [this](const TestHttpRequest& r, TestHttpExchange* e) {
        const qint64 from = QByteArray(r.header("Range")).mid(6).split('-').value(0).toLongLong();
        e->respond(
            200, m_content.mid(int(from)),
            {{"Content-Range", "bytes " + QByteArray::number(from) + "-" + QByteArray::number(m_content.size() - 1) +
                                   "/" + QByteArray::number(m_content.size())}});
    });
    m_server.route("/silent.bin", [](const TestHttpRequest&, TestHttpExchange*) {});
    // Compressed answers: one that compresses only when the client offers it, ones that compress whatever
    // was asked for; "cut" ones end the connection halfway through the compressed body.
    const QByteArray compressed = deflate(m_content);
    QVERIFY(!compressed.isEmpty() && compressed.size() < m_content.size());
    const auto sendCompressed = [compressed](TestHttpExchange* e, bool cut) {
        e->writeHead(200, {{"Content-Encoding", "deflate"}, {"Content-Length", QByteArray::number(compressed.size())}});
        e->write(cut ? compressed.left(compressed.size() / 2) : compressed);
        e->close();
    };
    m_server.route("/deflate-offered-cut.bin", [this, sendCompressed](const TestHttpRequest& r, TestHttpExchange* e) {
        if (r.header("Accept-Encoding").contains("deflate"))
            sendCompressed(e, true);
        else
            e->respond(200, m_content);
    });
    m_server.route("/deflate-always.bin",
                   [sendCompressed](const TestHttpRequest&, TestHttpExchange* e) { sendCompressed(e, false); });
    m_server.route("/deflate-always-cut.bin",
                   [sendCompressed](const TestHttpRequest&, TestHttpExchange* e) { sendCompressed(e, true); });
    // No length at all: chunks, and the connection ends before the last (empty) chunk.
    m_server.route("/chunked-cut.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->writeHead(200, {{"Transfer-Encoding", "chunked"}});
        const QByteArray chunk = m_content.left(100000);
        e->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
        e->close();
    });
    m_server.route("/short.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->respond(206, m_content.left(10), {{"Content-Range", "bytes 0-9/100"}});
    });
    m_server.route("/long.bin", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->writeHead(200, {});
        e->write(m_content.left(20));
        e->close();
    });
    // /r/<n> redirects n times before reaching the file; /r/<n>?to=... ends elsewhere.
    m_server.setDefaultHandler([this](const TestHttpRequest& r, TestHttpExchange* e) {
        const QRegularExpressionMatch m = QRegularExpression("^/r/(\\d+)$").match(QString::fromLatin1(r.path()));
        if (!m.hasMatch()) {
            e->respond(404, "");
            return;
        }
        const int n = m.captured(1).toInt();
        const QByteArray end =
            r.query().startsWith("to=") ? QByteArray::fromPercentEncoding(r.query().mid(3)) : "/file.bin";
        QByteArray location =
            n > 1 ? "/r/" + QByteArray::number(n - 1) + (r.query().isEmpty() ? "" : "?" + r.query()) : end;
        e->respond(302, "moved", {{"Location", location}});
    });
}

void tst_KLHttpFileRequest::init()
{
    ++m_run;
    m_server.clearRequests();
    m_plain.clearRequests();
}

void tst_KLHttpFileRequest::serveFile(const TestHttpRequest& r, TestHttpExchange* e, bool honourRange)
{
    const QRegularExpressionMatch m =
        QRegularExpression("^bytes=(\\d+)-$").match(QString::fromLatin1(r.header("Range")));
    if (!honourRange || !m.hasMatch()) {
        e->respond(200, m_content);
        return;
    }
    const qint64 from = m.captured(1).toLongLong();
    if (from >= m_content.size()) {
        e->respond(416, "", {{"Content-Range", "bytes */" + QByteArray::number(m_content.size())}});
        return;
    }
    e->respond(206, m_content.mid(int(from)),
               {{"Content-Range", "bytes " + QByteArray::number(from) + "-" + QByteArray::number(m_content.size() - 1) +
                                      "/" + QByteArray::number(m_content.size())}});
}

void tst_KLHttpFileRequest::serveVersioned(const TestHttpRequest& r, TestHttpExchange* e)
{
    const QByteArray& content = m_versioned.content;
    const QByteArray size = QByteArray::number(content.size());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!m_versioned.etag.isEmpty())
        headers.append({"ETag", m_versioned.etag});
    if (!m_versioned.lastModified.isEmpty())
        headers.append({"Last-Modified", m_versioned.lastModified});
    if (m_versioned.holdNext) {
        m_versioned.holdNext = false;
        headers.append({"Content-Range", "bytes 0-" + QByteArray::number(content.size() - 1) + "/" + size});
        headers.append({"Content-Length", size});
        e->writeHead(206, headers);
        e->write(content.left(1100000));
        return;
    }
    const QRegularExpressionMatch m =
        QRegularExpression("^bytes=(\\d+)-$").match(QString::fromLatin1(r.header("Range")));
    const QByteArray ifRange = r.header("If-Range");
    const bool validatorMatches = ifRange.isEmpty() || !m_versioned.honourIfRange ||
                                  (!m_versioned.etag.isEmpty() && ifRange == m_versioned.etag) ||
                                  (!m_versioned.lastModified.isEmpty() && ifRange == m_versioned.lastModified);
    if (!m.hasMatch() || !validatorMatches) {
        e->respond(200, content, headers);
        return;
    }
    const qint64 from = m.captured(1).toLongLong();
    if (from >= content.size()) {
        headers.append({"Content-Range", "bytes */" + size});
        e->respond(416, "", headers);
        return;
    }
    headers.append({"Content-Range",
                    "bytes " + QByteArray::number(from) + "-" + QByteArray::number(content.size() - 1) + "/" + size});
    e->respond(206, content.mid(int(from)), headers);
}

void tst_KLHttpFileRequest::writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

void tst_KLHttpFileRequest::writePartial(const QString& path, const QByteArray& bytes, qint64 total)
{
    writeFile(path + ".temp", bytes);
    QFile side(path + ".ini");
    QVERIFY(side.open(QIODevice::WriteOnly | QIODevice::Truncate));
    side.close();
    if (total > 0) {
        QSettings ini(path + ".ini", QSettings::IniFormat);
        ini.setValue("download/" + QFileInfo(path).baseName(), QString::number(total));
    }
}

QByteArray tst_KLHttpFileRequest::deflate(const QByteArray& bytes)
{
    // qCompress gives a zlib stream behind a 4-byte length of its own: the stream is the "deflate" coding.
    return qCompress(bytes, 1).mid(4);
}

QByteArray tst_KLHttpFileRequest::pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * seed + i / 97 + seed) & 0xff);
    return bytes;
}

qint64 tst_KLHttpFileRequest::abandonedPartial(const QString& path)
{
    m_versioned.holdNext = true;
    KLHttpFileRequest* request = KLHttpManager::instance()->download(m_server.url("versioned.bin"), path, 0);
    QSignalSpy destroyed(request, &QObject::destroyed);
    if (!QTest::qWaitFor([&] { return QFileInfo(path + ".temp").size() > KLHttpFileRequest::WriteThresholdBytes; },
                         20000))
        qWarning("the partial file did not grow");
    request->quit();
    if (!destroyed.wait(20000))
        qWarning("the abandoned download did not end");
    return QFileInfo(path + ".temp").size();
}

tst_KLHttpFileRequest::Result tst_KLHttpFileRequest::run(const QString& url, const QString& path, const Setup& setup)
{
    Result result;
    KLHttpFileRequest* request = KLHttpManager::instance()->download(url, path, 0);
    connect(request, &KLHttpFileRequest::onSuccess, this, [&result] { ++result.success; });
    connect(request, &KLHttpFileRequest::onFail, this, [&result](int type, int code, const QString& err) {
        result.fail.append({type, code, err});
    });
    connect(request, &KLHttpFileRequest::onQuit, this, [&result] { ++result.quit; });
    connect(request, &KLHttpFileRequest::onFinish, this, [&result] { ++result.finish; });
    connect(request, &KLHttpFileRequest::onProgress, this, [&result](float p) { result.progress.append(p); });
    QSignalSpy destroyed(request, &QObject::destroyed);
    if (setup)
        setup(request);
    if (!destroyed.wait(20000))
        qWarning("download did not end");
    return result;
}

qint64 tst_KLHttpFileRequest::iniTotal(const QString& path)
{
    QSettings ini(path + ".ini", QSettings::IniFormat);
    return ini.value("download/" + QFileInfo(path).baseName()).toLongLong();
}

QByteArray tst_KLHttpFileRequest::readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void tst_KLHttpFileRequest::freshDownload()
{
    const QString path = target("fresh.zip");
    const Result r = run(m_server.url("file.bin"), path);
    QCOMPARE(r.fail, QList<QVariantList>());
    QCOMPARE(r.success, 1);
    QCOMPARE(r.finish, 1);
    QCOMPARE(m_server.requests().first().header("Range"), QByteArray("bytes=0-"));
    QVERIFY(!m_server.requests().first().hasHeader("Auth-Token"));
    QCOMPARE(readAll(path), m_content);
    QVERIFY(!QFile::exists(path + ".temp"));
    QVERIFY(!QFile::exists(path + ".ini"));
    QVERIFY(!r.progress.isEmpty());
    QCOMPARE(r.progress.last(), 1.0f);
}

void tst_KLHttpFileRequest::resumeAfterInterruption()
{
    const QString path = target("123.zip");
    const Result cut = run(m_server.url("cut.bin"), path);
    QCOMPARE(cut.success, 0);
    QCOMPARE(cut.fail.size(), 1);
    QCOMPARE(cut.fail.first().at(0).toInt(), 1);
    QVERIFY(!QFile::exists(path));
    // What arrived before the cut is kept (how much depends on the socket; at most what was sent).
    const QByteArray partial = readAll(path + ".temp");
    QVERIFY(!partial.isEmpty() && partial.size() <= 100000);
    QCOMPARE(partial, m_content.left(partial.size()));
    QCOMPARE(iniTotal(path), qint64(m_content.size()));
    {
        QSettings ini(path + ".ini", QSettings::IniFormat);
        QVERIFY(ini.contains("download/123")); // keyed by the base name
    }

    const Result resumed = run(m_server.url("file.bin"), path);
    QCOMPARE(resumed.fail, QList<QVariantList>());
    QCOMPARE(resumed.success, 1);
    QCOMPARE(m_server.requests().last().header("Range"), "bytes=" + QByteArray::number(partial.size()) + "-");
    QVERIFY(resumed.progress.first() >= float(partial.size()) / m_content.size());
    for (float p : resumed.progress)
        QVERIFY(p >= 0.0f && p <= 1.0f);
    QCOMPARE(resumed.progress.last(), 1.0f);
    QCOMPARE(readAll(path), m_content);
}

void tst_KLHttpFileRequest::rangeAnsweredWithWholeFile()
{
    // Regression: a server that ignores the range sends the whole file, which must not be appended.
    const QString path = target("norange.zip");
    writePartial(path, QByteArray(5000, 'x'), m_content.size());
    const Result r = run(m_server.url("norange.bin"), path);
    QCOMPARE(r.fail, QList<QVariantList>());
    QCOMPARE(r.success, 1);
    QCOMPARE(m_server.requests().first().header("Range"), QByteArray("bytes=5000-"));
    QCOMPARE(readAll(path).size(), m_content.size());
    QCOMPARE(readAll(path), m_content);
    QVERIFY(!r.progress.isEmpty()); // the loop below checks nothing when no progress came
    for (float p : r.progress)
        QVERIFY(p >= 0.0f && p <= 1.0f);
}

void tst_KLHttpFileRequest::otherRangeRefused()
{
    const QString path = target("wrongrange.zip");
    writePartial(path, m_content.left(4000), m_content.size());
    const Result r = run(m_server.url("wrongrange.bin"), path);
    QCOMPARE(r.fail, (QList<QVariantList>{{1, int(QNetworkReply::ProtocolFailure), "network error !"}}));
    QCOMPARE(readAll(path + ".temp"), m_content.left(4000)); // nothing of the wrong part appended
}

void tst_KLHttpFileRequest::staleTotalWithoutPartialFileIsDropped()
{
    const QString path = target("stale.zip");
    QDir().mkpath(QFileInfo(path).path());
    {
        QSettings ini(path + ".ini", QSettings::IniFormat);
        ini.setValue("download/stale", "99");
    }
    const Result r = run(m_server.url("file.bin"), path);
    QCOMPARE(r.success, 1);
    QCOMPARE(readAll(path), m_content);
}

void tst_KLHttpFileRequest::existingTargetDeletedAtStart()
{
    const QString path = target("old.zip");
    QDir().mkpath(QFileInfo(path).path());
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    const Result r = run(m_server.url("silent.bin"), path, [path](KLHttpFileRequest* request) {
        QVERIFY(!QFile::exists(path));
        request->quit();
    });
    QCOMPARE(r.quit, 1);
    QVERIFY(!QFile::exists(path));
}

void tst_KLHttpFileRequest::schemeUpgradedOnly_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("fetched");

    const QString https = m_server.url("file.bin");
    QString http = https;
    http.replace(0, 5, QStringLiteral("http"));
    QTest::newRow("http scheme") << http << true;
    QTest::newRow("http with https in the query") << http + "?from=https" << true;
    QTest::newRow("https") << https << true;
    QTest::newRow("ftp scheme") << QStringLiteral("ftp://127.0.0.1/file.bin") << false;
}

void tst_KLHttpFileRequest::schemeUpgradedOnly()
{
    QFETCH(QString, url);
    QFETCH(bool, fetched);
    const QString path = target("scheme.zip");
    QFile::remove(path);
    const Result r = run(url, path);
    QCOMPARE(r.success, fetched ? 1 : 0);
    QCOMPARE(m_server.requests().size(), fetched ? 1 : 0);
    if (fetched) {
        QCOMPARE(m_server.requests().first().path(), QByteArray("/file.bin"));
        QCOMPARE(readAll(path), m_content);
    } else {
        QCOMPARE(r.fail, (QList<QVariantList>{{1, int(QNetworkReply::ProtocolUnknownError), "network error !"}}));
    }
}

void tst_KLHttpFileRequest::redirects_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("errCode"); // 0: success

    const QByteArray toHttp = QUrl::toPercentEncoding(m_plain.url("file.bin"));
    QTest::newRow("one redirect") << "r/1" << 0;
    QTest::newRow("five redirects") << "r/5" << 0;
    QTest::newRow("six redirects") << "r/6" << int(QNetworkReply::TooManyRedirectsError);
    QTest::newRow("relative target") << "r/1?to=/file.bin" << 0;
    QTest::newRow("redirect to http") << QString("r/1?to=" + toHttp) << int(QNetworkReply::InsecureRedirectError);
}

void tst_KLHttpFileRequest::redirects()
{
    QFETCH(QString, path);
    QFETCH(int, errCode);
    const QString file = target("redirect.zip");
    QFile::remove(file + ".temp");
    const Result r = run(m_server.url(path), file);
    QCOMPARE(r.finish, 1);
    if (errCode == 0) {
        QCOMPARE(r.fail, QList<QVariantList>());
        QCOMPARE(r.success, 1);
        QCOMPARE(readAll(file), m_content);
        QCOMPARE(m_server.requests().last().header("Range"), QByteArray("bytes=0-"));
        QVERIFY(!r.progress.isEmpty());
        QVERIFY(r.progress.first() > 0.0f); // nothing reported for the redirects themselves
    } else {
        QCOMPARE(r.fail, (QList<QVariantList>{{1, errCode, "network error !"}}));
        QCOMPARE(m_plain.requests().size(), 0);
        QVERIFY(m_server.requestCount("/file.bin") == 0);
    }
}

void tst_KLHttpFileRequest::stall_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("stalled after some bytes") << "hold.bin";
    QTest::newRow("no answer at all") << "silent.bin";
    // Regression: the reply that follows a redirect used to run without a stall check.
    QTest::newRow("stalled after a redirect") << "r/1?to=/hold.bin";
}

void tst_KLHttpFileRequest::stall()
{
    QFETCH(QString, path);
    const QString file = target("stall.zip");
    QFile::remove(file + ".temp");
    const Result r = run(m_server.url(path), file, [](KLHttpFileRequest* request) { request->setStallCheck(20, 100); });
    QCOMPARE(r.fail, (QList<QVariantList>{{3, -10000, "download file out of time !"}}));
    QCOMPARE(r.finish, 1);
    QVERIFY(!QFile::exists(file));
}

void tst_KLHttpFileRequest::writeFailure()
{
    // The partial file's folder cannot exist: its parent is a regular file.
    const QString blocker = m_dir.path() + "/blocker";
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const Result r = run(m_server.url("file.bin"), blocker + "/x.zip");
    QCOMPARE(r.fail, (QList<QVariantList>{{5, -10001, "write file error !"}}));
    QCOMPARE(r.success, 0);
    QCOMPARE(r.finish, 1);
}

void tst_KLHttpFileRequest::sizeMismatch_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("storedTotal"); // 0: none
    QTest::addColumn<bool>("partialKept");

    QTest::newRow("fewer bytes than the total") << "short.bin" << qint64(0) << true;
    QTest::newRow("more bytes than the stored total") << "long.bin" << qint64(10) << false;
}

void tst_KLHttpFileRequest::sizeMismatch()
{
    QFETCH(QString, path);
    QFETCH(qint64, storedTotal);
    QFETCH(bool, partialKept);
    const QString file = target("size.zip");
    QFile::remove(file + ".temp");
    QFile::remove(file + ".ini");
    if (storedTotal > 0) {
        QDir().mkpath(QFileInfo(file).path());
        QFile temp(file + ".temp");
        QVERIFY(temp.open(QIODevice::WriteOnly)); // empty partial file: the stored total is kept
        temp.close();
        QSettings ini(file + ".ini", QSettings::IniFormat);
        ini.setValue("download/size", QString::number(storedTotal));
    }
    const Result r = run(m_server.url(path), file);
    QCOMPARE(r.fail, (QList<QVariantList>{{5, -10001, "file parse error !"}}));
    QCOMPARE(r.success, 0);
    QVERIFY(!QFile::exists(file));
    QCOMPARE(QFile::exists(file + ".temp"), partialKept);
}

void tst_KLHttpFileRequest::quitKeepsPartialFile()
{
    const QString file = target("quit.zip");
    KLHttpFileRequest* request = KLHttpManager::instance()->download(m_server.url("holdbig.bin"), file, 0);
    request->setUserData(5);
    QSignalSpy quit(request, &KLHttpFileRequest::onQuit);
    QSignalSpy fail(request, &KLHttpFileRequest::onFail);
    QSignalSpy finish(request, &KLHttpFileRequest::onFinish);
    QSignalSpy destroyed(request, &QObject::destroyed);
    // More than the write threshold is on its way, so the partial file appears while the transfer runs.
    QTRY_VERIFY(QFileInfo(file + ".temp").size() > KLHttpFileRequest::WriteThresholdBytes);
    QCOMPARE(request->getUserData(), QVariant(5));
    request->quit();
    QVERIFY(destroyed.wait());
    QCOMPARE(quit.count(), 1);
    QCOMPARE(finish.count(), 1);
    QCOMPARE(fail.count(), 0);
    const QByteArray partial = readAll(file + ".temp");
    QCOMPARE(partial, m_content.left(partial.size()));
    QCOMPARE(iniTotal(file), qint64(m_content.size()));
    QVERIFY(!QFile::exists(file));
}

void tst_KLHttpFileRequest::completePartialFileAnswered416()
{
    // A run that ended between the last byte and the rename leaves a complete partial file.
    const QString file = target("done.zip");
    QDir().mkpath(QFileInfo(file).path());
    QFile temp(file + ".temp");
    QVERIFY(temp.open(QIODevice::WriteOnly));
    temp.write(m_content);
    temp.close();
    {
        QSettings ini(file + ".ini", QSettings::IniFormat);
        ini.setValue("download/done", QString::number(m_content.size()));
    }
    const Result r = run(m_server.url("file.bin"), file);
    QCOMPARE(r.fail, QList<QVariantList>());
    QCOMPARE(r.success, 1);
    QCOMPARE(readAll(file), m_content);
}

void tst_KLHttpFileRequest::fileChangedBetweenAttempts_data()
{
    QTest::addColumn<int>("newSize");
    QTest::addColumn<QByteArray>("validator"); // "etag", "last-modified" or "none"
    QTest::addColumn<bool>("honourIfRange");
    QTest::addColumn<int>("requests"); // of the second attempt: 2 when it had to start over

    // The partial file holds 1024001 to 1100000 bytes of a 1500000-byte file.
    QTest::newRow("bigger file, ETag") << 2000000 << QByteArray("etag") << true << 1;
    QTest::newRow("smaller file, ETag") << 500000 << QByteArray("etag") << true << 1;
    QTest::newRow("same size, ETag") << 1500000 << QByteArray("etag") << true << 1;
    QTest::newRow("same size, Last-Modified") << 1500000 << QByteArray("last-modified") << true << 1;
    QTest::newRow("bigger file, If-Range ignored") << 2000000 << QByteArray("etag") << false << 2;
    QTest::newRow("same size, If-Range ignored") << 1500000 << QByteArray("etag") << false << 2;
    QTest::newRow("bigger file, no validator") << 2000000 << QByteArray("none") << true << 2;
    QTest::newRow("smaller than the partial, If-Range ignored") << 500000 << QByteArray("etag") << false << 2;
    QTest::newRow("smaller than the partial, no validator") << 500000 << QByteArray("none") << true << 2;
}

void tst_KLHttpFileRequest::fileChangedBetweenAttempts()
{
    QFETCH(int, newSize);
    QFETCH(QByteArray, validator);
    QFETCH(bool, honourIfRange);
    QFETCH(int, requests);
    const QString file = target(QStringLiteral("changed%1.zip").arg(m_run));
    const bool etag = validator == "etag";
    const bool lastModified = validator == "last-modified";
    m_versioned =
        Versioned{m_content, etag ? QByteArray("\"v1\"") : QByteArray(),
                  lastModified ? QByteArray("Sat, 12 Dec 2026 10:00:00 GMT") : QByteArray(), honourIfRange, false};
    const qint64 partial = abandonedPartial(file);
    QVERIFY(partial > KLHttpFileRequest::WriteThresholdBytes);
    const QByteArray oldValidator = etag ? m_versioned.etag : m_versioned.lastModified;

    // The file is replaced on the server before the next attempt.
    const QByteArray next = pattern(newSize, 13);
    m_versioned.content = next;
    m_versioned.etag = etag ? QByteArray("\"v2\"") : QByteArray();
    m_versioned.lastModified = lastModified ? QByteArray("Sun, 13 Dec 2026 10:00:00 GMT") : QByteArray();
    m_server.clearRequests();
    const Result r = run(m_server.url("versioned.bin"), file);
    QCOMPARE(r.fail, QList<QVariantList>());
    QCOMPARE(r.success, 1);
    QVERIFY(readAll(file) == next);
    QVERIFY(!QFile::exists(file + ".temp"));
    QVERIFY(!QFile::exists(file + ".ini"));
    QCOMPARE(m_server.requests().size(), requests);
    const TestHttpRequest resume = m_server.requests().first();
    QCOMPARE(resume.header("Range"), "bytes=" + QByteArray::number(partial) + "-");
    QCOMPARE(resume.header("If-Range"), oldValidator);
    if (requests == 2) {
        QCOMPARE(m_server.requests().last().header("Range"), QByteArray("bytes=0-"));
        QVERIFY(!m_server.requests().last().hasHeader("If-Range"));
    }
    for (float p : r.progress)
        QVERIFY(p >= 0.0f && p <= 1.0f);
}

void tst_KLHttpFileRequest::partialThatDoesNotFitTheFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("partial");
    QTest::addColumn<qint64>("storedTotal"); // -1: no side file; 0: a side file without a total
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("requests");

    const QByteArray other = pattern(1600000, 29);
    // Not resumed at all: nothing tells which file its bytes belong to.
    QTest::newRow("partial longer than the file, no side file") << "file.bin" << other << qint64(-1) << true << 1;
    // Answered 416 with the file's size:
    QTest::newRow("partial longer than the file, side file matching it")
        << "file.bin" << other << qint64(other.size()) << true << 2;
    // Answered 206 with a total other than the stored one:
    QTest::newRow("partial shorter than the file, side file with another total")
        << "file.bin" << m_content.left(1400000) << qint64(1400000) << true << 2;
    QTest::newRow("416 again after starting over") << "always416.bin" << other.left(20) << qint64(0) << false << 2;
    QTest::newRow("416 without a size") << "416nosize.bin" << other.left(20) << qint64(20) << false << 2;
}

void tst_KLHttpFileRequest::partialThatDoesNotFitTheFile()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, partial);
    QFETCH(qint64, storedTotal);
    QFETCH(bool, success);
    QFETCH(int, requests);
    const QString file = target(QStringLiteral("unsatisfiable%1.zip").arg(m_run));
    if (storedTotal < 0)
        writeFile(file + ".temp", partial);
    else
        writePartial(file, partial, storedTotal);
    const Result r = run(m_server.url(path), file);
    QCOMPARE(m_server.requests().size(), requests); // starts over once, never more
    QCOMPARE(m_server.requests().last().header("Range"), QByteArray("bytes=0-"));
    QCOMPARE(r.finish, 1);
    if (success) {
        QCOMPARE(r.fail, QList<QVariantList>());
        QCOMPARE(r.success, 1);
        QVERIFY(readAll(file) == m_content);
    } else {
        QCOMPARE(r.fail, (QList<QVariantList>{{1, int(QNetworkReply::ProtocolFailure), "network error !"}}));
        QVERIFY(!QFile::exists(file));
    }
}

void tst_KLHttpFileRequest::completePartialOfAnotherVersionAnswered416()
{
    // A complete partial file of version 1 with its side file; the server now has version 2 of the same
    // size, ignores If-Range and refuses the range past the end with version 2's tag.
    const QString file = target(QStringLiteral("oldversion%1.zip").arg(m_run));
    writeFile(file + ".temp", m_content);
    {
        QSettings ini(file + ".ini", QSettings::IniFormat);
        ini.setValue("download/" + QFileInfo(file).baseName(), QString::number(m_content.size()));
        ini.setValue("validator/" + QFileInfo(file).baseName(), "\"v1\"");
    }
    const QByteArray next = pattern(m_content.size(), 31);
    m_versioned = Versioned{next, "\"v2\"", QByteArray(), false, false};
    const Result r = run(m_server.url("versioned.bin"), file);
    QCOMPARE(r.fail, QList<QVariantList>());
    QCOMPARE(r.success, 1);
    QVERIFY(readAll(file) == next);
    QCOMPARE(m_server.requests().size(), 2);
    QCOMPARE(m_server.requests().first().header("If-Range"), QByteArray("\"v1\""));
    QCOMPARE(m_server.requests().last().header("Range"), QByteArray("bytes=0-"));
}

void tst_KLHttpFileRequest::wholeAnswerWithContentRange_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("partialBytes");
    QTest::newRow("whole file's range, fresh") << "whole-with-range.bin" << 0;
    QTest::newRow("whole file's range, with a partial file") << "whole-with-range.bin" << 4000;
    QTest::newRow("asked part's range, with a partial file") << "part-as-200.bin" << 4000;
}

void tst_KLHttpFileRequest::wholeAnswerWithContentRange()
{
    QFETCH(QString, path);
    QFETCH(int, partialBytes);
    const QString file = target(QStringLiteral("brokenserver%1.zip").arg(m_run));
    if (partialBytes > 0)
        writePartial(file, m_content.left(partialBytes), m_content.size());
    const Result r = run(m_server.url(path), file);
    QCOMPARE(r.fail, (QList<QVariantList>{{1, int(QNetworkReply::ProtocolFailure), "network error !"}}));
    QCOMPARE(r.success, 0);
    QCOMPARE(r.finish, 1);
    QVERIFY(!QFile::exists(file));
    // Nothing of the broken answer is kept; a partial file from before stays as it was.
    QCOMPARE(readAll(file + ".temp"), m_content.left(partialBytes));
}

void tst_KLHttpFileRequest::secondDownloadToARunningTarget_data()
{
    QTest::addColumn<QString>("second"); // relative to the first's folder
    QTest::addColumn<bool>("refused");
    QTest::newRow("same path") << "busy%1.zip" << true;
    QTest::newRow("same path through ./ and ..") << "./sub/../busy%1.zip" << true;
    QTest::newRow("another path") << "other%1.zip" << false;
}

void tst_KLHttpFileRequest::secondDownloadToARunningTarget()
{
    QFETCH(QString, second);
    QFETCH(bool, refused);
    const QString file = target(QStringLiteral("busy%1.zip").arg(m_run));
    const QString secondFile = target(second.arg(m_run));
    KLHttpFileRequest* first = KLHttpManager::instance()->download(m_server.url("holdbig.bin"), file, 0);
    QSignalSpy firstFail(first, &KLHttpFileRequest::onFail);
    QSignalSpy firstQuit(first, &KLHttpFileRequest::onQuit);
    QSignalSpy firstDestroyed(first, &QObject::destroyed);
    // The first one writes its partial file while the second asks for the same file.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file + ".temp").size() > KLHttpFileRequest::WriteThresholdBytes, 20000);

    const Result r = run(m_server.url("file.bin"), secondFile);
    QCOMPARE(r.finish, 1);
    if (refused) {
        QCOMPARE(r.fail, (QList<QVariantList>{{6, -10002, "file already downloading !"}}));
        QCOMPARE(m_server.requestCount("/file.bin"), 0);
    } else {
        QCOMPARE(r.fail, QList<QVariantList>());
        QCOMPARE(r.success, 1);
        QCOMPARE(readAll(secondFile), m_content);
    }
    QVERIFY(!firstDestroyed.count());
    QCOMPARE(firstFail.count(), 0);

    // The running download's files are its own: its partial file is still a prefix of the file.
    first->quit();
    QVERIFY(firstDestroyed.wait(20000));
    QCOMPARE(firstQuit.count(), 1);
    const QByteArray partial = readAll(file + ".temp");
    QCOMPARE(partial, m_content.left(partial.size()));

    // Once it ended, the same target can be fetched again: it resumes to the whole file.
    const Result again = run(m_server.url("file.bin"), file);
    QCOMPARE(again.fail, QList<QVariantList>());
    QCOMPARE(again.success, 1);
    QCOMPARE(readAll(file), m_content);
}

void tst_KLHttpFileRequest::sameTargetAgainFromTheFinishSlot()
{
    // A caller that retries from its onFinish slot must not find its own ended download still running.
    const QString file = target(QStringLiteral("retry%1.zip").arg(m_run));
    KLHttpFileRequest* first = KLHttpManager::instance()->download(m_server.url("cut.bin"), file, 0);
    KLHttpFileRequest* retry = nullptr;
    connect(first, &KLHttpFileRequest::onFinish, this,
            [&retry, &file, this] { retry = KLHttpManager::instance()->download(m_server.url("file.bin"), file, 0); });
    QSignalSpy firstDestroyed(first, &QObject::destroyed);
    QVERIFY(firstDestroyed.wait(20000));
    QVERIFY(retry);
    QSignalSpy success(retry, &KLHttpFileRequest::onSuccess);
    QSignalSpy fail(retry, &KLHttpFileRequest::onFail);
    QSignalSpy destroyed(retry, &QObject::destroyed);
    QVERIFY(destroyed.wait(20000));
    QCOMPARE(fail.count(), 0);
    QCOMPARE(success.count(), 1);
    QCOMPARE(readAll(file), m_content);
}

void tst_KLHttpFileRequest::writeFailureKeepsPartialFile()
{
    // A partial file from an earlier attempt, then a disk that takes no more: no file may grow past its
    // present size (the limit a full disk or quota would set).
    const QString file = target(QStringLiteral("full%1.zip").arg(m_run));
    const int kept = 4000;
    writeFile(file + ".temp", m_content.left(kept));
    {
        QSettings ini(file + ".ini", QSettings::IniFormat);
        ini.setValue("download/" + QFileInfo(file).baseName(), QString::number(m_content.size()));
    }
    rlimit before{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN); // a failed write, not a killed process
    rlimit limit = before;
    limit.rlim_cur = kept;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Result r = run(m_server.url("file.bin"), file);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);

    QCOMPARE(r.fail, (QList<QVariantList>{{5, -10001, "write file error !"}}));
    QCOMPARE(r.success, 0);
    QVERIFY(!QFile::exists(file));
    QCOMPARE(readAll(file + ".temp"), m_content.left(kept));
    QCOMPARE(iniTotal(file), qint64(m_content.size()));

    // And the next attempt resumes after it.
    const Result resumed = run(m_server.url("file.bin"), file);
    QCOMPARE(resumed.success, 1);
    QCOMPARE(m_server.requests().last().header("Range"), "bytes=" + QByteArray::number(kept) + "-");
    QCOMPARE(readAll(file), m_content);
}

void tst_KLHttpFileRequest::encodedOrUncheckableAnswers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("success");
    QTest::newRow("server that compresses when offered, cut off") << "deflate-offered-cut.bin" << true;
    QTest::newRow("compressed although not asked for") << "deflate-always.bin" << false;
    QTest::newRow("compressed although not asked for, cut off") << "deflate-always-cut.bin" << false;
    QTest::newRow("chunks without a length, cut off") << "chunked-cut.bin" << false;
}

// What is written is the file's own bytes, and an answer that ends early is never taken for the file.
void tst_KLHttpFileRequest::encodedOrUncheckableAnswers()
{
    QFETCH(QString, path);
    QFETCH(bool, success);
    const QString file = target(QStringLiteral("encoded%1.zip").arg(m_run));
    const Result r = run(m_server.url(path), file);
    QCOMPARE(r.finish, 1);
    if (success) {
        QCOMPARE(r.fail, QList<QVariantList>());
        QCOMPARE(r.success, 1);
        QVERIFY(readAll(file) == m_content);
    } else {
        QCOMPARE(r.success, 0);
        QCOMPARE(r.fail.size(), 1);
        QCOMPARE(r.fail.first().at(0).toInt(), 1);
        QVERIFY(!QFile::exists(file));
        // Whatever was kept for a resume is a start of the file, nothing encoded.
        const QByteArray partial = readAll(file + ".temp");
        QVERIFY(partial == m_content.left(partial.size()));
    }
    QCOMPARE(m_server.requests().size(), 1);
    QCOMPARE(m_server.requests().first().header("Accept-Encoding"), QByteArray("identity"));
}

void tst_KLHttpFileRequest::targetLockedElsewhere_data()
{
    QTest::addColumn<QString>("lock");    // what stands at the lock path
    QTest::addColumn<QString>("outcome"); // "busy", "taken over" or "unusable"
    QTest::newRow("lock held by a running download") << "held here"
                                                     << "busy";
    QTest::newRow("live owner in a second process") << "second process"
                                                    << "busy";
    QTest::newRow("lock left by a process that died") << "dead pid"
                                                      << "taken over";
    QTest::newRow("killed owner") << "killed process"
                                  << "taken over";
    QTest::newRow("empty file") << "empty"
                                << "taken over";
    QTest::newRow("empty file just made") << "empty now"
                                          << "busy";
    QTest::newRow("empty file its maker holds") << "empty held"
                                                << "busy";
    QTest::newRow("garbage content") << "garbage"
                                     << "taken over";
    QTest::newRow("another host") << "another host"
                                  << "taken over";
    QTest::newRow("dangling link") << "dangling link"
                                   << "taken over";
    QTest::newRow("link to a file") << "link to a file"
                                    << "taken over";
    QTest::newRow("folder") << "folder"
                            << "unusable";
}

// Another process downloading to the same target holds its lock file: this one must neither send nor
// touch that one's partial file. A lock nobody holds does not stop anyone; what is no lock at all is
// reported as such, never as a running download.
void tst_KLHttpFileRequest::targetLockedElsewhere()
{
    QFETCH(QString, lock);
    QFETCH(QString, outcome);
    const QString file = target(QStringLiteral("locked%1.zip").arg(m_run));
    const QString lockPath = file + ".lock";
    const QByteArray partial = m_content.left(4000);
    writePartial(file, partial, m_content.size());
    const QString elsewhere = m_dir.path() + QStringLiteral("/elsewhere%1").arg(m_run);
    const QDateTime longAgo = QDateTime::currentDateTime().addSecs(-3600);
    const auto age = [&](const QDateTime& when) {
        QFile f(lockPath);
        return f.open(QIODevice::Append) && f.setFileTime(when, QFileDevice::FileModificationTime);
    };

    QLockFile held(lockPath);
    QProcess holder;
    if (lock == "held here") {
        QVERIFY(held.tryLock(0));
    } else if (lock == "second process" || lock == "killed process") {
        // The same program, holding the lock as a download there would.
        holder.start(QCoreApplication::applicationFilePath(), {"--hold-lock", lockPath});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.state() == QProcess::NotRunning, 30000);
        QCOMPARE(holder.readLine(), QByteArray("locked\n"));
        if (lock == "killed process") {
            holder.kill();
            QVERIFY(holder.waitForFinished());
        }
    } else if (lock == "dead pid") {
        QProcess gone;
        gone.start(QStringLiteral("true"), QStringList());
        QVERIFY(gone.waitForStarted());
        const qint64 pid = gone.processId();
        QVERIFY(gone.waitForFinished());
        writeFile(lockPath, QByteArray::number(pid) + "\ntrue\n\n");
    } else if (lock == "empty" || lock == "empty now") {
        writeFile(lockPath, QByteArray());
        if (lock == "empty")
            QVERIFY(age(longAgo));
    } else if (lock == "empty held") {
        // Made long ago and never written, but its maker still holds it as QLockFile does (flock()).
        writeFile(lockPath, QByteArray());
        QVERIFY(age(longAgo));
        holder.start(QStringLiteral("flock"), {lockPath, "sh", "-c", "echo locked; exec cat"});
        QVERIFY(holder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.state() == QProcess::NotRunning, 30000);
        QCOMPARE(holder.readLine(), QByteArray("locked\n"));
    } else if (lock == "garbage") {
        writeFile(lockPath, "\x7f\x01 not a lock\n\n");
        QVERIFY(age(longAgo));
    } else if (lock == "another host") {
        // A live process of this host, as the other host's owner might be numbered.
        writeFile(lockPath, QByteArray::number(QCoreApplication::applicationPid()) +
                                "\ntst_klhttpfilerequest\nanother-host.invalid\n0123456789abcdef0123456789abcdef\n");
    } else if (lock == "dangling link") {
        QVERIFY(QFile::link(elsewhere + "/nothing.lock", lockPath));
    } else if (lock == "link to a file") {
        writeFile(elsewhere + "/someone.txt", "someone's file");
        QVERIFY(QFile::link(elsewhere + "/someone.txt", lockPath));
    } else if (lock == "folder") {
        writeFile(lockPath + "/inside.txt", "kept");
        QTest::ignoreMessage(QtWarningMsg, qPrintable("download lock unusable, not a file : " + lockPath));
    }

    const Result r = run(m_server.url("file.bin"), file);
    QCOMPARE(r.finish, 1);
    if (outcome == "taken over") {
        QCOMPARE(r.fail, QList<QVariantList>());
        QCOMPARE(r.success, 1);
        QCOMPARE(m_server.requests().last().header("Range"), "bytes=" + QByteArray::number(partial.size()) + "-");
        QVERIFY(readAll(file) == m_content);
        QVERIFY(!QFileInfo(lockPath).exists() && !QFileInfo(lockPath).isSymLink());
        // A link was removed as a link: where it pointed nothing was made or changed.
        QVERIFY(!QFileInfo::exists(elsewhere + "/nothing.lock"));
        if (lock == "link to a file")
            QCOMPARE(readAll(elsewhere + "/someone.txt"), QByteArray("someone's file"));
        return;
    }

    if (outcome == "busy")
        QCOMPARE(r.fail, (QList<QVariantList>{{6, -10002, "file already downloading !"}}));
    else
        QCOMPARE(r.fail, (QList<QVariantList>{{5, -10001, "write file error !"}}));
    QCOMPARE(m_server.requestCount("/file.bin"), 0);
    QVERIFY(readAll(file + ".temp") == partial);
    QCOMPARE(iniTotal(file), qint64(m_content.size()));
    QVERIFY(!QFile::exists(file));
    if (outcome == "unusable") {
        // Left as it is: a folder there is no lock to take over.
        QCOMPARE(readAll(lockPath + "/inside.txt"), QByteArray("kept"));
        return;
    }

    // Once the other one is done, the download resumes its partial file.
    if (lock == "held here") {
        held.unlock();
    } else if (lock == "second process" || lock == "empty held") {
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
    } else if (lock == "empty now") {
        QVERIFY(age(longAgo)); // its writer never came back
    }
    const Result after = run(m_server.url("file.bin"), file);
    QCOMPARE(after.success, 1);
    QCOMPARE(m_server.requests().last().header("Range"), "bytes=" + QByteArray::number(partial.size()) + "-");
    QVERIFY(readAll(file) == m_content);
    QVERIFY(!QFile::exists(lockPath));
}

void tst_KLHttpFileRequest::partialWithoutSideFileStartsOver()
{
    // Left by something other than a download of this file (or its side file was lost): its bytes may
    // belong to anything, and a resume would splice them with the file's.
    const QString file = target(QStringLiteral("orphan%1.zip").arg(m_run));
    writeFile(file + ".temp", QByteArray(5000, 'j'));
    const Result r = run(m_server.url("file.bin"), file);
    QCOMPARE(r.fail, QList<QVariantList>());
    QCOMPARE(r.success, 1);
    QCOMPARE(m_server.requests().size(), 1);
    QCOMPARE(m_server.requests().first().header("Range"), QByteArray("bytes=0-"));
    QVERIFY(readAll(file) == m_content);
}

void tst_KLHttpFileRequest::partialFileNameTaken_data()
{
    QTest::addColumn<QString>("planted"); // what stands at the partial file's name: "link", "dangling link", "fifo"
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("sideFile"); // a side file as a download leaves one, so the partial file is resumed
    QTest::addColumn<bool>("whileRunning"); // planted at the download's first progress, not before it starts

    QTest::newRow("link to a file, resumed") << "link"
                                             << "file.bin" << true << false;
    QTest::newRow("dangling link") << "dangling link"
                                   << "file.bin" << false << false;
    QTest::newRow("dangling link, answer cut off") << "dangling link"
                                                   << "cut.bin" << false << false;
    QTest::newRow("dangling link, empty file on the server") << "dangling link"
                                                             << "empty416.bin" << false << false;
    QTest::newRow("fifo, resumed") << "fifo"
                                   << "file.bin" << true << false;
    QTest::newRow("link to a file, while running") << "link"
                                                   << "file.bin" << false << true;
    QTest::newRow("dangling link, while running") << "dangling link"
                                                  << "file.bin" << false << true;
    QTest::newRow("fifo, while running") << "fifo"
                                         << "file.bin" << false << true;
}

// Something planted at the partial file's name (by another user of a shared folder, or a crafted
// archive unpacked there): the download never writes through a link there, never creates the file a
// dangling link names, and never waits on a FIFO. What stands there before a download starts is taken
// away and the file is downloaded afresh; what is planted while it runs makes that attempt fail, and
// the next attempt downloads the file.
void tst_KLHttpFileRequest::partialFileNameTaken()
{
    QFETCH(QString, planted);
    QFETCH(QString, url);
    QFETCH(bool, sideFile);
    QFETCH(bool, whileRunning);
    const QString file = target(QStringLiteral("planted%1.zip").arg(m_run));
    const QString outside = m_dir.path() + QStringLiteral("/outside%1").arg(m_run);
    const QByteArray outsideBytes(5000, 'o');
    QDir().mkpath(QFileInfo(file).path());
    const auto plant = [&] {
        QFile::remove(file + ".temp");
        return NamedFileAdversary::placeAtWrittenName(planted, file + ".temp", outside, outsideBytes).isEmpty();
    };
    if (!whileRunning)
        QVERIFY(plant());
    if (sideFile) {
        QSettings ini(file + ".ini", QSettings::IniFormat);
        ini.setValue("download/" + QFileInfo(file).baseName(), QString::number(m_content.size()));
    }

    const auto untouched = [&] {
        if (planted == "link")
            return readAll(outside) == outsideBytes;
        return !QFileInfo::exists(outside);
    };
    const QByteArray expected = url == "empty416.bin" ? QByteArray() : m_content;
    if (whileRunning) {
        bool done = false;
        const Result failed = run(m_server.url(url), file, [&](KLHttpFileRequest* request) {
            connect(request, &KLHttpFileRequest::onProgress, this, [&] {
                if (!done)
                    done = plant();
            });
        });
        QVERIFY(done);
        QVERIFY(untouched());
        QCOMPARE(failed.finish, 1);
        QCOMPARE(failed.success, 0);
        QCOMPARE(failed.fail.size(), 1);
        QVERIFY(!QFileInfo(file).exists() && !QFileInfo(file).isSymLink());
    }

    // The attempt (or the next one, after a planting while running) downloads the file; the planted
    // thing's target stays as it was.
    const Result r = run(m_server.url(url), file);
    QVERIFY(untouched());
    QCOMPARE(r.finish, 1);
    if (url == "cut.bin") { // the server ends the answer early: that attempt fails on its own
        QCOMPARE(r.success, 0);
        QCOMPARE(r.fail.size(), 1);
        QVERIFY(!QFileInfo(file).exists() && !QFileInfo(file).isSymLink());
        // Whatever is kept for the next attempt is a regular file holding the file's start.
        QVERIFY(!QFileInfo(file + ".temp").isSymLink());
        QVERIFY(m_content.startsWith(readAll(file + ".temp")));
        return;
    }
    QCOMPARE(r.fail, QList<QVariantList>());
    QCOMPARE(r.success, 1);
    QVERIFY(!QFileInfo(file).isSymLink());
    QCOMPARE(readAll(file), expected);
}

void tst_KLHttpFileRequest::targetNameTakenWhileRunning_data()
{
    QTest::addColumn<QString>("planted"); // what comes to stand at the target's name: "file", "folder"
    QTest::newRow("a file") << "file";
    QTest::newRow("a folder") << "folder";
}

// Something comes to stand at the target's name while the file downloads. The move into place used to
// fail without a word, the download reported success and the new bytes stayed in the partial file: a file
// there is replaced by the download, and a move that fails (a folder there) fails the download, with the
// whole file kept in the partial file.
void tst_KLHttpFileRequest::targetNameTakenWhileRunning()
{
    QFETCH(QString, planted);
    const QString file = target(QStringLiteral("taken%1.zip").arg(m_run));
    QDir().mkpath(QFileInfo(file).path());
    bool done = false;
    const auto plant = [&] {
        if (planted == "file") {
            writeFile(file, "old");
            return true;
        }
        return QDir().mkpath(file + "/inside");
    };
    const Result r = run(m_server.url("file.bin"), file, [&](KLHttpFileRequest* request) {
        connect(request, &KLHttpFileRequest::onProgress, this, [&] {
            if (!done)
                done = plant();
        });
    });
    QVERIFY(done);
    QCOMPARE(r.finish, 1);
    if (planted == "file") {
        QCOMPARE(r.fail, QList<QVariantList>());
        QCOMPARE(r.success, 1);
        QCOMPARE(readAll(file), m_content);
        QVERIFY(!QFile::exists(file + ".temp"));
        return;
    }
    QCOMPARE(r.success, 0);
    QCOMPARE(r.fail, (QList<QVariantList>{{5, -10001, "file parse error !"}}));
    QVERIFY(QFileInfo(file).isDir());
    QVERIFY(QFileInfo::exists(file + "/inside"));
    QCOMPARE(readAll(file + ".temp"), m_content);
}

// With "--hold-lock <path>": holds a QLockFile on path, prints "locked", and lets go when its input closes
// (a second process downloading to the same target, as far as the lock tells).
static int holdLock(const QString& path)
{
    QLockFile lock(path);
    if (!lock.tryLock(0))
        return 2;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    lock.unlock();
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--hold-lock") == 0)
        return holdLock(QString::fromLocal8Bit(argv[2]));
    QTEST_SET_MAIN_SOURCE_PATH
    tst_KLHttpFileRequest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_klhttpfilerequest.moc"
