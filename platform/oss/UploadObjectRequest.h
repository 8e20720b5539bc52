#pragma once

#include "OssTypes.h"

#include <cstdint>
#include <string>

namespace oss {

// Uploads a local file in parts and keeps a checkpoint file in checkpointDir, so that a later call for
// the same file and key continues with the parts not yet stored.
class UploadObjectRequest
{
public:
    UploadObjectRequest(std::string bucket, std::string key, std::string localFilePath, std::string checkpointDir,
                        std::int64_t partSizeBytes, int threadCount)
        : m_bucket(std::move(bucket)), m_key(std::move(key)), m_filePath(std::move(localFilePath)),
          m_checkpointDir(std::move(checkpointDir)), m_partSizeBytes(partSizeBytes), m_threadCount(threadCount)
    {
    }

    void setTransferProgress(const ProgressHook& hook) { m_progress = hook; }

    const std::string& bucket() const { return m_bucket; }
    const std::string& key() const { return m_key; }
    const std::string& filePath() const { return m_filePath; }
    const std::string& checkpointDir() const { return m_checkpointDir; }
    std::int64_t partSizeBytes() const { return m_partSizeBytes; }
    // Parts go out one after the other on the calling thread whatever this says.
    int threadCount() const { return m_threadCount; }
    const ProgressHook& transferProgress() const { return m_progress; }

private:
    std::string m_bucket;
    std::string m_key;
    std::string m_filePath;
    std::string m_checkpointDir;
    std::int64_t m_partSizeBytes = 0;
    int m_threadCount = 1;
    ProgressHook m_progress;
};

} // namespace oss
