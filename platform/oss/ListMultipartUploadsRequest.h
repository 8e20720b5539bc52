#pragma once

#include <string>

namespace oss {

// Lists a bucket's unfinished multipart uploads, one page (at most 1000) per call, by key and then by
// upload id.
class ListMultipartUploadsRequest
{
public:
    explicit ListMultipartUploadsRequest(std::string bucket) : m_bucket(std::move(bucket)) {}

    // Only keys that start with the prefix.
    void setPrefix(const std::string& prefix) { m_prefix = prefix; }
    // Start after this key and upload id (the previous page's next markers).
    void setKeyMarker(const std::string& marker) { m_keyMarker = marker; }
    void setUploadIdMarker(const std::string& marker) { m_uploadIdMarker = marker; }
    // 1 to 1000; 0 leaves the service's page size.
    void setMaxUploads(int count) { m_maxUploads = count; }

    const std::string& bucket() const { return m_bucket; }
    const std::string& prefix() const { return m_prefix; }
    const std::string& keyMarker() const { return m_keyMarker; }
    const std::string& uploadIdMarker() const { return m_uploadIdMarker; }
    int maxUploads() const { return m_maxUploads; }

private:
    std::string m_bucket;
    std::string m_prefix;
    std::string m_keyMarker;
    std::string m_uploadIdMarker;
    int m_maxUploads = 0;
};

} // namespace oss
