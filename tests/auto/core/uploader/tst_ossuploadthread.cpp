// The upload front: which worker a node and a file size get (on sparse files at the threshold), the
// upload through that worker against devcloud's storage, one worker at a time, stop, and the node name
// in the success.
#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssUploadThread.h"
#include "StorageFixture.h"
#include "TestTlsCertificate.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <memory>
#include <thread>

// Lets WorkerKind serve as a column type of QTest data.
Q_DECLARE_METATYPE(OssUploadThread::WorkerKind)

class tst_OssUploadThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void workerKind_data();
    void workerKind();
    void uploadThroughChosenWorker_data();
    void uploadThroughChosenWorker();
    void startTwiceStartsOneUpload();
    void stopWhenIdleDoesNothing();
    void stopWhileRequestInFlight();
    void frontGoneReleasesPendingUpyunWorker();
    void successCarriesNodeName_data();
    void successCarriesNodeName();
    void missingFileFails();
    void uploadOverHttps_data();
    void uploadOverHttps();

private:
    StorageFixture m_storage;
};

void tst_OssUploadThread::initTestCase()
{
    // The SDK is set up before any front starts and torn down only after the storage has stopped.
    OssUploadThread::initSDK();
    QVERIFY(m_storage.start());
}

void tst_OssUploadThread::cleanupTestCase()
{
    m_storage.stop();
    OssUploadThread::unInitSDK();
}

void tst_OssUploadThread::init()
{
    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
}

void tst_OssUploadThread::cleanup()
{
    m_storage.service().releaseStalls();
    // A released request is answered before the next test counts requests.
    QTRY_COMPARE(m_storage.service().requestsInFlight(), 0);
    // Every worker releases itself after its result.
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
}

void tst_OssUploadThread::workerKind_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<qint64>("size"); // -1: no file
    // Rows check that files under 1,024,000 bytes get a single put and files of that size or more
    // get multipart; the GiB rows are sparse files.
    QTest::addColumn<OssUploadThread::WorkerKind>("kind");

    using Kind = OssUploadThread::WorkerKind;
    QTest::newRow("1,023,999 bytes") << "China (Shanghai)" << 1023999LL << Kind::SingleObject;
    QTest::newRow("1,024,000 bytes") << "China (Shanghai)" << 1024000LL << Kind::Multipart;
    QTest::newRow("over 2 GiB") << "China (Shanghai)" << (2LL << 30) + 1 << Kind::Multipart;
    QTest::newRow("over 4 GiB") << "China (Shanghai)" << (4LL << 30) + 1 << Kind::Multipart;
    QTest::newRow("empty file") << "China (Shanghai)" << 0LL << Kind::SingleObject;
    // A missing file is given the single-object worker, so its failure comes from that worker's
    // upload.
    QTest::newRow("missing file") << "China (Shanghai)" << -1LL << Kind::SingleObject;
    QTest::newRow("no node") << "" << 1024000LL << Kind::Multipart;
    // Only the node name "upyun" in lower case picks the Upyun worker, whatever the size; other
    // letter cases fall back to the size rule.
    QTest::newRow("upyun, small file") << "upyun" << 10LL << Kind::Upyun;
    QTest::newRow("upyun, large file") << "upyun" << (2LL << 30) + 1 << Kind::Upyun;
    QTest::newRow("Upyun in other letter case") << "Upyun" << 10LL << Kind::SingleObject;
    QTest::newRow("UPYUN, large file") << "UPYUN" << 1024000LL << Kind::Multipart;
}

void tst_OssUploadThread::workerKind()
{
    QFETCH(QString, node);
    QFETCH(qint64, size);
    QFETCH(OssUploadThread::WorkerKind, kind);

    // A negative size stands for a path where no file is made.
    const QString path = size < 0 ? m_storage.files() + QStringLiteral("/missing.bin")
                                  : m_storage.makeFile(QStringLiteral("sparse.bin"), size, true);
    QVERIFY(!path.isEmpty());
    QCOMPARE(OssUploadThread::workerKindFor(node, path), kind);
}

void tst_OssUploadThread::uploadThroughChosenWorker_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("puts");
    QTest::addColumn<int>("parts");

    // 1,024,000 bytes fitting one part and 1,024,001 needing two set the part size at exactly
    // 1,024,000 bytes.
    QTest::newRow("1,023,999 bytes in one put") << 1023999LL << 1 << 0;
    QTest::newRow("1,024,000 bytes in one part") << 1024000LL << 0 << 1;
    QTest::newRow("1,024,001 bytes in two parts") << 1024001LL << 0 << 2;
}

void tst_OssUploadThread::uploadThroughChosenWorker()
{
    QFETCH(qint64, size);
    QFETCH(int, puts);
    QFETCH(int, parts);

    // The size doubles as the seed, so each row's content differs.
    const QString path = m_storage.makeFile(QStringLiteral("upload.bin"), size, false, int(size));
    const QString key = QStringLiteral("records/%1.bin").arg(size);
    OssUploadThread front;
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    QSignalSpy progress(&front, &KLUploadWorker::onUploadProgress);
    front.setUploadNode(QStringLiteral("China (Shanghai)"));
    front.setFileName(path);
    front.setRemoteName(key);
    front.setEndPoint(m_storage.endPoint());
    front.setBucketName(StorageFixture::kBucket);
    front.start();
    // isUploading is true right after the start and false once the success has come.
    QVERIFY(front.isUploading());

    QVERIFY(success.wait(20000));
    QCOMPARE(failure.count(), 0);
    // The front's success adds the upload node as a third argument after path and key.
    QCOMPARE(success.at(0), (QVariantList{path, key, QStringLiteral("China (Shanghai)")}));
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().at(1).toFloat(), 1.0f);
    QVERIFY(!front.isUploading());
    QCOMPARE(m_storage.count(QStringLiteral("PutObject")), puts);
    QCOMPARE(m_storage.count(QStringLiteral("UploadPart")), parts);
    QCOMPARE(m_storage.stored(StorageService::Area::Oss, StorageFixture::kBucket, key), StorageFixture::readFile(path));
}

void tst_OssUploadThread::startTwiceStartsOneUpload()
{
    const QString path = m_storage.makeFile(QStringLiteral("twice.bin"), 1000);
    OssUploadThread front;
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    // No bucket or end point is set, so the upload goes to the deployment's defaults.
    front.setFileName(path);
    front.setRemoteName(QStringLiteral("twice.bin"));
    front.start();
    // Settings changed while the upload runs do not reach it.
    front.setRemoteName(QStringLiteral("other.bin"));
    // The second start comes while the first upload runs and starts nothing.
    front.start();
    QVERIFY(success.wait(20000));
    QCOMPARE(success.at(0).at(1).toString(), QStringLiteral("twice.bin"));
    // Counts are taken only after every worker has gone, so a second upload, had one started,
    // would show up in them.
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
    QCOMPARE(success.count(), 1);
    QCOMPARE(m_storage.count(QStringLiteral("PutObject")), 1);

    // After its result the front takes the next upload.
    front.start();
    QVERIFY(success.wait(20000));
    QCOMPARE(success.at(1).at(1).toString(), QStringLiteral("other.bin"));
}

void tst_OssUploadThread::stopWhenIdleDoesNothing()
{
    OssUploadThread front;
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    front.stop();
    // Queued signals are delivered before counting, so a late failure from the stop would be seen.
    QCoreApplication::processEvents();
    QCOMPARE(failure.count() + success.count(), 0);
}

void tst_OssUploadThread::stopWhileRequestInFlight()
{
    // The 5000-byte file goes in a single put, which the service holds.
    m_storage.addFault(StorageFault::Kind::Stall, QStringLiteral("PutObject"));

    const QString path = m_storage.makeFile(QStringLiteral("stopped.bin"), 5000);
    OssUploadThread front;
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    front.setFileName(path);
    front.setRemoteName(QStringLiteral("stopped.bin"));
    front.start();
    QTRY_COMPARE(m_storage.service().stalledRequests(), 1);
    // The stop must bring a failure naming the local path while the put is still held.
    front.stop();
    QVERIFY(failure.wait(20000));
    QCOMPARE(failure.at(0).at(0).toString(), path);
    m_storage.service().releaseStalls();
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
    QCOMPARE(failure.count(), 1);
    QCOMPARE(success.count(), 0);
}

void tst_OssUploadThread::frontGoneReleasesPendingUpyunWorker()
{
    // The Upyun worker runs on the front's thread and waits for a part's answer when the front goes.
    m_storage.addFault(StorageFault::Kind::Stall, QStringLiteral("UpyunPart"));

    const QString path = m_storage.makeFile(QStringLiteral("orphan.jpg"), 5000);
    auto front = std::make_unique<OssUploadThread>();
    front->setUploadNode(QStringLiteral("upyun"));
    front->setFileName(path);
    front->setBucketName(StorageFixture::kBucket);
    front->setRemoteName(QStringLiteral("a/orphan.jpg"));
    front->start();
    QTRY_COMPARE(m_storage.service().stalledRequests(), 1);
    QVERIFY(OssAliUploader::liveCount() > 0);
    // The front is destroyed while the part is held; after the release the worker must still end,
    // as liveCount shows.
    front.reset();
    m_storage.service().releaseStalls();
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
}

void tst_OssUploadThread::successCarriesNodeName_data()
{
    QTest::addColumn<QString>("node");
    QTest::newRow("a node") << "China (Beijing)";
    QTest::newRow("no node") << "";
}

void tst_OssUploadThread::successCarriesNodeName()
{
    QFETCH(QString, node);
    OssUploadThread front;
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    // With no node set, the success carries an empty string as its node.
    if (!node.isEmpty()) {
        front.setUploadNode(node);
    }
    front.setFileName(m_storage.makeFile(QStringLiteral("node.bin"), 10));
    front.setRemoteName(QStringLiteral("node.bin"));
    front.start();
    QVERIFY(success.wait(20000));
    QCOMPARE(success.at(0).at(2).toString(), node);
}

void tst_OssUploadThread::missingFileFails()
{
    OssUploadThread front;
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    // No file is made at this path; the failure names it and no put is sent.
    const QString path = m_storage.files() + QStringLiteral("/nothing-here.bin");
    front.setFileName(path);
    front.setRemoteName(QStringLiteral("nothing.bin"));
    front.start();
    QVERIFY(failure.wait(20000));
    QCOMPARE(failure.at(0).at(0).toString(), path);
    QCOMPARE(m_storage.count(QStringLiteral("PutObject")), 0);
}

void tst_OssUploadThread::uploadOverHttps_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<qint64>("size");
    // operation is the request each worker kind must have sent.
    QTest::addColumn<QString>("operation");

    QTest::newRow("single put") << "China (Shanghai)" << 100LL << "PutObject";
    QTest::newRow("multipart") << "China (Shanghai)" << 1024000LL << "UploadPart";
    QTest::newRow("upyun") << "upyun" << 100LL << "UpyunPart";
}

void tst_OssUploadThread::uploadOverHttps()
{
    QFETCH(QString, node);
    QFETCH(qint64, size);
    QFETCH(QString, operation);

    // The storage routes on an https server whose certificate only the deployment's CA file vouches for.
    QTemporaryDir tlsDir;
    // The key is written out as PEM because httplib's SSLServer takes file paths for both
    // certificate and key.
    const TestTlsCertificate tls = TestTlsCertificate::create(tlsDir.path());
    QVERIFY(!tls.isNull());
    const QString keyPath = tlsDir.path() + QStringLiteral("/key.pem");
    QFile keyFile(keyPath);
    QVERIFY(keyFile.open(QIODevice::WriteOnly) && keyFile.write(tls.key.toPem()) > 0);
    keyFile.close();
    httplib::SSLServer server(tls.certificatePath.toLocal8Bit().constData(), keyPath.toLocal8Bit().constData());
    QVERIFY(server.is_valid());
    // The storage's routes are mounted on the https server, which gets a free port on 127.0.0.1.
    m_storage.service().mount(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    QVERIFY(port > 0);
    // listen_after_bind blocks, so the server runs on its own thread; no check stands between this
    // start and the join, since an early return would destroy a joinable std::thread.
    std::thread serving([&server] { server.listen_after_bind(); });
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);
    // End point, Upyun base and CA file all point at the https server, so every worker kind goes
    // over TLS.
    QJsonObject deploy = m_storage.deployment();
    deploy.insert("ossDefaultEndPoint", StorageService::ossEndPoint(base));
    deploy.insert("upyunBaseUrl", StorageService::upyunBaseUrl(base));
    deploy.insert("caFile", tls.certificatePath);
    KLDeployConfig::loadFromJson(deploy);

    const QString path = m_storage.makeFile(QStringLiteral("tls.bin"), size, false, 41);
    OssUploadThread front;
    QSignalSpy success(&front, &KLUploadWorker::onUploadSuccess);
    QSignalSpy failure(&front, &KLUploadWorker::onUploadFailed);
    front.setUploadNode(node);
    front.setFileName(path);
    front.setBucketName(StorageFixture::kBucket);
    front.setRemoteName(QStringLiteral("tls/secure.bin"));
    front.start();
    const bool done = QTest::qWaitFor([&] { return success.count() + failure.count() > 0; }, 30000);
    // The server stops and its thread is joined before any check can return from the test.
    server.stop();
    serving.join();
    // The deployment is put back before the checks, so a failure does not leave later tests on the
    // https server.
    KLDeployConfig::loadFromJson(m_storage.deployment());
    QVERIFY(done);
    QCOMPARE(failure.count(), 0);
    QVERIFY(m_storage.count(operation) > 0);
    // Upyun uploads are kept in their own area of the storage, separate from the object-storage
    // area.
    const StorageService::Area area =
        node == QLatin1String("upyun") ? StorageService::Area::Upyun : StorageService::Area::Oss;
    // The key is taken from the success signal's second argument.
    QCOMPARE(m_storage.stored(area, StorageFixture::kBucket, success.at(0).at(1).toString()),
             StorageFixture::readFile(path));
}

QTEST_GUILESS_MAIN(tst_OssUploadThread)
#include "tst_ossuploadthread.moc"
