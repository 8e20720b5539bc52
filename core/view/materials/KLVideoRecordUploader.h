#pragma once

#include "KLUploadWorker.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

// One attempt to upload one class recording: the file goes to cloud storage under
// "<remotePrefix>/<file name>", then the upload is reported to the school API with the name the storage
// worker stored the object under (Upyun picks a name of its own) and the size the file had when the
// transfer began; only when the API confirms it ("status" "1") is the local file deleted, with the
// lesson folder and the empty folders above it up to (not including) the recordings root.
//
// A recording still being written, or replaced, while it uploads must not be lost: its size and
// modification time are taken when the transfer starts, and a file that no longer matches them once
// the transfer has finished is not reported, and one that no longer matches them once the report is
// confirmed is not deleted. Either attempt ends as a failure, so the file is uploaded again later.
//
// Exactly one of onRecordUploadSuccess or
// onRecordUploadFailed ends each started attempt, and it is the last thing the uploader does in that
// step, so a receiver may delete the uploader from within it. The storage worker is freed after its
// result.
//
// Main thread only. Created without a parent; its user owns it.
class KLVideoRecordUploader : public QObject
{
    Q_OBJECT
public:
    KLVideoRecordUploader();
    ~KLVideoRecordUploader() override;

    void setNodeName(const QString& name);
    void setEndPoint(const QString& endPoint);
    void setBucketName(const QString& bucket);
    // "tolvane-record/video/<lesson folder>", no trailing slash.
    void setRemotePrefix(const QString& prefix);
    void setWebUrl(const QString& url);
    // The recording's absolute path; its folder names the teacher-lesson.
    void setVideoPath(const QString& path);
    // The folder the clean-up after a confirmed upload stops at (it is kept, and nothing outside it is
    // touched). KLConfig::recordPath() unless set.
    void setRecordRoot(const QString& root);
    // Where storage workers come from: the cloud-storage upload front unless set.
    void setWorkerFactory(KLUploadWorkerFactory factory);

    // Starts the transfer; does nothing while one runs.
    void start();
    // Ends a running transfer (reported as failure). Does nothing before start or once the transfer has
    // finished: a report under way completes.
    void stop();

    // "<remotePrefix>/<file name>".
    QString objectKey() const;
    bool isTransferring() const { return uploadThread != nullptr; }

signals:
    void onRecordUploadFailed(QString videoPath);
    // progress: the share transferred, 0 to 1.
    void onRecordUploadProgress(QString filePath, float progress);
    void onRecordUploadSuccess(QString videoPath);

private:
    void onUploadSuccess(QString fileName, QString remoteName, QString nodeName);
    void onUploadFailed(QString fileName);
    void onUploadProgress(QString fileName, float progress);
    void requestVideoUploaded();
    void onRequestVideoSuccess(const QString& reply);
    void onRequestVideoFail(int type, int code, const QString& message);
    void releaseWorker();
    void removeEmptyFolders();
    // True while the file has the size and modification time it had when the transfer started.
    bool isAsUploaded() const;

    QString nodeName;
    QString endPoint;
    QString bucketName;
    QString remotePrefix;
    QString webUrl;
    QString videoDir;
    QString folderName;
    QString videoPath;
    QString recordRoot;
    KLUploadWorkerFactory workerFactory;
    KLUploadWorker* uploadThread = nullptr; // owned while the transfer runs
    bool reporting = false;
    qint64 startSizeBytes = -1; // of the file when the transfer started; -1: it was not there
    QDateTime startModified;
    QString storedName; // the object's name as the worker stored it
};
