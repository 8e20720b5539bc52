/*
 * Runs nginx from a temporary folder as an HTTPS server for a generated courseware package, and
 * checks that a KLHttpFileRequest obtained from KLHttpManager downloads the package intact.
 * initTestCase makes the certificates and the package, registers the CA with the manager, picks a
 * free port, writes a single-process config and waits until nginx accepts connections;
 * cleanupTestCase stops it again. Both test cases go through download(), which waits for the
 * request's finish signal and collects what the request reported. The resumed case first seeds a
 * partial .temp file and an .ini record, then reads nginx's access log to confirm that only the
 * rest of the package was served.
 */
#include "CoursewarePackage.h"
#include "DevCertificates.h"
#include "FileBytes.h"
#include "KLHttpFileRequest.h"
#include "KLHttpManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Writes bytes to path, replacing any earlier content; returns false if the file cannot be opened
// or fewer bytes are written than given.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

// Debian's nginx, as another HTTPS file server, serving a courseware package to KLHttpFileRequest.
class tst_NginxDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void freshDownload();
    void resumedDownload();

private:
    // What one download reported through the request's signals; error stays empty unless onFail
    // fired.
    struct Outcome
    {
        bool finished = false;
        bool success = false;
        QString error;
    };
    // Starts one download of the package into target and blocks for up to 30 seconds until it
    // finishes.
    Outcome download(const QString& target);

    // Holds the certificates, web root, config, logs and the client's target files, all under one
    // folder.
    QTemporaryDir m_dir;
    QProcess m_nginx;
    // Loopback port nginx listens on, chosen in initTestCase.
    quint16 m_port = 0;
    // The package bytes as they sit in the web root, the reference every download is compared
    // with.
    QByteArray m_package;
};

void tst_NginxDownload::initTestCase()
{
    // Looks on PATH first and falls back to /usr/sbin and /sbin only when PATH yields nothing.
    const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx")).isEmpty()
                              ? QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                                               {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                              : QStandardPaths::findExecutable(QStringLiteral("nginx"));
    // Without nginx the whole test case is skipped rather than failed.
    if (nginx.isEmpty())
        QSKIP("nginx is not installed");

    const QDir dir(m_dir.path());
    DevCertificates::Identity identity;
    QString error;
    QVERIFY2(DevCertificates::ensure(dir.filePath(QStringLiteral("tls")), &identity, &error), qPrintable(error));
    QVERIFY2(CoursewarePackage::ensure(dir.filePath(QStringLiteral("www")), &error), qPrintable(error));
    // Reads the package back from disk, so the comparison uses exactly the file nginx will serve.
    m_package = fileBytes(dir.filePath(QStringLiteral("www/") + CoursewarePackage::packagePath()));
    QVERIFY(!m_package.isEmpty());
    // Adds the generated CA so the manager can verify the certificate nginx presents from the tls
    // folder.
    QVERIFY(KLHttpManager::instance()->addCaFile(identity.caFile));

    // A free port: taken, released, handed to nginx.
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        m_port = probe.serverPort();
    }
    // Creates every log and temp folder that the config below names, all inside the temporary
    // folder.
    for (const char* folder : {"logs", "temp/body", "temp/proxy", "temp/fastcgi", "temp/uwsgi", "temp/scgi"})
        QVERIFY(QDir().mkpath(dir.filePath(QLatin1String(folder))));
    // One process (no master and workers), so nothing switches to another user that could not
    // read this folder.
    const QString config = QStringLiteral(R"(daemon off;
master_process off;
pid %1/nginx.pid;
error_log %1/logs/error.log info;
events { worker_connections 64; }
http {
    access_log %1/logs/access.log;
    client_body_temp_path %1/temp/body;
    proxy_temp_path %1/temp/proxy;
    fastcgi_temp_path %1/temp/fastcgi;
    uwsgi_temp_path %1/temp/uwsgi;
    scgi_temp_path %1/temp/scgi;
    types { application/zip zip; }
    server {
        listen 127.0.0.1:%2 ssl;
        ssl_certificate %1/tls/server.pem;
        ssl_certificate_key %1/tls/server-key.pem;
        root %1/www;
    }
}
)")
                               .arg(dir.absolutePath())
                               .arg(m_port);
    // In the config, %1 is the absolute temporary folder and %2 the chosen port; the -p prefix
    // passed below points at the same folder.
    QVERIFY(writeAll(dir.filePath(QStringLiteral("nginx.conf")), config.toUtf8()));

    // Merges nginx's stderr into stdout, so readAll below can show everything it printed if it
    // exits early.
    m_nginx.setProcessChannelMode(QProcess::MergedChannels);
    m_nginx.start(nginx, {QStringLiteral("-p"), dir.absolutePath(), QStringLiteral("-e"),
                          dir.filePath(QStringLiteral("logs/error.log")), QStringLiteral("-c"),
                          dir.filePath(QStringLiteral("nginx.conf"))});
    QVERIFY(m_nginx.waitForStarted(10000));
    // Ready once it accepts connections on its port.
    QVERIFY2(QTest::qWaitFor(
                 [this] {
                     // A process that has died ends the wait at once; the state check after the
                     // wait then fails and shows nginx's output.
                     if (m_nginx.state() != QProcess::Running)
                         return true;
                     QTcpSocket socket;
                     socket.connectToHost(QHostAddress::LocalHost, m_port);
                     // Each probe waits at most 200 ms, and qWaitFor keeps retrying for up to 20
                     // seconds.
                     return socket.waitForConnected(200);
                 },
                 20000),
             "nginx did not start listening");
    QVERIFY2(m_nginx.state() == QProcess::Running, m_nginx.readAll().constData());
}

void tst_NginxDownload::cleanupTestCase()
{
    // There is nothing to stop when initTestCase skipped before starting nginx or nginx has
    // already exited.
    if (m_nginx.state() == QProcess::NotRunning)
        return;
    // Sends a termination request first and kills the process only if it is still running after 10
    // seconds.
    m_nginx.terminate();
    if (!m_nginx.waitForFinished(10000))
        m_nginx.kill();
}

tst_NginxDownload::Outcome tst_NginxDownload::download(const QString& target)
{
    Outcome outcome;
    const QString url = QStringLiteral("https://127.0.0.1:%1/%2").arg(m_port).arg(CoursewarePackage::packagePath());
    KLHttpFileRequest* request = KLHttpManager::instance()->download(url, target, 0);
    // Each handler fills one field of outcome.
    connect(request, &KLHttpFileRequest::onSuccess, this, [&outcome] { outcome.success = true; });
    connect(request, &KLHttpFileRequest::onFail, this,
            [&outcome](int, int, const QString& err) { outcome.error = err; });
    connect(request, &KLHttpFileRequest::onFinish, this, [&outcome] { outcome.finished = true; });
    // A real event loop while waiting: qWaitFor's polling would slow the transfer down.
    QSignalSpy finished(request, &KLHttpFileRequest::onFinish);
    // Short-circuits when onFinish already fired before the spy existed, so the spy does not wait
    // 30 seconds for a signal that has already passed.
    outcome.finished = outcome.finished || finished.wait(30000);
    return outcome;
}

void tst_NginxDownload::freshDownload()
{
    const QString target = m_dir.filePath(QStringLiteral("client/fresh.zip"));
    const Outcome outcome = download(target);
    // A timed-out wait leaves finished false and fails here, before the content checks run.
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.success, qPrintable(outcome.error));
    QVERIFY(fileBytes(target) == m_package);
    // The request works through target plus .temp; once the download succeeds, that file must be
    // gone.
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".temp")));
}

void tst_NginxDownload::resumedDownload()
{
    const QString target = m_dir.filePath(QStringLiteral("client/resumed.zip"));
    // The client folder has to exist before the partial file is written into it.
    QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
    // A third of the package: for a 9000-byte package, 3000 bytes are present and 6000 remain to
    // fetch.
    const int part = m_package.size() / 3;
    QVERIFY(writeAll(target + QStringLiteral(".temp"), m_package.left(part)));
    {
        QSettings ini(target + QStringLiteral(".ini"), QSettings::IniFormat);
        // The .ini beside the target records the full size under download/resumed; QSettings
        // writes the file when it is destroyed at the end of this scope, before the download
        // starts.
        ini.setValue(QStringLiteral("download/resumed"), QString::number(m_package.size()));
    }
    const Outcome outcome = download(target);
    QVERIFY2(outcome.success, qPrintable(outcome.error));
    QVERIFY(fileBytes(target) == m_package);
    // nginx was asked for the rest only.
    const QByteArray log = fileBytes(m_dir.filePath(QStringLiteral("logs/access.log")));
    // Looks for a log line with status 206 and a body of exactly the missing bytes, for example
    // 6000 for a 9000-byte package; nginx's default log format puts the status and then the bytes
    // sent right after the quoted request.
    QVERIFY2(log.contains("\" 206 " + QByteArray::number(m_package.size() - part) + ' '), log.constData());
}

// Runs without a GUI application, since the tests need only networking and processes.
QTEST_GUILESS_MAIN(tst_NginxDownload)
#include "tst_nginxdownload.moc"
