#pragma once

#include "CallResult.h"
#include "ClientConfiguration.h"
#include "CompleteMultipartUploadRequest.h"
#include "InitiateMultipartUploadRequest.h"
#include "ListMultipartUploadsRequest.h"
#include "ListPartsRequest.h"
#include "OssExport.h"
#include "OssTypes.h"
#include "UploadObjectRequest.h"
#include "UploadPartRequest.h"

#include <memory>
#include <string>

namespace oss {

// A client of the object-storage service at one end point, signing every request with one access key
// pair (the secret never leaves the process).
//
// The end point is a base address: "host:port" (plain HTTP), or "http://" / "https://" followed by a host,
// an optional port and an optional path under which the service answers.
//
// Calls block the calling thread until the service has answered. One thread makes the calls; only
// DisableRequest may come from another thread, at any time, while the client exists.
class OSS_API OssClient
{
public:
    OssClient(const std::string& endPoint, const std::string& accessKeyId, const std::string& accessKeySecret,
              const ClientConfiguration& configuration);
    ~OssClient();
    OssClient(const OssClient&) = delete;
    OssClient& operator=(const OssClient&) = delete;

    // True when the object exists; false when it does not or the question failed.
    bool DoesObjectExist(const std::string& bucket, const std::string& key) const;
    // Size, ETag and (when the service knows it) content MD5 of a stored object; the failure code
    // "NoSuchKey" when there is none.
    CallResult<ObjectMeta> StatObject(const std::string& bucket, const std::string& key) const;
    // Stores the whole local file under the key, replacing any object there.
    CallResult<StoredObject> PutObject(const std::string& bucket, const std::string& key,
                                       const std::string& localFilePath) const;

    CallResult<PendingUploadListing> ListMultipartUploads(const ListMultipartUploadsRequest& request) const;
    CallResult<PartListing> ListParts(const ListPartsRequest& request) const;
    CallResult<MultipartStart> InitiateMultipartUpload(const InitiateMultipartUploadRequest& request) const;
    CallResult<PartReceipt> UploadPart(const UploadPartRequest& request) const;
    CallResult<StoredObject> CompleteMultipartUpload(const CompleteMultipartUploadRequest& request) const;
    // Drops an unfinished upload and its parts.
    CallResult<MultipartStart> AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                                    const std::string& uploadId) const;
    CallResult<StoredObject> ResumableUploadObject(const UploadObjectRequest& request) const;

    // Ends the request in progress (it fails with "RequestDisabled") and refuses every later one.
    // Any thread.
    void DisableRequest();
    bool isRequestDisabled() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace oss
