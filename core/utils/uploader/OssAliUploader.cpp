/*
 * Keeps a process-wide count of live workers, raised in the base constructor and lowered in its
 * destructor, and stores each worker's upload settings as byte strings that the two helpers turn
 * back into QString: the local path from the local 8-bit encoding, the object key from UTF-8.
 */
#include "OssAliUploader.h"

#include <atomic>

namespace {

std::atomic<int> g_liveWorkers{0};

} // namespace

OssAliUploader::OssAliUploader()
{
    g_liveWorkers.fetch_add(1);
}

OssAliUploader::~OssAliUploader()
{
    g_liveWorkers.fetch_sub(1);
}

int OssAliUploader::liveCount()
{
    return g_liveWorkers.load();
}

void OssAliUploader::setFileName(const std::string& fileName)
{
    m_fileName = fileName;
}

void OssAliUploader::setRemoteName(const std::string& remoteName)
{
    m_remoteName = remoteName;
}

void OssAliUploader::setEndPoint(const std::string& endPoint)
{
    m_endPoint = endPoint;
}

void OssAliUploader::setBucketName(const std::string& bucketName)
{
    m_bucketName = bucketName;
}

OssSignalObject* OssAliUploader::object()
{
    return &m_signalObject;
}

QString OssAliUploader::localFileName() const
{
    // The explicit length converts the whole string, bytes after an embedded NUL included.
    return QString::fromLocal8Bit(m_fileName.c_str(), static_cast<int>(m_fileName.size()));
}

QString OssAliUploader::remoteKey() const
{
    return QString::fromUtf8(m_remoteName.c_str(), static_cast<int>(m_remoteName.size()));
}
