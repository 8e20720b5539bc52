/*
 * Implements the TLS connection's teardown and TlsStream, a blocking cpp-httplib stream over a
 * non-blocking TLS socket. Reads first hand out the bytes the reception thread read ahead into the
 * connection's received buffer, tracked by an index, and only then call SSL_read. Each SSL call
 * clears the thread's error queue first, and a would-block result is met with poll until the
 * nearer of the io timeout and the read deadline. The destructor erases only the consumed prefix
 * of the read-ahead bytes, so bytes of a following request stay with the connection.
 */
#include "TlsStream.h"

#include "TlsConnection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/err.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// On a failed lookup or an address family other than IPv4 or IPv6, ip is left empty and port 0.
void addressOf(int socket, bool peer, std::string& ip, int& port)
{
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ip.clear();
    port = 0;
    if (result != 0)
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            ip = text;
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
            ip = text;
        port = ntohs(v6->sin6_port);
    }
}

} // namespace

TlsConnection::~TlsConnection()
{
    if (ssl)
        SSL_free(ssl);
    if (socket >= 0)
        ::close(socket);
}

void TlsConnection::closeTls()
{
    // Once the alert has been sent, later calls do nothing.
    if (ssl && !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
        clearThreadErrors();
        SSL_shutdown(ssl);
        // A close alert the peer no longer takes leaves its failure here; nobody asks for it.
        clearThreadErrors();
    }
}

void TlsConnection::clearThreadErrors()
{
    ERR_clear_error();
}

// The read limit starts at zero, so every read fails as over the limit until limitReading() is
// called.
TlsStream::TlsStream(TlsConnection& connection, std::chrono::milliseconds ioTimeout)
    : m_connection(connection), m_ioTimeout(ioTimeout), m_readDeadline(Clock::now() + ioTimeout)
{
}

TlsStream::~TlsStream()
{
    m_connection.received.erase(0, m_aheadTaken);
}

void TlsStream::limitReading(std::size_t moreBytes, Clock::time_point deadline)
{
    // The limit counts on from what was already read: with 100 bytes read and moreBytes 50, reads
    // stop at 150.
    m_readLimit = m_bytesRead + moreBytes;
    m_readDeadline = deadline;
}

bool TlsStream::wait(short events, Clock::time_point deadline) const
{
    for (;;) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point until = std::min(deadline, now + m_ioTimeout);
        if (until <= now)
            return false;
        // One millisecond is added so truncation does not wake poll just before the deadline: 2.4
        // ms left polls for 3 ms. EINTR loops and recomputes the time left.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        pollfd entry = {m_connection.socket, events, 0};
        const int ready = ::poll(&entry, 1, int(std::min<long long>(ms, INT_MAX)));
        if (ready > 0)
            return true; // errors and hang-ups show in the next read or write
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

bool TlsStream::is_readable() const
{
    // Read-ahead bytes and records OpenSSL already decrypted do not show in poll, so they count as
    // readable without waiting.
    return m_aheadTaken < m_connection.received.size() || SSL_pending(m_connection.ssl) > 0 ||
           wait(POLLIN, m_readDeadline);
}

bool TlsStream::is_writable() const
{
    return wait(POLLOUT, Clock::now() + m_ioTimeout);
}

ssize_t TlsStream::read(char* ptr, size_t size)
{
    if (m_readFailed)
        return -1;
    // Reaching the limit marks the read both over the limit and failed, so later reads return -1
    // at once.
    if (m_bytesRead >= m_readLimit) {
        m_overLimit = true;
        m_readFailed = true;
        return -1;
    }
    // Clipped to what the limit still allows and to the int range SSL_read takes.
    size = std::min({size, m_readLimit - m_bytesRead, std::size_t(INT_MAX)});
    if (size == 0)
        return 0;
    // The head is read a byte at a time: taken from the front by an index, not by erasing.
    const std::string& ahead = m_connection.received;
    if (m_aheadTaken < ahead.size()) {
        // With 300 bytes read ahead, 250 taken and size 100, this returns the remaining 50.
        const std::size_t taken = std::min(size, ahead.size() - m_aheadTaken);
        std::memcpy(ptr, ahead.data() + m_aheadTaken, taken);
        m_aheadTaken += taken;
        m_bytesRead += taken;
        return ssize_t(taken);
    }
    for (;;) {
        TlsConnection::clearThreadErrors();
        const int n = SSL_read(m_connection.ssl, ptr, int(size));
        if (n > 0) {
            m_bytesRead += std::size_t(n);
            return n;
        }
        const int error = SSL_get_error(m_connection.ssl, n);
        // The peer's close alert ends the stream: 0, not a failure.
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        if ((error == SSL_ERROR_WANT_READ && wait(POLLIN, m_readDeadline)) ||
            (error == SSL_ERROR_WANT_WRITE && wait(POLLOUT, m_readDeadline)))
            continue;
        m_readFailed = true;
        return -1;
    }
}

ssize_t TlsStream::write(const char* ptr, size_t size)
{
    if (m_writeFailed)
        return -1;
    // Larger buffers are written in part; the caller gets the count and writes the rest.
    size = std::min(size, std::size_t(INT_MAX));
    if (size == 0)
        return 0;
    for (;;) {
        TlsConnection::clearThreadErrors();
        const int n = SSL_write(m_connection.ssl, ptr, int(size));
        if (n > 0)
            return n;
        const int error = SSL_get_error(m_connection.ssl, n);
        // A write that would block is retried with the same bytes, as OpenSSL requires.
        const Clock::time_point deadline = Clock::now() + m_ioTimeout;
        // Each retry waits at most ioTimeout afresh, so a peer that keeps taking bytes slowly is
        // not cut off.
        if ((error == SSL_ERROR_WANT_WRITE && wait(POLLOUT, deadline)) ||
            (error == SSL_ERROR_WANT_READ && wait(POLLIN, deadline)))
            continue;
        m_writeFailed = true;
        return -1;
    }
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    addressOf(m_connection.socket, true, ip, port);
}

void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    addressOf(m_connection.socket, false, ip, port);
}

socket_t TlsStream::socket() const
{
    return m_connection.socket;
}
