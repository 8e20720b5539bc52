#include "KLHttpFileRequest.h"

#include "KLConfig.h"
#include "KLHttpManager.h"
#include "NamedFileWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSettings>
#include <QTimerEvent>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const QString kNetworkError = QStringLiteral("network error !");
const QString kParseError = QStringLiteral("file parse error !");
const QString kBusyError = QStringLiteral("file already downloading !");

bool isFollowedRedirect(int status)
{
    return status == 301 || status == 302;
}

} // namespace

KLHttpFileRequest::KLHttpFileRequest(QNetworkReply* reply, const QString& url, const QString& filePath,
                                     const QString& tempPath, int timeoutMs, Refusal refusal,
                                     std::unique_ptr<QLockFile> targetLock)
    : m_reply(reply), m_url(url), m_tempPath(tempPath), m_filePath(filePath), m_timeout(timeoutMs), m_refusal(refusal),
      m_targetLock(std::move(targetLock))
{
    qInfo().noquote() << "request file : " + m_filePath + " url : " + KLHttpManager::logUrl(url);
    m_stallTickMs = KLHttpManager::instance()->stallTickMs();
    m_stallMs = KLHttpManager::instance()->stallMs();
    m_clock.start();
    connect(this, &KLHttpFileRequest::onFinish, this, &QObject::deleteLater);
    // Before any caller's slot: one that starts the same download again from there must find this one over.
    connect(this, &KLHttpFileRequest::onFinish, this, [this] {
        m_finished = true;
        m_targetLock.reset();
    });
    m_timeoutTimer.setSingleShot(true);
    connect(&m_timeoutTimer, &QTimer::timeout, this, &KLHttpFileRequest::onTimeout);
    if (!m_reply) {
        // No manager any more, or an address that is not https: nothing was sent.
        QTimer::singleShot(0, this, [this] {
            if (m_quit) {
                emit onQuit();
                emit onFinish();
            } else if (m_refusal == Refusal::TargetBusy) {
                fail(6, -10002, kBusyError, "request file already running : ");
            } else if (m_refusal == Refusal::LockUnusable) {
                fail(5, -10001, QStringLiteral("write file error !"), "request file lock unusable : ");
            } else {
                fail(1, QNetworkReply::ProtocolUnknownError, kNetworkError, "request file network  err : ");
            }
        });
        return;
    }
    initDownload();
}

KLHttpFileRequest::~KLHttpFileRequest()
{
    m_timeoutTimer.stop();
    releaseReply();
}

void KLHttpFileRequest::releaseReply()
{
    if (!m_reply)
        return;
    m_reply->disconnect(this);
    if (m_reply->isRunning())
        m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
}

QString KLHttpFileRequest::mkdir(QString path)
{
    return KLConfig::mkdir(path);
}

void KLHttpFileRequest::setStallCheck(int tickMs, int stallMs)
{
    m_stallTickMs = tickMs;
    m_stallMs = stallMs;
    if (m_stallTimerId != 0)
        startStallCheck();
}

qint64 KLHttpFileRequest::tempSize() const
{
    const QFileInfo info(m_tempPath);
    return info.exists() ? info.size() : 0;
}

QString KLHttpFileRequest::iniKey() const
{
    return QStringLiteral("download/%1").arg(QFileInfo(m_filePath).baseName());
}

QString KLHttpFileRequest::validatorKey() const
{
    return QStringLiteral("validator/%1").arg(QFileInfo(m_filePath).baseName());
}

QByteArray KLHttpFileRequest::storedValidator(const QString& filePath)
{
    NamedFileWriter::clearOddName(filePath + QStringLiteral(".ini")); // QSettings would wait on a FIFO
    QSettings ini(filePath + QStringLiteral(".ini"), QSettings::IniFormat);
    return ini.value(QStringLiteral("validator/%1").arg(QFileInfo(filePath).baseName())).toString().toLatin1();
}

QVariant KLHttpFileRequest::getIniValue(const QString& key)
{
    NamedFileWriter::clearOddName(m_filePath + QStringLiteral(".ini"));
    QSettings ini(m_filePath + QStringLiteral(".ini"), QSettings::IniFormat);
    return ini.value(key);
}

void KLHttpFileRequest::setIniValue(const QString& key, const QVariant& value)
{
    NamedFileWriter::clearOddName(m_filePath + QStringLiteral(".ini"));
    QSettings ini(m_filePath + QStringLiteral(".ini"), QSettings::IniFormat);
    ini.setValue(key, value);
    ini.sync();
}

void KLHttpFileRequest::removeIni()
{
    QFile::remove(m_filePath + QStringLiteral(".ini"));
}

void KLHttpFileRequest::dropPartial()
{
    QFile::remove(m_tempPath);
    removeIni();
    m_buffer.truncate(0);
    m_offset = 0;
    m_total = 0;
}

void KLHttpFileRequest::initDownload()
{
    // Received bytes are read straight into one buffer that holds a write's worth, so no read allocates.
    m_buffer.truncate(0);
    m_buffer.reserve(int(WriteThresholdBytes + ReadBufferBytes));
    m_status = 0;
    m_replyChecked = false;
    m_wrongRange = false;
    m_offset = tempSize();
    const QString folder = QFileInfo(m_tempPath).absolutePath();
    if (!QFileInfo::exists(folder))
        KLConfig::mkdir(folder);
    if (!QFileInfo::exists(m_tempPath))
        removeIni(); // a fresh download forgets any old total
    if (QFileInfo::exists(m_filePath))
        QFile::remove(m_filePath);
    m_reply->setReadBufferSize(ReadBufferBytes);
    connect(m_reply, &QNetworkReply::readyRead, this, &KLHttpFileRequest::onReadFileBytes);
    connect(m_reply, &QNetworkReply::finished, this, &KLHttpFileRequest::onReplyFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &KLHttpFileRequest::onReplyError);
    connect(m_reply, &QNetworkReply::sslErrors, this, &KLHttpFileRequest::onReplysslError);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &KLHttpFileRequest::onDownloadProgress);
    if (m_timeout != 0) {
        m_timeoutTimer.setInterval(m_timeout);
        m_timeoutTimer.start();
    }
    // Every reply, the one after a redirect included, gets its own stall check.
    startStallCheck();
}

void KLHttpFileRequest::startStallCheck()
{
    stopStallCheck();
    m_stallRefTime = -1;
    m_stallTimerId = startTimer(m_stallTickMs);
}

void KLHttpFileRequest::stopStallCheck()
{
    if (m_stallTimerId != 0)
        killTimer(m_stallTimerId);
    m_stallTimerId = 0;
}

int KLHttpFileRequest::httpStatus() const
{
    // Asked for at every read; known once the head arrived, and fixed from then on.
    if (m_status == 0 && m_reply)
        m_status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return m_status;
}

bool KLHttpFileRequest::isFileAnswer() const
{
    const int status = httpStatus();
    return status >= 200 && status < 300;
}

QByteArray KLHttpFileRequest::answerValidator() const
{
    if (!m_reply)
        return QByteArray();
    const QByteArray etag = m_reply->rawHeader(QByteArrayLiteral("ETag")).trimmed();
    return etag.isEmpty() ? m_reply->rawHeader(QByteArrayLiteral("Last-Modified")).trimmed() : etag;
}

// Decides once per reply whether its body belongs in the partial file. False when it must not be
// written: the request failed, or started over with another reply.
bool KLHttpFileRequest::acceptAnswer()
{
    if (m_finished || m_failed || m_wrongRange || !m_reply)
        return false;
    if (m_replyChecked)
        return true;
    m_replyChecked = true;
    const QByteArray coding = m_reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed().toLower();
    if (!coding.isEmpty() && coding != "identity") {
        // Asked for the file as it is: an encoded body is not its bytes, and its length says nothing about
        // the file's, so neither a cut nor a whole answer could be told from what was written.
        m_wrongRange = true;
        if (!m_quit && !m_timedOut)
            fail(1, QNetworkReply::ProtocolFailure, kNetworkError, "request file encoded answer refused : ");
        return false;
    }
    const int status = httpStatus();
    const QByteArray contentRange = m_reply->rawHeader(QByteArrayLiteral("Content-Range")).trimmed();
    const QByteArray validator = answerValidator();
    qint64 replyTotal = -1;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (status == 206) {
        const QRegularExpressionMatch range = QRegularExpression(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+)$"))
                                                  .match(QString::fromLatin1(contentRange));
        if (range.hasMatch() && range.captured(1).toLongLong() != m_offset) {
            // Another part than the one asked for: appending it would corrupt the file.
            m_wrongRange = true;
            if (!m_quit && !m_timedOut)
                fail(1, QNetworkReply::ProtocolFailure, kNetworkError, "request file wrong range : ");
            return false;
        }
        if (range.hasMatch())
            replyTotal = range.captured(3).toLongLong();
        else if (length.isValid())
            replyTotal = m_offset + length.toLongLong();
        if (m_offset > 0) {
            // A part of a file other than the one the partial file holds the start of: a server that
            // ignored If-Range, or one that gives no validator but whose file changed size.
            const qint64 storedTotal = getIniValue(iniKey()).toString().toLongLong();
            const QByteArray stored = getIniValue(validatorKey()).toString().toLatin1();
            const bool otherTotal = storedTotal > 0 && replyTotal > 0 && replyTotal != storedTotal;
            const bool otherValidator = !stored.isEmpty() && !validator.isEmpty() && stored != validator;
            if ((otherTotal || otherValidator) &&
                (m_quit || m_timedOut || m_reply->error() != QNetworkReply::NoError)) {
                m_wrongRange = true; // ending anyway: nothing of it is written, the next attempt decides
                return false;
            }
            if (otherTotal || otherValidator)
                return startOver("request file changed on the server, starting over : ");
        }
    } else {
        if (!contentRange.isEmpty()) {
            // A whole-file answer cannot carry a part's range: a broken server, whose body is no file.
            m_wrongRange = true;
            if (!m_quit && !m_timedOut)
                fail(1, QNetworkReply::ProtocolFailure, kNetworkError, "request file 200 with Content-Range : ");
            return false;
        }
        if (m_offset > 0) {
            // The whole file instead of the part: the file changed (If-Range did not match) or the server
            // ignores ranges. Either way it replaces the partial file instead of being appended to it.
            qInfo().noquote() << "request file : whole file answered, restarting " + m_filePath;
            dropPartial();
        }
        if (length.isValid())
            replyTotal = length.toLongLong();
    }
    if (replyTotal > 0) {
        // The server's own figure for the whole file wins over a stored one.
        m_total = replyTotal;
        setIniValue(iniKey(), QString::number(m_total));
    } else if (m_total == 0) {
        const qint64 stored = getIniValue(iniKey()).toString().toLongLong();
        if (stored > 0)
            m_total = stored;
    }
    // Kept for the If-Range of a later resume; an answer without one leaves nothing to compare with.
    {
        NamedFileWriter::clearOddName(m_filePath + QStringLiteral(".ini"));
        QSettings ini(m_filePath + QStringLiteral(".ini"), QSettings::IniFormat);
        if (validator.isEmpty())
            ini.remove(validatorKey());
        else
            ini.setValue(validatorKey(), QString::fromLatin1(validator));
        ini.sync();
    }
    // The side file exists before the first byte reaches the partial file, also when the answer gave
    // neither a total nor a validator: a partial file without one is not resumed.
    NamedFileWriter::append(m_filePath + QStringLiteral(".ini"), QByteArray(), NamedFileWriter::Access::Readable);
    return true;
}

bool KLHttpFileRequest::startOver(const char* logText)
{
    QNetworkAccessManager* manager = m_reply ? m_reply->manager() : nullptr;
    if (m_restarted || !manager) {
        dropPartial();
        fail(1, QNetworkReply::ProtocolFailure, kNetworkError,
             "request file does not fit the file after starting over : ");
        return false;
    }
    m_restarted = true;
    qInfo().noquote() << QLatin1String(logText) + KLHttpManager::logUrl(m_url) + " " + m_filePath;
    const QUrl url = m_reply->url();
    releaseReply();
    dropPartial();
    m_reply = manager->get(KLHttpManager::instance()->fileRequest(url, 0));
    initDownload();
    return false;
}

void KLHttpFileRequest::onRangeNotSatisfiable()
{
    // "bytes */<size>": the size of the file as the server has it now. The partial file is complete only
    // when it has exactly that size and nothing stored says it came from another version of the file.
    const QRegularExpressionMatch range =
        QRegularExpression(QStringLiteral("^bytes\\s+\\*/(\\d+)$"))
            .match(QString::fromLatin1(m_reply->rawHeader(QByteArrayLiteral("Content-Range")).trimmed()));
    const qint64 size = tempSize();
    const qint64 storedTotal = getIniValue(iniKey()).toString().toLongLong();
    const QByteArray stored = getIniValue(validatorKey()).toString().toLatin1();
    const QByteArray validator = answerValidator();
    const bool complete = range.hasMatch() && range.captured(1).toLongLong() == size &&
                          (storedTotal <= 0 || storedTotal == size) &&
                          (stored.isEmpty() || validator.isEmpty() || stored == validator);
    if (complete) {
        if (!QFileInfo::exists(m_tempPath)) // an empty file on the server: nothing was ever written
            NamedFileWriter::append(m_tempPath, QByteArray(), NamedFileWriter::Access::Readable);
        completeFile();
        return;
    }
    startOver("request file range not satisfiable, starting over : ");
}

void KLHttpFileRequest::onReadFileBytes()
{
    if (!m_reply)
        return;
    if (!isFileAnswer()) {
        m_reply->readAll(); // the body of a redirect or refusal is not part of the file
        return;
    }
    if (!acceptAnswer())
        return;
    appendAvailable();
    writeBytes(false);
}

void KLHttpFileRequest::appendAvailable()
{
    const qint64 available = m_reply->bytesAvailable();
    if (available <= 0)
        return;
    const int used = m_buffer.size();
    m_buffer.resize(used + int(available));
    const qint64 read = m_reply->read(m_buffer.data() + used, available);
    m_buffer.resize(used + int(std::max<qint64>(read, 0)));
}

bool KLHttpFileRequest::writeBytes(bool force)
{
    if (m_buffer.size() <= WriteThresholdBytes && !force)
        return true;
    // Never through a link at the partial file's name, nor into a FIFO or a device standing there.
    QFile file;
    if (!NamedFileWriter::openForAppend(&file, m_tempPath, NamedFileWriter::Access::Readable) ||
        file.write(m_buffer) != m_buffer.size() || !file.flush()) {
        file.close();
        m_timeoutTimer.stop();
        stopStallCheck();
        m_failed = true;
        if (m_reply)
            m_reply->abort();
        // What the partial file holds is still a valid prefix of the file: it stays for a later resume.
        qInfo() << "write file error !";
        emit onFail(5, -10001, QStringLiteral("write file error !"));
        emit onFinish();
        return false;
    }
    file.close();
    m_buffer.truncate(0); // keeps its capacity for the next write's worth
    return true;
}

void KLHttpFileRequest::onDownloadProgress(qint64 received, qint64 total)
{
    Q_UNUSED(total)
    if (!m_reply || !isFileAnswer() || !acceptAnswer())
        return;
    double progress = 0.0;
    if (m_total > 0)
        progress = std::clamp(double(received + m_offset) / double(m_total), 0.0, 1.0);
    if (Q_UNLIKELY(QLoggingCategory::defaultCategory()->isDebugEnabled()))
        qDebug().noquote() << "request file : " + KLHttpManager::logUrl(m_url) + " progress :" << progress;
    emit onProgress(float(progress));
}

void KLHttpFileRequest::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_stallTimerId || m_stallTimerId == 0)
        return;
    const qint64 now = m_clock.elapsed();
    const qint64 size = tempSize() + m_buffer.size();
    if (m_stallRefTime < 0) {
        m_stallRefTime = now;
        m_stallRefSize = size;
        return;
    }
    if (now - m_stallRefTime <= m_stallMs)
        return;
    if (size == m_stallRefSize) {
        onTimeout();
    } else {
        m_stallRefTime = now;
        m_stallRefSize = size;
    }
}

void KLHttpFileRequest::onReplyFinished()
{
    stopStallCheck();
    if (m_quit) {
        emit onQuit();
        emit onFinish();
        return;
    }
    if (m_failed || m_timedOut)
        return;
    if (checkRedirection())
        return;
    if (httpStatus() == 416) {
        onRangeNotSatisfiable();
        return;
    }
    if (!isFileAnswer()) {
        // A redirect that is not followed, or any other answer that carries no file.
        fail(1, QNetworkReply::ProtocolFailure, kNetworkError, "request file network  err : ");
        return;
    }
    const QNetworkReply* answered = m_reply;
    onReadFileBytes();
    if (m_failed || m_reply != answered || !writeBytes(true))
        return; // failed, or started over with another reply
    const qint64 size = tempSize();
    if (m_total > 0 && size != m_total) {
        if (size > m_total) {
            // More bytes than the file has: the partial file is bad and cannot be resumed.
            QFile::remove(m_tempPath);
            removeIni();
        }
        fail(5, -10001, kParseError, "request file size mismatch : ");
        return;
    }
    completeFile();
}

void KLHttpFileRequest::completeFile()
{
    // Over whatever file came to stand at the name meanwhile (the start removed the one before): the
    // new bytes are the download. A rename that fails leaves them in the partial file and fails the
    // download with the system's reason; a name already taken is no success.
    if (::rename(QFile::encodeName(m_tempPath).constData(), QFile::encodeName(m_filePath).constData()) != 0) {
        const QByteArray why = "request file move failed (" + QByteArray(std::strerror(errno)) + ") : ";
        fail(5, -10001, kParseError, why.constData());
        return;
    }
    m_timeoutTimer.stop();
    removeIni();
    m_failed = true; // ended: later reply events report nothing
    qInfo().noquote() << "request file success :" + KLHttpManager::logUrl(m_url) + " " + m_filePath;
    emit onSuccess(QString::fromUtf8(m_response));
    emit onFinish();
}

bool KLHttpFileRequest::checkRedirection()
{
    const int status = httpStatus();
    qInfo().noquote() << "file request status code : " + QString::number(status);
    if (!isFollowedRedirect(status))
        return false;
    const QUrl location = m_reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (location.isEmpty())
        return false;
    const QUrl target = m_reply->url().resolved(location);
    if (target.scheme() != QLatin1String("https")) {
        fail(1, QNetworkReply::InsecureRedirectError, kNetworkError, "request file redirect refused : ");
        return true;
    }
    if (++m_redirects > MaxRedirects) {
        fail(1, QNetworkReply::TooManyRedirectsError, kNetworkError, "request file too many redirects : ");
        return true;
    }
    QNetworkAccessManager* manager = m_reply->manager();
    releaseReply();
    const qint64 offset = tempSize();
    m_reply = manager->get(KLHttpManager::instance()->fileRequest(
        target, offset, offset > 0 ? storedValidator(m_filePath) : QByteArray()));
    initDownload();
    return true;
}

void KLHttpFileRequest::fail(int errType, int errCode, const QString& err, const char* logText)
{
    if (m_finished)
        return; // one outcome only
    m_timeoutTimer.stop();
    stopStallCheck();
    m_failed = true;
    // A reply that reported an error is ending by itself; aborting it again only confuses it.
    if (m_reply && m_reply->isRunning() && m_reply->error() == QNetworkReply::NoError)
        m_reply->abort();
    qInfo().noquote() << QLatin1String(logText) + KLHttpManager::logUrl(m_url) + " " + m_filePath;
    emit onFail(errType, errCode, err);
    emit onFinish();
}

void KLHttpFileRequest::keepReceived()
{
    // What already arrived is valid file data: keep it so the next attempt resumes after it.
    if (!m_reply || !isFileAnswer() || !acceptAnswer())
        return;
    appendAvailable();
    if (m_buffer.isEmpty())
        return;
    QFile file;
    if (NamedFileWriter::openForAppend(&file, m_tempPath, NamedFileWriter::Access::Readable))
        file.write(m_buffer);
    m_buffer.truncate(0);
}

void KLHttpFileRequest::onReplyError(QNetworkReply::NetworkError code)
{
    if (m_timedOut || m_quit || m_failed)
        return;
    if (httpStatus() == 416)
        return; // read when the reply has finished
    keepReceived();
    if (m_failed)
        return;
    fail(1, code, kNetworkError, "request file network  err : ");
}

void KLHttpFileRequest::onReplysslError(const QList<QSslError>& errors)
{
    Q_UNUSED(errors)
    if (m_timedOut || m_quit || m_failed)
        return;
    fail(2, -10000, QStringLiteral("download ssl error !"), "request file ssl err : ");
}

void KLHttpFileRequest::onTimeout()
{
    if (m_failed || m_quit || m_timedOut)
        return;
    m_timedOut = true;
    m_timeoutTimer.stop();
    stopStallCheck();
    keepReceived();
    if (m_reply)
        m_reply->abort();
    qInfo().noquote() << "request file time out : " + KLHttpManager::logUrl(m_url) + " " + m_filePath;
    emit onFail(3, -10000, QStringLiteral("download file out of time !"));
    emit onFinish();
}

void KLHttpFileRequest::quit()
{
    qInfo().noquote() << "quit file request : " + KLHttpManager::logUrl(m_url);
    m_quit = true;
    m_timeoutTimer.stop();
    stopStallCheck();
    keepReceived();
    if (m_reply)
        m_reply->abort(); // the reply's end then reports onQuit and onFinish
}
