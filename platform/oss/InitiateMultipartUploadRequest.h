#pragma once

#include <string>

namespace oss {

// Starts a multipart upload of one key; the service answers with a new upload id.
class InitiateMultipartUploadRequest
{
public:
    InitiateMultipartUploadRequest(std::string bucket, std::string key)
        : m_bucket(std::move(bucket)), m_key(std::move(key))
    {
    }

    const std::string& bucket() const { return m_bucket; }
    const std::string& key() const { return m_key; }

private:
    std::string m_bucket;
    std::string m_key;
};

} // namespace oss
