#include "NamedFileOpen.h"

#include "NamedFilesLog.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace namedfiles {

namespace {

int openAt(int folderFd, const char* name, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::openat(folderFd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What stands at the name, when it is no regular file; 0 otherwise (nothing there, or a regular file).
mode_t otherKindAt(int folderFd, const char* name)
{
    struct stat status;
    if (::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(status.st_mode))
        return 0;
    return status.st_mode & S_IFMT;
}

RegularFile openingFailed(int error, mode_t kind)
{
    RegularFile file;
    file.failure = RegularFile::Failure::Opening;
    file.error = error;
    file.kind = kind;
    return file;
}

} // namespace

RegularFile::Failure keepRegular(int fd, mode_t* kind, int* error)
{
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        *error = errno;
        return RegularFile::Failure::Telling;
    }
    if (!S_ISREG(status.st_mode)) {
        *kind = status.st_mode & S_IFMT;
        return RegularFile::Failure::Kind;
    }
    // A regular file never blocks; the flag is cleared so that a slow file system is read and written in full.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return RegularFile::Failure::None;
}

RegularFile openRegular(const QByteArray& name, int accessFlags, mode_t mode, int folderFd)
{
    int fd = -1;
    if ((accessFlags & O_CREAT) != 0) {
        // O_NONBLOCK: opening a FIFO waits for its other end otherwise; O_NOCTTY: a terminal at the name must
        // not become the process's own.
        fd = openAt(folderFd, name.constData(), accessFlags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0) {
            const int error = errno;
            return openingFailed(error, otherKindAt(folderFd, name.constData()));
        }
    } else {
        // Looked at without being opened (a device is never opened, a link is seen as one), then that very
        // file is opened through the descriptor found.
        const int found = openAt(folderFd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (found < 0) {
            const int error = errno;
            return openingFailed(error, otherKindAt(folderFd, name.constData()));
        }
        RegularFile looked;
        struct stat status;
        if (::fstat(found, &status) != 0) {
            looked.failure = RegularFile::Failure::Telling;
            looked.error = errno;
        } else if (!S_ISREG(status.st_mode)) {
            looked.failure = RegularFile::Failure::Kind;
            looked.kind = status.st_mode & S_IFMT;
        }
        if (looked.failure != RegularFile::Failure::None) {
            ::close(found);
            return looked;
        }
        const QByteArray foundLink = "/proc/self/fd/" + QByteArray::number(found);
        fd = openAt(AT_FDCWD, foundLink.constData(), accessFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        int error = errno;
        if (fd < 0 && error == ENOENT) {
            // No /proc: by its name again, the same way, and only when it is still the file looked at.
            fd = openAt(folderFd, name.constData(), accessFlags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
            error = errno;
        }
        ::close(found);
        if (fd < 0)
            return openingFailed(error, otherKindAt(folderFd, name.constData()));
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
            ::close(fd);
            return openingFailed(ESTALE, otherKindAt(folderFd, name.constData()));
        }
    }
    RegularFile file;
    file.failure = keepRegular(fd, &file.kind, &file.error);
    if (file.failure != RegularFile::Failure::None) {
        ::close(fd);
        return file;
    }
    file.fd = fd;
    return file;
}

QString refusalOf(const RegularFile& file)
{
    const QString why = QString::fromLocal8Bit(std::strerror(file.error));
    switch (file.failure) {
    case RegularFile::Failure::None:
        return QString();
    case RegularFile::Failure::Opening:
        if (file.isOtherKind())
            return QStringLiteral("it is %1").arg(kindOf(file.kind));
        return QStringLiteral("it cannot be opened (%1)").arg(why);
    case RegularFile::Failure::Telling:
        return QStringLiteral("its kind cannot be told (%1)").arg(why);
    case RegularFile::Failure::Kind:
        break;
    }
    return QStringLiteral("it is %1").arg(kindOf(file.kind));
}

} // namespace namedfiles
