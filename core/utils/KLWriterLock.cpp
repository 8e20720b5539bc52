#include "KLWriterLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int openLockFile(const QString& lockPath, int flags)
{
    const QByteArray name = QFile::encodeName(lockPath);
    int fd;
    do {
        fd = ::open(name.constData(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool lockWithoutWaiting(int fd)
{
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether the name still leads to the file the descriptor has open. A lock taken on a file that its
// previous holder removed (or that was renamed away) between our open and our flock is a lock on
// nothing: the next opener of the name gets a new file and a lock of its own.
bool nameStillLeadsTo(int fd, const QString& lockPath)
{
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0 || ::lstat(QFile::encodeName(lockPath).constData(), &named) != 0)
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
    unlock();
    for (int tries = 0; tries < kLockTries; ++tries) {
        const int fd = openLockFile(lockPath, missing == IfMissing::Create ? O_CREAT : 0);
        if (fd < 0)
            return false;
        if (!lockWithoutWaiting(fd)) {
            ::close(fd);
            return false;
        }
        if (nameStillLeadsTo(fd, lockPath)) {
            m_fd = fd;
            m_path = lockPath;
            return true;
        }
        // Its holder removed it as we took it: the file of that name now, if any, is another one.
        ::close(fd);
        if (missing == IfMissing::Fail)
            return false;
    }
    return false;
}

void KLWriterLock::unlock(LockFile file)
{
    if (m_fd < 0)
        return;
    // Removed while still held, so nobody takes a lock on a file that is about to vanish.
    if (file == LockFile::Remove)
        QFile::remove(m_path);
    ::close(m_fd);
    m_fd = -1;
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

bool KLWriterLock::isHeld(const QString& lockPath)
{
    const int fd = openLockFile(lockPath, 0);
    if (fd < 0)
        return false;
    const bool free = lockWithoutWaiting(fd);
    // Closing the descriptor drops the test lock just taken; it never touches another holder's.
    ::close(fd);
    return !free;
}
