#pragma once

#include <QString>

// An exclusive lock on a file by its name, for a read-change-write of a record shared by several
// processes of the user. The lock file is made when missing (owner-only) and refused when anything but a
// regular file stands at its name (a link, a FIFO, a device): one warning line names it and why.
// Released when the object goes. One thread at a time.
class NamedFileLock
{
public:
    NamedFileLock() = default;
    ~NamedFileLock();
    NamedFileLock(const NamedFileLock&) = delete;
    NamedFileLock& operator=(const NamedFileLock&) = delete;

    // Takes the lock, waiting up to waitMs for another holder to let go; false with *reason when it could
    // not be had.
    bool lock(const QString& path, int waitMs, QString* reason = nullptr);
    void unlock();
    bool isLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
