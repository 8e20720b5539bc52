#pragma once

#include "KLUploadWorker.h"

#include <QString>

#include <string>

class OssAliUploader;

// The front of every upload to cloud storage: one object per upload. Set the node, file, key, end point
// and bucket, start(), and wait for onUploadSuccess or onUploadFailed (progress before them). The node
// "upyun" (exactly) uploads through Upyun's multipart protocol on this thread's event loop; any other node
// uploads to object storage on a worker thread: files of 1,024,000 bytes or more in parts, smaller ones in
// one put. The object can be started again after each result. Credentials come from the deployment.
//
// Main thread only. The caller owns the front; the workers release themselves.
class OssUploadThread : public KLUploadWorker
{
    Q_OBJECT
public:
    enum class WorkerKind
    {
        Upyun,
        SingleObject,
        Multipart
    };
    static constexpr qint64 kSingleObjectMaxBytes = 1023999;

    explicit OssUploadThread(QObject* parent = nullptr);
    ~OssUploadThread() override;

    void setUploadNode(const QString& node) override;
    void setFileName(const QString& path) override;
    void setRemoteName(const QString& key) override;
    void setEndPoint(const QString& endPoint) override;
    void setBucketName(const QString& bucket) override;
    // Does nothing while an upload runs.
    void start() override;
    // Ends the running upload through onUploadFailed; does nothing when idle.
    void stop() override;

    // Start and shut down the storage library, once each per process (the log upload does it).
    static void initSDK();
    static void unInitSDK();

    // The worker start() picks for the node and the local file (a missing file counts as 0 bytes).
    static WorkerKind workerKindFor(const QString& node, const QString& localPath);

    bool isUploading() const { return m_worker != nullptr; }

private:
    void onOssUploadSuccess(QString fileName, QString remoteName);
    void onOssUploadFailed(QString fileName);
    void onOssUploadProgress(QString fileName, float progress);
    void release();

    QString m_uploadNode;
    std::string m_fileName;
    std::string m_remoteName;
    std::string m_endPoint;
    std::string m_bucketName;
    OssAliUploader* m_worker = nullptr;
};
