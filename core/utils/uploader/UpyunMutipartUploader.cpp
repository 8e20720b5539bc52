#include "UpyunMutipartUploader.h"

#include "UpyunAuth.h"

#include "KLDeployConfig.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QUuid>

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
    // A request in flight is stopped and its thread waited for; its answer is dropped with this object.
    m_exchange.reset();
    if (m_file) {
        m_file->close();
        m_file->deleteLater();
    }
}

void UpyunMutipartUploader::startUpload()
{
    if (m_finished || m_exchange) {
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
    if (m_sending) {
        // The request in flight fails; the upload ends here, as its answer is no longer awaited.
        m_exchange->stop();
        fail();
    } else if (!m_finished && !m_exchange) {
        // Not started yet: nothing is in flight to abort, so the stop ends the upload here.
        fail();
    }
}

void UpyunMutipartUploader::disponse() {}

void UpyunMutipartUploader::prepareBaseRequest()
{
    // Every request of the upload goes to the same address with the same TLS settings, over one
    // connection: set up once, so a part does not read and parse the CA file again.
    m_baseRequest = QNetworkRequest(QUrl(m_url));
    m_exchange = std::make_unique<UpyunExchange>(m_baseRequest.url(), KLDeployConfig::current().caFile());
}

void UpyunMutipartUploader::send(const QNetworkRequest& request, const QByteArray& body, int stage)
{
    m_stage = stage;
    m_sending = true;
    UpyunExchange::Headers headers;
    for (const QByteArray& name : request.rawHeaderList()) {
        // The exchange states the body's length itself.
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            headers.append({name, request.rawHeader(name)});
    }
    m_exchange->put(request.url(), headers, body, this,
                    [this](const UpyunExchange::Answer& answer) { onAnswer(answer); });
}

void UpyunMutipartUploader::initUpload()
{
    QNetworkRequest request = m_baseRequest;
    request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    request.setRawHeader("mkdir", "true");
    request.setRawHeader("x-upyun-multi-stage", "initiate");
    request.setRawHeader("x-upyun-multi-type", m_suffix == QLatin1String("mp4") ? "video/mp4" : "image/jpeg");
    request.setRawHeader("x-upyun-multi-length", QByteArray::number(m_fileSize));
    genAuthCode(&request, QStringLiteral("PUT"));
    send(request, QByteArray(), kInitiate);
}

QByteArray UpyunMutipartUploader::readFilePart()
{
    // Unbuffered: a part is read in one call straight into its buffer, and a seek costs no buffer flush.
    if (!m_file->isOpen() && !m_file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return QByteArray();
    }
    if (!m_file->seek(static_cast<qint64>(m_nextPartId) * kPartSizeBytes)) {
        return QByteArray();
    }
    // A fresh megabyte per part costs its allocation and a page fault per page as the file is read into
    // it. The request of the previous part may still hold its body while its thread ends, so the parts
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

void UpyunMutipartUploader::uploadFilePart()
{
    const QByteArray data = m_nextPartId >= 0 ? readFilePart() : QByteArray();
    if (data.isEmpty()) {
        fail();
        return;
    }
    QNetworkRequest request = m_baseRequest;
    request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
    request.setRawHeader("mkdir", "true");
    request.setRawHeader("x-upyun-multi-stage", "upload");
    request.setRawHeader("x-upyun-multi-uuid", m_uploadId.toLatin1());
    request.setRawHeader("x-upyun-part-id", QByteArray::number(m_nextPartId));
    genAuthCode(&request, QStringLiteral("PUT"));
    send(request, data, kPart);
}

void UpyunMutipartUploader::completeUpload()
{
    QNetworkRequest request = m_baseRequest;
    request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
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

void UpyunMutipartUploader::onAnswer(const UpyunExchange::Answer& answer)
{
    m_sending = false;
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

void UpyunMutipartUploader::parseInitReply(const UpyunExchange::Answer& answer)
{
    if (answer.failed()) {
        qDebug().noquote() << (answer.answered ? QStringLiteral("HTTP %1").arg(answer.status) : answer.error);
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

void UpyunMutipartUploader::parseUploadReply(const UpyunExchange::Answer& answer)
{
    if (answer.failed()) {
        qInfo().noquote() << (answer.answered ? QString::fromUtf8(answer.body) : answer.error);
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

void UpyunMutipartUploader::parseCompleteReply(const UpyunExchange::Answer& answer)
{
    if (answer.failed()) {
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
