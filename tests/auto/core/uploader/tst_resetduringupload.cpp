// A storage server that resets the connection while an object is being sent to it. The process runs with
// SIGPIPE at its default disposition, as a program that uses the storage library without ignoring the
// signal would: the upload must fail like any other failed upload, and the process must live on to try
// again.
#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssUploadThread.h"
#include "StorageFixture.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>

#include <csignal>

namespace {

constexpr int kBodyBytesBeforeReset = 64 * 1024;

// Once a request's head and a little of its body are in, resets the connection (a close with linger 0
// sends RST) while the client is still sending.
void resetMidBody(QTcpSocket* socket, const QByteArray& received, int* resets)
{
    const int head = received.indexOf("\r\n\r\n");
    if (head < 0 || received.size() - (head + 4) < kBodyBytesBeforeReset)
        return;
    const linger reset{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ++*resets;
    socket->abort();
    socket->deleteLater();
}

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
    TestHttpServer server;
    int resets = 0;
    server.setReceiveHook(
        [&resets](QTcpSocket* socket, const QByteArray& received) { resetMidBody(socket, received, &resets); });
    // TLS 1.2 sends nothing after the handshake, so the reset is the first thing the client finds to
    // read on the connection.
    server.setTlsProtocol(QSsl::TlsV1_2);
    QVERIFY(tls ? server.startTls(m_tls.certificate, m_tls.key) : server.start());
    // Small receive buffers keep the client from getting far ahead of what the server has read: the reset
    // comes while it is still writing the body.
    const int receiveBytes = 4096;
    QCOMPARE(::setsockopt(int(server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes),
             0);
    const QString endPoint = server.baseUrl() + QStringLiteral("oss");
    // The log upload names no end point: the deployment's default one is the resetting server.
    QJsonObject deployment = m_storage.deployment();
    deployment.insert(QStringLiteral("caFile"), m_tls.certificatePath);
    deployment.insert(QStringLiteral("ossDefaultEndPoint"), endPoint);
    KLDeployConfig::loadFromJson(deployment);

    // Below the multipart threshold: one put whose body is being written when the reset comes.
    const QString path = m_storage.makeFile(QStringLiteral("reset.bin"), 1000000, false, 3);
    const QString key = QStringLiteral("tolvane-log/reset/%1.zip").arg(QTest::currentDataTag());
    OssUploadThread front;
    front.setUploadNode(node);
    front.setFileName(path);
    front.setRemoteName(key);
    if (!node.isEmpty()) {
        front.setEndPoint(endPoint);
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
    QCOMPARE(resets, attempts);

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
