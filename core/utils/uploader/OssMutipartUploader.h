#pragma once

#include "OssAliUploader.h"
#include "OssClientSlot.h"

#include <QThread>

#include <string>
#include <vector>

namespace oss {
class Part;
}

// Uploads a file to object storage in parts of 1,024,000 bytes, on a thread of its own, resuming an
// unfinished upload of the same key whose stored parts all hold this file's bytes (each part's ETag is the
// MD5 of the file's bytes at its place). An empty bucket or end point makes it use the deployment's
// defaults. An object already stored under the key with the file's size and content MD5 counts as this
// upload, done. Created on the main thread without a parent; deletes itself there once its thread
// has finished.
class OssMutipartUploader : public QThread, public OssAliUploader
{
    Q_OBJECT
public:
    static constexpr qint64 kPartSizeBytes = 1024000;

    explicit OssMutipartUploader(QObject* parent = nullptr);
    ~OssMutipartUploader() override;

    void startUpload() override;
    void stopUpload() override;
    void disponse() override;

    // Tests reach many parts with a small file through a smaller part size; before startUpload().
    void setPartSizeBytes(qint64 bytes);

    // Called on the worker thread while part partNumber goes out.
    void onProgress(int partNumber, size_t increment, int64_t transferred, int64_t total);

protected:
    void run() override;

private:
    bool initUpload();
    bool adoptable(const std::vector<oss::Part>& parts) const;
    bool listAllParts(const std::string& uploadId, std::vector<oss::Part>* parts) const;
    std::string uploadPart(qint64 offset, qint64 length, int partNumber);
    void completeUpload();
    qint64 expectedPartSize(int partNumber) const;

    OssClientSlot m_client;
    std::vector<oss::Part> m_partList;
    std::string m_uploadId;
    qint64 m_fileSize = 0;
    int m_partCount = 0;
    qint64 m_partSizeBytes = kPartSizeBytes;
};
