/*
 * Runs a multipart upload of one file on its own thread. run() sizes the parts, then checks
 * whether the key already holds this file. If not, initUpload() adopts a pending upload whose
 * stored parts all match the file, or starts a new one. run() then sends each part not yet held
 * and ends in completeUpload(). Every request goes through the client in m_client, which
 * stopUpload() may disable from the main thread at any time. Each path ends in exactly one of
 * onUploadSuccess or onUploadFailed on m_signalObject.
 */
#include "OssMutipartUploader.h"

#include "OssContentCheck.h"

#include "OssClient.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>

OssMutipartUploader::OssMutipartUploader(QObject* parent) : QThread(parent)
{
    // Self-release: the object is deleted on its owning thread's event loop once run() returns.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

OssMutipartUploader::~OssMutipartUploader()
{
    // Normally returns at once, since deletion follows the finished signal. It guards a deletion
    // while the thread still runs.
    wait();
}

void OssMutipartUploader::startUpload()
{
    start(QThread::InheritPriority);
}

void OssMutipartUploader::stopUpload()
{
    // May come before run() has made the client; OssClientSlot then disables the client when it is
    // created.
    m_client.stop();
}

// Nothing to release here: the finished-to-deleteLater connection frees the object.
void OssMutipartUploader::disponse() {}

void OssMutipartUploader::setPartSizeBytes(qint64 bytes)
{
    // Zero or negative sizes are ignored; run() divides by the part size.
    if (bytes > 0) {
        m_partSizeBytes = bytes;
    }
}

qint64 OssMutipartUploader::expectedPartSize(int partNumber) const
{
    // Every part but the last is full. For example, a 2,500,000-byte file with 1,024,000-byte
    // parts has 3 parts, and part 3 is 2,500,000 − 2 × 1,024,000 = 452,000 bytes.
    return partNumber < m_partCount ? m_partSizeBytes : m_fileSize - (m_partCount - 1) * m_partSizeBytes;
}

void OssMutipartUploader::run()
{
    const QString fileName = localFileName();
    // Defaults must be applied before the client is made, because the client is bound to the end
    // point.
    OssClientSlot::applyDefaults(&m_bucketName, &m_endPoint);
    oss::OssClient* client = m_client.create(m_endPoint);

    const QFileInfo info(fileName);
    m_fileSize = info.exists() ? info.size() : 0;
    // Ceiling division: 2,500,000 bytes gives (2,500,000 + 1,023,999) / 1,024,000 = 3 parts. A
    // missing file counts as 0 bytes.
    const qint64 parts = (m_fileSize + m_partSizeBytes - 1) / m_partSizeBytes;
    // A count above 10,000 fails before any request, so m_partCount fits in an int.
    if (!info.exists() || parts > 10000) {
        qInfo().noquote() << fileName + QStringLiteral(" cannot be uploaded in parts");
        emit m_signalObject.onUploadFailed(fileName);
        return;
    }
    m_partCount = static_cast<int>(parts);

    // Only an object with this file's bytes is taken as this file uploaded before: the log upload deletes
    // its local copy once the upload says it is done.
    const auto stored = client->StatObject(m_bucketName, m_remoteName);
    if (stored.succeeded() && OssContentCheck::objectHoldsFile(stored.value(), fileName)) {
        emit m_signalObject.onUploadProgress(fileName, 1.0f);
        emit m_signalObject.onUploadSuccess(fileName, remoteKey());
        return;
    }
    // A missing key means a fresh upload. Any other lookup failure ends the upload rather than
    // risk overwriting. An existing object whose content differs falls through and is replaced.
    if (!stored.succeeded() && stored.failure().code() != "NoSuchKey") {
        qInfo().noquote() << QStringLiteral("StatObject fail,code:%1,message:%2,requestId:%3")
                                 .arg(QString::fromStdString(stored.failure().code()),
                                      QString::fromStdString(stored.failure().message()),
                                      QString::fromStdString(stored.failure().requestId()));
        emit m_signalObject.onUploadFailed(fileName);
        return;
    }

    if (!initUpload() || m_uploadId.empty()) {
        emit m_signalObject.onUploadFailed(fileName);
        return;
    }
    // Parts are numbered from 1. Parts taken over from an adopted upload with an ETag are skipped,
    // so only the missing ones are sent.
    for (int n = 1; n <= m_partCount; ++n) {
        const auto known = std::find_if(m_partList.begin(), m_partList.end(),
                                        [n](const oss::Part& part) { return part.number() == n; });
        if (known != m_partList.end() && !known->eTag().empty()) {
            continue;
        }
        const qint64 offset = static_cast<qint64>(n - 1) * m_partSizeBytes;
        // The last part takes what is left, which matches expectedPartSize for that number.
        const qint64 length = std::min(m_partSizeBytes, m_fileSize - offset);
        const std::string eTag = uploadPart(offset, length, n);
        // One failed part ends the whole upload. The pending upload stays on the service, where a
        // later run may adopt it.
        if (eTag.empty()) {
            emit m_signalObject.onUploadFailed(fileName);
            return;
        }
        m_partList.emplace_back(n, eTag, length);
    }
    completeUpload();
}

bool OssMutipartUploader::listAllParts(const std::string& uploadId, std::vector<oss::Part>* parts) const
{
    parts->clear();
    oss::ListPartsRequest request(m_bucketName, m_remoteName, uploadId);
    // Follows the pages of parts until the listing is no longer truncated. The parts are appended
    // in page order.
    for (;;) {
        const auto page = m_client.client()->ListParts(request);
        if (!page.succeeded()) {
            return false;
        }
        parts->insert(parts->end(), page.value().parts.begin(), page.value().parts.end());
        if (!page.value().truncated) {
            return true;
        }
        // A marker that does not move forward would repeat the same page forever, so it counts as
        // a failed listing.
        if (page.value().nextPartNumberMarker <= request.partNumberMarker()) {
            return false;
        }
        request.setPartNumberMarker(page.value().nextPartNumberMarker);
    }
}

bool OssMutipartUploader::adoptable(const std::vector<oss::Part>& parts) const
{
    // Every stored part must be one this file would send, with the bytes this file gives it: a part's
    // ETag is the MD5 of its bytes. Without that check, parts of another file of the same size would be
    // joined with this file's into the stored object.
    return std::all_of(parts.begin(), parts.end(), [this](const oss::Part& part) {
        // The range and size checks come before hashing, so a foreign part is refused without
        // reading the file.
        if (part.number() < 1 || part.number() > m_partCount || part.eTag().empty() ||
            part.sizeBytes() != expectedPartSize(part.number())) {
            return false;
        }
        const qint64 offset = static_cast<qint64>(part.number() - 1) * m_partSizeBytes;
        return OssContentCheck::partHoldsFile(part.eTag(), localFileName(), offset, part.sizeBytes());
    });
}

bool OssMutipartUploader::initUpload()
{
    oss::OssClient* client = m_client.client();
    oss::ListMultipartUploadsRequest listing(m_bucketName);
    // The prefix also matches longer keys, so the exact key is checked below.
    listing.setPrefix(m_remoteName);
    for (;;) {
        const auto page = client->ListMultipartUploads(listing);
        if (!page.succeeded()) {
            // A failed listing is not fatal: the code goes on to start a new upload.
            break;
        }
        for (const oss::PendingUpload& upload : page.value().uploads) {
            std::vector<oss::Part> parts;
            // The first pending upload of this key whose listing succeeds and whose parts all
            // match is adopted, with its uploadId and parts.
            if (upload.key != m_remoteName || !listAllParts(upload.uploadId, &parts) || !adoptable(parts)) {
                continue;
            }
            m_uploadId = upload.uploadId;
            m_partList = parts;
            return true;
        }
        if (!page.value().truncated) {
            break;
        }
        // Both markers are needed to resume a listing that stopped partway through the uploads of
        // one key.
        listing.setKeyMarker(page.value().nextKeyMarker);
        listing.setUploadIdMarker(page.value().nextUploadIdMarker);
    }
    const auto started =
        client->InitiateMultipartUpload(oss::InitiateMultipartUploadRequest(m_bucketName, m_remoteName));
    if (!started.succeeded()) {
        qInfo().noquote() << QStringLiteral("InitiateMultipartUpload fail,code:%1,message:%2,requestId:%3")
                                 .arg(QString::fromStdString(started.failure().code()),
                                      QString::fromStdString(started.failure().message()),
                                      QString::fromStdString(started.failure().requestId()));
        return false;
    }
    m_uploadId = started.value().uploadId;
    // A fresh upload holds no parts, so every part number is sent.
    m_partList.clear();
    return true;
}

std::string OssMutipartUploader::uploadPart(qint64 offset, qint64 length, int partNumber)
{
    // Each part opens its own stream, handed to the request as shared ownership. The content
    // length limits the send to this part's bytes from the seek position.
    auto content = std::make_shared<std::ifstream>(m_fileName, std::ios::in | std::ios::binary);
    content->seekg(offset);
    oss::UploadPartRequest request(m_bucketName, m_remoteName, content);
    request.setContentLength(length);
    request.setUploadId(m_uploadId);
    request.setPartNumber(partNumber);
    oss::ProgressHook hook;
    hook.userData = this;
    // The lambda captures only the part number; the uploader comes back through userData.
    hook.handler = [partNumber](size_t increment, int64_t transferred, int64_t total, void* userData) {
        static_cast<OssMutipartUploader*>(userData)->onProgress(partNumber, increment, transferred, total);
    };
    request.setTransferProgress(hook);
    const auto outcome = m_client.client()->UploadPart(request);
    if (!outcome.succeeded()) {
        qInfo().noquote() << QStringLiteral("uploadPart fail,code:%1,message:%2,requestId:%3")
                                 .arg(QString::fromStdString(outcome.failure().code()),
                                      QString::fromStdString(outcome.failure().message()),
                                      QString::fromStdString(outcome.failure().requestId()));
        return std::string();
    }
    // An empty ETag also reads as failure in run().
    return outcome.value().eTag;
}

void OssMutipartUploader::onProgress(int partNumber, size_t, int64_t transferred, int64_t)
{
    // Uses the bytes of the full parts before this one plus those sent of this one. For example,
    // part 2 with 512,000 of 2,500,000 bytes sent gives (512,000 + 1,024,000) / 2,500,000 ≈ 0.61.
    const double done = static_cast<double>(transferred + static_cast<int64_t>(partNumber - 1) * m_partSizeBytes);
    emit m_signalObject.onUploadProgress(localFileName(), static_cast<float>(done / static_cast<double>(m_fileSize)));
}

void OssMutipartUploader::completeUpload()
{
    const QString fileName = localFileName();
    // The service must still hold every part this upload knows, as this upload knows it.
    std::vector<oss::Part> listed;
    if (!listAllParts(m_uploadId, &listed)) {
        // A failed listing leaves the map empty, so the loop below reports part 1 missing and
        // fails.
        listed.clear();
    }
    std::map<int, std::string> stored;
    for (const oss::Part& part : listed) {
        stored[part.number()] = part.eTag();
    }
    std::vector<oss::Part> parts;
    for (int n = 1; n <= m_partCount; ++n) {
        const auto mine = std::find_if(m_partList.begin(), m_partList.end(),
                                       [n](const oss::Part& part) { return part.number() == n; });
        const auto there = stored.find(n);
        // Every part number must be known here and held by the service under the same ETag;
        // otherwise the upload fails without completing.
        if (mine == m_partList.end() || there == stored.end() || there->second != mine->eTag()) {
            qInfo().noquote() << QStringLiteral("part %1 is missing at completion").arg(n);
            emit m_signalObject.onUploadFailed(fileName);
            return;
        }
        // Parts go to the request in ascending number order, whatever order m_partList holds them
        // in.
        parts.push_back(*mine);
    }
    oss::CompleteMultipartUploadRequest request(m_bucketName, m_remoteName);
    request.setUploadId(m_uploadId);
    request.setPartList(parts);
    const auto outcome = m_client.client()->CompleteMultipartUpload(request);
    if (outcome.succeeded()) {
        emit m_signalObject.onUploadProgress(fileName, 1.0f);
        emit m_signalObject.onUploadSuccess(fileName, remoteKey());
    } else {
        qInfo().noquote() << QStringLiteral("CompleteMultipartUpload fail,code:%1,message:%2,requestId:%3")
                                 .arg(QString::fromStdString(outcome.failure().code()),
                                      QString::fromStdString(outcome.failure().message()),
                                      QString::fromStdString(outcome.failure().requestId()));
        emit m_signalObject.onUploadFailed(fileName);
    }
}
