#pragma once

#include "OssTypes.h"

#include <string>

namespace oss {

// Joins the listed parts, in ascending part number, into the object; each part's ETag must be the one
// the service gave it.
class CompleteMultipartUploadRequest
{
public:
    CompleteMultipartUploadRequest(std::string bucket, std::string key)
        : m_bucket(std::move(bucket)), m_key(std::move(key))
    {
    }

    void setUploadId(const std::string& uploadId) { m_uploadId = uploadId; }
    void setPartList(const PartList& parts) { m_parts = parts; }

    const std::string& bucket() const { return m_bucket; }
    const std::string& key() const { return m_key; }
    const std::string& uploadId() const { return m_uploadId; }
    const PartList& partList() const { return m_parts; }

private:
    std::string m_bucket;
    std::string m_key;
    std::string m_uploadId;
    PartList m_parts;
};

} // namespace oss
