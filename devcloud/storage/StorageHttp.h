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
    Failed,   // the connection broke or the file could not be written
    Replaced  // the file at the name is not the one the upload made (receiveAt()); nothing was written
};

// Called with each piece of a body as it arrives; may block to hold the pace of a limited link.
using ReceivePace = std::function<void(std::size_t bytes)>;

// Writes the request body to path, computing its MD5 on the way.
Receive receiveToFile(const httplib::ContentReader& reader, const QString& path, std::int64_t maxBytes,
                      std::int64_t* sizeBytes, QByteArray* md5, const ReceivePace& pace = ReceivePace());
// Which file a name stood for when it was made: its device and inode.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// Makes a new empty regular file at path, where nothing may stand yet (a link, a FIFO or a file put there
// is refused, never followed or opened), and tells which file it is. False when it could not be made.
bool makeNewFile(const QString& path, FileIdentity* identity);
// Writes the request body into the file at path from offsetBytes on: a part of an upload gathered in one
// file, made by makeNewFile() as identity. Nothing is written unless the name still stands for that very
// file with no other name (Receive::Replaced): not through a link or into a FIFO put there, nor into a file
// put at the name by a rename or a hard link, nor into the file once it was given a second name.
// md5, when given, is fed the bytes as they are written.
Receive receiveAt(const httplib::ContentReader& reader, const QString& path, const FileIdentity& identity,
                  std::int64_t offsetBytes, std::int64_t maxBytes, std::int64_t* sizeBytes,
                  const ReceivePace& pace = ReceivePace(), QCryptographicHash* md5 = nullptr);
// Whether the name stands for the file made as identity, a regular file with no other name.
bool isSameFile(const QString& path, const FileIdentity& identity);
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
