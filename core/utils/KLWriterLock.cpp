#include "KLWriterLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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

} // namespace

KLWriterLock::~KLWriterLock()
{
    unlock();
}

bool KLWriterLock::tryLock(const QString& lockPath)
{
    unlock();
    const int fd = openLockFile(lockPath, O_CREAT);
    if (fd < 0)
        return false;
    if (!lockWithoutWaiting(fd)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_path = lockPath;
    return true;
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
