#include "NamedFileLock.h"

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
    unlock();
    const QByteArray name = QFile::encodeName(path);
    const auto refuse = [&](const QString& why) {
        qCWarning(lcNamedFiles).noquote() << QStringLiteral("%1 is not locked: %2").arg(path, why);
        if (reason)
            *reason = why;
        return false;
    };
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return refuse(namedfiles::openRefusal(name, errno));
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("it is %1").arg(namedfiles::kindOf(status.st_mode)));
    }
    QElapsedTimer waited;
    waited.start();
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
