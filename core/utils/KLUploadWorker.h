#pragma once

#include <QObject>
#include <QString>

#include <functional>

// One upload of one local file to cloud storage, as the log upload drives it: set the file, the object
// key and where it goes, start(), then wait for exactly one of onUploadSuccess or onUploadFailed.
// Main thread only; a worker that uploads on a thread of its own delivers its signals queued.
//
// The cloud-storage upload front implements this; tests put a fake behind it.
class KLUploadWorker : public QObject
{
    Q_OBJECT
public:
    explicit KLUploadWorker(QObject* parent = nullptr) : QObject(parent) {}
    ~KLUploadWorker() override = default;

    // The node name; "upyun" selects Upyun's protocol, anything else object storage.
    virtual void setUploadNode(const QString& node) = 0;
    virtual void setFileName(const QString& path) = 0;
    virtual void setEndPoint(const QString& endPoint) = 0;
    virtual void setBucketName(const QString& bucket) = 0;
    virtual void setRemoteName(const QString& key) = 0;
    // Does nothing while an upload of this worker runs.
    virtual void start() = 0;
    // Ends a running upload through onUploadFailed; does nothing when idle.
    virtual void stop() = 0;

signals:
    // remoteName is the object name as stored, nodeName the node set with setUploadNode.
    void onUploadSuccess(QString fileName, QString remoteName, QString nodeName);
    void onUploadFailed(QString fileName);
    // progress: the uploaded share, 0 to 1.
    void onUploadProgress(QString fileName, float progress);
};

// Makes a new worker without a parent; its user owns it and deletes it after its result.
using KLUploadWorkerFactory = std::function<KLUploadWorker*()>;
