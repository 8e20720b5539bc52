/*
 * Reads a whole regular file under a byte bound. read() opens it read-only through openRegular,
 * reports ENOENT as Missing without a log line, and closes the descriptor after readOpened.
 * readOpened checks the descriptor again with keepRegular, then reads with pread into a buffer
 * that doubles, refusing any file longer than the bound.
 */
#include "NamedFileReader.h"

#include "NamedFileOpen.h"
#include "NamedFilesLog.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

NamedFileReader::Result refused(const QString& path, const QString& reason)
{
    qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not read: %2").arg(path, reason);
    NamedFileReader::Result result;
    result.status = NamedFileReader::Status::Refused;
    result.reason = reason;
    return result;
}

} // namespace

NamedFileReader::Result NamedFileReader::read(const QString& path, qint64 maxBytes)
{
    // An empty path gives Missing and logs nothing.
    if (path.isEmpty())
        return Result();
    const namedfiles::RegularFile file = namedfiles::openRegular(QFile::encodeName(path), O_RDONLY);
    if (!file.isOpen()) {
        if (file.failure == namedfiles::RegularFile::Failure::Opening && file.error == ENOENT)
            return Result();
        return refused(path, namedfiles::refusalOf(file));
    }
    Result result = readOpened(file.fd, path, maxBytes);
    ::close(file.fd);
    return result;
}

NamedFileReader::Result NamedFileReader::readOpened(int fd, const QString& path, qint64 maxBytes)
{
    namedfiles::RegularFile file;
    file.failure = namedfiles::keepRegular(fd, &file.kind, &file.error);
    if (file.failure != namedfiles::RegularFile::Failure::None)
        return refused(path, namedfiles::refusalOf(file));

    // A QByteArray holds at most INT_MAX bytes; the one more asked for must fit too.
    const qint64 bound = qBound<qint64>(0, maxBytes, std::numeric_limits<int>::max() - 1);
    QByteArray bytes;
    qint64 offset = 0;
    for (;;) {
        // Grown as the file turns out to need it, never beyond bound + 1.
        if (offset == bytes.size()) {
            // The buffer goes 4096, 8192 and onward, capped at bound + 1. With maxBytes 5000 it
            // goes 4096, then 5001, and a 5001st byte refuses the file. A maxBytes of 0 or less
            // leaves a one-byte buffer, so only an empty file is read.
            const qint64 next = qMin(bound + 1, qMax<qint64>(4096, qint64(bytes.size()) * 2));
            if (next <= bytes.size())
                break;
            bytes.resize(int(next));
        }
        // pread at explicit offsets neither uses nor moves the descriptor's own position, so a
        // kept-open lock file is read from its start.
        const ssize_t got = ::pread(fd, bytes.data() + offset, size_t(bytes.size() - offset), off_t(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return refused(path,
                           QStringLiteral("it cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (got == 0)
            break;
        offset += got;
        if (offset > bound)
            return refused(path, QStringLiteral("it holds more than %1 bytes").arg(bound));
    }
    bytes.resize(int(offset));
    Result result;
    result.status = Status::Read;
    result.bytes = bytes;
    return result;
}
