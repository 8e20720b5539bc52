#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct TlsConnection;

// The HTTPS server's connections while no worker serves them, all on one thread of its own: the TLS
// handshake of a new connection, the wait for a request's head (the first, or the next one on a
// kept-alive connection), and the lingering close of a connection whose answer was sent before its
// request body was read. Only a connection whose request head has arrived in full goes to a worker,
// so connections that never start TLS, stall in the handshake, idle or send their head slowly cost
// no worker; each of these phases has a deadline, and beyond maxConnections the oldest waiting
// connection is closed.
//
// What it holds stays within maxConnections also while its thread is busy (a flood's handshakes take
// it a while): accept() waits for room, and the thread makes room by closing the oldest. A flood then
// waits in the kernel's queue of the listening socket, which holds no descriptor of this process.
class TlsReception
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits
    {
        std::chrono::milliseconds handshakeTimeout{5000}; // from accept to the handshake's end
        std::chrono::milliseconds headTimeout{10000};     // to a complete head, from its first byte
        std::chrono::milliseconds keepAlive{1000};        // idle between requests
        std::chrono::milliseconds linger{2000};           // reading what a refused client still sends
        std::size_t headBytes = 64 * 1024;
        std::size_t lingerBytes = 8 * 1024 * 1024;
        std::size_t maxConnections = 512;
    };

    // Called on the reception thread with a connection whose request head has arrived; it must not
    // block (it queues the connection for a worker).
    using Dispatch = std::function<void(std::shared_ptr<TlsConnection>)>;

    TlsReception(SSL_CTX* context, const Limits& limits, Dispatch dispatch);
    ~TlsReception(); // stop()

    bool start();
    // Closes every connection held here and waits for the thread. Connections handed over later are
    // closed at once.
    void stop();

    // The accepting thread. A freshly accepted socket; taken over (closed here in the end). Waits
    // while maxConnections are held, until the reception's thread has closed the oldest.
    void accept(int socket);
    // Any thread. A connection whose answer was sent, to wait for its next request.
    void keepAlive(std::shared_ptr<TlsConnection> connection);
    // Any thread. A connection answered before its request was read in full: the close alert and the
    // end of the stream are sent, and what the client still sends is read and dropped for a while, so
    // closing with unread bytes does not reset the connection before the client has read the answer.
    void closeLingering(std::shared_ptr<TlsConnection> connection);

    // Connections held here now (for tests and logs).
    std::size_t connectionCount() const;

    // Test seam, before start(): called on the reception thread at every round of its loop, between
    // consuming the wake-ups and taking the connections handed over since the last round. A test holds
    // the thread there to have connections arrive exactly then.
    void setRoundHook(std::function<void()> hook);

private:
    enum class Phase
    {
        Handshake,
        Head,
        Linger
    };
    struct Entry
    {
        std::shared_ptr<TlsConnection> connection;
        Phase phase = Phase::Handshake;
        Clock::time_point since;
        Clock::time_point deadline;
        short events = 0; // what the next step waits for (POLLIN, POLLOUT)
        std::size_t lingered = 0;
        bool done = false; // dispatched or closed: to be dropped from the list
    };

    void run();
    void take(Entry entry);
    void step(Entry& entry, Clock::time_point now);
    void readHead(Entry& entry, Clock::time_point now);
    void wake();
    // Publishes how many entries the thread holds, and lets a waiting accept() look again.
    void noteCount();

    SSL_CTX* m_context;
    Limits m_limits;
    Dispatch m_dispatch;
    std::function<void()> m_roundHook;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::vector<Entry> m_incoming; // guarded by m_mutex
    bool m_stopping = false;       // guarded by m_mutex
    std::size_t m_count = 0;       // guarded by m_mutex: entries held by the thread
    bool m_acceptWaits = false;    // guarded by m_mutex: accept() waits for room
    std::condition_variable m_room;

    std::vector<Entry> m_entries; // the thread's own
};
