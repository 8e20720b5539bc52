#pragma once

#include <QString>

#include <string>

namespace oss {
struct ObjectMeta;
}

// Whether what object storage holds is a local file's bytes, judged by content, never by size alone: the
// uploads take a match as their work done, and the log upload then deletes its local copy. Any thread.
class OssContentCheck
{
public:
    // True when the stored object is known to hold the file's bytes: its size, and its content MD5 (or,
    // when the service gives none, its ETag when that is a single put's MD5). A multipart ETag is no
    // digest of the content, so such an object without a content MD5 is never taken as the file.
    static bool objectHoldsFile(const oss::ObjectMeta& stored, const QString& path);
    // True when a stored part's ETag is the MD5 of lengthBytes of the file from offsetBytes.
    static bool partHoldsFile(const std::string& eTag, const QString& path, qint64 offsetBytes, qint64 lengthBytes);
    // MD5 in lower-case hexadecimal of lengthBytes of the file from offsetBytes; empty when they cannot all
    // be read.
    static std::string fileMd5(const QString& path, qint64 offsetBytes, qint64 lengthBytes);
};
