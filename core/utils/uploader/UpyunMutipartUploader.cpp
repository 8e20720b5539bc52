#include "UpyunMutipartUploader.h"

#include "UpyunAuth.h"
#include "UpyunConnection.h"

#include "KLDeployConfig.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUuid>

#include <utility>

#include <fcntl.h>

namespace {

constexpr char kOperatorName[] = "upload";

enum Stage
{
    kInitiate = 0,
    kPart = 1,
    kComplete = 2
};

} // namespace

UpyunMutipartUploader::UpyunMutipartUploader() = default;

UpyunMutipartUploader::~UpyunMutipartUploader()
{
    // Its socket goes with it; no answer comes after this.
    delete m_connection;
    if (m_file) {
        m_file->close();
        m_file->deleteLater();
    }
}

void UpyunMutipartUploader::startUpload()
{
    if (m_finished || m_connection) {
        // Stopped before it began, or begun already.
        return;
    }
    const KLDeployConfig deploy = KLDeployConfig::current();
    m_password = deploy.upyunOperatorPassword();

    const QString uploadName = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-'));
    const QString remote = remoteKey();
    m_suffix = QFileInfo(remote).suffix();
    QString stem = remote;
    stem.remove(QLatin1Char('.') + m_suffix);
    const QString bucket = QString::fromLocal8Bit(m_bucketName.c_str());
    m_key = QStringLiteral("/%1/dorn/%2/%3.%4").arg(bucket, stem, uploadName, m_suffix);
    m_url = deploy.upyunBaseUrl() + m_key;

    const QString fileName = localFileName();
    if (!QFile::exists(fileName)) {
        fail();
        return;
    }
    m_fileSize = QFileInfo(fileName).size();
    m_file = new QFile(fileName);
    prepareBaseRequest();
    initUpload();
}

void UpyunMutipartUploader::stopUpload()
{
    if (m_finished) {
        return;
    }
    // A request in flight fails at once (and with it the upload); an answer on its way is ignored, and an
    // upload not started yet ends here.
    if (m_connection) {
        m_connection->abort();
    }
    fail();
}

void UpyunMutipartUploader::disponse() {}

void UpyunMutipartUploader::prepareBaseRequest()
{
    // Every request of the upload goes to the same address with the same TLS settings, over one kept
    // connection: the CA file is read once.
    const QUrl url(m_url);
    m_baseRequest = QNetworkRequest(url);
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        const QList<QSslCertificate> extra = KLDeployConfig::current().caCertificates();
        if (!extra.isEmpty()) {
            tls.addCaCertificates(extra);
        }
        m_connection = new UpyunConnection(url, &tls);
    } else {
        // Plain http has no use for TLS: nothing of it (the CA file, the TLS library) is touched then.
        m_connection = new UpyunConnection(url, nullptr);
    }
    if (m_idleTimeoutMs > 0) {
        m_connection->setIdleTimeoutMs(m_idleTimeoutMs);
    }
}

void UpyunMutipartUploader::send(const QNetworkRequest& request, const QByteArray& body, int stage)
{
    m_stage = stage;
    UpyunConnection::Headers headers;
    for (const QByteArray& name : request.rawHeaderList()) {
        headers << qMakePair(name, request.rawHeader(name));
    }
    const QUrl url = request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    }
    m_connection->put(target, headers, body, [this](const UpyunConnection::Answer& answer) { onAnswer(answer); });
}

void UpyunMutipartUploader::initUpload()
{
    QNetworkRequest request = m_baseRequest;
    request.setRawHeader("mkdir", "true");
    request.setRawHeader("x-upyun-multi-stage", "initiate");
    request.setRawHeader("x-upyun-multi-type", m_suffix == QLatin1String("mp4") ? "video/mp4" : "image/jpeg");
    request.setRawHeader("x-upyun-multi-length", QByteArray::number(m_fileSize));
    genAuthCode(&request, QStringLiteral("PUT"));
    send(request, QByteArray(), kInitiate);
    // The first part is read while the service starts the upload.
    readAhead(-1);
}

QByteArray UpyunMutipartUploader::readFilePart()
{
    if (m_nextPartId == m_readAheadId && !m_readAhead.isEmpty()) {
        m_readAheadId = -1;
        return std::exchange(m_readAhead, QByteArray());
    }
    // Read ahead for another part (the service asked out of turn): its buffer is free again.
    m_readAheadId = -1;
    m_readAhead = QByteArray();
    return readPart(m_nextPartId);
}

QByteArray UpyunMutipartUploader::readPart(int partId)
{
    // Unbuffered: a part is read in one call straight into its buffer, and a seek costs no buffer flush.
    if (!m_file->isOpen() && !m_file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return QByteArray();
    }
    if (!m_file->seek(static_cast<qint64>(partId) * kPartSizeBytes)) {
        return QByteArray();
    }
    // A fresh megabyte per part costs its allocation and a page fault per page as the file is read into
    // it. The connection may still hold the previous part's body when this one is read, so the parts
    // take turns between two buffers; a buffer that something else still holds is never written into
    // (it detaches on resize), so a body in flight stays as it was sent.
    const bool firstIsFree = m_partBuffers[0].isNull() || m_partBuffers[0].isDetached();
    QByteArray& buffer = m_partBuffers[firstIsFree ? 0 : 1];
    buffer.resize(static_cast<int>(kPartSizeBytes));
    const qint64 read = m_file->read(buffer.data(), kPartSizeBytes);
    if (read <= 0) {
        return QByteArray();
    }
    buffer.resize(static_cast<int>(read));
    return buffer;
}

void UpyunMutipartUploader::readAhead(int sentPartId)
{
    // The service works on the part sent (or on the upload's start, sentPartId -1) for some milliseconds;
    // the next one is read meanwhile rather than between its answer and the next request. The service names the part it wants next
    // (usually the following one); a part it does not ask for is dropped unsent.
    const qint64 parts = (m_fileSize + kPartSizeBytes - 1) / kPartSizeBytes;
    const int next = sentPartId + 1;
    if (sentPartId < -1 || next >= parts) {
        return;
    }
    m_readAhead = readPart(next);
    m_readAheadId = m_readAhead.isEmpty() ? -1 : next;
    if (m_readAheadId >= 0 && next + 1 < parts) {
        // And the system reads the one after meanwhile, so that no part waits for the disk.
        ::posix_fadvise(m_file->handle(), static_cast<off_t>((next + 1) * kPartSizeBytes),
                        static_cast<off_t>(kPartSizeBytes), POSIX_FADV_WILLNEED);
    }
}

void UpyunMutipartUploader::uploadFilePart()
{
    // The service may ask for a part again or out of turn, but not without end: past four times the file's
    // parts (and four more), every byte of the file has gone out several times and the upload fails.
    const qint64 parts = (m_fileSize + kPartSizeBytes - 1) / kPartSizeBytes;
    if (++m_partsSent > 4 * parts + 4) {
        qInfo().noquote()
            << QStringLiteral("Upyun upload: the service asked for %1 parts of %2").arg(m_partsSent - 1).arg(parts);
        fail();
        return;
    }
    const QByteArray data = m_nextPartId >= 0 ? readFilePart() : QByteArray();
    if (data.isEmpty()) {
        fail();
        return;
    }
    QNetworkRequest request = m_baseRequest;
    request.setRawHeader("mkdir", "true");
    request.setRawHeader("x-upyun-multi-stage", "upload");
    request.setRawHeader("x-upyun-multi-uuid", m_uploadId.toLatin1());
    request.setRawHeader("x-upyun-part-id", QByteArray::number(m_nextPartId));
    genAuthCode(&request, QStringLiteral("PUT"));
    send(request, data, kPart);
    if (!m_finished) {
        readAhead(m_nextPartId);
    }
}

void UpyunMutipartUploader::completeUpload()
{
    QNetworkRequest request = m_baseRequest;
    request.setRawHeader("x-upyun-multi-stage", "complete");
    request.setRawHeader("x-upyun-multi-uuid", m_uploadId.toLatin1());
    genAuthCode(&request, QStringLiteral("PUT"));
    send(request, QByteArray(), kComplete);
}

void UpyunMutipartUploader::genAuthCode(QNetworkRequest* request, const QString& method)
{
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
    UpyunAuth::sign(request, method, m_key, QString::fromLatin1(kOperatorName), m_password, now);
}

QByteArray UpyunMutipartUploader::toMD5(QString text)
{
    return UpyunAuth::md5Hex(text);
}

QByteArray UpyunMutipartUploader::hmacSha1(QByteArray& key, const QByteArray& message)
{
    return UpyunAuth::hmacSha1(key, message);
}

void UpyunMutipartUploader::onAnswer(const UpyunConnection::Answer& answer)
{
    if (m_finished) {
        return;
    }
    switch (m_stage) {
    case kInitiate: parseInitReply(answer); break;
    case kPart: parseUploadReply(answer); break;
    case kComplete: parseCompleteReply(answer); break;
    default: fail(); break;
    }
}

bool UpyunMutipartUploader::succeeded(const UpyunConnection::Answer& answer)
{
    if (!answer.answered()) {
        qInfo().noquote() << QStringLiteral("Upyun upload: %1").arg(answer.error);
        return false;
    }
    // Only a success counts: a redirect is not followed, and its target holds nothing of this upload.
    if (answer.status < 200 || answer.status > 299) {
        qInfo().noquote() << QStringLiteral("Upyun upload: the service answered %1 %2")
                                 .arg(answer.status)
                                 .arg(QString::fromUtf8(answer.body.left(300)));
        return false;
    }
    return true;
}

void UpyunMutipartUploader::parseInitReply(const UpyunConnection::Answer& answer)
{
    if (!succeeded(answer)) {
        fail();
        return;
    }
    bool ok = false;
    const int next = answer.header("x-upyun-next-part-id").toInt(&ok);
    if (!answer.hasHeader("x-upyun-multi-uuid") || !answer.hasHeader("x-upyun-next-part-id") || !ok) {
        fail();
        return;
    }
    m_uploadId = QString::fromLatin1(answer.header("x-upyun-multi-uuid"));
    m_nextPartId = next;
    uploadFilePart();
}

void UpyunMutipartUploader::parseUploadReply(const UpyunConnection::Answer& answer)
{
    if (!succeeded(answer)) {
        fail();
        return;
    }
    bool ok = false;
    const int next = answer.header("x-upyun-next-part-id").toInt(&ok);
    if (!ok) {
        fail();
        return;
    }
    if (next == -1) {
        completeUpload();
        return;
    }
    const float progress =
        m_fileSize > 0 ? static_cast<float>(static_cast<double>(next) * kPartSizeBytes / m_fileSize) : 0.0f;
    emit m_signalObject.onUploadProgress(localFileName(), progress);
    m_nextPartId = next;
    uploadFilePart();
}

void UpyunMutipartUploader::parseCompleteReply(const UpyunConnection::Answer& answer)
{
    if (!succeeded(answer)) {
        fail();
        return;
    }
    m_finished = true;
    QString stored = m_key;
    stored.remove(QLatin1Char('/') + QString::fromLocal8Bit(m_bucketName.c_str()) + QLatin1Char('/'));
    emit m_signalObject.onUploadProgress(localFileName(), 1.0f);
    emit m_signalObject.onUploadSuccess(localFileName(), stored);
}

void UpyunMutipartUploader::fail()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    emit m_signalObject.onUploadFailed(localFileName());
}
