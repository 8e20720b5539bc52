#include "TlsReception.h"

#include "TlsConnection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool setNonBlocking(int socket)
{
    const int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool headComplete(const std::string& received)
{
    return received.find("\r\n\r\n") != std::string::npos;
}

} // namespace

TlsReception::TlsReception(SSL_CTX* context, const Limits& limits, Dispatch dispatch)
    : m_context(context), m_limits(limits), m_dispatch(std::move(dispatch))
{
}

TlsReception::~TlsReception()
{
    stop();
    for (int end : m_wakePipe) {
        if (end >= 0)
            ::close(end);
    }
}

bool TlsReception::start()
{
    if (m_thread.joinable())
        return true;
    if (m_wakePipe[0] < 0 && ::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // Writing to a socket the peer closed raises SIGPIPE; here it is an error of that write only.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    m_thread = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void TlsReception::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_incoming.clear();
    }
    m_room.notify_all();
    wake();
    if (m_thread.joinable())
        m_thread.join();
}

void TlsReception::setRoundHook(std::function<void()> hook)
{
    m_roundHook = std::move(hook);
}

void TlsReception::wake()
{
    if (m_wakePipe[1] >= 0) {
        const char byte = 0;
        while (::write(m_wakePipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

void TlsReception::accept(int socket)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto full = [this] { return m_count + m_incoming.size() >= m_limits.maxConnections; };
        if (!m_stopping && full()) {
            m_acceptWaits = true;
            wake();
            m_room.wait(lock, [&] { return m_stopping || !full(); });
            m_acceptWaits = false;
        }
        if (m_stopping) {
            ::close(socket);
            return;
        }
    }
    SSL* ssl = setNonBlocking(socket) ? SSL_new(m_context) : nullptr;
    if (ssl && SSL_set_fd(ssl, socket) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (!ssl) {
        ::close(socket);
        return;
    }
    Entry entry;
    entry.connection = std::make_shared<TlsConnection>(socket, ssl);
    entry.phase = Phase::Handshake;
    entry.since = Clock::now();
    entry.deadline = entry.since + m_limits.handshakeTimeout;
    take(std::move(entry));
}

void TlsReception::keepAlive(std::shared_ptr<TlsConnection> connection)
{
    Entry entry;
    entry.connection = std::move(connection);
    entry.phase = Phase::Head;
    entry.since = Clock::now();
    // Bytes of the next request may have come with the last one.
    entry.deadline = entry.since + (entry.connection->received.empty() ? m_limits.keepAlive : m_limits.headTimeout);
    take(std::move(entry));
}

void TlsReception::closeLingering(std::shared_ptr<TlsConnection> connection)
{
    connection->closeTls();
    ::shutdown(connection->socket, SHUT_WR);
    Entry entry;
    entry.connection = std::move(connection);
    entry.phase = Phase::Linger;
    entry.since = Clock::now();
    entry.deadline = entry.since + m_limits.linger;
    take(std::move(entry));
}

void TlsReception::take(Entry entry)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return; // entry's connection closes as it goes
        m_incoming.push_back(std::move(entry));
    }
    wake();
}

std::size_t TlsReception::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count + m_incoming.size();
}

void TlsReception::run()
{
    std::vector<pollfd> polled;
    for (;;) {
        // The wake-ups are consumed before the list is taken, never after: a connection handed over
        // in between would otherwise lose its wake-up and wait in the list until some other event.
        // This way its byte stays in the pipe and the poll below returns at once.
        char drained[64];
        while (::read(m_wakePipe[0], drained, sizeof drained) > 0) {
        }
        if (m_roundHook)
            m_roundHook();
        std::vector<Entry> incoming;
        bool acceptWaits = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
            incoming.swap(m_incoming);
            // Held by this thread from now on: accept() counts them while it works through them.
            m_count = m_entries.size() + incoming.size();
            acceptWaits = m_acceptWaits;
        }

        Clock::time_point now = Clock::now();
        for (Entry& entry : incoming) {
            // A handshake may start at once, a kept-alive connection may hold its next head already.
            entry.events = POLLIN;
            step(entry, now);
            if (!entry.done)
                m_entries.push_back(std::move(entry));
        }
        // The oldest give way to the newest: whoever holds many connections open in vain loses them
        // first, and clients that just connected get their turn. While an accept waits for room, an
        // eighth of the bound is made free at each round.
        std::size_t kept = m_limits.maxConnections;
        if (acceptWaits)
            kept -= std::min(kept, std::max<std::size_t>(1, m_limits.maxConnections / 8));
        if (m_entries.size() > kept) {
            std::sort(m_entries.begin(), m_entries.end(),
                      [](const Entry& a, const Entry& b) { return a.since < b.since; });
            m_entries.erase(m_entries.begin(), m_entries.end() - std::ptrdiff_t(kept));
        }
        noteCount();

        polled.clear();
        polled.push_back(pollfd{m_wakePipe[0], POLLIN, 0});
        Clock::time_point nearest = Clock::time_point::max();
        for (const Entry& entry : m_entries) {
            polled.push_back(pollfd{entry.connection->socket, entry.events, 0});
            nearest = std::min(nearest, entry.deadline);
        }
        int timeoutMs = -1;
        if (nearest != Clock::time_point::max()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1;
            timeoutMs = int(std::clamp<long long>(ms, 0, INT_MAX));
        }
        const int ready = ::poll(polled.data(), nfds_t(polled.size()), timeoutMs);
        if (ready < 0 && errno != EINTR)
            break;

        now = Clock::now();
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            Entry& entry = m_entries[i];
            if ((ready > 0 && polled[i + 1].revents != 0) || now >= entry.deadline)
                step(entry, now);
        }
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.done; }),
                        m_entries.end());
        noteCount();
    }
    m_entries.clear(); // closes them
    {
        // Nothing is taken in from now on, should the thread end for an error rather than stop().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_incoming.clear();
        m_count = 0;
    }
    m_room.notify_all();
}

void TlsReception::noteCount()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count = m_entries.size();
    }
    m_room.notify_all();
}

void TlsReception::step(Entry& entry, Clock::time_point now)
{
    TlsConnection& connection = *entry.connection;
    if (entry.phase == Phase::Handshake) {
        TlsConnection::clearThreadErrors();
        const int result = SSL_accept(connection.ssl);
        if (result == 1) {
            entry.phase = Phase::Head;
            entry.since = now;
            entry.deadline = now + m_limits.headTimeout;
        } else {
            const int error = SSL_get_error(connection.ssl, result);
            if (now >= entry.deadline || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)) {
                entry.done = true;
                entry.connection.reset();
                return;
            }
            entry.events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            return;
        }
    }
    if (entry.phase == Phase::Head) {
        readHead(entry, now);
        return;
    }
    // Lingering: drop whatever arrives until the client closes, too much came or time is up.
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(connection.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            entry.lingered += std::size_t(n);
            if (entry.lingered <= m_limits.lingerBytes)
                continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && now < entry.deadline) {
            entry.events = POLLIN;
            return;
        }
        entry.done = true;
        entry.connection.reset();
        return;
    }
}

void TlsReception::readHead(Entry& entry, Clock::time_point now)
{
    TlsConnection& connection = *entry.connection;
    std::string& received = connection.received;
    char buffer[16384];
    for (;;) {
        if (headComplete(received)) {
            entry.done = true;
            m_dispatch(std::move(entry.connection));
            return;
        }
        if (received.size() > m_limits.headBytes)
            break;
        TlsConnection::clearThreadErrors();
        const int n = SSL_read(connection.ssl, buffer, int(sizeof buffer));
        if (n > 0) {
            if (received.empty() && connection.requestsServed > 0)
                entry.deadline = now + m_limits.headTimeout; // the next request begins
            received.append(buffer, std::size_t(n));
            continue;
        }
        const int error = SSL_get_error(connection.ssl, n);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && now < entry.deadline) {
            entry.events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            return;
        }
        break;
    }
    entry.done = true;
    entry.connection.reset();
}
