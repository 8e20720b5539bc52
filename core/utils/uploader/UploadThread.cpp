/*
 * Uploads one video to Upyun through its multipart protocol on a thread of its own. The steps are
 * initiate, one part at a time, then complete, each a blocking request with its own timeout. A
 * resume record next to the file, of the same name with ".ini", lets a later run continue an
 * upload of the unchanged file for kResumeLifetimeSecs. stop() may come from another thread: it
 * sets m_stopRequested, asks for interruption and ends any running wait through signal_QuitTimer.
 * run() reports "saved" with the stored key or "failed", then the object deletes itself.
 */
#include "UploadThread.h"

#include "LowDelaySockets.h"
#include "UpyunAuth.h"

#include "KLDeployConfig.h"
#include "NamedFileWriter.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <memory>

namespace {

const char* const XUPYUNMULTISTAGE = "x-upyun-multi-stage";
const char* const XUPYUNMULTITYPE = "x-upyun-multi-type";
const char* const XUPYUNMULTILENGTH = "x-upyun-multi-length";
const char* const XUPYUNMULTIUUID = "x-upyun-multi-uuid";
const char* const XUPYUNPARTID = "x-upyun-part-id";
const char* const XUPYUNNEXTPARTID = "x-upyun-next-part-id";
const char* const MKDIR = "mkdir";
const QString OPERUSERNAME = QStringLiteral("upload");

// Resume file keys.
const QString kPartIdKey = QStringLiteral("partId");
const QString kUuidKey = QStringLiteral("uuid");
const QString kLastTimeKey = QStringLiteral("lastTime");
const QString kPathKey = QStringLiteral("path");
const QString kPosKey = QStringLiteral("pos");
// The file the record was made for: an upload of a file changed since is not continued.
const QString kSizeKey = QStringLiteral("size");
const QString kModifiedKey = QStringLiteral("modified");

constexpr qint64 kResumeLifetimeSecs = 86099;
constexpr int kPartIdErrorA = 40011061;
constexpr int kPartIdErrorB = 40011062;

} // namespace

UploadThread::UploadThread(QString filePath, QObject* parent) : QThread(parent), m_filePath(std::move(filePath))
{
    // Replaces the last four characters, so "/a/clip.mp4" gives "/a/clip.ini".
    m_resumeFilePath = m_filePath.left(m_filePath.size() - 4) + QStringLiteral(".ini");
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

UploadThread::~UploadThread()
{
    // Normally the thread has already finished, since deletion follows finished. The stop first
    // ends any wait still under way.
    stop();
    wait();
}

void UploadThread::stop()
{
    m_stopRequested.store(true);
    requestInterruption();
    emit signal_QuitTimer();
}

void UploadThread::setTimeoutsMs(int initiateMs, int transferMs)
{
    // The initiate timeout applies only to the initiate request; the transfer timeout applies to
    // each part and to the completion.
    m_initiateTimeoutMs = initiateMs;
    m_transferTimeoutMs = transferMs;
}

void UploadThread::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

QDateTime UploadThread::now() const
{
    // An injectable clock, so tests can fix the key's date, the record's age and the signing time.
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void UploadThread::run()
{
    const KLDeployConfig deploy = KLDeployConfig::current();
    m_baseUrl = deploy.upyunBaseUrl();
    m_password = deploy.upyunOperatorPassword();
    // The same bucket setting as the object-storage uploads.
    m_bucket = deploy.ossDefaultBucket();

    const bool ok = readyToLoad();
    // The part file opened by readBlockByIndex stays open across parts and is closed here,
    // whatever the result.
    if (m_file) {
        m_file->close();
        delete m_file;
        m_file = nullptr;
    }
    if (ok) {
        emit signal_statusChange(QStringLiteral("saved"));
        emit signal_uploadProcess(1.0f);
        // Strips "/bucket/" from the key: with bucket "b", "/b/dorn/x.mp4" becomes "dorn/x.mp4".
        emit signal_finishUpload(m_filePath, m_key.mid(1 + m_bucket.size() + 1));
    } else {
        announceFailure();
    }
}

void UploadThread::announceFailure()
{
    emit signal_statusChange(QStringLiteral("failed"));
    emit signal_speed(QStringLiteral("0k/s"));
}

bool UploadThread::readyToLoad()
{
    // A missing file, no bucket or an early stop fails before any request.
    if (!QFile::exists(m_filePath) || m_bucket.isEmpty() || m_stopRequested.load()) {
        announceFailure();
        return false;
    }
    if (!tryResumeUpload()) {
        // Example: with bucket "b", "my clip.mp4" gives the key
        // "/b/dorn/<yyyy/MM/dd>/upload_myclip_<32 hex>.mp4". Spaces and every ".mp4" are removed
        // from the name before percent-encoding.
        const QString uploadName = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
        QString name = QFileInfo(m_filePath).fileName();
        name.remove(QLatin1Char(' '));
        name.remove(QStringLiteral(".mp4"));
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(name));
        m_key = QStringLiteral("/%1/dorn/%2/upload_%3_%4.mp4")
                    .arg(m_bucket, now().date().toString(QStringLiteral("yyyy/MM/dd")), encoded, uploadName);
        m_url = m_baseUrl + m_key;
        m_nextPartId = 0;
        if (!initUpload()) {
            announceFailure();
            qDebug() << "initupload failed !!!";
            return false;
        }
    }
    if (processUpload()) {
        return completeUpload();
    }
    // When parts fail or a stop cuts them short, the record is removed, so a later run starts a
    // new upload.
    QFile::remove(m_resumeFilePath);
    announceFailure();
    qDebug() << "processupload failed!!!";
    return false;
}

bool UploadThread::tryResumeUpload()
{
    NamedFileWriter::clearOddName(m_resumeFilePath); // QSettings would wait on a FIFO, write through a link
    QSettings resume(m_resumeFilePath, QSettings::IniFormat);
    // A record without lastTime counts as made at time 0, so it is too old and is removed.
    const qint64 lastTime = resume.value(kLastTimeKey, 0).toLongLong();
    const QFileInfo file(m_filePath);
    bool sizeOk = false;
    bool modifiedOk = false;
    // Both the size and the modification time must be present and equal; a missing key fails its
    // toLongLong check.
    const bool sameFile =
        resume.value(kSizeKey).toLongLong(&sizeOk) == file.size() && sizeOk &&
        resume.value(kModifiedKey).toLongLong(&modifiedOk) == file.lastModified().toMSecsSinceEpoch() && modifiedOk;
    // A record of another bucket is no upload of this deployment's.
    const bool sameBucket =
        resume.value(kPathKey).toString().startsWith(QLatin1Char('/') + m_bucket + QLatin1Char('/'));
    // Any record that is refused is deleted, so it is never tried again.
    if (now().toSecsSinceEpoch() - lastTime > kResumeLifetimeSecs || !sameFile || !sameBucket) {
        QFile::remove(m_resumeFilePath);
        return false;
    }
    // The upload continues at the part after the last one the service acknowledged.
    m_nextPartId = resume.value(kPartIdKey).toInt();
    m_uploadId = resume.value(kUuidKey).toString();
    m_key = resume.value(kPathKey).toString();
    m_url = m_baseUrl + m_key;
    return true;
}

QNetworkRequest UploadThread::newRequest() const
{
    QNetworkRequest request{QUrl(m_url)};
    // Redirects are not followed: a redirect reply is handled like any other reply.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Certificate authorities from the deployment are added to the system ones for this request.
    const QList<QSslCertificate> extra = KLDeployConfig::current().caCertificates();
    if (!extra.isEmpty()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.addCaCertificates(extra);
        request.setSslConfiguration(tls);
    }
    return request;
}

bool UploadThread::syncWait(QNetworkAccessManager* manager, QNetworkReply* reply, int milliseconds)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // The manager's finished signal fires for any of its replies; each manager here has only one
    // request in flight.
    const auto finished = connect(manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    const auto timedOut = connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A stop emitted on another thread reaches this loop queued and ends the wait.
    const auto quit = connect(this, &UploadThread::signal_QuitTimer, &loop, &QEventLoop::quit);
    // A stop that came before the connection above would not end the wait.
    if (!reply->isFinished() && !m_stopRequested.load()) {
        timer.start(milliseconds);
        loop.exec();
    }
    disconnect(finished);
    disconnect(timedOut);
    disconnect(quit);
    // An unfinished reply means a timeout or a stop: it is aborted and counts as no answer.
    if (!reply->isFinished()) {
        reply->abort();
        return false;
    }
    return true;
}

bool UploadThread::initUpload()
{
    QNetworkAccessManager manager;
    QNetworkRequest request = newRequest();
    request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    request.setRawHeader(MKDIR, "true");
    request.setRawHeader(XUPYUNMULTISTAGE, "initiate");
    request.setRawHeader(XUPYUNMULTITYPE, "video/mp4");
    // The service is told the whole file size at initiation.
    request.setRawHeader(XUPYUNMULTILENGTH, QByteArray::number(QFileInfo(m_filePath).size()));
    generateAuthCode(&request, QStringLiteral("PUT"));
    std::unique_ptr<QNetworkReply> reply(manager.put(request, QByteArray()));
    if (!reply) {
        return false;
    }
    if (!syncWait(&manager, reply.get(), m_initiateTimeoutMs)) {
        qDebug() << "initiate got no answer in time";
        return false;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qDebug().noquote() << reply->errorString();
        return false;
    }
    if (!reply->hasRawHeader(XUPYUNMULTIUUID)) {
        // Without an upload id no part can be sent.
        return false;
    }
    m_uploadId = QString::fromLatin1(reply->rawHeader(XUPYUNMULTIUUID));
    // The next part number defaults to 0 when the service names none.
    m_nextPartId = reply->hasRawHeader(XUPYUNNEXTPARTID) ? reply->rawHeader(XUPYUNNEXTPARTID).toInt() : 0;
    return true;
}

QByteArray UploadThread::readBlockByIndex(int index)
{
    if (!m_file) {
        // Created once and reused for every part until run() frees it.
        m_file = new QFile(m_filePath);
    }
    if (!m_file->isOpen() && !m_file->open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    qDebug() << "index=" << index;
    // Index n starts at n × kPartSizeBytes. A read at or past the end gives an empty block, which
    // processUpload treats as failure.
    if (!m_file->seek(static_cast<qint64>(index) * kPartSizeBytes)) {
        return QByteArray();
    }
    return m_file->read(kPartSizeBytes);
}

void UploadThread::writeResumeFile(float progress)
{
    NamedFileWriter::clearOddName(m_resumeFilePath); // QSettings would wait on a FIFO, write through a link
    QSettings resume(m_resumeFilePath, QSettings::IniFormat);
    resume.setValue(kPartIdKey, m_nextPartId);
    resume.setValue(kUuidKey, m_uploadId);
    resume.setValue(kLastTimeKey, now().toSecsSinceEpoch());
    resume.setValue(kPathKey, m_key);
    resume.setValue(kPosKey, static_cast<double>(progress));
    const QFileInfo file(m_filePath);
    resume.setValue(kSizeKey, file.size());
    resume.setValue(kModifiedKey, file.lastModified().toMSecsSinceEpoch());
    resume.sync();
}

bool UploadThread::processUpload()
{
    if (isInterruptionRequested() || m_stopRequested.load()) {
        return false;
    }
    QNetworkAccessManager manager;
    const qint64 fileSize = QFileInfo(m_filePath).size();
    int sameParts = 0;
    // The loop runs until the service answers with next part id -1, which means every part is in.
    while (m_nextPartId >= 0) {
        QElapsedTimer elapsed;
        elapsed.start();
        // The part number is also the block index, so the service's next part number decides which
        // bytes go next.
        const QByteArray data = readBlockByIndex(m_nextPartId);
        if (data.isEmpty()) {
            emit signal_speed(QStringLiteral("0k/s"));
            qDebug() << "read file failed !!!";
            return false;
        }
        QNetworkRequest request = newRequest();
        request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
        request.setRawHeader(MKDIR, "true");
        request.setRawHeader(XUPYUNMULTISTAGE, "upload");
        request.setRawHeader(XUPYUNMULTIUUID, m_uploadId.toLatin1());
        request.setRawHeader(XUPYUNPARTID, QByteArray::number(m_nextPartId));
        generateAuthCode(&request, QStringLiteral("PUT"));
        std::unique_ptr<QNetworkReply> reply(manager.put(request, data));
        if (!reply) {
            announceFailure();
            return false;
        }
        if (!syncWait(&manager, reply.get(), m_transferTimeoutMs)) {
            qDebug() << "part" << m_nextPartId << "got no answer in time";
            announceFailure();
            return false;
        }
        // The connection the reply came on carries the next part. Qt's network stack leaves Nagle's algorithm
        // on, and it writes a body in pieces smaller than a segment of a fast link, so without this the last
        // piece of each part waits for the service to acknowledge the ones before it, which it may delay by up
        // to 40 ms: one stall per part, which the protocol (one part at a time) cannot hide. The initiate and
        // the completion go through managers, and so connections, of their own.
        LowDelaySockets::applyTo(QUrl(m_baseUrl));
        bool sendAgain = false;
        if (reply->error() != QNetworkReply::NoError) {
            const QByteArray body = reply->readAll();
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 400) {
                const int code = QJsonDocument::fromJson(body).object().value(QStringLiteral("code")).toInt();
                // These two service codes are taken to mean the part is already held, so the code
                // moves on to the next part instead of resending.
                if (code == kPartIdErrorA || code == kPartIdErrorB) {
                    qDebug().noquote() << QStringLiteral("upload partid error : ") + QString::fromUtf8(body);
                    emit signal_statusChange(QStringLiteral("restoring"));
                    ++m_nextPartId;
                    sameParts = 0;
                    if (static_cast<qint64>(m_nextPartId) * kPartSizeBytes >= fileSize) {
                        // The service holds the last part already (its answer was lost before the
                        // record was written): nothing is left to send, the completion tells whether
                        // every part is in.
                        return true;
                    }
                } else {
                    // Any other 400 resends the same part, within the retry limit below; other
                    // HTTP errors fail at once.
                    sendAgain = true;
                }
            } else {
                qDebug().noquote() << QStringLiteral("http-replay error:%1,%2")
                                          .arg(static_cast<int>(reply->error()))
                                          .arg(QString::fromUtf8(body));
                announceFailure();
                qDebug().noquote() << reply->errorString();
                return false;
            }
        } else if (!reply->hasRawHeader(XUPYUNMULTIUUID)) {
            // A successful reply without the upload id is treated as a refusal and resends the
            // part.
            sendAgain = true;
        } else {
            sameParts = 0;
            // The service decides the next part, which also resumes correctly after an adopted
            // record.
            m_nextPartId = reply->rawHeader(XUPYUNNEXTPARTID).toInt();
            if (m_nextPartId == -1) {
                return true;
            }
            const float progress =
                static_cast<float>(static_cast<double>(m_nextPartId) * kPartSizeBytes / static_cast<double>(fileSize));
            emit signal_uploadProcess(progress);
            emit signal_statusChange(QStringLiteral("uploading"));
            const qint64 ms = elapsed.elapsed();
            if (ms > 0) {
                const QString speed =
                    QString::number(1048576000.0 / (static_cast<double>(ms) * 1024.0), 'f', 2) + QStringLiteral("k/s");
                qDebug().noquote() << QStringLiteral("%1, speed: %2, partId:%3")
                                          .arg(m_filePath.mid(m_filePath.lastIndexOf(QLatin1Char('/'))), speed)
                                          .arg(m_nextPartId);
                emit signal_speed(speed);
            }
            // The record is written after each acknowledged part, so a later run resumes at the
            // next one.
            writeResumeFile(progress);
        }
        // sameParts counts consecutive refusals of one part; any progress resets it to 0.
        if (sendAgain && ++sameParts > kMaxPartRetries) {
            qDebug() << "part" << m_nextPartId << "was refused too often";
            announceFailure();
            return false;
        }
        // A stop is checked between parts, so a part already sent is never cut short by this
        // check.
        if (isInterruptionRequested() || m_stopRequested.load()) {
            return false;
        }
    }
    return true;
}

bool UploadThread::completeUpload()
{
    QNetworkAccessManager manager;
    QNetworkRequest request = newRequest();
    request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    request.setRawHeader(XUPYUNMULTISTAGE, "complete");
    request.setRawHeader(XUPYUNMULTIUUID, m_uploadId.toLatin1());
    generateAuthCode(&request, QStringLiteral("PUT"));
    std::unique_ptr<QNetworkReply> reply(manager.put(request, QByteArray()));
    if (!reply) {
        announceFailure();
        qDebug() << "QNetworkReply nullptr !!!";
        return false;
    }
    if (!syncWait(&manager, reply.get(), m_transferTimeoutMs) || reply->error() != QNetworkReply::NoError) {
        announceFailure();
        qDebug().noquote() << reply->errorString();
        return false;
    }
    // The record goes only once the service has accepted the completion.
    QFile::remove(m_resumeFilePath);
    return true;
}

void UploadThread::generateAuthCode(QNetworkRequest* request, const QString& method)
{
    // Signs over the key and the current time (through the injectable clock) as the "upload"
    // operator.
    UpyunAuth::sign(request, method, m_key, OPERUSERNAME, m_password, now());
}

QByteArray UploadThread::md5(QString text)
{
    return UpyunAuth::md5Hex(text);
}

QByteArray UploadThread::hmacSha1(QByteArray& key, const QByteArray& message)
{
    return UpyunAuth::hmacSha1(key, message);
}
