#pragma once

#include "OssAliUploader.h"
#include "OssClientSlot.h"

#include <QThread>

// Uploads a small file to object storage in one put, on a thread of its own. An empty bucket or end
// point makes it use the deployment's default bucket and end point. Created on the main thread without a
// parent; deletes itself there once its thread has finished.
class OssSigleObjectUploader : public QThread, public OssAliUploader
{
    Q_OBJECT
public:
    explicit OssSigleObjectUploader(QObject* parent = nullptr);
    ~OssSigleObjectUploader() override;

    void startUpload() override;
    void stopUpload() override;
    void disponse() override;

protected:
    void run() override;

private:
    OssClientSlot m_client;
};
