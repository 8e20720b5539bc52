#include "UpyunMutipartUploader.h"

#include "LowDelaySockets.h"
#include "UpyunAuth.h"

#include "KLDeployConfig.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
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

UpyunMutipartUploader::UpyunMutipartUploader()
{
    connect(&m_manager, &QNetworkAccessManager::finished, this, &UpyunMutipartUploader::onRequestFinished);
}

UpyunMutipartUploader::~UpyunMutipartUploader()
{
    m_manager.disconnect(this);
    if (m_file) {
        m_file->close();
        m_file->deleteLater();
    }
}

void UpyunMutipartUploader::startUpload()
{
    if (m_finished || m_reply) {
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
    if (m_reply && m_reply->isRunning()) {
        m_reply->abort();
    } else if (!m_finished && m_reply == nullptr) {
        // Not started yet: nothing is in flight to abort, so the stop ends the upload here.
        fail();
    }
}

void UpyunMutipartUploader::disponse() {}

void UpyunMutipartUploader::prepareBaseRequest()
{
    // Every request of the upload goes to the same address with the same TLS settings: built once, so a
    // part does not read and parse the CA file again.
    m_baseRequest = QNetworkRequest(QUrl(m_url));
    m_baseRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QList<QSslCertificate> extra = KLDeployConfig::current().caCertificates();
    if (!extra.isEmpty()) {
        QSslConfiguration tls = m_baseRequest.sslConfiguration();
        tls.addCaCertificates(extra);
        m_baseRequest.setSslConfiguration(tls);
    }
}

void UpyunMutipartUploader::send(const QNetworkRequest& request, const QByteArray& body, int stage)
{
    m_stage = stage;
    m_reply = m_manager.put(request, body);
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
    // it. The reply of the previous part still holds its body until that reply is deleted, so the parts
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

void UpyunMutipartUploader::onRequestFinished(QNetworkReply* reply)
{
    // Each reply is read once, here; its request body goes with it rather than piling up per part.
    reply->deleteLater();
    if (reply != m_reply || m_finished) {
        return;
    }
    m_reply = nullptr;
    // The connection the reply came on carries the next request. Qt's network stack leaves Nagle's
    // algorithm on, and it writes a body in pieces smaller than a segment of a fast link, so without this the
    // last piece of each part waits for the service to acknowledge the ones before it, which it may delay by
    // up to 40 ms: one stall per part, which the protocol (one part at a time) cannot hide. The initiate
    // request has no body, so its reply comes before any part.
    LowDelaySockets::applyTo(m_baseRequest.url());
    switch (m_stage) {
    case kInitiate: parseInitReply(reply); break;
    case kPart: parseUploadReply(reply); break;
    case kComplete: parseCompleteReply(reply); break;
    default: fail(); break;
    }
}

void UpyunMutipartUploader::parseInitReply(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qDebug().noquote() << reply->errorString();
        fail();
        return;
    }
    bool ok = false;
    const int next = reply->rawHeader("x-upyun-next-part-id").toInt(&ok);
    if (!reply->hasRawHeader("x-upyun-multi-uuid") || !reply->hasRawHeader("x-upyun-next-part-id") || !ok) {
        fail();
        return;
    }
    m_uploadId = QString::fromLatin1(reply->rawHeader("x-upyun-multi-uuid"));
    m_nextPartId = next;
    uploadFilePart();
}

void UpyunMutipartUploader::parseUploadReply(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError) {
        qInfo().noquote() << (reply->isOpen() ? QString::fromUtf8(reply->readAll()) : reply->errorString());
        fail();
        return;
    }
    bool ok = false;
    const int next = reply->rawHeader("x-upyun-next-part-id").toInt(&ok);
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

void UpyunMutipartUploader::parseCompleteReply(QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError) {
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
