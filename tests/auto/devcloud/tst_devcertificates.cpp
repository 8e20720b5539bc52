/*
 * Tests DevCertificates::ensure, which fills a folder with a CA, a server certificate and an EC
 * server key and returns them as an Identity whose caFile is that folder's ca.pem. Each test runs
 * ensure on a fresh temporary folder and checks one behaviour: trust for loopback names,
 * owner-only key files, reuse on a later call, and remaking after the files are tampered with.
 * Trust is checked with the local verify helper, which changes the process-wide default SSL
 * configuration on every call.
 */
#include "DevCertificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file gives an empty array, so a later comparison fails instead of
    // the test stopping.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Truncate drops any longer old content. A short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Errors of verifying the server certificate against the CA for host; none means trusted.
QList<QSslError> verify(const DevCertificates::Identity& identity, const QString& host)
{
    // verify() looks the CA up among the default configuration's CAs.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({QSslCertificate(identity.caCertificatePem)});
    // The default is set to this identity's CA alone, so a CA installed by an earlier call or test
    // never makes a later certificate trusted.
    QSslConfiguration::setDefaultConfiguration(configuration);
    return QSslCertificate::verify({QSslCertificate(identity.certificatePem)}, host);
}

} // namespace

class tst_DevCertificates : public QObject
{
    Q_OBJECT
private slots:
    void madeOnceAndTrustedForLoopbackNames_data();
    void madeOnceAndTrustedForLoopbackNames();
    void keysAreReadableByTheOwnerOnly();
    void reusedAtTheNextStart();
    void serverCertificateRemadeWhenNotSignedByTheCa();
    void everythingRemadeWhenTheCaKeyIsGone();
};

void tst_DevCertificates::madeOnceAndTrustedForLoopbackNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("another address") << "127.0.0.2" << false;
    QTest::newRow("another name") << "example.test" << false;
}

void tst_DevCertificates::madeOnceAndTrustedForLoopbackNames()
{
    QFETCH(QString, host);
    QFETCH(bool, trusted);
    // A new empty folder each time, so ensure has to create every file rather than load one.
    QTemporaryDir dir;
    DevCertificates::Identity identity;
    QString error;
    QVERIFY2(DevCertificates::ensure(dir.path(), &identity, &error), qPrintable(error));
    QCOMPARE(identity.caFile, QDir(dir.path()).absoluteFilePath(QStringLiteral("ca.pem")));
    QCOMPARE(readAll(identity.caFile), identity.caCertificatePem);
    // A null key means the PEM did not parse as an elliptic-curve key.
    QVERIFY(!QSslKey(identity.privateKeyPem, QSsl::Ec).isNull());

    const QList<QSslError> errors = verify(identity, host);
    QCOMPARE(errors.isEmpty(), trusted);
    if (!trusted)
        QCOMPARE(errors.first().error(), QSslError::HostNameMismatch);
}

void tst_DevCertificates::keysAreReadableByTheOwnerOnly()
{
    QTemporaryDir dir;
    DevCertificates::Identity identity;
    QString error;
    QVERIFY2(DevCertificates::ensure(dir.path(), &identity, &error), qPrintable(error));
    // Group and other read/write bits; both key files must have none of them set.
    const QFileDevice::Permissions others =
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    for (const char* name : {"ca-key.pem", "server-key.pem"})
        QCOMPARE(QFileInfo(QDir(dir.path()).filePath(QLatin1String(name))).permissions() & others,
                 QFileDevice::Permissions());
    // The CA certificate, unlike the keys, must stay readable by others.
    QVERIFY(QFileInfo(identity.caFile).permissions() & QFileDevice::ReadOther);
}

void tst_DevCertificates::reusedAtTheNextStart()
{
    QTemporaryDir dir;
    DevCertificates::Identity first;
    DevCertificates::Identity second;
    QString error;
    QVERIFY2(DevCertificates::ensure(dir.path(), &first, &error), qPrintable(error));
    // A second call on the same folder must load the existing files: all three PEMs match the
    // first call byte for byte.
    QVERIFY2(DevCertificates::ensure(dir.path(), &second, &error), qPrintable(error));
    QCOMPARE(second.caCertificatePem, first.caCertificatePem);
    QCOMPARE(second.certificatePem, first.certificatePem);
    QCOMPARE(second.privateKeyPem, first.privateKeyPem);
}

void tst_DevCertificates::serverCertificateRemadeWhenNotSignedByTheCa()
{
    QTemporaryDir dir;
    QTemporaryDir other;
    DevCertificates::Identity mine;
    DevCertificates::Identity foreign;
    QString error;
    QVERIFY2(DevCertificates::ensure(dir.path(), &mine, &error), qPrintable(error));
    QVERIFY2(DevCertificates::ensure(other.path(), &foreign, &error), qPrintable(error));
    // Another CA's server certificate and key in place of the own ones.
    QVERIFY(writeAll(QDir(dir.path()).filePath(QStringLiteral("server.pem")), foreign.certificatePem));
    // The folder now holds a server certificate and key signed by another CA. Ensure must keep its
    // own CA but replace these files.
    QVERIFY(writeAll(QDir(dir.path()).filePath(QStringLiteral("server-key.pem")), foreign.privateKeyPem));

    DevCertificates::Identity again;
    QVERIFY2(DevCertificates::ensure(dir.path(), &again, &error), qPrintable(error));
    QCOMPARE(again.caCertificatePem, mine.caCertificatePem);
    QVERIFY(again.certificatePem != foreign.certificatePem);
    // The remade certificate has to chain to the folder's own CA.
    QVERIFY(verify(again, QStringLiteral("127.0.0.1")).isEmpty());
}

void tst_DevCertificates::everythingRemadeWhenTheCaKeyIsGone()
{
    QTemporaryDir dir;
    DevCertificates::Identity first;
    QString error;
    QVERIFY2(DevCertificates::ensure(dir.path(), &first, &error), qPrintable(error));
    // Without the CA key nothing new can be signed by the old CA. Ensure must therefore remake
    // both the CA and the server certificate.
    QVERIFY(QFile::remove(QDir(dir.path()).filePath(QStringLiteral("ca-key.pem"))));

    DevCertificates::Identity again;
    QVERIFY2(DevCertificates::ensure(dir.path(), &again, &error), qPrintable(error));
    QVERIFY(again.caCertificatePem != first.caCertificatePem);
    QVERIFY(again.certificatePem != first.certificatePem);
    QVERIFY(verify(again, QStringLiteral("localhost")).isEmpty());
}

QTEST_GUILESS_MAIN(tst_DevCertificates)
#include "tst_devcertificates.moc"
