#include "KLHttpManager.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpFileRequest.h"
#include "KLHttpRequest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtDebug>

#include <memory>

KLHttpManager* KLHttpManager::instance()
{
    static KLHttpManager manager;
    return &manager;
}

KLHttpManager::KLHttpManager()
    : m_manager(new QNetworkAccessManager()), m_ssl(QSslConfiguration::defaultConfiguration())
{
    const QList<QSslCertificate> extra = KLDeployConfig::current().caCertificates();
    if (!extra.isEmpty())
        addCaCertificates(extra);
}

void KLHttpManager::setToken(const QString& token)
{
    m_token = token;
}

QString KLHttpManager::getToken() const
{
    return m_token;
}

void KLHttpManager::setApiBaseUrl(const QString& url)
{
    m_apiBase = QUrl(url);
}

QString KLHttpManager::getApiBaseUrl() const
{
    return m_apiBase.toString();
}

bool KLHttpManager::isApiOrigin(const QUrl& url) const
{
    if (!m_apiBase.isValid() || m_apiBase.host().isEmpty() || !url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return scheme == m_apiBase.scheme().toLower() && url.host().compare(m_apiBase.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort) == m_apiBase.port(defaultPort);
}

QNetworkRequest KLHttpManager::apiRequest(const QString& url) const
{
    const QUrl target(url);
    QNetworkRequest request(target);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!m_token.isEmpty() && isApiOrigin(target))
        request.setRawHeader(QByteArrayLiteral("Auth-Token"), m_token.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Client-Version"), QString::number(1000).toLatin1());
    const bool teacher = KLAppConfig::instance()->getSelfInfo().role == 0;
    request.setRawHeader(QByteArrayLiteral("language"),
                         teacher ? QByteArrayLiteral("en-us") : QByteArrayLiteral("zh-cn"));
    // A redirect must not carry the token elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setSslConfiguration(m_ssl);
    return request;
}

QNetworkRequest KLHttpManager::fileRequest(const QUrl& url, qint64 offsetBytes, const QByteArray& validator) const
{
    QNetworkRequest request(url);
    request.setRawHeader(QByteArrayLiteral("Range"), QStringLiteral("bytes=%1-").arg(offsetBytes).toLatin1());
    // The file's own bytes, whose length the answer states: a compressed answer that is cut off would
    // decode to a shorter file with nothing to check it against.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    if (offsetBytes > 0 && !validator.isEmpty())
        request.setRawHeader(QByteArrayLiteral("If-Range"), validator);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setSslConfiguration(m_ssl);
    return request;
}

KLHttpRequest* KLHttpManager::get(const QString& url, int timeoutMs)
{
    QNetworkReply* reply = m_manager ? m_manager->get(apiRequest(url)) : nullptr;
    return new KLHttpRequest(reply, url, timeoutMs);
}

KLHttpRequest* KLHttpManager::post(const QString& url, const QString& body, int timeoutMs)
{
    QNetworkReply* reply = m_manager ? m_manager->post(apiRequest(url), body.toUtf8()) : nullptr;
    return new KLHttpRequest(reply, url, timeoutMs);
}

KLHttpFileRequest* KLHttpManager::download(const QString& url, const QString& savePath, int timeoutMs)
{
    QUrl target(url);
    // Plain http is upgraded by its scheme alone; anything else that is not https is not fetched.
    if (target.scheme() == QLatin1String("http"))
        target.setScheme(QStringLiteral("https"));
    const QString tempPath = savePath + QStringLiteral(".temp");
    const QString key = QDir::cleanPath(QFileInfo(savePath).absoluteFilePath());
    const QPointer<KLHttpFileRequest> running = m_downloads.value(key);
    if (running && !running->isFinished()) {
        // Two writers of one partial file would interleave their bytes: the second is refused untouched.
        return new KLHttpFileRequest(nullptr, target.toString(), savePath, tempPath, timeoutMs,
                                     KLHttpFileRequest::Refusal::TargetBusy);
    }
    // The same rule across processes (a second copy of the program, another role edition): a lock beside
    // the target, held until the download ends. A lock left by a process that died is taken over.
    KLConfig::mkdir(QFileInfo(savePath).absolutePath());
    auto lock = std::make_unique<QLockFile>(savePath + QStringLiteral(".lock"));
    lock->setStaleLockTime(0); // a download may run for longer than any fixed age
    if (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::LockFailedError) {
            return new KLHttpFileRequest(nullptr, target.toString(), savePath, tempPath, timeoutMs,
                                         KLHttpFileRequest::Refusal::TargetBusy);
        }
        // No lock can be made there; neither can the partial file, and the download fails writing it.
        lock.reset();
    }
    // A partial file without its side file was not left by one of our downloads, or its side file was
    // lost: nothing tells which file its bytes belong to, so they are not resumed.
    if (QFileInfo::exists(tempPath) && !QFileInfo::exists(savePath + QStringLiteral(".ini"))) {
        qInfo().noquote() << "request file : partial file without side file, starting over " + savePath;
        QFile::remove(tempPath);
    }
    QNetworkReply* reply = nullptr;
    if (m_manager && target.scheme() == QLatin1String("https") && !target.host().isEmpty()) {
        const QFileInfo temp(tempPath);
        const qint64 offset = temp.exists() ? temp.size() : 0;
        reply = m_manager->get(
            fileRequest(target, offset, offset > 0 ? KLHttpFileRequest::storedValidator(savePath) : QByteArray()));
    }
    auto* request = new KLHttpFileRequest(reply, target.toString(), savePath, tempPath, timeoutMs,
                                          KLHttpFileRequest::Refusal::None, std::move(lock));
    m_downloads.insert(key, request);
    QObject::connect(request, &KLHttpFileRequest::onFinish, request, [this, key, request] {
        if (m_downloads.value(key) == request)
            m_downloads.remove(key);
    });
    return request;
}

void KLHttpManager::dispose()
{
    delete m_manager;
    m_manager = nullptr;
}

void KLHttpManager::addCaCertificates(const QList<QSslCertificate>& certificates)
{
    QList<QSslCertificate> all = m_ssl.caCertificates();
    for (const QSslCertificate& certificate : certificates) {
        if (!certificate.isNull() && !all.contains(certificate))
            all << certificate;
    }
    m_ssl.setCaCertificates(all);
    // Open connections keep the TLS configuration they were made with.
    if (m_manager)
        m_manager->clearConnectionCache();
}

bool KLHttpManager::addCaFile(const QString& path)
{
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    addCaCertificates(certificates);
    return !certificates.isEmpty();
}

QSslConfiguration KLHttpManager::sslConfiguration() const
{
    return m_ssl;
}

void KLHttpManager::setStallCheck(int tickMs, int stallMs)
{
    m_stallTickMs = tickMs;
    m_stallMs = stallMs;
}

QString KLHttpManager::logUrl(const QString& url)
{
    return QUrl(url).toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}
