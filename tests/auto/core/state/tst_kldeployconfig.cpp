#include "KLDeployConfig.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// deploy.json: reading, failures, and its CA file reaching the HTTPS configuration.
class tst_KLDeployConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusOfFile_data();
    void statusOfFile();
    void faultText_data();
    void faultText();
    void everyKey();
    void unzipEntryMaxBytes_data();
    void unzipEntryMaxBytes();
    void caFileTrustedByHttpLayer();

private:
    QString write(const QString& name, const QByteArray& content);
    QTemporaryDir m_dir;
    TestTlsCertificate m_tls;
};

void tst_KLDeployConfig::initTestCase()
{
    m_tls = TestTlsCertificate::create(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl could not make a certificate");
}

QString tst_KLDeployConfig::write(const QString& name, const QByteArray& content)
{
    const QString path = m_dir.path() + QLatin1Char('/') + name;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
    return path;
}

void tst_KLDeployConfig::statusOfFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");

    QTest::newRow("missing file") << "missing.json" << QByteArray() << int(KLDeployConfig::Status::Missing);
    QTest::newRow("bad JSON") << "bad.json" << QByteArray("{\"appKeyTeacher\": ")
                              << int(KLDeployConfig::Status::Invalid);
    QTest::newRow("JSON array") << "array.json" << QByteArray("[]") << int(KLDeployConfig::Status::Invalid);
    QTest::newRow("empty object") << "empty.json" << QByteArray("{}") << int(KLDeployConfig::Status::Loaded);
}

void tst_KLDeployConfig::statusOfFile()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(int, status);

    const QString path = content.isNull() ? m_dir.path() + "/" + file : write(file, content);
    const KLDeployConfig config = KLDeployConfig::fromFile(path);
    QCOMPARE(int(config.status()), status);
    if (config.status() != KLDeployConfig::Status::Loaded) {
        QVERIFY(config.appKey(0).isEmpty());
        QVERIFY(config.caFile().isEmpty());
        QVERIFY(config.downloadNodeHosts().isEmpty());
    }
}

void tst_KLDeployConfig::faultText_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("fault");

    const auto invalid = int(KLDeployConfig::Status::Invalid);
    QTest::newRow("missing file") << "absent.json" << QByteArray() << int(KLDeployConfig::Status::Missing)
                                  << "absent.json: no such file";
    QTest::newRow("a folder in its place")
        << "folder.json" << QByteArray() << int(KLDeployConfig::Status::Unreadable) << "folder.json: cannot be read (";
    QTest::newRow("empty file") << "zero.json" << QByteArray("") << invalid
                                << "zero.json: the file is empty, not a JSON object";
    QTest::newRow("only white space") << "blank.json" << QByteArray(" \n\t\n") << invalid
                                      << "blank.json: the file is empty, not a JSON object";
    QTest::newRow("cut off after a secret")
        << "cut.json" << QByteArray(R"({"appKeyStudent": "s3cr3t",)") << invalid << "cut.json: not valid JSON (";
    QTest::newRow("a secret without quotes")
        << "bare.json" << QByteArray(R"({"appKeyStudent": s3cr3t})") << invalid << "bare.json: not valid JSON (";
    QTest::newRow("JSON text at the top") << "text.json" << QByteArray(R"("s3cr3t")") << invalid << "text.json: ";
    QTest::newRow("JSON array at the top")
        << "list.json" << QByteArray(R"(["s3cr3t"])") << invalid << "list.json: the top level is not a JSON object";
    QTest::newRow("appKeyStudent a number") << "number.json" << QByteArray(R"({"appKeyStudent": 7})") << invalid
                                            << R"(number.json: "appKeyStudent" must be a text, not a number)";
    QTest::newRow("caFile an object") << "object.json" << QByteArray(R"({"caFile": {"path": "s3cr3t"}})") << invalid
                                      << R"(object.json: "caFile" must be a text, not an object)";
    QTest::newRow("helpHost null") << "null.json" << QByteArray(R"({"helpHost": null})") << invalid
                                   << R"(null.json: "helpHost" must be a text, not null)";
    QTest::newRow("downloadNodeHosts a text")
        << "nodes.json" << QByteArray(R"({"downloadNodeHosts": "s3cr3t.example"})") << invalid
        << R"(nodes.json: "downloadNodeHosts" must be an array of texts, not a text)";
    QTest::newRow("wrong type after good keys")
        << "late.json" << QByteArray(R"({"appKeyTeacher": "s3cr3t", "upyunOperatorPassword": false})") << invalid
        << R"(late.json: "upyunOperatorPassword" must be a text, not true or false)";
    QTest::newRow("unknown key of any type")
        << "extra.json" << QByteArray(R"({"futureKey": [1, 2]})") << int(KLDeployConfig::Status::Loaded) << "";
}

// Says which file and what is wrong, and never a value of the file.
void tst_KLDeployConfig::faultText()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, fault);

    QString path = m_dir.path() + "/" + file;
    if (QTest::currentDataTag() == QLatin1String("a folder in its place"))
        QVERIFY(QDir().mkpath(path));
    else if (!content.isNull())
        path = write(file, content);
    const KLDeployConfig config = KLDeployConfig::fromFile(path);
    QTEST(int(config.status()), "status");
    const QString text = config.errorText();
    QVERIFY2(fault.isEmpty() ? text.isEmpty() : text.startsWith(fault), qPrintable(text));
    QVERIFY2(!text.contains("s3cr3t"), qPrintable(text));
    if (content.startsWith("{\"appKeyStudent\": s") || content.endsWith(","))
        QVERIFY2(text.contains(QRegularExpression(" at byte \\d+$")), qPrintable(text));
    QCOMPARE(config.filePath(), QFileInfo(path).absoluteFilePath());
    if (config.status() != KLDeployConfig::Status::Loaded) {
        QVERIFY(config.appKey(0).isEmpty());
        QVERIFY(config.appKey(1).isEmpty());
        QVERIFY(config.upyunOperatorPassword().isEmpty());
    }
}

void tst_KLDeployConfig::everyKey()
{
    const QString path = write("deploy.json", R"({
        "appKeyTeacher": "kt", "appKeyStudent": "ks", "appKeyEmployee": "ke",
        "ossAccessKeyId": "id", "ossAccessKeySecret": "secret",
        "ossDefaultBucket": "bucket", "ossDefaultEndPoint": "end.point",
        "logBucketUrl": "https://logs.example/", "upyunBaseUrl": "https://up.example",
        "upyunOperatorPassword": "op-pass", "upyunPictureHost": "https://pic.example/",
        "lessonCommentBase": "https://comment.example/", "helpHost": "help.example",
        "backOfficeHost": "https://news.example/", "downloadNodeHosts": ["a.example", 5, "", "b.example"],
        "caFile": "certs/ca.pem"})");
    QCOMPARE(int(KLDeployConfig::loadFromFile(path)), int(KLDeployConfig::Status::Loaded));
    const KLDeployConfig c = KLDeployConfig::current();
    QCOMPARE(c.appKey(0), QStringLiteral("kt"));
    QCOMPARE(c.appKey(1), QStringLiteral("ks"));
    QCOMPARE(c.appKey(3), QStringLiteral("ke"));
    QCOMPARE(c.appKey(2), QString());
    QCOMPARE(c.ossAccessKeyId(), QStringLiteral("id"));
    QCOMPARE(c.ossAccessKeySecret(), QStringLiteral("secret"));
    QCOMPARE(c.ossDefaultBucket(), QStringLiteral("bucket"));
    QCOMPARE(c.ossDefaultEndPoint(), QStringLiteral("end.point"));
    QCOMPARE(c.logBucketUrl(), QStringLiteral("https://logs.example/"));
    QCOMPARE(c.upyunBaseUrl(), QStringLiteral("https://up.example"));
    QCOMPARE(c.upyunOperatorPassword(), QStringLiteral("op-pass"));
    QCOMPARE(c.upyunPictureHost(), QStringLiteral("https://pic.example/"));
    QCOMPARE(c.lessonCommentBase(), QStringLiteral("https://comment.example/"));
    QCOMPARE(c.helpHost(), QStringLiteral("help.example"));
    QCOMPARE(c.backOfficeHost(), QStringLiteral("https://news.example/"));
    QCOMPARE(c.downloadNodeHosts(), (QStringList{"a.example", "b.example"}));
    // A relative CA file lies beside deploy.json.
    QCOMPARE(c.caFile(), m_dir.path() + "/certs/ca.pem");
}

void tst_KLDeployConfig::unzipEntryMaxBytes_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("bytes");
    const qint64 fallback = qint64(4) << 30;
    QTest::newRow("absent") << QByteArray("{}") << fallback;
    QTest::newRow("1 MiB") << QByteArray(R"({"unzipEntryMaxBytes": 1048576})") << qint64(1048576);
    QTest::newRow("5 GiB") << QByteArray(R"({"unzipEntryMaxBytes": 5368709120})") << (qint64(5) << 30);
    QTest::newRow("zero") << QByteArray(R"({"unzipEntryMaxBytes": 0})") << fallback;
    QTest::newRow("negative") << QByteArray(R"({"unzipEntryMaxBytes": -1})") << fallback;
    QTest::newRow("string") << QByteArray(R"({"unzipEntryMaxBytes": "1024"})") << fallback;
}

void tst_KLDeployConfig::unzipEntryMaxBytes()
{
    QFETCH(QByteArray, json);
    QFETCH(qint64, bytes);
    QCOMPARE(KLDeployConfig::fromFile(write("unzip.json", json)).unzipEntryMaxBytes(), bytes);
}

void tst_KLDeployConfig::caFileTrustedByHttpLayer()
{
    // The HTTP layer is first used here, after deploy.json names the test server's certificate.
    KLDeployConfig::loadFromJson({{"caFile", m_tls.certificatePath}});
    QCOMPARE(KLDeployConfig::current().caCertificates().size(), 1);

    TestHttpServer server;
    QVERIFY(server.startTls(m_tls.certificate, m_tls.key));
    server.route("/ok.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "{}"); });
    KLHttpRequest* request = KLHttpManager::instance()->get(server.url("ok.json"), 30000);
    QSignalSpy success(request, &KLHttpRequest::onSuccess);
    QSignalSpy fail(request, &KLHttpRequest::onFail);
    QSignalSpy destroyed(request, &QObject::destroyed);
    QVERIFY(destroyed.wait());
    QCOMPARE(fail.count(), 0);
    QCOMPARE(success.count(), 1);
}

QTEST_GUILESS_MAIN(tst_KLDeployConfig)
#include "tst_kldeployconfig.moc"
