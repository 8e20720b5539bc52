#include "KLHttpManager.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpFileRequest.h"
#include "KLHttpRequest.h"
#include "LowDelaySockets.h"
#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSysInfo>
#include <QtDebug>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// A lock file without readable content this young may be one a download is just writing (QLockFile
// creates the file, then writes its owner into it).
constexpr qint64 kFreshLockMs = 2000;

enum class LockSight
{
    Gone,      // nothing there any more: try again
    Live,      // a lock whose owner QLockFile found alive on this host
    Ownerless, // nothing any download holds: taken over
    Young,     // no owner readable yet, but just made or held: treated as live this time
    Unusable   // a folder or another kind of file: nothing to take over and no lock can be made there
};

// QLockFile's owner holds an flock() on its lock file from right after making it for as long as it holds the
// lock, also across hosts on a shared folder that passes such locks on.
bool flockHeld(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// What stands at the lock path after QLockFile refused it. QLockFile itself has already taken over a lock
// whose owner process is gone from this host; what it leaves are locks it cannot judge.
LockSight lookAtLock(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? LockSight::Gone : LockSight::Unusable;
    if (S_ISLNK(info.st_mode))
        return LockSight::Ownerless; // QLockFile never makes a link, dangling or not
    if (!S_ISREG(info.st_mode))
        return LockSight::Unusable;
    // The owner as QLockFile writes it: pid, program, host name, machine id, boot id, one a line, far below
    // 4 KiB. Read without following a link or waiting on a pipe that took the file's place meanwhile.
    QList<QByteArray> lines;
    const NamedFileReader::Result owner = NamedFileReader::read(path, 4096);
    if (owner.isRead() && !owner.bytes.isEmpty())
        lines = owner.bytes.split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).toLongLong(&ok);
    if (!ok || pid <= 0) {
        // Empty (its writer died between making and writing it, or a power cut lost the writing), garbage,
        // or unreadable.
        // Its age from the status already read, not a second look at the path.
        const qint64 modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        const bool young = qAbs(QDateTime::currentMSecsSinceEpoch() - modifiedMs) <= kFreshLockMs;
        if (young || flockHeld(path))
            return LockSight::Young;
        return LockSight::Ownerless;
    }
    // The same host as QLockFile tells it: by the machine id when the lock has one, else by the name.
    const QByteArray host = lines.value(2);
    const QByteArray machine = lines.value(3);
    bool sameHost = host.isEmpty() || QString::fromUtf8(host) == QSysInfo::machineHostName();
    if (!machine.isEmpty() && !QSysInfo::machineUniqueId().isEmpty())
        sameHost = machine == QSysInfo::machineUniqueId();
    // A lock naming another host sits in this machine's own data folder: the host was renamed or the folder
    // copied from elsewhere. Its owner can never be checked from here, nor would it ever let go of it.
    return sameHost || flockHeld(path) ? LockSight::Live : LockSight::Ownerless;
}

enum class TargetLock
{
    Held,
    Busy,
    Unusable,
    NotMade // the folder refuses files: the download fails writing its partial file instead
};

// Takes the lock of a download target: a lock nobody holds is taken over, a live one is respected, and
// one that cannot be used is reported once with its path.
TargetLock takeTargetLock(QLockFile& lock, const QString& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (lock.tryLock(0))
            return TargetLock::Held;
        if (lock.error() != QLockFile::LockFailedError)
            return TargetLock::NotMade;
        switch (lookAtLock(path)) {
        case LockSight::Gone: continue;
        case LockSight::Live:
        case LockSight::Young: return TargetLock::Busy;
        case LockSight::Unusable:
            qWarning().noquote() << "download lock unusable, not a file : " + path;
            return TargetLock::Unusable;
        case LockSight::Ownerless: break;
        }
        // Under the lock QLockFile takes for removing stale locks, so that two takers cannot remove a lock
        // the other has just made; what is there is looked at again under it.
        QLockFile removal(path + QStringLiteral(".rmlock"));
        if (!removal.tryLock(0))
            return TargetLock::Busy;
        const LockSight again = lookAtLock(path);
        if (again == LockSight::Ownerless) {
            qInfo().noquote() << "download lock without a live owner, taken over : " + path;
            if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
                qWarning().noquote() << "download lock cannot be removed : " + path;
                return TargetLock::Unusable;
            }
        } else if (again != LockSight::Gone) {
            return again == LockSight::Unusable ? TargetLock::Unusable : TargetLock::Busy;
        }
    }
    return TargetLock::Busy;
}

} // namespace

KLHttpManager* KLHttpManager::instance()
{
    static KLHttpManager manager;
    return &manager;
}

KLHttpManager::KLHttpManager()
    : m_manager(new QNetworkAccessManager()), m_ssl(QSslConfiguration::defaultConfiguration())
{
    // Every encrypted connection the network stack opens sends without Nagle's algorithm (see post()). The
    // stack holds the first request until this signal's listeners have returned, so the connection sends
    // without waiting from that request on.
    QObject::connect(m_manager, &QNetworkAccessManager::encrypted, m_manager,
                     [](QNetworkReply* reply) { LowDelaySockets::applyTo(reply->url()); });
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
    // The network stack sends a request's head and its body in writes of their own and leaves Nagle's
    // algorithm on, so on a connection kept from an earlier request the body waits until the server
    // acknowledges the head, which it delays (40 ms on Linux, up to 200 ms elsewhere). An encrypted
    // connection was seen to when it was opened (in the constructor); a plain one has no such moment, so
    // the connections this request may go on are seen to here.
    const QUrl target(url);
    if (m_manager && target.scheme() != QLatin1String("https"))
        LowDelaySockets::applyTo(target);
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
    // the target, held until the download ends. A lock nobody holds is taken over (takeTargetLock).
    KLConfig::mkdir(QFileInfo(savePath).absolutePath());
    const QString lockPath = savePath + QStringLiteral(".lock");
    auto lock = std::make_unique<QLockFile>(lockPath);
    lock->setStaleLockTime(0); // a download may run for longer than any fixed age
    switch (takeTargetLock(*lock, lockPath)) {
    case TargetLock::Held: break;
    case TargetLock::Busy:
        return new KLHttpFileRequest(nullptr, target.toString(), savePath, tempPath, timeoutMs,
                                     KLHttpFileRequest::Refusal::TargetBusy);
    case TargetLock::Unusable:
        return new KLHttpFileRequest(nullptr, target.toString(), savePath, tempPath, timeoutMs,
                                     KLHttpFileRequest::Refusal::LockUnusable);
    case TargetLock::NotMade:
        // No lock can be made there; neither can the partial file, and the download fails writing it.
        lock.reset();
        break;
    }
    // Only a regular file is resumed: a link, FIFO or device at the partial file's name (which every write
    // refuses) is taken away once the lock is ours, so this download starts afresh instead of failing as
    // the last one did.
    NamedFileWriter::clearOddName(tempPath);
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
