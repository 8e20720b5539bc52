/*
 * Takes an exclusive flock on a lock file that openRegular opens or makes, and keeps the
 * descriptor in m_fd until unlock() or the destructor closes it, which lets the lock go. lock()
 * polls a non-blocking flock every 10 ms until it succeeds or waitMs has passed.
 */
#include "NamedFileLock.h"

#include "NamedFileOpen.h"
#include "NamedFilesLog.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

NamedFileLock::~NamedFileLock()
{
    unlock();
}

bool NamedFileLock::lock(const QString& path, int waitMs, QString* reason)
{
    // A second lock() on the same object drops the old lock first, even when the new one then
    // fails.
    unlock();
    const QByteArray name = QFile::encodeName(path);
    const auto refuse = [&](const QString& why) {
        qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not locked: %2").arg(path, why);
        if (reason)
            *reason = why;
        return false;
    };
    const namedfiles::RegularFile file = namedfiles::openRegular(name, O_RDWR | O_CREAT, 0600);
    if (!file.isOpen()) {
        if (file.failure == namedfiles::RegularFile::Failure::Telling)
            return refuse(QStringLiteral("it is %1").arg(namedfiles::kindOf(0)));
        return refuse(namedfiles::refusalOf(file));
    }
    const int fd = file.fd;
    QElapsedTimer waited;
    waited.start();
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK and EINTR are retried. With waitMs 25, tries fall at about 0, 10, 20
        // and 30 ms, and the last one refuses.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= waitMs) {
            ::close(fd);
            return refuse(QStringLiteral("another process holds it"));
        }
        QThread::msleep(10);
    }
    m_fd = fd;
    return true;
}

void NamedFileLock::unlock()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
