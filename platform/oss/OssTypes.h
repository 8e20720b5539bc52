#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The small value types the storage client's calls take and give.
namespace oss {

// One stored part of a multipart upload. A part handed to CompleteMultipartUpload needs only its number
// and ETag.
class Part
{
public:
    Part() = default;
    Part(int partNumber, std::string eTag, std::int64_t sizeBytes = 0)
        : m_partNumber(partNumber), m_eTag(std::move(eTag)), m_sizeBytes(sizeBytes)
    {
    }

    int number() const { return m_partNumber; }
    const std::string& eTag() const { return m_eTag; }
    std::int64_t sizeBytes() const { return m_sizeBytes; }

private:
    int m_partNumber = 0;
    std::string m_eTag;
    std::int64_t m_sizeBytes = 0;
};
using PartList = std::vector<Part>;

// Called on the calling thread while a request body goes out: the bytes just sent, the bytes of this
// transfer sent so far, its total, and the hook's user data.
struct ProgressHook
{
    using Handler = std::function<void(std::size_t incrementBytes, std::int64_t transferredBytes,
                                       std::int64_t totalBytes, void* userData)>;
    Handler handler;
    void* userData = nullptr;
};

// A multipart upload that was started and neither completed nor aborted.
struct PendingUpload
{
    std::string key;
    std::string uploadId;
    std::int64_t initiatedSecs = 0; // seconds since the epoch
};

// One page of unfinished uploads; when truncated, the next page starts after the two markers.
struct PendingUploadListing
{
    std::vector<PendingUpload> uploads;
    bool truncated = false;
    std::string nextKeyMarker;
    std::string nextUploadIdMarker;
};

// One page of an upload's stored parts, by part number; when truncated, the next page starts after
// nextPartNumberMarker.
struct PartListing
{
    PartList parts;
    bool truncated = false;
    int nextPartNumberMarker = 0;
};

struct ObjectMeta
{
    std::int64_t sizeBytes = 0;
    std::string eTag;
    // MD5 of the whole content, in lower-case hexadecimal; empty when the service does not say.
    std::string contentMd5;
};

struct StoredObject
{
    std::string eTag;
};

struct MultipartStart
{
    std::string uploadId;
};

struct PartReceipt
{
    std::string eTag;
};

} // namespace oss
