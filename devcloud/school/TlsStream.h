#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

struct TlsConnection;

// cpp-httplib's view of one request on a TlsConnection. Reading is bounded: limitReading() sets how
// many more bytes the request may read (head and body together) and by when they must have arrived;
// a read past the limit fails and overLimit() tells so, so a body is cut off while it arrives rather
// than after it was buffered. Every wait for the peer lasts at most ioTimeout. Used by one thread.
class TlsStream final : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    TlsStream(TlsConnection& connection, std::chrono::milliseconds ioTimeout);
    ~TlsStream() override; // leaves in the connection only what was read ahead and not taken
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    void limitReading(std::size_t moreBytes, Clock::time_point deadline);
    std::size_t bytesRead() const { return m_bytesRead; }
    bool overLimit() const { return m_overLimit; }
    // A read or write failed, timed out or passed the deadline: the connection is not fit for more.
    // After a failed read the answer may still be written.
    bool failed() const { return m_readFailed || m_writeFailed; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    // Waits for the socket to be ready for events (POLLIN, POLLOUT) until the nearer of ioTimeout and
    // deadline. False on a timeout or an error.
    bool wait(short events, Clock::time_point deadline) const;

    TlsConnection& m_connection;
    std::chrono::milliseconds m_ioTimeout;
    std::size_t m_aheadTaken = 0; // of m_connection.received
    std::size_t m_bytesRead = 0;
    std::size_t m_readLimit = 0;
    Clock::time_point m_readDeadline;
    bool m_overLimit = false;
    bool m_readFailed = false;
    bool m_writeFailed = false;
};
