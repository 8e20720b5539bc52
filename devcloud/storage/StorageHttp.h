#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace httplib {
class ContentReader;
struct Response;
} // namespace httplib

// Body handling shared by the storage service's APIs.
namespace storagehttp {

enum class Receive
{
    Ok,
    TooLarge, // more than the allowed bytes arrived; the rest was not read
    Failed    // the connection broke or the file could not be written
};

// Writes the request body to path, computing its MD5 on the way.
Receive receiveToFile(const httplib::ContentReader& reader, const QString& path, std::int64_t maxBytes,
                      std::int64_t* sizeBytes, QByteArray* md5);
// Reads and drops the request body, so the connection can serve the next request.
void drain(const httplib::ContentReader& reader);
// Answers with the file's bytes, read as they are sent.
void serveFile(httplib::Response& response, const QString& path, std::int64_t sizeBytes, const char* contentType,
               bool headOnly);
// A content type from the key's suffix.
const char* contentTypeFor(const QString& key);

} // namespace storagehttp
