#include "NamedFileWriter.h"

#include "NamedFilesLog.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t modeOf(NamedFileWriter::Access access)
{
    return access == NamedFileWriter::Access::OwnerOnly ? 0600 : 0644;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool fail(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
    return false;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // close() reports a late write error of some file systems.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

} // namespace

bool NamedFileWriter::replace(const QString& path, const QByteArray& bytes, Access access, QString* reason)
{
    const QFileInfo info(path);
    const QByteArray folderName = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty())
        return fail(reason, QStringLiteral("%1 names no file").arg(path));
    const Fd folder(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(reason, QStringLiteral("its folder cannot be opened (%1)").arg(systemError(errno)));

    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary =
            '.' + name.left(200) + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".part";
        fd = ::openat(folder.get(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      modeOf(access));
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(reason, QStringLiteral("no file can be made beside it (%1)").arg(systemError(errno)));
    Fd file(fd);
    bool ok = writeAll(file.get(), bytes);
    int error = errno;
    if (ok && ::fsync(file.get()) != 0) {
        ok = false;
        error = errno;
    }
    if (!file.close() && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return fail(reason, QStringLiteral("it cannot be written (%1)").arg(systemError(error)));
    }
    // The rename itself lasts only once the folder is on disk.
    ::fsync(folder.get());
    return true;
}

namespace {

enum class Start
{
    AtEnd,   // appending
    Emptied, // written from its start
};

// A descriptor for writing the regular file at path, blocking from here on; -1 with one warning line.
int openWritingFd(const QString& path, mode_t mode, Start start, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    const int append = start == Start::AtEnd ? O_APPEND : 0;
    Fd file(
        ::open(name.constData(), O_WRONLY | append | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (file.get() < 0) {
        const QString why = namedfiles::openRefusal(name, errno);
        qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not written: %2").arg(path, why);
        fail(reason, why);
        return -1;
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        const QString why = QStringLiteral("it is %1").arg(namedfiles::kindOf(status.st_mode));
        qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not written: %2").arg(path, why);
        fail(reason, why);
        return -1;
    }
    if (start == Start::Emptied && ::ftruncate(file.get(), 0) != 0) {
        fail(reason, QStringLiteral("it cannot be emptied (%1)").arg(systemError(errno)));
        return -1;
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file.release();
}

} // namespace

bool NamedFileWriter::append(const QString& path, const QByteArray& bytes, Access access, QString* reason)
{
    Fd file(openWritingFd(path, modeOf(access), Start::AtEnd, reason));
    if (file.get() < 0)
        return false;
    if (!writeAll(file.get(), bytes) || ::fdatasync(file.get()) != 0 || !file.close())
        return fail(reason, QStringLiteral("it cannot be written (%1)").arg(systemError(errno)));
    return true;
}

namespace {

bool openFile(QFile* file, const QString& path, mode_t mode, Start start, QString* reason)
{
    const int fd = openWritingFd(path, mode, start, reason);
    if (fd < 0)
        return false;
    const QIODevice::OpenMode openMode =
        start == Start::AtEnd ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly;
    if (file->open(fd, openMode, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return fail(reason, file->errorString());
}

} // namespace

bool NamedFileWriter::openForAppend(QFile* file, const QString& path, Access access, QString* reason)
{
    return openFile(file, path, modeOf(access), Start::AtEnd, reason);
}

bool NamedFileWriter::openForWrite(QFile* file, const QString& path, Access access, QString* reason)
{
    return openFile(file, path, modeOf(access), Start::Emptied, reason);
}

bool NamedFileWriter::clearOddName(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    if (::lstat(name.constData(), &status) != 0 || S_ISREG(status.st_mode))
        return true;
    const QString kind = namedfiles::kindOf(status.st_mode);
    if (S_ISDIR(status.st_mode)) {
        qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not used: it is %2").arg(path, kind);
        return false;
    }
    const bool removed = ::unlink(name.constData()) == 0 || errno == ENOENT;
    qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not used: it is %2%3")
                                             .arg(path, kind, removed ? QStringLiteral(", removed") : QString());
    return removed;
}
