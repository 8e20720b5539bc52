#pragma once

#include "TlsReception.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// cpp-httplib's HTTPS server on 127.0.0.1, serving on threads of its own: one that accepts, one that
// holds the connections between requests (TlsReception: handshakes, idle and half-sent heads) and
// pools of workers that serve the requests whose head has arrived. Routes are registered on routes()
// before start(); handlers run on the workers, several at once, so whatever they share must be guarded.
//
// It shares its process's descriptors with other listeners, so it holds at most Limits::maxConnections
// connections in all: those the reception holds (the oldest give way beyond its share), those whose
// head waits for a worker (at most Limits::queuedRequests a pool; a request beyond them is answered 503
// at once) and those being served (one a worker). Route groups that serve slowly by nature (file
// downloads, storage) get pools of their own (addWorkerPool()), so a flood of them leaves the others'
// workers free.
//
// One hostile client must not stop it serving the others: every phase of a connection has a
// deadline (Limits), a request body is refused when compressed (415) or announced too large (413),
// and cut off (413) when it grows past its route's limit while it arrives, before it is unpacked or
// buffered. The server's pre-routing, expect-100 and error handlers are its own: set the error
// handler through setErrorHandler().
class HttpsServer
{
public:
    struct Limits
    {
        TlsReception::Limits reception;
        std::chrono::milliseconds ioTimeout{10000};   // any one wait for the peer during a request
        std::chrono::milliseconds bodyTimeout{30000}; // a whole request body, from its head
        std::size_t bodyBytes = 4 * 1024 * 1024;      // a request body, unless setBodyLimit() says more
        int workerThreads = 16;                       // the pool of every request no other pool takes
        std::size_t queuedRequests = 64;              // in each pool: heads that wait for a worker
        std::size_t maxConnections = 600;             // all held at once; the reception gets what the pools leave
        int keepAliveRequests = 100;
    };

    HttpsServer();
    ~HttpsServer(); // stop()

    // The server certificate and its key, PEM. Before routes() and start().
    bool setIdentity(const QByteArray& certificatePem, const QByteArray& privateKeyPem, QString* error);
    // Before start().
    void setLimits(const Limits& limits);
    const Limits& limits() const { return m_limits; }
    // Bodies of requests whose path starts with pathPrefix may hold up to bodyBytes (the longest
    // matching prefix counts). Before start().
    void setBodyLimit(const std::string& pathPrefix, std::size_t bodyBytes);
    // Requests whose path starts with one of pathPrefixes are served by threads of a pool of their
    // own, with a queue of their own. Before start().
    void addWorkerPool(const std::vector<std::string>& pathPrefixes, int threads);
    // Called for every answer with a status of 400 or more, after this server's own corrections.
    // Before start(). Returns true when it wrote the answer's body.
    using ErrorHandler = std::function<bool(const httplib::Request&, httplib::Response&)>;
    void setErrorHandler(ErrorHandler handler);

    // Null before setIdentity succeeded.
    httplib::Server* routes();

    // Binds 127.0.0.1:port (0: a free port) and starts serving. False with *error when it cannot.
    bool start(quint16 port, QString* error);
    // Stops accepting, closes the waiting connections and waits for the handlers that run. Safe to
    // call twice.
    void stop();

    quint16 port() const { return m_port; }
    bool isRunning() const { return m_thread.joinable(); }
    // Connections held between requests now: handshaking, idle or sending their head.
    std::size_t waitingConnections() const;
    // Connections whose head arrived and that wait for a worker now, in all pools.
    std::size_t queuedConnections() const;
    // Requests answered 503 so far because their pool's queue was full.
    std::size_t refusedRequests() const;

    class Server; // cpp-httplib's server, serving one request at a time off TlsReception
    class WorkerPool;

private:
    void dispatch(std::shared_ptr<TlsConnection> connection);
    void refuseBusy(std::shared_ptr<TlsConnection> connection);
    void serve(std::shared_ptr<TlsConnection> connection);
    std::size_t bodyLimitFor(const std::string& path) const;
    int refusalOf(const httplib::Request& request);

    std::unique_ptr<Server> m_server;
    Limits m_limits;
    std::vector<std::pair<std::string, std::size_t>> m_bodyLimits;
    ErrorHandler m_errorHandler;
    std::unique_ptr<TlsReception> m_reception;
    std::vector<std::pair<std::vector<std::string>, int>> m_poolRoutes;
    // The last is the pool of every other request.
    std::vector<std::unique_ptr<WorkerPool>> m_pools;
    std::atomic<std::size_t> m_refused{0};
    std::atomic<bool> m_refusingLogged{false};
    std::thread m_thread;
    quint16 m_port = 0;
};
