#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace oss {

// What a resumable upload remembers between runs, in one small text file of the checkpoint folder named
// after the bucket, key and local file. Internal to the library.
class UploadCheckpoint
{
public:
    UploadCheckpoint(const std::string& folder, const std::string& bucket, const std::string& key,
                     const std::string& filePath);

    // False when there is no checkpoint or it is not for this file as it is now (size, time, part size).
    bool load(std::int64_t fileSizeBytes, std::int64_t fileTime, std::int64_t partSizeBytes);
    bool save() const;
    void remove() const;

    std::string path() const { return m_path; }

    std::string uploadId;
    std::int64_t fileSizeBytes = 0;
    std::int64_t fileTime = 0;
    std::int64_t partSizeBytes = 0;
    std::map<int, std::string> eTags; // part number -> ETag

private:
    std::string m_path;
};

} // namespace oss
