/*
 * Uploads one file in a single put on its own thread. The bucket and end point are defaulted
 * before the client is made in run(). One of onUploadSuccess or onUploadFailed follows, and the
 * finished signal then deletes the object. stopUpload() may disable the client even before it
 * exists.
 */
#include "OssSigleObjectUploader.h"

#include "OssClient.h"

#include <QDebug>

OssSigleObjectUploader::OssSigleObjectUploader(QObject* parent) : QThread(parent)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

OssSigleObjectUploader::~OssSigleObjectUploader()
{
    wait();
}

void OssSigleObjectUploader::startUpload()
{
    start(QThread::InheritPriority);
}

void OssSigleObjectUploader::stopUpload()
{
    m_client.stop();
}

void OssSigleObjectUploader::disponse() {}

void OssSigleObjectUploader::run()
{
    const QString fileName = localFileName();
    OssClientSlot::applyDefaults(&m_bucketName, &m_endPoint);
    oss::OssClient* client = m_client.create(m_endPoint);
    // Blocking call on the worker thread; a stop from the main thread turns it into the failure
    // branch.
    const auto outcome = client->PutObject(m_bucketName, m_remoteName, m_fileName);
    if (outcome.succeeded()) {
        qInfo().noquote() << fileName + QStringLiteral(" upload success !");
        emit m_signalObject.onUploadProgress(fileName, 1.0f);
        emit m_signalObject.onUploadSuccess(fileName, remoteKey());
    } else {
        qInfo().noquote() << QString::fromStdString(outcome.failure().message());
        emit m_signalObject.onUploadFailed(fileName);
    }
}
