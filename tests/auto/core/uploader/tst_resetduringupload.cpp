// A storage server that resets the connection while an object is being sent to it. The process runs with
// SIGPIPE at its default disposition, as a program that uses the storage library without ignoring the
// signal would: the upload must fail like any other failed upload, and the process must live on to try
// again.
#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssUploadThread.h"
#include "StorageFixture.h"
#include "TestTlsCertificate.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>

#include <csignal>

namespace {

// Reads the head of each request and a little of its body, then resets the connection (a close with
// linger 0 sends RST) while the client is still sending. Plain or TLS; on the test's event loop.
class ResetServer : public QTcpServer
{
public:
    static constexpr int kBodyBytesBeforeReset = 64 * 1024;

    bool start(const TestTlsCertificate* tls)
    {
        m_tls = tls;
        if (!listen(QHostAddress::LocalHost, 0))
            return false;
        // Small receive buffers keep the client from getting far ahead of what the server has read: the
        // reset comes while it is still writing the body.
        const int bytes = 4096;
        return ::setsockopt(int(socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    }
    QString endPoint() const
    {
        return QStringLiteral("%1://127.0.0.1:%2/oss")
            .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(serverPort());
    }
    int resets() const { return m_resets; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket* socket = nullptr;
        if (m_tls) {
            auto* ssl = new QSslSocket(this);
            ssl->setSocketDescriptor(descriptor);
            ssl->setLocalCertificate(m_tls->certificate);
            ssl->setPrivateKey(m_tls->key);
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            // TLS 1.2 sends nothing after the handshake, so the reset is the first thing the client
            // finds to read on the connection.
            ssl->setProtocol(QSsl::TlsV1_2);
            ssl->startServerEncryption();
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void onData(QTcpSocket* socket)
    {
        QByteArray received = socket->property("received").toByteArray() + socket->readAll();
        socket->setProperty("received", received);
        const int head = received.indexOf("\r\n\r\n");
        if (head < 0 || received.size() - (head + 4) < kBodyBytesBeforeReset)
            return;
        const linger reset{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ++m_resets;
        socket->abort();
        socket->deleteLater();
    }

    const TestTlsCertificate* m_tls = nullptr;
    int m_resets = 0;
};

} // namespace

class tst_ResetDuringUpload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void uploadFailsAndIsTriedAgain_data();
    void uploadFailsAndIsTriedAgain();

private:
    QTemporaryDir m_dir;
    TestTlsCertificate m_tls;
    StorageFixture m_storage;
};

void tst_ResetDuringUpload::initTestCase()
{
    m_tls = TestTlsCertificate::create(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl could not make a certificate");
    OssUploadThread::initSDK();
    QVERIFY(m_storage.start());
}

void tst_ResetDuringUpload::cleanupTestCase()
{
    m_storage.stop();
    OssUploadThread::unInitSDK();
}

void tst_ResetDuringUpload::uploadFailsAndIsTriedAgain_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("node");
    QTest::newRow("object storage, plain") << false << QStringLiteral("China (Shanghai)");
    QTest::newRow("object storage, TLS") << true << QStringLiteral("China (Shanghai)");
    QTest::newRow("no node, as the log upload sends") << true << QString();
}

void tst_ResetDuringUpload::uploadFailsAndIsTriedAgain()
{
    QFETCH(bool, tls);
    QFETCH(QString, node);
    // What a program gets that never thought of the signal. Set here, after the storage service is up:
    // the HTTP server library it uses sets the whole process to ignore SIGPIPE when it starts one.
    std::signal(SIGPIPE, SIG_DFL);
    ResetServer server;
    QVERIFY(server.start(tls ? &m_tls : nullptr));
    // The log upload names no end point: the deployment's default one is the resetting server.
    QJsonObject deployment = m_storage.deployment();
    deployment.insert(QStringLiteral("caFile"), m_tls.certificatePath);
    deployment.insert(QStringLiteral("ossDefaultEndPoint"), server.endPoint());
    KLDeployConfig::loadFromJson(deployment);

    // Below the multipart threshold: one put whose body is being written when the reset comes.
    const QString path = m_storage.makeFile(QStringLiteral("reset.bin"), 1000000, false, 3);
    const QString key = QStringLiteral("tolvane-log/reset/%1.zip").arg(QTest::currentDataTag());
    OssUploadThread front;
    front.setUploadNode(node);
    front.setFileName(path);
    front.setRemoteName(key);
    if (!node.isEmpty()) {
        front.setEndPoint(server.endPoint());
        front.setBucketName(StorageFixture::kBucket);
    }
    QSignalSpy failed(&front, &OssUploadThread::onUploadFailed);
    QSignalSpy succeeded(&front, &OssUploadThread::onUploadSuccess);
    // Where in the exchange the reset lands varies from run to run; a few of them cover the writes that
    // follow it (the rest of the body, the TLS close) well.
    const int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        front.start();
        QVERIFY(failed.wait(60000));
        QCOMPARE(failed.count(), attempt);
    }
    QCOMPARE(succeeded.count(), 0);
    QCOMPARE(server.resets(), attempts);

    // The same front tries again, as after any failure, and this time the server takes the file.
    KLDeployConfig::loadFromJson(m_storage.deployment());
    front.setEndPoint(m_storage.endPoint());
    front.setBucketName(StorageFixture::kBucket);
    front.start();
    QVERIFY(succeeded.wait(60000));
    QCOMPARE(failed.count(), attempts);
    QVERIFY(m_storage.stored(StorageService::Area::Oss, StorageFixture::kBucket, key) ==
            StorageFixture::readFile(path));
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
}

QTEST_GUILESS_MAIN(tst_ResetDuringUpload)
#include "tst_resetduringupload.moc"
