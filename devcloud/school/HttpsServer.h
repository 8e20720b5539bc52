#pragma once

#include "TlsReception.h"

#include <QByteArray>
#include <QString>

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
class TaskQueue;
struct Request;
struct Response;
} // namespace httplib

// cpp-httplib's HTTPS server on 127.0.0.1, serving on threads of its own: one that accepts, one that
// holds the connections between requests (TlsReception: handshakes, idle and half-sent heads) and a
// pool of workers that serve the requests whose head has arrived. Routes are registered on routes()
// before start(); handlers run on the workers, several at once, so whatever they share must be guarded.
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
        int workerThreads = 16;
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

    class Server; // cpp-httplib's server, serving one request at a time off TlsReception

private:
    void serve(std::shared_ptr<TlsConnection> connection);
    std::size_t bodyLimitFor(const std::string& path) const;
    int refusalOf(const httplib::Request& request);

    std::unique_ptr<Server> m_server;
    Limits m_limits;
    std::vector<std::pair<std::string, std::size_t>> m_bodyLimits;
    ErrorHandler m_errorHandler;
    std::unique_ptr<TlsReception> m_reception;
    std::unique_ptr<httplib::TaskQueue> m_workers;
    std::thread m_thread;
    quint16 m_port = 0;
};
