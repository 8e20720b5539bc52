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
    : m_fd(openForAppending(path))
{
    for (Block& block : m_blocks)
        block.bytes.reset(new char[kBufferBytes]);
    // The second block starts sealed and written: it is put in place when the first one fills.
    m_blocks[1].reserved.store(kSeal, std::memory_order_relaxed);
    m_blocks[1].sealedAt.store(0, std::memory_order_relaxed);
    m_current.store(&m_blocks[0], std::memory_order_release);
    m_flusher = std::thread([this, flushInterval] {
        Lock lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait_for(lock, flushInterval);
            if (m_stopping)
                break;
            lock.unlock();
            writeCurrent();
            lock.lock();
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
        Lock lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    m_wake.notify_all();
    m_flusher.join();
    writeCurrent();
    Lock lock(m_mutex);
    m_closed.store(true, std::memory_order_release);
    m_changed.notify_all();
    // A block sealed by a line logged meanwhile may be on its way; nothing starts a write from now on.
    m_changed.wait(lock, [this] { return m_out.load(std::memory_order_relaxed) == nullptr; });
    ::close(m_fd);
    m_fd = -1;
}

void KLLogFileSink::log(const spdlog::details::log_msg& message)
{
    const char* data = message.payload.data();
    const size_t bytes = message.payload.size();
    if (bytes + 1 > kBufferBytes) {
        // A line longer than a whole block goes out on its own, after what this thread logged before.
        writeCurrent();
        std::string line(data, bytes);
        line += '\n';
        Lock lock(m_mutex);
        writeInTurn(lock, line.data(), line.size());
        return;
    }
    while (!m_closed.load(std::memory_order_acquire) && !tryAppend(data, bytes)) {
    }
}

void KLLogFileSink::flush()
{
    writeCurrent();
}

void KLLogFileSink::set_pattern(const std::string&) {}

void KLLogFileSink::set_formatter(std::unique_ptr<spdlog::formatter>) {}

bool KLLogFileSink::tryAppend(const char* data, size_t bytes)
{
    const size_t need = bytes + 1;
    Block* block = m_current.load(std::memory_order_acquire);
    const size_t at = block->reserved.fetch_add(need, std::memory_order_acq_rel);
    if (at + need <= kBufferBytes) {
        char* place = block->bytes.get() + at;
        std::memcpy(place, data, bytes);
        place[bytes] = '\n';
        block->copied.fetch_add(need, std::memory_order_release);
        return true;
    }
    if (at <= kBufferBytes) {
        // The first line not to fit: the block ends where it would have begun.
        rotateAndWrite(block, at);
        return false;
    }
    // Sealed by another thread: wait until the next block is in place, or until this one is back in
    // place unsealed (it was written and filled again meanwhile).
    Lock lock(m_mutex);
    m_changed.wait(lock, [this, block] { return !sealedInPlace(block) || m_closed.load(std::memory_order_relaxed); });
    return false;
}

void KLLogFileSink::writeCurrent()
{
    Block* block = m_current.load(std::memory_order_acquire);
    if (block->reserved.load(std::memory_order_acquire) == 0) {
        // Nothing in this block: what came before is in the one on its way, if any.
        Lock lock(m_mutex);
        waitNothingOut(lock);
        return;
    }
    const size_t at = block->reserved.fetch_add(kSeal, std::memory_order_acq_rel);
    if (at <= kBufferBytes) {
        rotateAndWrite(block, at);
        return;
    }
    // Sealed by another thread, which writes it: wait until it has left its place and been written.
    Lock lock(m_mutex);
    m_changed.wait(lock, [this, block] {
        return (!sealedInPlace(block) && m_out.load(std::memory_order_relaxed) != block->bytes.get()) ||
               m_closed.load(std::memory_order_relaxed);
    });
}

void KLLogFileSink::rotateAndWrite(Block* sealed, size_t end)
{
    sealed->sealedAt.store(end, std::memory_order_release);
    Lock lock(m_mutex);
    // The other block is free once the write before this one is done.
    waitNothingOut(lock);
    if (m_closed.load(std::memory_order_relaxed))
        return;
    Block* next = sealed == &m_blocks[0] ? &m_blocks[1] : &m_blocks[0];
    next->copied.store(0, std::memory_order_relaxed);
    next->sealedAt.store(kNotSealed, std::memory_order_relaxed);
    next->reserved.store(0, std::memory_order_release);
    m_current.store(next, std::memory_order_release);
    // The sealed block is on its way from now on, so no other write starts before it.
    const int fd = beginOut(sealed->bytes.get(), end);
    m_changed.notify_all();
    lock.unlock();
    // Lines given a place before the seal may still be being copied.
    while (sealed->copied.load(std::memory_order_acquire) < end)
        std::this_thread::yield();
    writeAll(fd, sealed->bytes.get(), end, &m_outWritten);
    endOut(lock);
}

void KLLogFileSink::writeInTurn(Lock& lock, const char* data, size_t bytes)
{
    waitNothingOut(lock);
    if (m_closed.load(std::memory_order_relaxed))
        return;
    const int fd = beginOut(data, bytes);
    lock.unlock();
    writeAll(fd, data, bytes, &m_outWritten);
    endOut(lock);
}

bool KLLogFileSink::sealedInPlace(const Block* block) const
{
    return m_current.load(std::memory_order_relaxed) == block &&
           block->reserved.load(std::memory_order_relaxed) > kBufferBytes;
}

void KLLogFileSink::waitNothingOut(Lock& lock)
{
    m_changed.wait(lock, [this] {
        return m_out.load(std::memory_order_relaxed) == nullptr || m_closed.load(std::memory_order_relaxed);
    });
}

int KLLogFileSink::beginOut(const char* data, size_t bytes)
{
    m_outWritten.store(0, std::memory_order_relaxed);
    m_outBytes.store(bytes, std::memory_order_relaxed);
    m_out.store(data, std::memory_order_release);
    return m_fd;
}

void KLLogFileSink::endOut(Lock& lock)
{
    lock.lock();
    m_out.store(nullptr, std::memory_order_release);
    m_changed.notify_all();
}

void KLLogFileSink::writeAll(int fd, const char* data, size_t bytes, std::atomic<size_t>* progress) noexcept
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
        if (progress != nullptr)
            progress->fetch_add(size_t(written), std::memory_order_release);
    }
}

void KLLogFileSink::writePendingAfterCrash() noexcept
{
    const int fd = m_fd;
    if (fd < 0)
        return;
    // First what was on its way to the file, then the block being filled (sealed here, so a second
    // call writes nothing).
    if (const char* out = m_out.exchange(nullptr, std::memory_order_acq_rel)) {
        const size_t bytes = m_outBytes.load(std::memory_order_acquire);
        const size_t written = m_outWritten.load(std::memory_order_acquire);
        if (written < bytes)
            writeAll(fd, out + written, bytes - written, nullptr);
    }
    Block* block = m_current.load(std::memory_order_acquire);
    size_t end = block->sealedAt.load(std::memory_order_acquire);
    if (end == kNotSealed) {
        const size_t reserved = block->reserved.fetch_add(kSeal, std::memory_order_acq_rel);
        end = reserved <= kBufferBytes ? reserved : 0;
    }
    writeAll(fd, block->bytes.get(), end, nullptr);
}
