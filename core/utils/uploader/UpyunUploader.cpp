/*
 * Runs one UpyunMutipartUploader under this worker's settings and repeats its success, progress
 * and failure signals on this worker's own signal object. The engine is created on the first
 * startUpload() and deleted with the worker; a stopUpload() that comes before the start makes that
 * start fail at once.
 */
#include "UpyunUploader.h"

#include "UpyunMutipartUploader.h"

UpyunUploader::UpyunUploader(QObject* parent) : QThread(parent) {}

UpyunUploader::~UpyunUploader()
{
    delete m_engine;
}

void UpyunUploader::startUpload()
{
    if (m_engine) {
        return;
    }
    // Stopped before it began: the failure is still reported, and no engine is made.
    if (m_stopped) {
        emit m_signalObject.onUploadFailed(localFileName());
        return;
    }
    m_engine = new UpyunMutipartUploader;
    // Connected before the engine starts, because its startUpload() can fail at once (for example,
    // a missing local file), and that failure must already reach this worker.
    OssSignalObject* results = m_engine->object();
    connect(results, &OssSignalObject::onUploadSuccess, this, &UpyunUploader::onUpyunUploadSuccess);
    connect(results, &OssSignalObject::onUploadProgress, this, &UpyunUploader::onUpyunUploadProgress);
    connect(results, &OssSignalObject::onUploadFailed, this, &UpyunUploader::onUpyunUploadFailed);
    m_engine->setBucketName(m_bucketName);
    m_engine->setEndPoint(m_endPoint);
    m_engine->setFileName(m_fileName);
    m_engine->setRemoteName(m_remoteName);
    m_engine->startUpload();
}

void UpyunUploader::stopUpload()
{
    m_stopped = true;
    if (m_engine) {
        m_engine->stopUpload();
    }
}

void UpyunUploader::disponse()
{
    deleteLater();
}

void UpyunUploader::onUpyunUploadSuccess(QString fileName, QString remoteName)
{
    emit m_signalObject.onUploadSuccess(fileName, remoteName);
}

void UpyunUploader::onUpyunUploadProgress(QString fileName, float progress)
{
    emit m_signalObject.onUploadProgress(fileName, progress);
}

void UpyunUploader::onUpyunUploadFailed(QString fileName)
{
    emit m_signalObject.onUploadFailed(fileName);
}
