#pragma once

#include <QByteArray>
#include <QString>

class QCryptographicHash;

#include <cstddef>
#include <cstdint>
#include <functional>

namespace httplib {
class ContentReader;
struct Request;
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

// Called with each piece of a body as it arrives; may block to hold the pace of a limited link.
using ReceivePace = std::function<void(std::size_t bytes)>;

// Writes the request body to path, computing its MD5 on the way.
Receive receiveToFile(const httplib::ContentReader& reader, const QString& path, std::int64_t maxBytes,
                      std::int64_t* sizeBytes, QByteArray* md5, const ReceivePace& pace = ReceivePace());
// Writes the request body into the file at path (made when missing, never emptied) from offsetBytes on: a
// part of an upload gathered in one file. Nothing is written through a link at the name, nor into a FIFO or
// a device standing there.
// md5, when given, is fed the bytes as they are written.
Receive receiveAt(const httplib::ContentReader& reader, const QString& path, std::int64_t offsetBytes,
                  std::int64_t maxBytes, std::int64_t* sizeBytes, const ReceivePace& pace = ReceivePace(),
                  QCryptographicHash* md5 = nullptr);
// Reads and drops the request body, so the connection can serve the next request.
void drain(const httplib::ContentReader& reader);
// Answers with the file's bytes, read as they are sent: the whole file with 200, or with 206 the one byte
// range the request asks for ("Range: bytes=a-b", "a-" or "-n"; the end is clipped to the file). A range
// that starts past the end is answered 416; a request for several ranges gets the whole file. The
// request's ranges are consumed here, so the HTTP server does not cut the answer again.
void serveFile(const httplib::Request& request, httplib::Response& response, const QString& path,
               std::int64_t sizeBytes, const char* contentType, bool headOnly);
// A content type from the key's suffix.
const char* contentTypeFor(const QString& key);

} // namespace storagehttp
