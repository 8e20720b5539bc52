#pragma once

#include <string>

namespace oss {

// Lists the stored parts of one upload, one page (at most 1000 parts) per call, by part number.
class ListPartsRequest
{
public:
    ListPartsRequest(std::string bucket, std::string key, std::string uploadId)
        : m_bucket(std::move(bucket)), m_key(std::move(key)), m_uploadId(std::move(uploadId))
    {
    }

    // Start after this part number (the previous page's nextPartNumberMarker).
    void setPartNumberMarker(int marker) { m_partNumberMarker = marker; }
    // 1 to 1000; 0 leaves the service's page size.
    void setMaxParts(int count) { m_maxParts = count; }

    const std::string& bucket() const { return m_bucket; }
    const std::string& key() const { return m_key; }
    const std::string& uploadId() const { return m_uploadId; }
    int partNumberMarker() const { return m_partNumberMarker; }
    int maxParts() const { return m_maxParts; }

private:
    std::string m_bucket;
    std::string m_key;
    std::string m_uploadId;
    int m_partNumberMarker = 0;
    int m_maxParts = 0;
};

} // namespace oss
