#pragma once

#include <unistd.h>

// Owns a file descriptor: closes it when it goes out of scope, unless it was released. Not copyable.
class KLUniqueFd
{
public:
    explicit KLUniqueFd(int fd = -1) : m_fd(fd) {}
    ~KLUniqueFd() { reset(-1); }
    KLUniqueFd(const KLUniqueFd&) = delete;
    KLUniqueFd& operator=(const KLUniqueFd&) = delete;

    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};
