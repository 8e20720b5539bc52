/*
 * The main-thread front that picks one upload worker per start(), copies the settings into it and
 * relays its signals. The first success or failure releases the worker, so the front can start
 * again. Names are held as 8-bit strings and converted back for the size check.
 */
#include "OssUploadThread.h"

#include "OssMutipartUploader.h"
#include "OssSigleObjectUploader.h"
#include "UpyunUploader.h"

#include "OssSdk.h"

#include <QFileInfo>

namespace {

const QString kUpyunNode = QStringLiteral("upyun");

} // namespace

OssUploadThread::OssUploadThread(QObject* parent) : KLUploadWorker(parent) {}

OssUploadThread::~OssUploadThread()
{
    // A worker on its own thread finishes and releases itself; its results go nowhere. The Upyun worker
    // lives on this thread's event loop and would never be released, so it goes now.
    if (m_worker) {
        // Disconnecting first means no result of the worker reaches this object while it is being
        // destroyed.
        m_worker->object()->disconnect(this);
        m_worker->disponse();
    }
}

void OssUploadThread::setUploadNode(const QString& node)
{
    m_uploadNode = node;
}

void OssUploadThread::setFileName(const QString& path)
{
    m_fileName = path.toLocal8Bit().toStdString();
}

void OssUploadThread::setRemoteName(const QString& key)
{
    // The key is UTF-8; the path, end point and bucket use the local 8-bit encoding.
    m_remoteName = key.toUtf8().toStdString();
}

void OssUploadThread::setEndPoint(const QString& endPoint)
{
    m_endPoint = endPoint.toLocal8Bit().toStdString();
}

void OssUploadThread::setBucketName(const QString& bucket)
{
    m_bucketName = bucket.toLocal8Bit().toStdString();
}

OssUploadThread::WorkerKind OssUploadThread::workerKindFor(const QString& node, const QString& localPath)
{
    if (node == kUpyunNode) {
        return WorkerKind::Upyun;
    }
    const QFileInfo info(localPath);
    const qint64 size = info.exists() ? info.size() : 0;
    // The cut is strict: 1,023,999 bytes goes in one put and 1,024,000 bytes in parts. A missing
    // file goes in one put, where it fails.
    return size > kSingleObjectMaxBytes ? WorkerKind::Multipart : WorkerKind::SingleObject;
}

void OssUploadThread::start()
{
    if (m_worker) {
        // A second start() while a worker runs is ignored; release() clears m_worker so a later
        // start() can run.
        return;
    }
    const QString path = QString::fromLocal8Bit(m_fileName.c_str(), static_cast<int>(m_fileName.size()));
    OssAliUploader* worker = nullptr;
    switch (workerKindFor(m_uploadNode, path)) {
    case WorkerKind::Upyun: worker = new UpyunUploader; break;
    case WorkerKind::Multipart: worker = new OssMutipartUploader; break;
    case WorkerKind::SingleObject: worker = new OssSigleObjectUploader; break;
    }
    m_worker = worker;
    worker->setEndPoint(m_endPoint);
    worker->setRemoteName(m_remoteName);
    worker->setFileName(m_fileName);
    worker->setBucketName(m_bucketName);
    // The connections are made before startUpload(), so no early result is lost.
    connect(worker->object(), &OssSignalObject::onUploadSuccess, this, &OssUploadThread::onOssUploadSuccess);
    connect(worker->object(), &OssSignalObject::onUploadProgress, this, &OssUploadThread::onOssUploadProgress);
    connect(worker->object(), &OssSignalObject::onUploadFailed, this, &OssUploadThread::onOssUploadFailed);
    worker->startUpload();
}

void OssUploadThread::stop()
{
    if (m_worker) {
        m_worker->stopUpload();
    }
}

void OssUploadThread::initSDK()
{
    oss::InitializeSdk();
}

void OssUploadThread::unInitSDK()
{
    oss::ShutdownSdk();
}

void OssUploadThread::release()
{
    if (m_worker) {
        // Disconnecting before disponse() keeps late signals from the worker out of this object.
        // Clearing m_worker lets isUploading() report idle.
        m_worker->object()->disconnect(this);
        m_worker->disponse();
        m_worker = nullptr;
    }
}

void OssUploadThread::onOssUploadSuccess(QString fileName, QString remoteName)
{
    // The release comes before the emit, so a receiver may call start() again from within the
    // signal.
    release();
    emit onUploadSuccess(fileName, remoteName, m_uploadNode);
}

void OssUploadThread::onOssUploadFailed(QString fileName)
{
    release();
    emit onUploadFailed(fileName);
}

void OssUploadThread::onOssUploadProgress(QString fileName, float progress)
{
    emit onUploadProgress(fileName, progress);
}
