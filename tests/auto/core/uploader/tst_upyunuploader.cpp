// Uploads through the "upyun" node against devcloud: the key scheme and the stored name, one and three
// parts with their progress, a wrong signature, a reply without the upload headers, a stop, and the
// signature itself. A scripted service asks for parts out of turn, so each body must be read afresh. The
// connection that carries the parts has Nagle's algorithm off; a body the system takes in pieces arrives
// whole and in order. A raw service that breaks HTTP's assumptions
// (stalls, answers without end, redirects, interim answers, a dropped kept connection) and https services
// with good and bad certificates: an upload that cannot be stored fails, promptly when stopped, and is never
// reported stored.
#include "Connections.h"
#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssUploadThread.h"
#include "StorageFixture.h"
#include "TestHttpServer.h"
#include "UpyunAuth.h"
#include "UpyunConnection.h"
#include "UpyunMutipartUploader.h"
#include "UpyunUploader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 kPart = 1048576;

// Plain TCP, or TLS when given a certificate.
class MaybeTlsServer : public QTcpServer
{
public:
    QSslCertificate certificate;
    QSslKey key;

protected:
    void incomingConnection(qintptr handle) override
    {
        if (certificate.isNull()) {
            QTcpServer::incomingConnection(handle);
            return;
        }
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(handle);
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        socket->startServerEncryption();
        addPendingConnection(socket);
    }
};

// A service on 127.0.0.1 that reads each request (head, then Content-Length bytes) and hands it with its
// number to a script, which writes whatever it likes (or nothing).
class RawService : public QObject
{
public:
    using Script = std::function<void(QTcpSocket* socket, int index, const QByteArray& head)>;
    explicit RawService(Script script, const QSslCertificate& certificate = QSslCertificate(),
                        const QSslKey& key = QSslKey())
        : m_script(std::move(script))
    {
        m_server.certificate = certificate;
        m_server.key = key;
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
    }
    QString url(const QString& scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(m_server.serverPort());
    }
    int connections = 0;
    int requests = 0;

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            const QByteArray head = buffer.left(end + 2);
            const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length: *([0-9]+)"));
            const auto match = length.match(QString::fromLatin1(head));
            const int size = match.hasMatch() ? match.captured(1).toInt() : 0;
            if (buffer.size() < end + 4 + size) {
                return;
            }
            buffer.remove(0, end + 4 + size);
            m_script(socket, requests++, head);
        }
    }
    Script m_script;
    MaybeTlsServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

// The answers of a well-behaved service, by stage; the part numbered lastPart is the last.
QByteArray answerFor(const QByteArray& head, int lastPart = 0)
{
    if (head.contains("x-upyun-multi-stage: initiate")) {
        return "HTTP/1.1 200 OK\r\nx-upyun-multi-uuid: u1\r\nx-upyun-next-part-id: 0\r\nContent-Length: 0\r\n\r\n";
    }
    if (head.contains("x-upyun-multi-stage: upload")) {
        const bool last = head.contains("x-upyun-part-id: " + QByteArray::number(lastPart) + "\r\n");
        return QByteArray("HTTP/1.1 200 OK\r\nx-upyun-next-part-id: ") + (last ? "-1" : "1") +
               "\r\nContent-Length: 0\r\n\r\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
}

// An engine on this thread for the deployment's service; its results counted.
struct Direct
{
    std::unique_ptr<UpyunMutipartUploader> uploader = std::make_unique<UpyunMutipartUploader>();
    std::unique_ptr<QSignalSpy> success;
    std::unique_ptr<QSignalSpy> failure;
    explicit Direct(const QString& file)
    {
        uploader->setFileName(file.toLocal8Bit().toStdString());
        uploader->setBucketName(StorageFixture::kBucket.toStdString());
        uploader->setRemoteName("a/b.mp4");
        success = std::make_unique<QSignalSpy>(uploader->object(), &OssSignalObject::onUploadSuccess);
        failure = std::make_unique<QSignalSpy>(uploader->object(), &OssSignalObject::onUploadFailed);
    }
    bool ended() const { return success->count() + failure->count() > 0; }
};

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Runs openssl in dir; false when it failed.
bool openssl(const QString& dir, const QStringList& args)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), args);
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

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
    void partAskedWithoutEnd();
    void stopDuringPart();
    void partsWaitedOnNagle();
    void missingFileFailsAtOnce();
    void stopBeforeStartIsNotLost();
    void signatureFollowsTheDate();
    void hmacSha1_data();
    void hmacSha1();

    // A service that breaks HTTP's assumptions.
    void mutedServiceEndsPromptly_data();
    void mutedServiceEndsPromptly();
    void mutedServiceFailsByItself();
    void deleteWhileAnswerArrives();
    void endlessAnswerIsCut_data();
    void endlessAnswerIsCut();
    void completeAnsweredWithoutSuccess_data();
    void completeAnsweredWithoutSuccess();
    void answerAtTheLimits_data();
    void answerAtTheLimits();
    void firstPartAnsweredOddly_data();
    void firstPartAnsweredOddly();
    void interimAnswerIsSkipped();
    void connectionClosedBetweenParts();
    void requestGoesOutWithoutTheEventLoop();
    void bodyTheSystemTakesInPieces();
    void tlsCertificate_data();
    void tlsCertificate();
    void caFileWithPlainHttpService();
    void manyUploadsLeaveNoThreads();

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

void tst_UpyunUploader::partAskedWithoutEnd()
{
    // A service that asks for the one part of a 10-byte file again after every send: the part goes out at
    // most 8 times and the upload fails (it would send the part for ever, bytes always moving so that the
    // idle time never passes).
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) {
        if (head.contains("stage: complete")) {
            socket->write(answerFor(head));
            return;
        }
        socket->write("HTTP/1.1 200 OK\r\nx-upyun-multi-uuid: u1\r\nx-upyun-next-part-id: 0\r\n"
                      "Content-Length: 0\r\n\r\n");
    });
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    Direct run(m_storage.makeFile(QStringLiteral("again.mp4"), 10));
    run.uploader->startUpload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    QCOMPARE(run.failure->count(), 1);
    // The initiate request and 8 sends of the part.
    QCOMPARE(service.requests, 9);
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

void tst_UpyunUploader::mutedServiceEndsPromptly_data()
{
    // A service that takes the connection and then says nothing: over https it never starts the handshake,
    // over http it never answers the request. The user's stop, or the end of the engine, must not wait for
    // the service (the idle time is 60 s; the bound here is 10 s).
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("stop");
    QTest::newRow("https handshake, stop") << "https" << true;
    QTest::newRow("https handshake, delete") << "https" << false;
    QTest::newRow("http request, stop") << "http" << true;
    QTest::newRow("http request, delete") << "http" << false;
}

void tst_UpyunUploader::mutedServiceEndsPromptly()
{
    QFETCH(QString, scheme);
    QFETCH(bool, stop);
    RawService service([](QTcpSocket*, int, const QByteArray&) {});
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url(scheme));
    Direct run(m_storage.makeFile(QStringLiteral("mute.mp4"), 10));
    run.uploader->startUpload();
    if (scheme == QLatin1String("https")) {
        QTRY_COMPARE_WITH_TIMEOUT(service.connections, 1, 30000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(service.requests, 1, 30000);
    }
    QElapsedTimer timer;
    timer.start();
    if (stop) {
        run.uploader->stopUpload();
        QCOMPARE(run.failure->count(), 1);
    }
    run.uploader.reset();
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
    QCOMPARE(run.success->count(), 0);
}

void tst_UpyunUploader::mutedServiceFailsByItself()
{
    // A request nothing moves on fails once the idle time has passed (here 2 s instead of 60 s): without it,
    // the upload would wait for ever (the bound is 30 s).
    RawService service([](QTcpSocket*, int, const QByteArray&) {});
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    Direct run(m_storage.makeFile(QStringLiteral("idle.mp4"), 10));
    run.uploader->setIdleTimeoutMs(2000);
    run.uploader->startUpload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    QCOMPARE(run.failure->count(), 1);
    QCOMPARE(service.requests, 1);
}

void tst_UpyunUploader::deleteWhileAnswerArrives()
{
    // The engine goes while the answer to its part is arriving: nothing of it may be used after.
    for (int round = 0; round < 20; ++round) {
        QPointer<QTcpSocket> held;
        RawService service([&](QTcpSocket* socket, int, const QByteArray& head) {
            if (head.contains("stage: upload")) {
                held = socket;
                return;
            }
            socket->write(answerFor(head, 1));
        });
        m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
        Direct run(m_storage.makeFile(QStringLiteral("gone.mp4"), 2 * kPart));
        run.uploader->startUpload();
        QTRY_VERIFY_WITH_TIMEOUT(held, 30000);
        held->write("HTTP/1.1 200 OK\r\nx-upyun-next-part-id: 1\r\nContent-Length: 0\r\n\r\n");
        held->flush();
        if (round % 2) {
            // Every other round the answer is (most likely) read before the engine goes.
            QTest::qWait(1);
        }
        run.uploader.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

void tst_UpyunUploader::endlessAnswerIsCut_data()
{
    // An answer whose head or body never ends; the service writes up to 64 MiB, as fast as the engine reads.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("unit");
    const QByteArray chunk = QByteArray("100000\r\n") + QByteArray(0x100000, 'x') + "\r\n";
    QTest::newRow("chunked body") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << chunk;
    QTest::newRow("body to the close") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << QByteArray(0x100000, 'w');
    QByteArray headers;
    for (int i = 0; headers.size() < 0x100000; ++i) {
        headers += "X-Filler-" + QByteArray::number(i) + ": yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\r\n";
    }
    QTest::newRow("headers") << QByteArray("HTTP/1.1 200 OK\r\n") << headers;
    QTest::newRow("one header line") << QByteArray("HTTP/1.1 200 OK\r\nX-Long: ") << QByteArray(0x100000, 'z');
    // Interim answers, each short, one after another: all of them count as head (64 KiB at most).
    QByteArray interims;
    while (interims.size() < 0x100000) {
        interims += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    QTest::newRow("interim answers") << QByteArray() << interims;
    // After the last chunk, trailer lines that never reach the empty one: they count as head too.
    QByteArray trailers;
    for (int i = 0; trailers.size() < 0x100000; ++i) {
        trailers += "X-Trailer-" + QByteArray::number(i) + ": yyyyyyyyyyyyyyyyyyyyyyyy\r\n";
    }
    QTest::newRow("trailer lines") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n")
                                   << trailers;
    // A chunk size near the largest 64-bit number after a first chunk: the sum with what came must not wrap
    // round to below 1 MiB.
    QTest::newRow("chunk size overflow")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n7fffffffffffffff\r\n")
        << QByteArray(0x100000, 'v');
}

void tst_UpyunUploader::endlessAnswerIsCut()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, unit);
    constexpr qint64 kCap = 64 * 1048576;
    qint64 sent = 0;
    bool closed = false;
    QPointer<QTcpSocket> target;
    RawService service([&](QTcpSocket* socket, int, const QByteArray&) {
        target = socket;
        socket->write(head);
        connect(socket, &QTcpSocket::disconnected, socket, [&] { closed = true; });
        const auto more = [&, socket] {
            while (socket->bytesToWrite() < 4 * unit.size() && sent < kCap) {
                socket->write(unit);
                sent += unit.size();
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
    });
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    Direct run(m_storage.makeFile(QStringLiteral("endless.mp4"), 10));
    run.uploader->startUpload();
    // Either the engine gives up (fails, closes) or the service got all 64 MiB through.
    QVERIFY(QTest::qWaitFor(
        [&] { return run.ended() || closed || (sent >= kCap && target && target->bytesToWrite() == 0); }, 120000));
    QVERIFY2(sent < kCap, "the engine read a 64 MiB answer to its end");
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    QCOMPARE(run.failure->count(), 1);
}

void tst_UpyunUploader::completeAnsweredWithoutSuccess_data()
{
    // The answer to the complete request, after which the service closes the connection; the requests the
    // service then got (initiate, one part, complete; complete once more when nothing at all was answered on
    // the kept connection).
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("requests");
    QTest::newRow("302") << QByteArray(
                                "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n")
                         << 3;
    QTest::newRow("307") << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n")
                         << 3;
    QTest::newRow("304") << QByteArray("HTTP/1.1 304 Not Modified\r\n\r\n") << 3;
    QTest::newRow("103, then the close") << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n") << 3;
    QTest::newRow("500") << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n") << 3;
    QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 3;
    QTest::newRow("999") << QByteArray("HTTP/1.1 999 What\r\nContent-Length: 0\r\n\r\n") << 3;
    QTest::newRow("nothing") << QByteArray() << 4;
    // A success whose length is not plain: two different lengths (which one ends the answer is a guess, and
    // the rest would be taken for the next answer), or a length or chunk size with a sign or "0x".
    QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello")
                                 << 3;
    QTest::newRow("length +0") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: +0\r\n\r\n") << 3;
    QTest::newRow("length -0") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -0\r\n\r\n") << 3;
    QTest::newRow("chunk size 0x0") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x0\r\n\r\n")
                                    << 3;
    QTest::newRow("chunk size -0") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-0\r\n\r\n")
                                   << 3;
    QTest::newRow("length and chunked")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << 3;
}

void tst_UpyunUploader::completeAnsweredWithoutSuccess()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, requests);
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) {
        if (head.contains("stage: complete")) {
            socket->write(answer);
            socket->disconnectFromHost();
            return;
        }
        socket->write(answerFor(head));
    });
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    Direct run(m_storage.makeFile(QStringLiteral("redirect.mp4"), 10));
    run.uploader->startUpload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    // The complete request was reached and the upload is not stored.
    QCOMPARE(service.requests, requests);
    QCOMPARE(run.success->count(), 0);
    QCOMPARE(run.failure->count(), 1);
}

void tst_UpyunUploader::answerAtTheLimits_data()
{
    // Answers whose head is 64 KiB (the four bytes of its end included) or whose body is 1 MiB, and one byte
    // more; the head's filler header pads it to the size.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("answered");
    const auto head = [](int size, const QByteArray& rest) {
        QByteArray start = "HTTP/1.1 200 OK\r\n" + rest + "X-Fill: ";
        return start + QByteArray(size - start.size() - 4, 'f') + "\r\n\r\n";
    };
    QTest::newRow("head of 64 KiB") << head(65536, "Content-Length: 0\r\n") << true;
    QTest::newRow("head of 64 KiB + 1") << head(65537, "Content-Length: 0\r\n") << false;
    QTest::newRow("interim and head of 64 KiB")
        << "HTTP/1.1 100 Continue\r\n\r\n" + head(65536 - 25, "Content-Length: 0\r\n") << true;
    QTest::newRow("interim and head of 64 KiB + 1")
        << "HTTP/1.1 100 Continue\r\n\r\n" + head(65537 - 25, "Content-Length: 0\r\n") << false;
    const QByteArray mebibyte(1048576, 'b');
    QTest::newRow("length of 1 MiB") << "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + mebibyte << true;
    QTest::newRow("length of 1 MiB + 1") << "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" + mebibyte + 'b'
                                         << false;
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("chunks of 1 MiB") << chunked + "1\r\nb\r\nfffff\r\n" + mebibyte.left(1048575) + "\r\n0\r\n\r\n"
                                     << true;
    QTest::newRow("chunks of 1 MiB + 1") << chunked + "1\r\nb\r\n100000\r\n" + mebibyte + "\r\n0\r\n\r\n" << false;
}

void tst_UpyunUploader::answerAtTheLimits()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, answered);
    RawService service([&](QTcpSocket* socket, int, const QByteArray&) { socket->write(answer); });
    UpyunConnection connection(QUrl(service.url()), nullptr);
    bool done = false;
    UpyunConnection::Answer got;
    connection.put("/limits", {}, "abc", [&](const UpyunConnection::Answer& answer) {
        got = answer;
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    QCOMPARE(got.answered(), answered);
    QCOMPARE(got.status, answered ? 200 : 0);
    if (answered && answer.contains("1048576")) {
        QCOMPARE(got.body.size(), 1048576);
    }
}

void tst_UpyunUploader::firstPartAnsweredOddly_data()
{
    // The answer to the first of two parts: the second part must still go out (a second answer that came
    // with the first is never taken for the second part's), on a new connection, and the upload is stored.
    QTest::addColumn<QByteArray>("answer");
    const QByteArray next = "HTTP/1.1 200 OK\r\nx-upyun-next-part-id: 1\r\nContent-Length: 0\r\n\r\n";
    const QByteArray last = "HTTP/1.1 200 OK\r\nx-upyun-next-part-id: -1\r\nContent-Length: 0\r\n\r\n";
    QTest::newRow("a second answer after it") << next + last;
    QTest::newRow("Connection: close") << QByteArray(
        "HTTP/1.1 200 OK\r\nConnection: close\r\nx-upyun-next-part-id: 1\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0 200 OK\r\nx-upyun-next-part-id: 1\r\nContent-Length: 0\r\n\r\n");
}

void tst_UpyunUploader::firstPartAnsweredOddly()
{
    QFETCH(QByteArray, answer);
    QList<QByteArray> parts;
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) {
        if (head.contains("x-upyun-part-id: 0\r\n")) {
            parts << "0";
            socket->write(answer);
            return;
        }
        if (head.contains("x-upyun-part-id: 1\r\n")) {
            parts << "1";
        }
        socket->write(answerFor(head, 1));
    });
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    Direct run(m_storage.makeFile(QStringLiteral("odd.mp4"), 2 * kPart));
    run.uploader->startUpload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    QCOMPARE(run.success->count(), 1);
    QCOMPARE(parts, (QList<QByteArray>{"0", "1"}));
    QCOMPARE(service.connections, 2);
}

void tst_UpyunUploader::interimAnswerIsSkipped()
{
    // An interim answer (103 Early Hints) before the real one is ordinary HTTP: the real answer counts.
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) {
        if (head.contains("stage: initiate")) {
            socket->write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
        }
        socket->write(answerFor(head));
    });
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    Direct run(m_storage.makeFile(QStringLiteral("hints.mp4"), 10));
    run.uploader->startUpload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    QCOMPARE(run.success->count(), 1);
    QCOMPARE(service.requests, 3);
}

void tst_UpyunUploader::connectionClosedBetweenParts()
{
    // The service drops the kept connection after reading the second part, without answering it: the part goes
    // again on a new connection, once, and the upload is stored with all its parts.
    bool dropped = false;
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) {
        if (!dropped && head.contains("x-upyun-part-id: 1\r\n")) {
            dropped = true;
            socket->abort();
            return;
        }
        socket->write(answerFor(head, 1));
    });
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    Direct run(m_storage.makeFile(QStringLiteral("drop.mp4"), 2 * kPart));
    run.uploader->startUpload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    QVERIFY(dropped);
    QCOMPARE(run.success->count(), 1);
    // Initiate, part 0, part 1 dropped, part 1 again, complete.
    QCOMPARE(service.requests, 5);
    QCOMPARE(service.connections, 2);
}

namespace {

// Reads from fd (a plain socket of this test, outside Qt) until it has bytes, waiting at most waitMs for
// each read; what came.
QByteArray readNative(int fd, int bytes, int waitMs)
{
    QByteArray got;
    while (got.size() < bytes) {
        struct pollfd readable = {fd, POLLIN, 0};
        if (::poll(&readable, 1, waitMs) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<int>(n));
    }
    return got;
}

// A listening socket of this test on the loopback, on a port the system picks (*port), its receive buffer
// set to receiveBufferBytes when that is not 0 (before it listens, so that connections take it); -1 when
// it cannot be made.
int listenOnLoopback(quint16* port, int receiveBufferBytes = 0)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressBytes = sizeof address;
    if ((receiveBufferBytes != 0 &&
         ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes) != 0) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &addressBytes) != 0) {
        ::close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

} // namespace

void tst_UpyunUploader::requestGoesOutWithoutTheEventLoop()
{
    // A part's request is handed to the system as put() makes it, head and body, on a kept connection: it
    // does not wait for the event loop to turn (once per block written), which the upload's thread spends
    // between a part's answer and the next part's bytes. The service here is a plain socket read outside Qt,
    // and the second request is read before the event loop runs again. (Without the hand-over it never comes
    // at all; the 10 s are a bound on reading bytes the system already holds.)
    quint16 port = 0;
    const int listener = listenOnLoopback(&port);
    QVERIFY(listener >= 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });

    UpyunConnection connection(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), nullptr);
    const QByteArray body(1000, 'p');
    int answered = 0;
    const auto done = [&answered](const UpyunConnection::Answer&) { ++answered; };
    connection.put("/first", {}, body, done);
    int service = -1;
    QVERIFY(QTest::qWaitFor(
        [&] {
            struct pollfd pending = {listener, POLLIN, 0};
            if (service < 0 && ::poll(&pending, 1, 0) == 1) {
                service = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
            return service >= 0;
        },
        30000));
    const auto closeService = qScopeGuard([service] { ::close(service); });
    QByteArray first;
    QVERIFY(QTest::qWaitFor(
        [&] {
            first += readNative(service, 1, 0);
            return first.endsWith(body);
        },
        30000));
    const QByteArray answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    QCOMPARE(::send(service, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL),
             ssize_t(answer.size()));
    QTRY_COMPARE_WITH_TIMEOUT(answered, 1, 30000);

    connection.put("/second", {}, body, done);
    // The same request but for its target, one character longer.
    const QByteArray second = readNative(service, first.size() + 1, 10000);
    QVERIFY2(second.startsWith("PUT /second HTTP/1.1\r\n"), second.left(40).constData());
    QVERIFY(second.endsWith("\r\n\r\n" + body));
}

void tst_UpyunUploader::bodyTheSystemTakesInPieces()
{
    // A plain-http request goes to the system in one call, which takes what fits; the rest follows through
    // the socket as the service reads. Here the service's receive buffer is small and it reads nothing until
    // the request was handed over, so an 8 MiB body (more than the system buffers for a connection) is
    // taken in pieces: every request arrives whole, its head first, the body's bytes in order and none twice,
    // and the next one on the same connection after it.
    quint16 port = 0;
    const int listener = listenOnLoopback(&port, 4096);
    QVERIFY(listener >= 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });

    UpyunConnection connection(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), nullptr);
    int answered = 0;
    const auto done = [&answered](const UpyunConnection::Answer&) { ++answered; };
    int service = -1;
    const auto closeService = qScopeGuard([&service] {
        if (service >= 0) {
            ::close(service);
        }
    });
    for (int round = 1; round <= 2; ++round) {
        const QByteArray body = StorageFixture::content(8 * kPart, round);
        const QByteArray target = "/part-" + QByteArray::number(round);
        connection.put(target, {{"x-upyun-part-id", QByteArray::number(round)}}, body, done);
        if (service < 0) {
            QVERIFY(QTest::qWaitFor(
                [&] {
                    struct pollfd pending = {listener, POLLIN, 0};
                    if (::poll(&pending, 1, 0) == 1) {
                        service = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    }
                    return service >= 0;
                },
                30000));
        }
        // Read what came, then let the event loop turn (it writes what the system did not take at once); the
        // 60 s bound is for 8 MiB over loopback.
        QByteArray got;
        int headEnd = -1;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         got += readNative(service, 64 * kPart, 0);
                         headEnd = got.indexOf("\r\n\r\n");
                         return headEnd >= 0 && got.size() >= headEnd + 4 + body.size();
                     },
                     60000),
                 qPrintable(QStringLiteral("request %1: %2 bytes came").arg(round).arg(got.size())));
        QVERIFY2(got.startsWith("PUT " + target + " HTTP/1.1\r\n"), got.left(40).constData());
        QVERIFY(got.left(headEnd).contains("\r\nx-upyun-part-id: " + QByteArray::number(round)));
        QCOMPARE(got.size(), headEnd + 4 + body.size());
        QVERIFY2(got.mid(headEnd + 4) == body, qPrintable(QStringLiteral("request %1's body differs").arg(round)));
        const QByteArray answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        QCOMPARE(::send(service, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL),
                 ssize_t(answer.size()));
        QTRY_COMPARE_WITH_TIMEOUT(answered, round, 30000);
    }
}

void tst_UpyunUploader::tlsCertificate_data()
{
    // An https service: a certificate from the deployment's CA for 127.0.0.1 is trusted; one from no trusted
    // CA, or for another name, is refused before any request goes out.
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("deployment CA, right address") << "good" << true;
    QTest::newRow("self-signed") << "self" << false;
    QTest::newRow("deployment CA, other name") << "wrongname" << false;
}

void tst_UpyunUploader::tlsCertificate()
{
    QFETCH(QString, which);
    QFETCH(bool, trusted);
    QTemporaryDir dir;
    const QStringList key{"-newkey", "rsa:2048", "-nodes", "-days", "2"};
    QVERIFY(openssl(dir.path(), QStringList{"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
                                            "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                            "keyUsage=critical,keyCertSign"} +
                                    key));
    if (which == QLatin1String("self")) {
        QVERIFY(openssl(dir.path(), QStringList{"req", "-x509", "-keyout", "s.key", "-out", "s.pem", "-subj",
                                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"} +
                                        key));
    } else {
        const QString san = which == QLatin1String("good") ? QStringLiteral("subjectAltName=IP:127.0.0.1")
                                                           : QStringLiteral("subjectAltName=DNS:wrong.example");
        QVERIFY(openssl(dir.path(), QStringList{"req", "-x509", "-CA", "ca.pem", "-CAkey", "ca.key", "-keyout", "s.key",
                                                "-out", "s.pem", "-subj", "/CN=server", "-addext", san} +
                                        key));
    }
    const QSslCertificate certificate =
        QSslCertificate::fromData(StorageFixture::readFile(dir.filePath(QStringLiteral("s.pem")))).value(0);
    const QSslKey privateKey(StorageFixture::readFile(dir.filePath(QStringLiteral("s.key"))), QSsl::Rsa);
    QVERIFY(!certificate.isNull() && !privateKey.isNull());
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) { socket->write(answerFor(head)); },
                       certificate, privateKey);
    QJsonObject deployment = m_storage.deployment();
    deployment.insert(QStringLiteral("upyunBaseUrl"), service.url(QStringLiteral("https")));
    deployment.insert(QStringLiteral("caFile"), dir.filePath(QStringLiteral("ca.pem")));
    KLDeployConfig::loadFromJson(deployment);
    QCOMPARE(KLDeployConfig::current().caFile(), dir.filePath(QStringLiteral("ca.pem")));
    Direct run(m_storage.makeFile(QStringLiteral("tls.mp4"), 10));
    run.uploader->startUpload();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
    QCOMPARE(run.success->count(), trusted ? 1 : 0);
    QCOMPARE(service.requests, trusted ? 3 : 0);
}

void tst_UpyunUploader::caFileWithPlainHttpService()
{
    // The deployment names a CA file and the service is plain http: uploads are stored, and nothing of the CA
    // store is lost (LeakSanitizer reports it at exit).
    QTemporaryDir dir;
    QVERIFY(openssl(dir.path(), {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", "ca.key",
                                 "-out", "ca.pem", "-subj", "/CN=Test CA"}));
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) { socket->write(answerFor(head)); });
    QJsonObject deployment = m_storage.deployment();
    deployment.insert(QStringLiteral("upyunBaseUrl"), service.url());
    deployment.insert(QStringLiteral("caFile"), dir.filePath(QStringLiteral("ca.pem")));
    KLDeployConfig::loadFromJson(deployment);
    for (int i = 0; i < 3; ++i) {
        Direct run(m_storage.makeFile(QStringLiteral("plain.mp4"), 10));
        run.uploader->startUpload();
        QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 30000);
        QCOMPARE(run.success->count(), 1);
    }
}

void tst_UpyunUploader::manyUploadsLeaveNoThreads()
{
    // Twenty uploads at once, half of them stopped at once: the others are stored, and once all are gone,
    // no thread of theirs is left.
    RawService service([&](QTcpSocket* socket, int, const QByteArray& head) { socket->write(answerFor(head, 1)); });
    m_storage.loadDeployment(QStringLiteral("upyunBaseUrl"), service.url());
    const QString file = m_storage.makeFile(QStringLiteral("many.mp4"), 2 * kPart);
    const int before = threadCount();
    {
        std::vector<std::unique_ptr<Direct>> runs;
        for (int i = 0; i < 20; ++i) {
            runs.push_back(std::make_unique<Direct>(file));
            runs.back()->uploader->startUpload();
        }
        for (size_t i = 0; i < runs.size(); i += 2) {
            runs[i]->uploader->stopUpload();
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->ended(); }),
                                 60000);
        int stored = 0;
        for (const auto& run : runs) {
            stored += run->success->count();
        }
        QCOMPARE(stored, 10);
    }
    // At most as many as before (a thread Qt's network stack started for an earlier test may have ended).
    QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= before, 30000);
}

QTEST_GUILESS_MAIN(tst_UpyunUploader)
#include "tst_upyunuploader.moc"
