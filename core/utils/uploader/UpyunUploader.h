#pragma once

#include "OssAliUploader.h"

#include <QString>
#include <QThread>

class UpyunMutipartUploader;

// The upload worker for the "upyun" node: drives one UpyunMutipartUploader on the thread that starts it
// (its own thread is never started) and passes its results on. disponse() deletes the worker and its
// engine on the next turn of the event loop.
class UpyunUploader : public QThread, public OssAliUploader
{
public:
    explicit UpyunUploader(QObject* parent = nullptr);
    ~UpyunUploader() override;

    void startUpload() override;
    void stopUpload() override;
    void disponse() override;

    void onUpyunUploadSuccess(QString fileName, QString remoteName);
    void onUpyunUploadProgress(QString fileName, float progress);
    void onUpyunUploadFailed(QString fileName);

private:
    UpyunMutipartUploader* m_engine = nullptr;
    bool m_stopped = false;
};
