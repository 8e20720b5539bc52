#include "DevcloudLogFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DevcloudLogFile::~DevcloudLogFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool DevcloudLogFile::open(const QString& path, qint64 maxBytes, StandardStreams streams, QString* error)
{
    m_path = QFile::encodeName(path);
    m_maxBytes = maxBytes;
    m_streams = streams;
    m_opened = openCurrent(error);
    return m_opened;
}

bool DevcloudLogFile::openCurrent(QString* error)
{
    // Not following a link, not waiting on a FIFO; anything but a regular file is refused.
    const int fd = ::open(m_path.constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2")
                     .arg(QFile::decodeName(m_path), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("cannot write the log to %1: not a regular file").arg(QFile::decodeName(m_path));
        return false;
    }
    // Made before devcloud by the run script, with the user's umask.
    if ((info.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    if (m_streams == StandardStreams::Redirected) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_fd, STDOUT_FILENO);
        ::dup2(m_fd, STDERR_FILENO);
    }
    return true;
}

void DevcloudLogFile::write(const QByteArray& line)
{
    QString error;
    // A new file that could not be opened at the last move (no descriptor was free) is tried again.
    if (m_fd < 0 && (!m_opened || !openCurrent(&error)))
        return;
    // The file's own size: what devcloud printed to its standard streams counts too.
    struct stat info = {};
    if (::fstat(m_fd, &info) == 0 && info.st_size > 0 && info.st_size + line.size() > m_maxBytes)
        startNewFile();
    const char* data = line.constData();
    qint64 left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // a full disk loses the line, not devcloud
        data += written;
        left -= written;
    }
}

void DevcloudLogFile::startNewFile()
{
    const QByteArray older = m_path + ".1";
    // The folder is its owner's alone, so nobody else places a link at either name meanwhile.
    if (::rename(m_path.constData(), older.constData()) != 0) {
        // It cannot move (a read-only folder): it starts again from empty instead of growing; where
        // even that fails, the lines go on to the end of the file as before.
        const int truncated = ::ftruncate(m_fd, 0);
        Q_UNUSED(truncated)
        return;
    }
    // Moved: its descriptor goes before the new file is opened, so that the new one has it where the
    // process has no other free (its listeners took the rest). The older file is kept whole either
    // way; where the new one cannot be opened, the lines are lost until it can.
    // (Standard output and error, where they follow the file, stay on the older one meanwhile.)
    ::close(m_fd);
    m_fd = -1;
    QString error;
    openCurrent(&error);
}
