/*
 * Drives KLDeployConfig through files written into temporary folders and checks its status, its
 * error text and the values it exposes. fromFile turns a path into a config value on its own.
 * loadFromFile and loadFromJson change what current() returns, and the HTTPS test depends on that.
 * Each data function adds columns that the matching test fetches by name, so a row's values must
 * follow the column order. The certificate and key made in initTestCase are shared by the HTTPS
 * test and by the CA-file rows of faultForEdition.
 */
#include "KLDeployConfig.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"
#include "NamedFileAdversary.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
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
    void whatIsNoRegularFileIsUnreadable_data();
    void whatIsNoRegularFileIsUnreadable();
    void faultText_data();
    void faultText();
    void everyKey();
    void unzipEntryMaxBytes_data();
    void unzipEntryMaxBytes();
    void caFileTrustedByHttpLayer();
    void faultForEdition_data();
    void faultForEdition();

private:
    QString write(const QString& name, const QByteArray& content);
    // Lives for the whole test case, so every file from write() and the certificate from
    // initTestCase share this folder. A row that reuses a file name overwrites the earlier file,
    // because QFile's WriteOnly truncates.
    QTemporaryDir m_dir;
    // Made once in initTestCase. caFileTrustedByHttpLayer serves HTTPS with it, and
    // faultForEdition writes it out as PEM, DER or key files.
    TestTlsCertificate m_tls;
};

void tst_KLDeployConfig::initTestCase()
{
    // A null certificate fails initTestCase, so no test runs without one instead of each test
    // failing on its own.
    m_tls = TestTlsCertificate::create(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl could not make a certificate");
}

// Returns the path even when the file could not be opened, so a failed write shows up later as an
// unexpected status rather than here.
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

    // A null QByteArray marks a row whose file is never written. statusOfFile tests isNull, so an
    // empty but non-null array would still create a file.
    QTest::newRow("missing file") << "missing.json" << QByteArray() << int(KLDeployConfig::Status::Missing);
    QTest::newRow("bad JSON") << "bad.json" << QByteArray("{\"appKeyTeacher\": ")
                              << int(KLDeployConfig::Status::Invalid);
    QTest::newRow("JSON array") << "array.json" << QByteArray("[]") << int(KLDeployConfig::Status::Invalid);
    // An empty object loads because no key is needed just to load. Whether an edition's key is
    // present is judged by faultFor instead.
    QTest::newRow("empty object") << "empty.json" << QByteArray("{}") << int(KLDeployConfig::Status::Loaded);
}

void tst_KLDeployConfig::statusOfFile()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(int, status);

    // Null content selects a path inside m_dir that was never created, which gives the Missing
    // row.
    const QString path = content.isNull() ? m_dir.path() + "/" + file : write(file, content);
    const KLDeployConfig config = KLDeployConfig::fromFile(path);
    QCOMPARE(int(config.status()), status);
    // Any status other than Loaded must expose no values at all, not partly filled ones.
    if (config.status() != KLDeployConfig::Status::Loaded) {
        QVERIFY(config.appKey(0).isEmpty());
        QVERIFY(config.caFile().isEmpty());
        QVERIFY(config.downloadNodeHosts().isEmpty());
    }
}

void tst_KLDeployConfig::whatIsNoRegularFileIsUnreadable_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fault");
    // One row per kind that NamedFileAdversary offers. Only the FIFO kind expects its own wording,
    // and every other kind expects the symbolic-link wording.
    for (const QString& kind : NamedFileAdversary::kinds())
        QTest::newRow(qPrintable(kind)) << kind
                                        << (kind == QLatin1String("FIFO") ? QStringLiteral("it is a FIFO")
                                                                          : QStringLiteral("it is a symbolic link"));
}

// deploy.json is read before any window shows: a FIFO at its name must not hold the start, a device must
// not be read without end, and what a link leads to is not read.
void tst_KLDeployConfig::whatIsNoRegularFileIsUnreadable()
{
    QFETCH(QString, kind);
    QFETCH(QString, fault);
    // Spaces in the data tag become dashes, which gives each row its own folder and file name
    // inside the shared m_dir.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString elsewhere = m_dir.path() + "/elsewhere-" + tag;
    QVERIFY(QDir().mkpath(elsewhere));
    const QString path = m_dir.path() + "/deploy-" + tag + ".json";
    NamedFileAdversary placed;
    // place returns an empty text on success and a reason otherwise. A reason beginning with "only
    // root" skips the row instead of failing it.
    const QString why = NamedFileAdversary::place(kind, path, elsewhere, &placed);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const KLDeployConfig config = KLDeployConfig::fromFile(path);
    QCOMPARE(int(config.status()), int(KLDeployConfig::Status::Unreadable));
    QVERIFY2(config.errorText().contains(fault), qPrintable(config.errorText()));
    // The adversary reports any change to its target as text, and the row requires that text to be
    // empty after fromFile has run.
    QCOMPARE(placed.targetChange(), QString());
}

void tst_KLDeployConfig::faultText_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");
    // A prefix the error text must start with. An empty value requires the text to be empty, as in
    // the Loaded row.
    QTest::addColumn<QString>("fault");

    const auto invalid = int(KLDeployConfig::Status::Invalid);
    QTest::newRow("missing file") << "absent.json" << QByteArray() << int(KLDeployConfig::Status::Missing)
                                  << "absent.json: no such file";
    // A folder at the file's name is Unreadable, not Missing. faultText makes the folder itself
    // because this row's content is null.
    QTest::newRow("a folder in its place")
        << "folder.json" << QByteArray() << int(KLDeployConfig::Status::Unreadable) << "folder.json: cannot be read (";
    // Empty and blank files share one message, which is different from the parse-error message, so
    // the reader learns that nothing was there.
    QTest::newRow("empty file") << "zero.json" << QByteArray("") << invalid
                                << "zero.json: the file is empty, not a JSON object";
    QTest::newRow("only white space") << "blank.json" << QByteArray(" \n\t\n") << invalid
                                      << "blank.json: the file is empty, not a JSON object";
    // For this row and the next, faultText also requires the text to end with " at byte N", the
    // parser's offset.
    QTest::newRow("cut off after a secret")
        << "cut.json" << QByteArray(R"({"appKeyStudent": "s3cr3t",)") << invalid << "cut.json: not valid JSON (";
    QTest::newRow("a secret without quotes")
        << "bare.json" << QByteArray(R"({"appKeyStudent": s3cr3t})") << invalid << "bare.json: not valid JSON (";
    // A top-level string fixes only the file-name prefix of the message, but the marker text must
    // still be absent.
    QTest::newRow("JSON text at the top") << "text.json" << QByteArray(R"("s3cr3t")") << invalid << "text.json: ";
    QTest::newRow("JSON array at the top")
        << "list.json" << QByteArray(R"(["s3cr3t"])") << invalid << "list.json: the top level is not a JSON object";
    // Type errors name the key and the JSON type found (number, object, null, true or false,
    // array), never the value.
    QTest::newRow("appKeyStudent a number") << "number.json" << QByteArray(R"({"appKeyStudent": 7})") << invalid
                                            << R"(number.json: "appKeyStudent" must be a text, not a number)";
    QTest::newRow("caFile an object") << "object.json" << QByteArray(R"({"caFile": {"path": "s3cr3t"}})") << invalid
                                      << R"(object.json: "caFile" must be a text, not an object)";
    QTest::newRow("helpHost null") << "null.json" << QByteArray(R"({"helpHost": null})") << invalid
                                   << R"(null.json: "helpHost" must be a text, not null)";
    QTest::newRow("downloadNodeHosts a text")
        << "nodes.json" << QByteArray(R"({"downloadNodeHosts": "s3cr3t.example"})") << invalid
        << R"(nodes.json: "downloadNodeHosts" must be an array of texts, not a text)";
    // A wrong type after valid keys still makes the whole file Invalid, so faultText sees
    // appKey(0) empty even though appKeyTeacher was valid.
    QTest::newRow("wrong type after good keys")
        << "late.json" << QByteArray(R"({"appKeyTeacher": "s3cr3t", "upyunOperatorPassword": false})") << invalid
        << R"(late.json: "upyunOperatorPassword" must be a text, not true or false)";
    // Unknown keys are ignored whatever their type, so the file loads and the error text is empty.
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
    // This row needs a directory, which write() cannot make, so the row is recognised by its data
    // tag.
    if (QTest::currentDataTag() == QLatin1String("a folder in its place"))
        QVERIFY(QDir().mkpath(path));
    else if (!content.isNull())
        path = write(file, content);
    const KLDeployConfig config = KLDeployConfig::fromFile(path);
    // QTEST compares directly against the row's status column, without a QFETCH.
    QTEST(int(config.status()), "status");
    const QString text = config.errorText();
    // An empty fault requires an empty error text, and any other fault is matched only as a
    // prefix.
    QVERIFY2(fault.isEmpty() ? text.isEmpty() : text.startsWith(fault), qPrintable(text));
    QVERIFY2(!text.contains("s3cr3t"), qPrintable(text));
    // Picks out the two rows whose parser error carries an offset: the unquoted value and the text
    // cut off after a comma.
    if (content.startsWith("{\"appKeyStudent\": s") || content.endsWith(","))
        QVERIFY2(text.contains(QRegularExpression(" at byte \\d+$")), qPrintable(text));
    // filePath is reported as an absolute path for every row, including missing files and folders.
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
    // Loaded through loadFromFile so that the values are read back from current(), not from a
    // value returned here.
    QCOMPARE(int(KLDeployConfig::loadFromFile(path)), int(KLDeployConfig::Status::Loaded));
    const KLDeployConfig c = KLDeployConfig::current();
    QCOMPARE(c.appKey(0), QStringLiteral("kt"));
    QCOMPARE(c.appKey(1), QStringLiteral("ks"));
    // Roles 0, 1 and 3 map to the teacher, student and employee keys. Role 2 has no key and gives
    // an empty text.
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
    // The number and the empty text in the hosts array are dropped, and the remaining hosts keep
    // their order.
    QCOMPARE(c.downloadNodeHosts(), (QStringList{"a.example", "b.example"}));
    // A relative CA file lies beside deploy.json.
    QCOMPARE(c.caFile(), m_dir.path() + "/certs/ca.pem");
}

void tst_KLDeployConfig::unzipEntryMaxBytes_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<qint64>("bytes");
    // The fallback is 4 << 30 = 4294967296 bytes (4 GiB). It is expected whenever the key is
    // absent or its value is not a positive number.
    const qint64 fallback = qint64(4) << 30;
    QTest::newRow("absent") << QByteArray("{}") << fallback;
    QTest::newRow("1 MiB") << QByteArray(R"({"unzipEntryMaxBytes": 1048576})") << qint64(1048576);
    // 5368709120 is larger than 32 bits can hold, so it survives only if it is kept as a 64-bit
    // value.
    QTest::newRow("5 GiB") << QByteArray(R"({"unzipEntryMaxBytes": 5368709120})") << (qint64(5) << 30);
    // Zero, a negative number and a numeric string all give the fallback rather than their own
    // value.
    QTest::newRow("zero") << QByteArray(R"({"unzipEntryMaxBytes": 0})") << fallback;
    QTest::newRow("negative") << QByteArray(R"({"unzipEntryMaxBytes": -1})") << fallback;
    QTest::newRow("string") << QByteArray(R"({"unzipEntryMaxBytes": "1024"})") << fallback;
}

void tst_KLDeployConfig::unzipEntryMaxBytes()
{
    QFETCH(QByteArray, json);
    QFETCH(qint64, bytes);
    // Each row overwrites the same unzip.json before reading it.
    QCOMPARE(KLDeployConfig::fromFile(write("unzip.json", json)).unzipEntryMaxBytes(), bytes);
}

void tst_KLDeployConfig::caFileTrustedByHttpLayer()
{
    // The HTTP layer is first used here, after deploy.json names the test server's certificate.
    KLDeployConfig::loadFromJson({{"caFile", m_tls.certificatePath}});
    // Exactly one certificate must come out of the PEM file, and it is the one the server presents
    // below.
    QCOMPARE(KLDeployConfig::current().caCertificates().size(), 1);

    TestHttpServer server;
    QVERIFY(server.startTls(m_tls.certificate, m_tls.key));
    server.route("/ok.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "{}"); });
    KLHttpRequest* request = KLHttpManager::instance()->get(server.url("ok.json"), 30000);
    QSignalSpy success(request, &KLHttpRequest::onSuccess);
    QSignalSpy fail(request, &KLHttpRequest::onFail);
    // Waiting on destroyed lets either outcome end the wait, and the two counts below then tell
    // which signal came. Success depends on the HTTP layer trusting the CA file that current()
    // holds.
    QSignalSpy destroyed(request, &QObject::destroyed);
    QVERIFY(destroyed.wait());
    QCOMPARE(fail.count(), 0);
    QCOMPARE(success.count(), 1);
}

void tst_KLDeployConfig::faultForEdition_data()
{
    // Edition index as used by appKey: 0 teacher, 1 student, 3 employee. Roles -1 and 2 need no
    // key.
    QTest::addColumn<int>("role");
    QTest::addColumn<QByteArray>("json");
    // What the row's folder holds beside deploy.json: "ca.pem" (the test certificate), "ca.der" (the same in
    // DER), "key.pem" (its private key alone), "notes.txt" (text), "certs/" (a folder), "locked.pem" (the
    // certificate, unreadable).
    QTest::addColumn<QString>("beside");
    QTest::addColumn<QString>("fault"); // empty: none; ending in "(": the start of the text

    // All three login keys, so each edition row can remove or replace just its own key.
    const QJsonObject keys{
        {"appKeyTeacher", "s3cr3t-t"}, {"appKeyStudent", "s3cr3t-s"}, {"appKeyEmployee", "s3cr3t-e"}};
    const auto json = [](const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); };
    // Adds caFile to the full key set, so a CA row can only fail on the CA file.
    const auto withCa = [&](const QString& caFile) {
        QJsonObject object = keys;
        object.insert("caFile", caFile);
        return json(object);
    };

    // Each edition needs its own application key, and only that.
    const QList<QPair<int, QString>> editions{{0, "teacher"}, {1, "student"}, {3, "employee"}};
    for (const auto& edition : editions) {
        const QString name = edition.second;
        // Builds the key name from the edition; for example, "student" gives "appKeyStudent".
        const QString key = "appKey" + name.left(1).toUpper() + name.mid(1);
        QJsonObject others = keys;
        others.remove(key);
        QJsonObject empty = others;
        empty.insert(key, "");
        QJsonObject number = others;
        number.insert(key, 7);
        // Missing and empty keys share this start. A key of the wrong type instead gets the plain
        // type message, without the edition wording.
        const QString start = QString(R"(deploy.json: "%1" (the %2 edition's login key) )").arg(key, name);
        QTest::addRow("%s edition, every key", qPrintable(name))
            << edition.first << json(keys) << QString() << QString();
        QTest::addRow("%s edition without %s", qPrintable(name), qPrintable(key))
            << edition.first << json(others) << QString() << start + "is missing";
        QTest::addRow("%s edition with %s empty", qPrintable(name), qPrintable(key))
            << edition.first << json(empty) << QString() << start + "is empty";
        QTest::addRow("%s edition with %s a number", qPrintable(name), qPrintable(key))
            << edition.first << json(number) << QString()
            << QString(R"(deploy.json: "%1" must be a text, not a number)").arg(key);
    }
    // Neither role -1 nor role 2 needs a key, so even an empty object has no fault.
    QTest::newRow("no edition, no key") << -1 << QByteArray("{}") << QString() << QString();
    QTest::newRow("edition 2, no key") << 2 << QByteArray("{}") << QString() << QString();
    // A key this edition does not use must still have the right type, and its type error becomes
    // the fault.
    QTest::newRow("a key the edition does not need of the wrong type")
        << 1 << QByteArray(R"({"appKeyStudent": "s3cr3t-s", "appKeyEmployee": ["s3cr3t-e"]})") << ""
        << R"(deploy.json: "appKeyEmployee" must be a text, not an array)";
    QTest::newRow("every optional key missing")
        << 3 << QByteArray(R"({"appKeyEmployee": "s3cr3t-e"})") << QString() << QString();

    // The CA file, named relative to deploy.json or absolute.
    QTest::newRow("caFile a certificate") << 0 << withCa("ca.pem") << "ca.pem" << QString();
    // faultForEdition replaces <dir> with the row's temporary folder, which makes the path
    // absolute.
    QTest::newRow("caFile absolute") << 0 << withCa("<dir>/ca.pem") << "ca.pem" << QString();
    // An empty caFile text counts as no CA file at all, not as a missing file.
    QTest::newRow("caFile empty text") << 0 << withCa("") << QString() << QString();
    QTest::newRow("caFile missing") << 0 << withCa("absent.pem") << ""
                                    << R"(deploy.json: "caFile" absent.pem does not exist)";
    // CA faults show only the file name, never its folder, and faultForEdition checks that the
    // temporary path is absent from the text.
    QTest::newRow("caFile in a missing folder")
        << 1 << withCa("certs/ca.pem") << QString() << R"(deploy.json: "caFile" ca.pem does not exist)";
    QTest::newRow("caFile a folder") << 3 << withCa("certs") << "certs/"
                                     << R"(deploy.json: "caFile" certs is a folder, not a file)";
    // A trailing slash is dropped from the name shown, so both spellings give the same text.
    QTest::newRow("caFile a folder with a slash") << 3 << withCa("certs/") << "certs/"
                                                  << R"(deploy.json: "caFile" certs is a folder, not a file)";
    // /dev/null exists but is not a plain file, and it is named by its last component only.
    QTest::newRow("caFile a device") << 0 << withCa("/dev/null") << ""
                                     << R"(deploy.json: "caFile" null is not a plain file)";
    QTest::newRow("caFile unreadable") << 0 << withCa("locked.pem") << "locked.pem"
                                       << R"(deploy.json: "caFile" locked.pem cannot be read ()";
    // The file must hold a PEM certificate, so DER, a lone key, plain text and deploy.json itself
    // all fail with the same message.
    QTest::newRow("caFile text") << 0 << withCa("notes.txt") << "notes.txt"
                                 << R"(deploy.json: "caFile" notes.txt holds no PEM certificate)";
    QTest::newRow("caFile a DER certificate") << 0 << withCa("ca.der") << "ca.der"
                                              << R"(deploy.json: "caFile" ca.der holds no PEM certificate)";
    QTest::newRow("caFile a private key") << 0 << withCa("key.pem") << "key.pem"
                                          << R"(deploy.json: "caFile" key.pem holds no PEM certificate)";
    QTest::newRow("caFile deploy.json itself")
        << 0 << withCa("deploy.json") << QString() << R"(deploy.json: "caFile" deploy.json holds no PEM certificate)";
    // A missing login key is reported ahead of a missing CA file. Without an edition, as in the
    // next row, the CA fault is what comes through.
    QTest::newRow("caFile missing and no login key")
        << 0 << QByteArray(R"({"caFile": "absent.pem"})") << QString()
        << R"(deploy.json: "appKeyTeacher" (the teacher edition's login key) is missing)";
    QTest::newRow("caFile missing without an edition") << -1 << QByteArray(R"({"caFile": "absent.pem"})") << QString()
                                                       << R"(deploy.json: "caFile" absent.pem does not exist)";
}

// A deploy.json that parses can still not serve the edition: what it lacks is named at start, in the words
// of a broken file, rather than the login failing. Never a value of the file.
void tst_KLDeployConfig::faultForEdition()
{
    QFETCH(int, role);
    QFETCH(QByteArray, json);
    QFETCH(QString, beside);
    QFETCH(QString, fault);

    // A fresh folder per row, so files left by one row can never satisfy another.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    json.replace("<dir>", dir.path().toUtf8());
    const QString path = dir.filePath("deploy.json");
    QFile file(path);
    // The whole body must be written, so a short write fails the row instead of testing a
    // truncated file.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(json) == json.size());
    file.close();

    QByteArray caBytes;
    // locked.pem holds a real certificate, so only its permissions can make it fail.
    if (beside == "ca.pem" || beside == "locked.pem")
        caBytes = m_tls.certificate.toPem();
    else if (beside == "ca.der")
        caBytes = m_tls.certificate.toDer();
    else if (beside == "key.pem")
        caBytes = m_tls.key.toPem();
    else if (beside == "notes.txt")
        caBytes = "not a certificate\n";
    // certs/ is made as a folder. A row with an empty beside column creates nothing next to
    // deploy.json.
    if (beside == "certs/") {
        QVERIFY(QDir(dir.path()).mkpath("certs"));
    } else if (!beside.isEmpty()) {
        QFile ca(dir.filePath(beside));
        QVERIFY(ca.open(QIODevice::WriteOnly) && ca.write(caBytes) == caBytes.size());
        ca.close();
        if (beside == "locked.pem") {
            // With every permission cleared, opening must fail. If it still succeeds, this user
            // can read anyway, the row cannot show the fault, and it is skipped.
            QVERIFY(ca.setPermissions(QFileDevice::Permissions()));
            if (ca.open(QIODevice::ReadOnly))
                QSKIP("this user reads files without read permission");
        }
    }

    const KLDeployConfig config = KLDeployConfig::fromFile(path);
    // faultFor judges a file that may well have loaded against one edition's needs, so status()
    // alone does not show these faults.
    const QString text = config.faultFor(role);
    // A fault ending in "(" is matched only as a prefix, and the system reason that follows must
    // close with ")".
    if (fault.endsWith('('))
        QVERIFY2(text.startsWith(fault) && text.endsWith(')'), qPrintable(text));
    else
        QCOMPARE(text, fault);
    QVERIFY2(!text.contains("s3cr3t"), qPrintable(text));
    QVERIFY2(!text.contains(dir.path()), qPrintable(text));
    // A file that loads keeps its values for whatever does not need the missing part.
    if (!fault.contains("must be"))
        QCOMPARE(config.status(), KLDeployConfig::Status::Loaded);
}

// Runs without a GUI application. The moc include supplies the code for this file's Q_OBJECT
// class.
QTEST_GUILESS_MAIN(tst_KLDeployConfig)
#include "tst_kldeployconfig.moc"
