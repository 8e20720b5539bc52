#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The app log's writer: each line (the message text and a line end, whatever the pattern) goes into
// a buffer of this sink, and the buffer goes to the file in one write when it is full, when the
// logger flushes (its flush level: warnings and errors), every flush interval from a thread of the
// sink's own, when the sink goes, and when the process crashes (writePendingAfterCrash, from a
// signal handler). A line costs a copy under the lock instead of a write and a flush.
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
    void flush() override;
    // Lines are the message text alone; the pattern and formatter change nothing.
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Writes the lines not written yet, taking no lock and allocating nothing: only for a signal
    // handler of a crashing process, which must not wait for a lock the crashed thread may hold.
    void writePendingAfterCrash() noexcept;

    // Writes what is pending and closes the file, before the sink goes (a thread may still be about to
    // log through it): later lines are dropped. Stops and waits for the flushing thread.
    void close();

    static constexpr size_t kBufferBytes = 64 * 1024;

private:
    // Under m_mutex.
    void writeBuffer();
    void appendLine(const char* data, size_t bytes);
    static void writeAll(int fd, const char* data, size_t bytes) noexcept;

    int m_fd;
    std::mutex m_mutex;
    std::unique_ptr<char[]> m_buffer;
    // Bytes of m_buffer filled with whole lines; published after the copy, so a crash handler never
    // writes half a copy.
    std::atomic<size_t> m_used{0};

    std::condition_variable m_wake;
    bool m_stopping = false; // under m_mutex
    bool m_closed = false;   // under m_mutex
    std::thread m_flusher;
};
