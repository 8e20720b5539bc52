#pragma once

#include "OssSignalObject.h"

#include <string>

// What every upload worker offers the upload front (OssUploadThread): the settings, the sender of its
// results, and start, stop and release. Settings are byte strings: the local path in the local 8-bit
// encoding, the object key in UTF-8, end point and bucket in the local 8-bit encoding. They are set
// before startUpload() and not changed afterwards.
//
// A worker reports exactly one onUploadSuccess or onUploadFailed through object(), progress before it,
// and progress 1 immediately before a success. Who deletes a worker depends on the worker (disponse()).
class OssAliUploader
{
public:
    virtual void setFileName(const std::string& fileName);
    virtual void setRemoteName(const std::string& remoteName);
    virtual void setEndPoint(const std::string& endPoint);
    virtual void setBucketName(const std::string& bucketName);
    // The sender for every connection to the worker's results.
    virtual OssSignalObject* object();
    virtual void startUpload() = 0;
    // Ends the upload through its failure path; effective even before the upload has begun.
    virtual void stopUpload() = 0;
    // Called by the front after the result; the worker then answers for its own end.
    virtual void disponse() = 0;

    // Workers alive in the process (tests wait for workers to be gone).
    static int liveCount();

protected:
    OssAliUploader();
    // Workers are deleted as the QObjects they also are, never through this base.
    ~OssAliUploader();
    OssAliUploader(const OssAliUploader&) = delete;
    OssAliUploader& operator=(const OssAliUploader&) = delete;

    QString localFileName() const;
    QString remoteKey() const;

    std::string m_fileName;
    std::string m_remoteName;
    std::string m_endPoint;
    std::string m_bucketName;
    OssSignalObject m_signalObject;
};
