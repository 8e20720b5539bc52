#include "NamedFileWriter.h"

#include "NamedFileOpen.h"
#include "NamedFilesLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPair>
#include <QRandomGenerator>
#include <QReadWriteLock>
#include <QSet>
#include <QVector>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

// Writers of this process between making a part and taking its lock hold this for reading; a sweep that
// judges a part named after this process holds it for writing, so it never finds one of them unlocked.
QReadWriteLock& partsBeingMade()
{
    static QReadWriteLock lock;
    return lock;
}

// Folders whose leftovers this process has removed: each once, at the first write into it. Past this many
// folders the rest are left as they are.
constexpr int kMaxSweptFolders = 4096;

bool firstWriteInto(const QString& folder)
{
    static QMutex mutex;
    static QSet<QString> swept;
    QMutexLocker locker(&mutex);
    if (swept.size() >= kMaxSweptFolders || swept.contains(folder))
        return false;
    swept.insert(folder);
    return true;
}

// The writer's process number in a part's name ".<name>.<pid>.<random>.part", 0 when entry is no such name.
pid_t partWriter(const QByteArray& entry)
{
    static const QByteArray suffix = QByteArrayLiteral(".part");
    if (!entry.startsWith('.') || !entry.endsWith(suffix))
        return 0;
    const QByteArray stem = entry.left(entry.size() - suffix.size());
    const int randomDot = stem.lastIndexOf('.');
    if (randomDot <= 0)
        return 0;
    const QByteArray random = stem.mid(randomDot + 1);
    if (random.isEmpty() || random.size() > 13)
        return 0;
    for (char c : random) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return 0;
    }
    const int pidDot = stem.lastIndexOf('.', randomDot - 1);
    // A name of one byte at least between the leading dot and the number.
    if (pidDot <= 1)
        return 0;
    const QByteArray number = stem.mid(pidDot + 1, randomDot - pidDot - 1);
    if (number.isEmpty() || number.size() > 10 || number.startsWith('0'))
        return 0;
    for (char c : number) {
        if (c < '0' || c > '9')
            return 0;
    }
    const qint64 pid = number.toLongLong();
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid_t(pid) : 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the part at entry when it is a regular file of this user that no writer holds; false otherwise.
bool removeLeftover(int folderFd, const QByteArray& entry, pid_t writer)
{
    struct stat seen;
    if (::fstatat(folderFd, entry.constData(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != ::geteuid())
        return false;
    const bool ours = writer == ::getpid();
    // A live process of that number may be its writer between making the part and locking it (or, after a
    // restart, an unrelated process that took the number: its writer's part then waits for that one to end).
    if (!ours && (::kill(writer, 0) == 0 || errno == EPERM))
        return false;
    std::unique_ptr<QWriteLocker> noneBeingMade;
    if (ours)
        noneBeingMade = std::make_unique<QWriteLocker>(&partsBeingMade());
    const namedfiles::RegularFile file = namedfiles::openRegular(entry, O_RDONLY, 0, folderFd);
    if (!file.isOpen())
        return false;
    const Fd held(file.fd);
    struct stat opened;
    if (::fstat(held.get(), &opened) != 0 || !sameFile(opened, seen) || opened.st_uid != ::geteuid())
        return false;
    // A writer holds the lock from making the part until it is renamed or removed; a killed one holds
    // nothing.
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat now;
    if (::fstatat(folderFd, entry.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, opened))
        return false;
    return ::unlinkat(folderFd, entry.constData(), 0) == 0;
}

int removeLeftoversIn(int folderFd, const QString& folderPath)
{
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return 0;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return 0;
    }
    QVector<QPair<QByteArray, pid_t>> parts;
    while (const struct dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        const pid_t writer = partWriter(name);
        if (writer > 0)
            parts.append(qMakePair(name, writer));
    }
    ::closedir(listing);
    int removed = 0;
    for (const auto& part : qAsConst(parts)) {
        if (!removeLeftover(folderFd, part.first, part.second))
            continue;
        ++removed;
        qCInfo(lcNamedFiles).noquote() << QStringLiteral("%1 removed: a part of a file its writer left behind")
                                              .arg(QDir(folderPath).filePath(QFile::decodeName(part.first)));
    }
    return removed;
}

} // namespace

bool NamedFileWriter::replace(const QString& path, const QByteArray& bytes, Access access, QString* reason)
{
    const QFileInfo info(path);
    const QString folderPath = info.absolutePath();
    const QByteArray folderName = QFile::encodeName(folderPath);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty())
        return fail(reason, QStringLiteral("%1 names no file").arg(path));
    const Fd folder(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return fail(reason, QStringLiteral("its folder cannot be opened (%1)").arg(systemError(errno)));
    if (firstWriteInto(folderPath))
        removeLeftoversIn(folder.get(), folderPath);

    // The part is named after this process and locked while it is written, so that a later sweep tells a
    // killed writer's part from one being written (removeLeftovers()).
    QByteArray temporary;
    int fd = -1;
    int error = 0;
    {
        const QReadLocker beingMade(&partsBeingMade());
        const QByteArray writer = '.' + QByteArray::number(qint64(::getpid())) + '.';
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            temporary = '.' + name.left(200) + writer +
                        QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".part";
            fd = ::openat(folder.get(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          modeOf(access));
            error = errno;
            if (fd < 0 && error != EEXIST)
                break;
        }
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno;
            ::close(fd);
            ::unlinkat(folder.get(), temporary.constData(), 0);
            fd = -1;
        }
    }
    if (fd < 0)
        return fail(reason, QStringLiteral("no file can be made beside it (%1)").arg(systemError(error)));
    Fd file(fd);
    // Holds the lock past the close below (which reports a late write error of some file systems) until
    // the part is renamed or removed.
    const Fd locked(::dup(file.get()));
    bool ok = locked.get() >= 0;
    error = errno;
    if (ok && !writeAll(file.get(), bytes)) {
        ok = false;
        error = errno;
    }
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

int NamedFileWriter::removeLeftovers(const QString& folder)
{
    const Fd folderFd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folderFd.get() < 0 ? 0 : removeLeftoversIn(folderFd.get(), folder);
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
    const int append = start == Start::AtEnd ? O_APPEND : 0;
    const namedfiles::RegularFile opened =
        namedfiles::openRegular(QFile::encodeName(path), O_WRONLY | append | O_CREAT, mode);
    if (!opened.isOpen()) {
        // Whatever could not be looked at once opened is told as no regular file, as a kind unknown.
        const QString why = opened.failure == namedfiles::RegularFile::Failure::Telling
                                ? QStringLiteral("it is %1").arg(namedfiles::kindOf(0))
                                : namedfiles::refusalOf(opened);
        qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not written: %2").arg(path, why);
        fail(reason, why);
        return -1;
    }
    Fd file(opened.fd);
    if (start == Start::Emptied && ::ftruncate(file.get(), 0) != 0) {
        fail(reason, QStringLiteral("it cannot be emptied (%1)").arg(systemError(errno)));
        return -1;
    }
    return file.release();
}

} // namespace

bool NamedFileWriter::append(const QString& path, const QByteArray& bytes, Access access, QString* reason)
{
    Fd file(openWritingFd(path, modeOf(access), Start::AtEnd, reason));
    if (file.get() < 0)
        return false;
    const off_t before = ::lseek(file.get(), 0, SEEK_END);
    if (before >= 0 && writeAll(file.get(), bytes) && ::fdatasync(file.get()) == 0) {
        // On disk already: a late error of the close would tell nothing more of these bytes.
        file.close();
        return true;
    }
    const int error = errno;
    // What went in before the disk filled would glue the next append to a torn line: cut back to the
    // file as it was.
    const bool restored = before >= 0 && ::ftruncate(file.get(), before) == 0;
    return fail(reason, QStringLiteral("it cannot be written (%1)%2")
                            .arg(systemError(error),
                                 restored ? QString() : QStringLiteral("; part of it may have been added")));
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
