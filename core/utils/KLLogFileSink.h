#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The app log's writer: each line (the message text and a line end, whatever the pattern) is copied
// into the sink's current block, and a block goes to the file in one write when it is full, when the
// logger flushes (its flush level: warnings and errors), every flush interval from a thread of the
// sink's own, when the sink goes, and when the process crashes (writePendingAfterCrash, from a signal
// handler).
//
// A line takes its place in the current block with one atomic addition and is copied there without a
// lock, so threads logging at once do not wait for each other. The thread whose line no longer fits
// seals the block, puts the other block in its place and writes the sealed one once every line placed
// in it has been copied. Only one block is written at a time and a block comes back into use only
// after it was written, so blocks reach the file in the order they were filled.
//
// Appends to the file, which is created when missing. Any thread.
class KLLogFileSink final : public spdlog::sinks::sink
{
public:
    // Throws spdlog::spdlog_ex when the file cannot be opened.
    KLLogFileSink(const std::string& path, std::chrono::milliseconds flushInterval);
    // Writes what is pending; stops and waits for the flushing thread first.
    ~KLLogFileSink() override;
    KLLogFileSink(const KLLogFileSink&) = delete;
    KLLogFileSink& operator=(const KLLogFileSink&) = delete;

    void log(const spdlog::details::log_msg& message) override;
    // Every line logged before the call is in the file when it returns.
    void flush() override;
    // Lines are the message text alone; the pattern and formatter change nothing.
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Writes the lines not written yet, taking no lock and allocating nothing: only for a signal
    // handler of a crashing process, which must not wait for a lock the crashed thread may hold. The
    // crashing thread's lines are all there; a line another thread was copying at that moment may be
    // cut, and a block another thread was writing may reach the file a second time.
    void writePendingAfterCrash() noexcept;

    // Writes what is pending and closes the file, before the sink goes (a thread may still be about to
    // log through it): later lines are dropped. Stops and waits for the flushing thread.
    void close();

    static constexpr size_t kBufferBytes = 64 * 1024;

private:
    struct Block
    {
        std::unique_ptr<char[]> bytes;
        // Bytes handed out to lines; beyond kBufferBytes once the block is sealed. The two counts every
        // line adds to live on cache lines of their own.
        alignas(64) std::atomic<size_t> reserved{0};
        // Bytes of lines copied in.
        alignas(64) std::atomic<size_t> copied{0};
        // Where the sealed block's lines end; kNotSealed until then.
        std::atomic<size_t> sealedAt{kNotSealed};
    };
    static constexpr size_t kNotSealed = ~size_t(0);
    // Added to a block's reservations to seal it: whatever was handed out before stays, nothing after.
    static constexpr size_t kSeal = kBufferBytes + 1;
    using Lock = std::unique_lock<std::mutex>;

    // True when the line went into the current block; false when it did not fit (the block is sealed:
    // by this call when it was the first line not to fit, and then written).
    bool tryAppend(const char* data, size_t bytes);
    // Seals the current block unless it is empty or sealed already, and writes it. Returns when the
    // blocks filled before the call are in the file.
    void writeCurrent();
    // The sealing thread's part: puts the other block in place (once it has been written), waits for
    // the lines being copied into the sealed one and writes it.
    void rotateAndWrite(Block* sealed, size_t end);
    // Writes bytes as the next thing in the file (the lock is let go for the write itself).
    void writeInTurn(Lock& lock, const char* data, size_t bytes);
    // The block is in place but sealed: its sealer has yet to put the other one in place. A block is
    // back in place unsealed only once written. Under m_mutex.
    bool sealedInPlace(const Block* block) const;
    // Waits until nothing is on its way to the file (or the sink is closed).
    void waitNothingOut(Lock& lock);
    // Marks bytes as on their way to the file (under m_mutex) and returns the file to write them to; the
    // writer then calls endOut.
    int beginOut(const char* data, size_t bytes);
    void endOut(Lock& lock);
    static void writeAll(int fd, const char* data, size_t bytes, std::atomic<size_t>* progress) noexcept;

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed; // a block was put in place, or one was written
    Block m_blocks[2];
    std::atomic<Block*> m_current{nullptr};
    std::atomic<bool> m_closed{false};

    // What is being written outside the lock, its size and how much of it has reached the file.
    std::atomic<const char*> m_out{nullptr};
    std::atomic<size_t> m_outBytes{0};
    std::atomic<size_t> m_outWritten{0};

    std::condition_variable m_wake;
    bool m_stopping = false; // under m_mutex
    std::thread m_flusher;
};
