#include "KLWriterLock.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opened without following a link at the name itself, without waiting on a FIFO and without the file
// becoming this process's terminal.
int openLockFile(const QByteArray& name, int flags)
{
    int fd;
    do {
        fd = ::open(name.constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Only such a file is a writer's lock: a link, a folder, a FIFO or a device answers nothing certain,
// and another user's file is no lock of a copy of this program run by this user.
bool isLockFile(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

enum class Flock
{
    Taken,
    Busy,
    Failed
};

Flock lockWithoutWaiting(int fd)
{
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Flock::Taken;
    return errno == EWOULDBLOCK ? Flock::Busy : Flock::Failed;
}

// Whether the name still leads to the file the descriptor has open. A lock taken on a file that its
// previous holder removed (or that was renamed away) between our open and our flock is a lock on
// nothing: the next opener of the name gets a new file and a lock of its own.
bool nameStillLeadsTo(int fd, const QByteArray& name)
{
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0 || ::lstat(name.constData(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Tries of tryLock while the lock file is removed and created again under it.
constexpr int kLockTries = 16;

// A lock file's name around its one run of digits: "<prefix><digits><suffix>".
const QRegularExpression& runLockName()
{
    static const QRegularExpression name(QStringLiteral("^(\\D*)(\\d+)(\\D*)$"));
    return name;
}

// Lock files of ended runs looked at, at most, when a lock is taken: far more than runs of a program
// within an hour.
constexpr int kMaxEndedRuns = 4096;

} // namespace

KLWriterLock::~KLWriterLock()
{
    release();
}

void KLWriterLock::release()
{
    if (m_fd < 0)
        return;
    if (!m_ownFile) {
        unlock();
        return;
    }
    struct stat held;
    const bool known = ::fstat(m_fd, &held) == 0;
    const QString path = m_path;
    unlock();
    if (!known)
        return;
    // Taken again by its name, which succeeds only when nobody holds it now: a child given the lock (or
    // another holder of this process) keeps it, and its file.
    KLWriterLock again;
    if (again.attempt(path, IfMissing::Fail) != Attempt::Taken)
        return;
    struct stat now;
    if (::fstat(again.m_fd, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
        again.unlock(LockFile::Remove);
}

void KLWriterLock::removeEndedRunsLocks() const
{
    const int slash = m_path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash >= 0 ? m_path.left(slash) : QStringLiteral(".");
    const QRegularExpressionMatch own = runLockName().match(m_path.mid(slash + 1));
    if (!own.hasMatch() || own.captured(2) != QString::number(::getpid()))
        return;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr)
        return;
    QStringList ended;
    while (const dirent* entry = ::readdir(dir)) {
        const QRegularExpressionMatch other = runLockName().match(QFile::decodeName(entry->d_name));
        if (other.hasMatch() && other.captured(1) == own.captured(1) && other.captured(3) == own.captured(3) &&
            other.captured(2) != own.captured(2) && ended.size() < kMaxEndedRuns)
            ended << folder + QLatin1Char('/') + other.captured(0);
    }
    ::closedir(dir);
    for (const QString& path : qAsConst(ended)) {
        // Only a lock file this process could take has no holder for certain; a live run keeps its own.
        KLWriterLock lock;
        if (lock.attempt(path, IfMissing::Fail) == Attempt::Taken)
            lock.unlock(LockFile::Remove);
    }
}

bool KLWriterLock::tryLock(const QString& lockPath, IfMissing missing)
{
    return attempt(lockPath, missing) == Attempt::Taken;
}

KLWriterLock::Attempt KLWriterLock::attempt(const QString& lockPath, IfMissing missing)
{
    unlock();
    const QByteArray name = QFile::encodeName(lockPath);
    for (int tries = 0; tries < kLockTries; ++tries) {
        const int fd = openLockFile(name, O_RDWR | (missing == IfMissing::Create ? O_CREAT : 0));
        if (fd < 0)
            return Attempt::Unknown;
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !isLockFile(opened)) {
            ::close(fd);
            return Attempt::Unknown;
        }
        const Flock tried = lockWithoutWaiting(fd);
        if (tried != Flock::Taken) {
            ::close(fd);
            return tried == Flock::Busy ? Attempt::Held : Attempt::Unknown;
        }
        if (nameStillLeadsTo(fd, name)) {
            // Opened without waiting only so a FIFO put there could not stop us; the file is plain.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            m_fd = fd;
            m_path = lockPath;
            m_ownFile = missing == IfMissing::Create;
            if (m_ownFile)
                removeEndedRunsLocks();
            return Attempt::Taken;
        }
        // Its holder removed it as we took it: the file of that name now, if any, is another one.
        ::close(fd);
        if (missing == IfMissing::Fail)
            return Attempt::Unknown;
    }
    return Attempt::Unknown;
}

bool KLWriterLock::unlock(LockFile file)
{
    if (m_fd < 0)
        return true;
    // Removed while still held, so nobody takes a lock on a file that is about to vanish; and only while
    // the name leads to the file held: what stands there otherwise is someone else's.
    bool removed = true;
    if (file == LockFile::Remove) {
        const QByteArray name = QFile::encodeName(m_path);
        if (nameStillLeadsTo(m_fd, name))
            removed = ::unlink(name.constData()) == 0 || errno == ENOENT;
    }
    ::close(m_fd);
    m_fd = -1;
    m_ownFile = false;
    return removed;
}

void KLWriterLock::keepInChild() const
{
    if (m_fd >= 0)
        ::fcntl(m_fd, F_SETFD, 0);
}

void KLWriterLock::setNewChildren(NewChildren mode) const
{
    if (m_fd >= 0)
        ::fcntl(m_fd, F_SETFD, mode == NewChildren::Inherit ? 0 : FD_CLOEXEC);
}

KLWriterLock::Holding KLWriterLock::holding(const QString& lockPath)
{
    const QByteArray name = QFile::encodeName(lockPath);
    struct stat named;
    if (::lstat(name.constData(), &named) != 0)
        return errno == ENOENT ? Holding::NotHeld : Holding::Unknown;
    if (!isLockFile(named))
        return Holding::Unknown;
    // Read-only is enough for a lock, so a lock file that is not writable still answers.
    const int fd = openLockFile(name, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? Holding::NotHeld : Holding::Unknown;
    struct stat opened;
    Holding answer = Holding::Unknown;
    if (::fstat(fd, &opened) == 0 && isLockFile(opened) && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
        switch (lockWithoutWaiting(fd)) {
        case Flock::Taken: answer = Holding::NotHeld; break;
        case Flock::Busy: answer = Holding::Held; break;
        case Flock::Failed: answer = Holding::Unknown; break;
        }
    }
    // Closing the descriptor drops the test lock just taken; it never touches another holder's.
    ::close(fd);
    return answer;
}

bool KLWriterLock::isHeld(const QString& lockPath)
{
    return holding(lockPath) != Holding::NotHeld;
}
