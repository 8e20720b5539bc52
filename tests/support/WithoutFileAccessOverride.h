#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Root's power to open and change any file whatever its mode bits (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH), lowered in the calling thread for the object's lifetime, so that a file without
// read permission or a folder without write permission refuses root as it refuses everyone else. Only
// the effective set changes, so the destructor raises them again. Nothing changes for another user.
class WithoutFileAccessOverride
{
public:
    WithoutFileAccessOverride()
    {
        if (::geteuid() != 0 || ::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        __user_cap_header_struct header = m_header;
        m_lowered = ::syscall(SYS_capset, &header, lowered) == 0;
    }
    ~WithoutFileAccessOverride()
    {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
    WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

    // Whether mode bits now hold for this thread: always for another user, for root when lowering worked.
    bool modeBitsHold() const { return ::geteuid() != 0 || m_lowered; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2] = {};
    bool m_lowered = false;
};
