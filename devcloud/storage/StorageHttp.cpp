#include "StorageHttp.h"

#include "NamedFileOpen.h"
#include "NamedFileWriter.h"

#include <QCryptographicHash>
#include <QFile>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace storagehttp {

namespace {

// The server hands a body over in pieces of 4 KiB: they are gathered and written (and hashed) in blocks of
// this size, a few calls per megabyte rather than one per piece.
constexpr int kBlockBytes = 256 * 1024;

// Hands the body's pieces to block and writeBlock() each time it holds kBlockBytes, and the rest at the
// end; stops at a write that failed or past maxBytes. True when the body came whole.
template <typename WriteBlock>
bool receiveBlocks(const httplib::ContentReader& reader, std::int64_t maxBytes, const ReceivePace& pace,
                   QByteArray& block, const WriteBlock& writeBlock, std::int64_t* received, bool* tooLarge,
                   bool* writeFailed)
{
    const bool complete = reader([&](const char* data, std::size_t length) {
        *received += static_cast<std::int64_t>(length);
        if (*received > maxBytes) {
            *tooLarge = true;
            return false;
        }
        if (pace) {
            pace(length);
        }
        block.append(data, static_cast<int>(length));
        if (block.size() >= kBlockBytes && !writeBlock()) {
            *writeFailed = true;
            return false;
        }
        return true;
    });
    if (complete && !*tooLarge && !*writeFailed && !block.isEmpty() && !writeBlock()) {
        *writeFailed = true;
    }
    return complete;
}

} // namespace

Receive receiveToFile(const httplib::ContentReader& reader, const QString& path, std::int64_t maxBytes,
                      std::int64_t* sizeBytes, QByteArray* md5, const ReceivePace& pace)
{
    // Never through a link at the name, nor into a FIFO or a device standing there.
    QFile file;
    if (!NamedFileWriter::openForWrite(&file, path, NamedFileWriter::Access::Readable)) {
        drain(reader);
        return Receive::Failed;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block;
    block.reserve(kBlockBytes);
    const auto writeBlock = [&] {
        hash.addData(block);
        const bool written = file.write(block) == block.size();
        block.resize(0);
        return written;
    };
    std::int64_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const bool complete = receiveBlocks(reader, maxBytes, pace, block, writeBlock, &received, &tooLarge, &writeFailed);
    writeFailed = writeFailed || !file.flush();
    file.close();
    if (tooLarge) {
        QFile::remove(path);
        return Receive::TooLarge;
    }
    if (!complete || writeFailed) {
        QFile::remove(path);
        return Receive::Failed;
    }
    *sizeBytes = received;
    *md5 = hash.result();
    return Receive::Ok;
}

bool makeNewFile(const QString& path, FileIdentity* identity)
{
    // O_EXCL: whatever stands at the name already (a link too) is refused, never opened.
    const namedfiles::RegularFile file =
        namedfiles::openRegular(QFile::encodeName(path), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!file.isOpen()) {
        return false;
    }
    struct stat status;
    const bool told = ::fstat(file.fd, &status) == 0;
    ::close(file.fd);
    if (!told) {
        QFile::remove(path);
        return false;
    }
    identity->device = static_cast<std::uint64_t>(status.st_dev);
    identity->inode = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

namespace {

// The file at path opened with accessFlags when it is the one made as identity, with no other name; -1
// otherwise. Neither a link nor a FIFO at the name is followed or waited on.
int openSameFile(const QString& path, const FileIdentity& identity, int accessFlags)
{
    const namedfiles::RegularFile file = namedfiles::openRegular(QFile::encodeName(path), accessFlags);
    if (!file.isOpen()) {
        return -1;
    }
    // Told from the descriptor, so it is the file written to that is judged, whatever the name holds later.
    // A second name (a hard link) means someone else reaches the bytes, or the file at the name is theirs.
    struct stat status;
    if (::fstat(file.fd, &status) != 0 || static_cast<std::uint64_t>(status.st_dev) != identity.device ||
        static_cast<std::uint64_t>(status.st_ino) != identity.inode || status.st_nlink != 1) {
        ::close(file.fd);
        return -1;
    }
    return file.fd;
}

} // namespace

bool isSameFile(const QString& path, const FileIdentity& identity)
{
    const int fd = openSameFile(path, identity, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

Receive receiveAt(const httplib::ContentReader& reader, const QString& path, const FileIdentity& identity,
                  std::int64_t offsetBytes, std::int64_t maxBytes, std::int64_t* sizeBytes, const ReceivePace& pace,
                  QCryptographicHash* md5)
{
    const int fd = openSameFile(path, identity, O_WRONLY);
    if (fd < 0) {
        drain(reader);
        return Receive::Replaced;
    }
    QByteArray block;
    block.reserve(kBlockBytes);
    std::int64_t at = offsetBytes;
    const auto writeBlock = [&] {
        if (md5 != nullptr) {
            md5->addData(block);
        }
        for (int done = 0; done < block.size();) {
            const ssize_t wrote = ::pwrite(fd, block.constData() + done, static_cast<size_t>(block.size() - done),
                                           static_cast<off_t>(at));
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                return false;
            }
            done += static_cast<int>(wrote);
            at += wrote;
        }
        block.resize(0);
        return true;
    };
    std::int64_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const bool complete = receiveBlocks(reader, maxBytes, pace, block, writeBlock, &received, &tooLarge, &writeFailed);
    ::close(fd);
    if (tooLarge) {
        return Receive::TooLarge;
    }
    if (!complete || writeFailed) {
        return Receive::Failed;
    }
    *sizeBytes = received;
    return Receive::Ok;
}

void drain(const httplib::ContentReader& reader)
{
    reader([](const char*, std::size_t) { return true; });
}

void serveFile(const httplib::Request& request, httplib::Response& response, const QString& path,
               std::int64_t sizeBytes, const char* contentType, bool headOnly)
{
    // The server would cut whatever we answer to the request's ranges again, whatever the status, and
    // trusts a range past the end; the ranges are settled here instead. The request object handed to a
    // handler is the server's own, not a constant, so clearing it is sound.
    auto& ranges = const_cast<httplib::Request&>(request).ranges;
    const httplib::Ranges asked = ranges;
    ranges.clear();

    std::int64_t first = 0;
    std::int64_t length = sizeBytes;
    bool partial = false;
    if (asked.size() == 1 && !headOnly) {
        const std::int64_t a = asked.front().first;
        const std::int64_t b = asked.front().second;
        if (a < 0 && b >= 0) {
            // The last b bytes.
            first = sizeBytes - std::min(b, sizeBytes);
            length = sizeBytes - first;
        } else if (a >= 0 && (b < 0 || b >= a)) {
            first = a;
            const std::int64_t last = b < 0 ? sizeBytes - 1 : std::min(b, sizeBytes - 1);
            length = last - first + 1;
        } else {
            length = -1;
        }
        if (length <= 0 || first >= sizeBytes) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(sizeBytes));
            response.set_content(std::string(), "text/plain");
            return;
        }
        partial = true;
    }

    response.status = partial ? 206 : 200;
    response.set_header("Accept-Ranges", "bytes");
    if (partial) {
        response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                 std::to_string(first + length - 1) + "/" + std::to_string(sizeBytes));
    }
    if (headOnly) {
        response.set_header("Content-Length", std::to_string(sizeBytes));
        return;
    }
    if (length == 0) {
        response.set_content(std::string(), contentType);
        return;
    }
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        response.status = 500;
        return;
    }
    response.set_content_provider(
        static_cast<std::size_t>(length), contentType,
        [file, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
            if (!file->seek(first + static_cast<qint64>(offset))) {
                return false;
            }
            const QByteArray chunk = file->read(static_cast<qint64>(std::min<std::size_t>(want, 256 * 1024)));
            return !chunk.isEmpty() && sink.write(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        });
}

const char* contentTypeFor(const QString& key)
{
    const QString lower = key.toLower();
    if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg"))) {
        return "image/jpeg";
    }
    if (lower.endsWith(QLatin1String(".png"))) {
        return "image/png";
    }
    if (lower.endsWith(QLatin1String(".mp4"))) {
        return "video/mp4";
    }
    if (lower.endsWith(QLatin1String(".zip"))) {
        return "application/zip";
    }
    return "application/octet-stream";
}

} // namespace storagehttp
