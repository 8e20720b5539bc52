#pragma once

#include "OssAliUploader.h"
#include "OssClientSlot.h"

#include <QThread>

// Uploads a file through the storage library's own resumable upload, which keeps a checkpoint beside the
// file so that a later upload of the same file continues. Not chosen by the upload front. An empty bucket
// or end point makes it use the deployment's defaults. Created on the main thread without a parent;
// deletes itself there once its thread has finished.
class OssAppendUploader : public QThread, public OssAliUploader
{
    Q_OBJECT
public:
    static constexpr qint64 kPartSizeBytes = 1048576000;
    static constexpr int kThreadCount = 3;

    explicit OssAppendUploader(QObject* parent = nullptr);
    ~OssAppendUploader() override;

    void startUpload() override;
    void stopUpload() override;
    void disponse() override;

    // Tests use smaller parts; before startUpload().
    void setPartSizeBytes(qint64 bytes);

    // Called on the worker thread with the uploaded share.
    void onProgress(double ratio);

protected:
    void run() override;

private:
    OssClientSlot m_client;
    qint64 m_partSizeBytes = kPartSizeBytes;
};
