#include "KLLogFileSink.h"

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int openForAppending(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw spdlog::spdlog_ex("cannot open " + path + " for appending", errno);
    return fd;
}

} // namespace

KLLogFileSink::KLLogFileSink(const std::string& path, std::chrono::milliseconds flushInterval)
    : m_fd(openForAppending(path)), m_buffer(new char[kBufferBytes])
{
    m_flusher = std::thread([this, flushInterval] {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait_for(lock, flushInterval);
            writeBuffer();
        }
    });
}

KLLogFileSink::~KLLogFileSink()
{
    close();
}

void KLLogFileSink::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_stopping = true;
    }
    m_wake.notify_all();
    m_flusher.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    writeBuffer();
    m_closed = true;
    ::close(m_fd);
    m_fd = -1;
}

void KLLogFileSink::log(const spdlog::details::log_msg& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed)
        appendLine(message.payload.data(), message.payload.size());
}

void KLLogFileSink::flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_closed)
        writeBuffer();
}

void KLLogFileSink::set_pattern(const std::string&) {}

void KLLogFileSink::set_formatter(std::unique_ptr<spdlog::formatter>) {}

void KLLogFileSink::appendLine(const char* data, size_t bytes)
{
    size_t used = m_used.load(std::memory_order_relaxed);
    if (used + bytes + 1 > kBufferBytes) {
        writeBuffer();
        used = 0;
        // A line longer than the whole buffer goes out on its own.
        if (bytes + 1 > kBufferBytes) {
            writeAll(m_fd, data, bytes);
            writeAll(m_fd, "\n", 1);
            return;
        }
    }
    std::memcpy(m_buffer.get() + used, data, bytes);
    m_buffer[used + bytes] = '\n';
    m_used.store(used + bytes + 1, std::memory_order_release);
}

void KLLogFileSink::writeBuffer()
{
    const size_t used = m_used.load(std::memory_order_relaxed);
    if (used == 0)
        return;
    writeAll(m_fd, m_buffer.get(), used);
    m_used.store(0, std::memory_order_release);
}

void KLLogFileSink::writeAll(int fd, const char* data, size_t bytes) noexcept
{
    while (bytes > 0) {
        const ssize_t written = ::write(fd, data, bytes);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // a full disk loses the lines; logging goes on
        }
        data += written;
        bytes -= size_t(written);
    }
}

void KLLogFileSink::writePendingAfterCrash() noexcept
{
    const size_t used = m_used.exchange(0, std::memory_order_acq_rel);
    if (m_fd >= 0)
        writeAll(m_fd, m_buffer.get(), used);
}
