/*
 * Runs one upload on a thread of its own. run() fills in the default bucket and end point, makes a
 * client through the slot, and skips the transfer when the stored object already holds this file's
 * bytes; otherwise it hands the file to the library's resumable upload with a progress hook that
 * reports back through onProgress. Each of run()'s three outcomes emits exactly one success or
 * failure signal, and stopUpload() reaches the client through the slot, on any thread.
 */
#include "OssAppendUploader.h"

#include "OssContentCheck.h"

#include "OssClient.h"

#include <QDebug>
#include <QFileInfo>

namespace {

void _process_callback(size_t, int64_t transferred, int64_t total, void* userData)
{
    // A zero or negative total would divide by zero; a share above 1 is dropped, so the reported
    // progress stays between 0 and 1.
    if (total <= 0) {
        return;
    }
    const double ratio = static_cast<double>(transferred) / static_cast<double>(total);
    if (ratio <= 1.0) {
        static_cast<OssAppendUploader*>(userData)->onProgress(ratio);
    }
}

} // namespace

OssAppendUploader::OssAppendUploader(QObject* parent) : QThread(parent)
{
    // Deletes itself once the thread ends, so disponse() has nothing left to do.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

OssAppendUploader::~OssAppendUploader()
{
    // Waits for run() to return, so deleting the object while its thread still runs does not free
    // it under run().
    wait();
}

void OssAppendUploader::startUpload()
{
    start(QThread::InheritPriority);
}

void OssAppendUploader::stopUpload()
{
    m_client.stop();
}

void OssAppendUploader::disponse() {}

void OssAppendUploader::setPartSizeBytes(qint64 bytes)
{
    // Zero or negative sizes are ignored and the previous part size is kept.
    if (bytes > 0) {
        m_partSizeBytes = bytes;
    }
}

void OssAppendUploader::onProgress(double ratio)
{
    emit m_signalObject.onUploadProgress(localFileName(), static_cast<float>(ratio));
}

void OssAppendUploader::run()
{
    const QString fileName = localFileName();
    OssClientSlot::applyDefaults(&m_bucketName, &m_endPoint);
    oss::OssClient* client = m_client.create(m_endPoint);

    const QFileInfo info(fileName);
    const auto stored = client->StatObject(m_bucketName, m_remoteName);
    // Only an object with this file's bytes is this file uploaded before (see OssContentCheck).
    if (stored.succeeded() && OssContentCheck::objectHoldsFile(stored.value(), fileName)) {
        emit m_signalObject.onUploadProgress(fileName, 1.0f);
        emit m_signalObject.onUploadSuccess(fileName, remoteKey());
        return;
    }
    const std::string checkpointDir = info.absolutePath().toLocal8Bit().toStdString();
    oss::UploadObjectRequest request(m_bucketName, m_remoteName, m_fileName, checkpointDir, m_partSizeBytes,
                                     kThreadCount);
    oss::ProgressHook hook;
    hook.handler = _process_callback;
    hook.userData = this;
    request.setTransferProgress(hook);
    const auto outcome = client->ResumableUploadObject(request);
    if (outcome.succeeded()) {
        qInfo().noquote() << fileName + QStringLiteral(" upload success !");
        emit m_signalObject.onUploadProgress(fileName, 1.0f);
        emit m_signalObject.onUploadSuccess(fileName, remoteKey());
    } else {
        qInfo().noquote() << QString::fromStdString(outcome.failure().message());
        emit m_signalObject.onUploadFailed(fileName);
    }
}
