#include "KLWriterLock.h"

#include <QFile>

#include <cerrno>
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

} // namespace

KLWriterLock::~KLWriterLock()
{
    unlock();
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
    // Removed while still held, so nobody takes a lock on a file that is about to vanish.
    const bool removed = file == LockFile::Keep || QFile::remove(m_path);
    ::close(m_fd);
    m_fd = -1;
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
