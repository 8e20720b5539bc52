#pragma once

#include <csignal>

#include <sys/resource.h>

// Sets the most a write may make any file of this process grow to, as a full disk does: the write that
// crosses it is cut short and the next one fails (with SIGXFSZ ignored, as EFBIG). Put back when it goes.
// Process-wide: one at a time, around the write under test only.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &m_signal);
        ::getrlimit(RLIMIT_FSIZE, &m_limit);
        struct rlimit lowered = m_limit;
        lowered.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_limit);
        ::sigaction(SIGXFSZ, &m_signal, nullptr);
    }
    bool isSet() const { return m_set; }

private:
    struct rlimit m_limit = {};
    struct sigaction m_signal = {};
    bool m_set = false;
};
