#pragma once

#include "OssTypes.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace oss {

// Sends one part of a multipart upload: contentLength bytes read from content at its current position.
// The stream is shared with the caller, who may reuse it after the call.
class UploadPartRequest
{
public:
    UploadPartRequest(std::string bucket, std::string key, std::shared_ptr<std::istream> content)
        : m_bucket(std::move(bucket)), m_key(std::move(key)), m_content(std::move(content))
    {
    }

    void setContentLength(std::int64_t bytes) { m_contentLength = bytes; }
    void setUploadId(const std::string& uploadId) { m_uploadId = uploadId; }
    // 1 to 10000.
    void setPartNumber(int number) { m_partNumber = number; }
    void setTransferProgress(const ProgressHook& hook) { m_progress = hook; }

    const std::string& bucket() const { return m_bucket; }
    const std::string& key() const { return m_key; }
    const std::shared_ptr<std::istream>& content() const { return m_content; }
    std::int64_t contentLength() const { return m_contentLength; }
    const std::string& uploadId() const { return m_uploadId; }
    int partNumber() const { return m_partNumber; }
    const ProgressHook& transferProgress() const { return m_progress; }

private:
    std::string m_bucket;
    std::string m_key;
    std::shared_ptr<std::istream> m_content;
    std::int64_t m_contentLength = 0;
    std::string m_uploadId;
    int m_partNumber = 0;
    ProgressHook m_progress;
};

} // namespace oss
