#include "KLVideoRecordUploader.h"

#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "OssUploadThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

KLVideoRecordUploader::KLVideoRecordUploader() : QObject(nullptr) {}

KLVideoRecordUploader::~KLVideoRecordUploader()
{
    // The front ends a transfer still running when it goes; its result then reaches nobody.
    if (uploadThread != nullptr) {
        uploadThread->disconnect(this);
        delete uploadThread;
    }
}

void KLVideoRecordUploader::setNodeName(const QString& name)
{
    nodeName = name;
}

void KLVideoRecordUploader::setEndPoint(const QString& value)
{
    endPoint = value;
}

void KLVideoRecordUploader::setBucketName(const QString& bucket)
{
    bucketName = bucket;
}

void KLVideoRecordUploader::setRemotePrefix(const QString& prefix)
{
    remotePrefix = prefix;
}

void KLVideoRecordUploader::setWebUrl(const QString& url)
{
    webUrl = url;
}

void KLVideoRecordUploader::setVideoPath(const QString& path)
{
    videoPath = path;
    const QFileInfo info(path);
    videoDir = info.absolutePath();
    folderName = QFileInfo(videoDir).fileName();
}

void KLVideoRecordUploader::setRecordRoot(const QString& root)
{
    recordRoot = root;
}

void KLVideoRecordUploader::setWorkerFactory(KLUploadWorkerFactory factory)
{
    workerFactory = std::move(factory);
}

QString KLVideoRecordUploader::objectKey() const
{
    return QStringLiteral("%1/%2").arg(remotePrefix, QFileInfo(videoPath).fileName());
}

void KLVideoRecordUploader::start()
{
    if (uploadThread != nullptr || reporting)
        return;
    // What the report will say was sent, and what the file must still be for it to be deleted.
    const QFileInfo file(videoPath);
    startSizeBytes = file.exists() ? file.size() : -1;
    startModified = file.exists() ? file.lastModified() : QDateTime();
    storedName.clear();
    uploadThread = workerFactory ? workerFactory() : new OssUploadThread;
    connect(uploadThread, &KLUploadWorker::onUploadSuccess, this, &KLVideoRecordUploader::onUploadSuccess);
    connect(uploadThread, &KLUploadWorker::onUploadFailed, this, &KLVideoRecordUploader::onUploadFailed);
    connect(uploadThread, &KLUploadWorker::onUploadProgress, this, &KLVideoRecordUploader::onUploadProgress);
    uploadThread->setUploadNode(nodeName);
    uploadThread->setFileName(videoPath);
    uploadThread->setEndPoint(endPoint);
    uploadThread->setBucketName(bucketName);
    uploadThread->setRemoteName(objectKey());
    uploadThread->start();
}

void KLVideoRecordUploader::stop()
{
    if (uploadThread != nullptr)
        uploadThread->stop();
}

void KLVideoRecordUploader::releaseWorker()
{
    // The worker is inside its own signal; it goes once that has returned.
    if (uploadThread == nullptr)
        return;
    uploadThread->disconnect(this);
    uploadThread->deleteLater();
    uploadThread = nullptr;
}

void KLVideoRecordUploader::onUploadProgress(QString fileName, float progress)
{
    emit onRecordUploadProgress(fileName, progress);
}

void KLVideoRecordUploader::onUploadFailed(QString fileName)
{
    Q_UNUSED(fileName)
    releaseWorker();
    qDebug().noquote() << QStringLiteral("upload failed");
    emit onRecordUploadFailed(videoPath);
}

bool KLVideoRecordUploader::isAsUploaded() const
{
    const QFileInfo file(videoPath);
    return startSizeBytes >= 0 && file.exists() && file.size() == startSizeBytes &&
           file.lastModified() == startModified;
}

void KLVideoRecordUploader::onUploadSuccess(QString fileName, QString remoteName, QString node)
{
    Q_UNUSED(fileName)
    Q_UNUSED(node)
    releaseWorker();
    if (!isAsUploaded()) {
        // The worker read a file that changed under it: the object may hold a mix of old and new bytes,
        // which no report may point at.
        qInfo().noquote() << QStringLiteral("recording changed while it uploaded, it stays for a later upload : ") +
                                 videoPath;
        emit onRecordUploadFailed(videoPath);
        return;
    }
    storedName = remoteName;
    requestVideoUploaded();
}

void KLVideoRecordUploader::requestVideoUploaded()
{
    reporting = true;
    const QString fileName = QFileInfo(videoPath).fileName();
    // The address the object is served at: Upyun's worker stores it under a name of its own.
    const QString url = QLatin1Char('/') + storedName;
    KLHttpRequest* request = KLHttpApi::requestVideoRecord(url, fileName, webUrl, folderName, startSizeBytes);
    connect(request, &KLHttpRequest::onSuccess, this, &KLVideoRecordUploader::onRequestVideoSuccess);
    connect(request, &KLHttpRequest::onFail, this, &KLVideoRecordUploader::onRequestVideoFail);
}

void KLVideoRecordUploader::onRequestVideoSuccess(const QString& reply)
{
    reporting = false;
    // A reply the API refused still parses as JSON; only its own "1" confirms the recording, and an
    // unconfirmed recording must stay on disk to be reported again.
    const QJsonObject object = QJsonDocument::fromJson(reply.toUtf8()).object();
    const QJsonValue status = object.value(QStringLiteral("status"));
    if (status.toString() != QLatin1String("1")) {
        qInfo().noquote() << QStringLiteral("recording report not confirmed, the file stays : ") + videoPath;
        emit onRecordUploadFailed(videoPath);
        return;
    }
    if (!isAsUploaded()) {
        // Written to while the report was under way: what the school now points at is the earlier file,
        // and the newer bytes exist only here.
        qInfo().noquote() << QStringLiteral("recording changed after its upload, it stays for a later upload : ") +
                                 videoPath;
        emit onRecordUploadFailed(videoPath);
        return;
    }
    QFile::remove(videoPath);
    removeEmptyFolders();
    emit onRecordUploadSuccess(videoPath);
}

void KLVideoRecordUploader::onRequestVideoFail(int type, int code, const QString& message)
{
    Q_UNUSED(type)
    Q_UNUSED(code)
    Q_UNUSED(message)
    reporting = false;
    emit onRecordUploadFailed(videoPath);
}

void KLVideoRecordUploader::removeEmptyFolders()
{
    // Only folders strictly inside the root go, from the lesson folder upwards, and only while they are
    // empty of visible entries; a folder holding hidden entries stays (rmdir refuses it).
    const QString root =
        QDir::cleanPath(QFileInfo(recordRoot.isEmpty() ? KLConfig::recordPath() : recordRoot).absoluteFilePath());
    QString dir = QDir::cleanPath(videoDir);
    while (dir.startsWith(root + QLatin1Char('/')) && dir != root) {
        if (!KLConfig::isDirEmpty(dir) || !QDir().rmdir(dir))
            return;
        dir = QFileInfo(dir).absolutePath();
    }
}
