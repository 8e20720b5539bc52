#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <thread>

namespace httplib {
class Server;
class SSLServer;
} // namespace httplib

// cpp-httplib's HTTPS server on 127.0.0.1, serving on threads of its own: one that accepts and a
// pool that runs the handlers. Routes are registered on routes() before start(); handlers run on the
// pool's threads, several at once, so whatever they share must be guarded.
class HttpsServer
{
public:
    HttpsServer();
    ~HttpsServer(); // stop()

    // The server certificate and its key, PEM. Before routes() and start().
    bool setIdentity(const QByteArray& certificatePem, const QByteArray& privateKeyPem, QString* error);

    // Null before setIdentity succeeded.
    httplib::Server* routes();

    // Binds 127.0.0.1:port (0: a free port) and starts serving. False with *error when it cannot.
    bool start(quint16 port, QString* error);
    // Stops accepting and waits for the handlers that run. Connections kept alive end within
    // keepAliveSecs. Safe to call twice.
    void stop();

    quint16 port() const { return m_port; }
    bool isRunning() const { return m_thread.joinable(); }

    static constexpr int keepAliveSecs = 1;
    static constexpr int workerThreads = 16;

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    quint16 m_port = 0;
};
