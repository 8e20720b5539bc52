// Uploads through the "upyun" node against devcloud: the key scheme and the stored name, one and three
// parts with their progress, a wrong signature, a reply without the upload headers, a stop, and the
// signature itself. A scripted service asks for parts out of turn, so each body must be read afresh. The
// connection that carries the parts has Nagle's algorithm off.
#include "Connections.h"
#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssUploadThread.h"
#include "StorageFixture.h"
#include "TestHttpServer.h"
#include "UpyunAuth.h"
#include "UpyunMutipartUploader.h"
#include "UpyunUploader.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr qint64 kPart = 1048576;

} // namespace

class tst_UpyunUploader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void keyScheme_data();
    void keyScheme();
    void parts_data();
    void parts();
    void wrongSignatureFails();
    void replyWithoutUploadHeadersFails();
    void partReplyWithoutNextPartIdFails();
    void partsAskedOutOfTurn_data();
    void partsAskedOutOfTurn();
    void stopDuringPart();
    void partsWaitedOnNagle();
    void missingFileFailsAtOnce();
    void stopBeforeStartIsNotLost();
    void signatureFollowsTheDate();
    void hmacSha1_data();
    void hmacSha1();

private:
    struct Run
    {
        QList<QVariantList> success;
        int failures = 0;
        QList<float> progress;
    };
    // One upload through the front with the node "upyun", to its result.
    Run upload(const QString& path, const QString& remoteName);

    StorageFixture m_storage;
};

void tst_UpyunUploader::initTestCase()
{
    QVERIFY(m_storage.start());
}

void tst_UpyunUploader::cleanupTestCase()
{
    m_storage.stop();
}

void tst_UpyunUploader::init()
{
    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    KLDeployConfig::loadFromJson(m_storage.deployment());
}

void tst_UpyunUploader::cleanup()
{
    m_storage.service().releaseStalls();
    // A released request is answered before the next test counts requests.
    QTRY_COMPARE(m_storage.service().requestsInFlight(), 0);
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
}

tst_UpyunUploader::Run tst_UpyunUploader::upload(const QString& path, const QString& remoteName)
{
    OssUploadThread front;
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    QSignalSpy progress(&front, &KLUploadWorker::onUploadProgress);
    front.setUploadNode(QStringLiteral("upyun"));
    front.setFileName(path);
    front.setEndPoint(QStringLiteral("oss-unused.example.test"));
    front.setBucketName(StorageFixture::kBucket);
    front.setRemoteName(remoteName);
    front.start();
    Run run;
    if (!QTest::qWaitFor([&] { return success.count() + failure.count() > 0; }, 30000)) {
        return run;
    }
    for (const QList<QVariant>& args : success) {
        run.success << args;
    }
    run.failures = failure.count();
    for (const QList<QVariant>& args : progress) {
        run.progress << args.at(1).toFloat();
    }
    return run;
}

void tst_UpyunUploader::keyScheme_data()
{
    QTest::addColumn<QString>("remoteName");
    QTest::addColumn<QString>("storedPattern");

    QTest::newRow("a/b.jpg") << "a/b.jpg"
                             << R"(dorn/a/b/[0-9a-f]{32}\.jpg)";
    QTest::newRow("avatar name") << "avatar/12-1714550400000.png"
                                 << R"(dorn/avatar/12-1714550400000/[0-9a-f]{32}\.png)";
    QTest::newRow("x.mp4.mp4") << "x.mp4.mp4"
                               << R"(dorn/x/[0-9a-f]{32}\.mp4)";
    QTest::newRow("no suffix") << "pics/v1.2/me"
                               << R"(dorn/pics/v12/me/[0-9a-f]{32}\.)";
}

void tst_UpyunUploader::keyScheme()
{
    QFETCH(QString, remoteName);
    QFETCH(QString, storedPattern);

    const QString path = m_storage.makeFile(QStringLiteral("picture.jpg"), 1000, false, 11);
    const Run run = upload(path, remoteName);
    QCOMPARE(run.failures, 0);
    QCOMPARE(run.success.size(), 1);
    const QString storedName = run.success.at(0).at(1).toString();
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(storedPattern)).match(storedName).hasMatch(),
             qPrintable(storedName));
    QCOMPARE(run.success.at(0).at(0).toString(), path);
    QCOMPARE(run.success.at(0).at(2).toString(), QStringLiteral("upyun"));
    // Stored in the bucket under the reported name, where the picture host serves it.
    QCOMPARE(m_storage.stored(StorageService::Area::Upyun, StorageFixture::kBucket, storedName),
             StorageFixture::readFile(path));
}

void tst_UpyunUploader::parts_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<float>>("progress");

    const qint64 three = 2 * kPart + 5;
    QTest::newRow("one part") << 10LL << QList<float>{1.0f};
    QTest::newRow("exactly one part") << kPart << QList<float>{1.0f};
    QTest::newRow("three parts") << three
                                 << QList<float>{float(double(kPart) / double(three)),
                                                 float(double(2 * kPart) / double(three)), 1.0f};
}

void tst_UpyunUploader::parts()
{
    QFETCH(qint64, size);
    QFETCH(QList<float>, progress);

    const QString path = m_storage.makeFile(QStringLiteral("video.mp4"), size, false, int(size));
    const Run run = upload(path, QStringLiteral("records/video.mp4"));
    QCOMPARE(run.success.size(), 1);
    QCOMPARE(run.progress, progress);
    QCOMPARE(m_storage.count(QStringLiteral("UpyunInitiate")), 1);
    QCOMPARE(m_storage.count(QStringLiteral("UpyunPart")), progress.size());
    QCOMPARE(m_storage.count(QStringLiteral("UpyunComplete")), 1);
    QCOMPARE(m_storage.stored(StorageService::Area::Upyun, StorageFixture::kBucket, run.success.at(0).at(1).toString()),
             StorageFixture::readFile(path));
}

void tst_UpyunUploader::wrongSignatureFails()
{
    m_storage.loadDeployment(QStringLiteral("upyunOperatorPassword"), QStringLiteral("wrong-passwd"));
    const Run run = upload(m_storage.makeFile(QStringLiteral("denied.jpg"), 10), QStringLiteral("a/denied.jpg"));
    QCOMPARE(run.failures, 1);
    QVERIFY(run.success.isEmpty());
    QCOMPARE(m_storage.parts(QStringLiteral("UpyunInitiate"), 401).size(), 1);
    QCOMPARE(m_storage.count(QStringLiteral("UpyunPart")), 0);
}

void tst_UpyunUploader::replyWithoutUploadHeadersFails()
{
    m_storage.addFault(StorageFault::Kind::Fail, QStringLiteral("UpyunInitiate"), 1, 204);
    const Run run = upload(m_storage.makeFile(QStringLiteral("headers.jpg"), 10), QStringLiteral("a/headers.jpg"));
    QCOMPARE(run.failures, 1);
    QCOMPARE(m_storage.count(QStringLiteral("UpyunPart")), 0);
}

void tst_UpyunUploader::partReplyWithoutNextPartIdFails()
{
    // The first part is answered without the upload headers; the service would take the part again.
    m_storage.addFault(StorageFault::Kind::Fail, QStringLiteral("UpyunPart"), 1, 204);
    const Run run = upload(m_storage.makeFile(QStringLiteral("nonext.jpg"), 10), QStringLiteral("a/nonext.jpg"));
    QCOMPARE(run.failures, 1);
    QVERIFY(run.success.isEmpty());
    QCOMPARE(m_storage.count(QStringLiteral("UpyunPart")), 1);
    QCOMPARE(m_storage.count(QStringLiteral("UpyunComplete")), 0);
}

void tst_UpyunUploader::partsAskedOutOfTurn_data()
{
    // The next part ids the service answers with: the first to the initiate request, each further one to
    // the part before it.
    QTest::addColumn<QList<int>>("asked");

    QTest::newRow("short last part, then full ones") << QList<int>{2, 1, 0, -1};
    QTest::newRow("the same part again") << QList<int>{0, 0, 1, 1, 2, -1};
    QTest::newRow("back and forth") << QList<int>{0, 2, 0, 2, 1, -1};
}

void tst_UpyunUploader::partsAskedOutOfTurn()
{
    QFETCH(QList<int>, asked);

    const qint64 size = 2 * kPart + 5;
    const QByteArray bytes = StorageFixture::content(size, 21);
    const QString path = m_storage.makeFile(QStringLiteral("turns.mp4"), size, false, 21);
    QList<int> sent;
    QList<QByteArray> bodies;
    int answered = 0;
    TestHttpServer service;
    service.setDefaultHandler([&](const TestHttpRequest& request, TestHttpExchange* exchange) {
        const QByteArray stage = request.header("x-upyun-multi-stage");
        if (stage == "upload") {
            sent << request.header("x-upyun-part-id").toInt();
            bodies << request.body;
        }
        if (stage == "complete") {
            exchange->respond(204, QByteArray());
            return;
        }
        exchange->respond(204, QByteArray(),
                          {{"x-upyun-multi-uuid", "scripted-upload"},
                           {"x-upyun-next-part-id", QByteArray::number(asked.value(answered++, -1))}});
    });
    QVERIFY(service.start());
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url(QStringLiteral("upyun")));

    auto* worker = new UpyunUploader;
    QSignalSpy success(worker->object(), &OssSignalObject::onUploadSuccess);
    QSignalSpy failure(worker->object(), &OssSignalObject::onUploadFailed);
    worker->setFileName(path.toLocal8Bit().toStdString());
    worker->setBucketName(StorageFixture::kBucket.toStdString());
    worker->setRemoteName("records/turns.mp4");
    worker->startUpload();
    QTRY_COMPARE_WITH_TIMEOUT(success.count() + failure.count(), 1, 30000);
    worker->disponse();
    QCOMPARE(success.count(), 1);

    // Every part asked for went out, in the order asked, each with the file's bytes at its own offset.
    QCOMPARE(sent, asked.mid(0, asked.size() - 1));
    for (int i = 0; i < sent.size(); ++i) {
        QVERIFY2(bodies.at(i) == bytes.mid(sent.at(i) * kPart, kPart),
                 qPrintable(QStringLiteral("request %1 (part %2)").arg(i).arg(sent.at(i))));
    }
}

void tst_UpyunUploader::stopDuringPart()
{
    m_storage.addFault(StorageFault::Kind::Stall, QStringLiteral("UpyunPart"), 2);

    const QString path = m_storage.makeFile(QStringLiteral("stop.mp4"), 3 * kPart, false, 12);
    OssUploadThread front;
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    front.setUploadNode(QStringLiteral("upyun"));
    front.setFileName(path);
    front.setBucketName(StorageFixture::kBucket);
    front.setRemoteName(QStringLiteral("records/stop.mp4"));
    front.start();
    QTRY_COMPARE(m_storage.service().stalledRequests(), 1);
    front.stop();
    QVERIFY(failure.count() == 1 || failure.wait(20000));
    m_storage.service().releaseStalls();
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
    QCOMPARE(failure.count(), 1);
    QCOMPARE(success.count(), 0);
    QCOMPARE(m_storage.count(QStringLiteral("UpyunComplete")), 0);
}

void tst_UpyunUploader::partsWaitedOnNagle()
{
    // Each part's reply comes on the connection that carries the next part: there, while the upload runs,
    // every connection to the service must send without waiting for acknowledgements.
    const int port = QUrl(KLDeployConfig::current().upyunBaseUrl()).port();
    QVERIFY(port > 0);
    UpyunMutipartUploader engine;
    engine.setFileName(m_storage.makeFile(QStringLiteral("nagle.jpg"), 2 * kPart + 5).toLocal8Bit().toStdString());
    engine.setRemoteName("a/nagle.jpg");
    engine.setBucketName(StorageFixture::kBucket.toStdString());
    QList<Connections> seen;
    // Direct: the engine runs on this thread, and its connection is open while it reports progress.
    connect(
        engine.object(), &OssSignalObject::onUploadProgress, this,
        [&seen, port](const QString&, float progress) {
            if (progress < 1.0f)
                seen << connectionsTo(port);
        },
        Qt::DirectConnection);
    QSignalSpy success(engine.object(), &OssSignalObject::onUploadSuccess);
    QSignalSpy failure(engine.object(), &OssSignalObject::onUploadFailed);
    engine.startUpload();
    QVERIFY(QTest::qWaitFor([&] { return success.count() + failure.count() > 0; }, 30000));
    QCOMPARE(success.count(), 1);
    QCOMPARE(seen.size(), 2);
    for (const Connections& each : qAsConst(seen)) {
        QVERIFY(each.open >= 1);
        QCOMPARE(each.withoutNagle, each.open);
    }
}

void tst_UpyunUploader::missingFileFailsAtOnce()
{
    OssUploadThread front;
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    front.setUploadNode(QStringLiteral("upyun"));
    front.setFileName(m_storage.files() + QStringLiteral("/absent.jpg"));
    front.setBucketName(StorageFixture::kBucket);
    front.setRemoteName(QStringLiteral("a/absent.jpg"));
    front.start();
    QCOMPARE(failure.count(), 1);
    QVERIFY(!front.isUploading());
    QVERIFY(m_storage.service().requests().isEmpty());
}

void tst_UpyunUploader::stopBeforeStartIsNotLost()
{
    auto* worker = new UpyunUploader;
    worker->setFileName(m_storage.makeFile(QStringLiteral("early.jpg"), 10).toLocal8Bit().toStdString());
    worker->setBucketName(StorageFixture::kBucket.toStdString());
    worker->setRemoteName("a/early.jpg");
    QSignalSpy failure(worker->object(), &OssSignalObject::onUploadFailed);
    worker->stopUpload();
    worker->startUpload();
    QCOMPARE(failure.count(), 1);
    worker->disponse();
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
    QVERIFY(m_storage.service().requests().isEmpty());
}

void tst_UpyunUploader::signatureFollowsTheDate()
{
    const QDateTime first = QDateTime::fromString(QStringLiteral("2024-05-07T10:00:00Z"), Qt::ISODate);
    QCOMPARE(UpyunAuth::dateText(first), QStringLiteral("Tue, 07 May 2024 10:00:00 GMT"));

    UpyunMutipartUploader engine;
    QDateTime now = first;
    engine.setClock([&now] { return now; });
    QNetworkRequest a;
    QNetworkRequest b;
    QNetworkRequest c;
    engine.genAuthCode(&a, QStringLiteral("PUT"));
    engine.genAuthCode(&b, QStringLiteral("PUT"));
    now = first.addSecs(1);
    engine.genAuthCode(&c, QStringLiteral("PUT"));
    QCOMPARE(a.rawHeader("Authorization"), b.rawHeader("Authorization"));
    QVERIFY(a.rawHeader("Authorization") != c.rawHeader("Authorization"));
    QCOMPARE(c.rawHeader("Date"), QByteArray("Tue, 07 May 2024 10:00:01 GMT"));
    QVERIFY(a.rawHeader("Authorization").startsWith("UpYun upload:"));
    QCOMPARE(engine.toMD5(QStringLiteral("abc")), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
}

void tst_UpyunUploader::hmacSha1_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("digest");

    // RFC 2202 test cases 1, 2 and 6 (a key longer than the block).
    QTest::newRow("20-byte key") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                                 << QByteArray("b617318655057264e28bc0b6fb378c8ef146be00");
    QTest::newRow("short key") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                               << QByteArray("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    QTest::newRow("80-byte key") << QByteArray(80, '\xaa')
                                 << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
                                 << QByteArray("aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

void tst_UpyunUploader::hmacSha1()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, digest);
    UpyunMutipartUploader engine;
    QCOMPARE(engine.hmacSha1(key, message).toHex(), digest);
}

QTEST_GUILESS_MAIN(tst_UpyunUploader)
#include "tst_upyunuploader.moc"
