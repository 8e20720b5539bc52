/*
 * Keeps a resumable upload's checkpoint as a text file with three parts: a magic line, a line with
 * the upload id, file size, file time and part size, and one "number eTag" line per stored part.
 * The file name comes from a hash of the bucket, key and local path, so every run for the same
 * three finds the same file.
 */
#include "UploadCheckpoint.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace oss {

namespace {

// FNV-1a: a name that stays the same from one run to the next.
std::uint64_t stableHash(const std::string& text)
{
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

constexpr char kMagic[] = "tolvane-upload-checkpoint-1";

} // namespace

UploadCheckpoint::UploadCheckpoint(const std::string& folder, const std::string& bucket, const std::string& key,
                                   const std::string& filePath)
{
    // The name is sixteen hexadecimal digits of the 64-bit hash, so a hash of 0x1f gives
    // "000000000000001f"; the leading dot makes it a hidden file.
    char name[32];
    std::snprintf(name, sizeof(name), "%016llx",
                  static_cast<unsigned long long>(stableHash(bucket + '\n' + key + '\n' + filePath)));
    m_path = folder + "/." + name + ".upload-checkpoint";
}

bool UploadCheckpoint::load(std::int64_t size, std::int64_t time, std::int64_t partSize)
{
    std::ifstream in(m_path);
    if (!in) {
        return false;
    }
    std::string magic;
    std::getline(in, magic);
    std::string id;
    std::int64_t storedSize = -1;
    std::int64_t storedTime = -1;
    std::int64_t storedPartSize = -1;
    // Any mismatch rejects the checkpoint before a member is assigned, so a changed file or part
    // size leaves the members as they were.
    if (magic != kMagic || !(in >> id >> storedSize >> storedTime >> storedPartSize) || storedSize != size ||
        storedTime != time || storedPartSize != partSize) {
        return false;
    }
    std::map<int, std::string> tags;
    int number = 0;
    std::string eTag;
    // Reading stops at the first line that fails to parse, and a repeated part number keeps its
    // last ETag.
    while (in >> number >> eTag) {
        tags[number] = eTag;
    }
    uploadId = id;
    fileSizeBytes = size;
    fileTime = time;
    partSizeBytes = partSize;
    eTags = tags;
    return true;
}

bool UploadCheckpoint::save() const
{
    // The new content goes to a side file that is then renamed over the checkpoint, so a failed
    // write leaves the previous checkpoint in place.
    const std::string temp = m_path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << kMagic << '\n' << uploadId << ' ' << fileSizeBytes << ' ' << fileTime << ' ' << partSizeBytes << '\n';
        for (const auto& entry : eTags) {
            out << entry.first << ' ' << entry.second << '\n';
        }
        if (!out.flush()) {
            return false;
        }
    }
    // Closing the inner scope closes the stream before the rename.
    return std::rename(temp.c_str(), m_path.c_str()) == 0;
}

void UploadCheckpoint::remove() const
{
    std::remove(m_path.c_str());
}

} // namespace oss
