#include "HttpsServer.h"

#include "SchoolLog.h"

#include <httplib.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

const char kHost[] = "127.0.0.1";

} // namespace

HttpsServer::HttpsServer() = default;

HttpsServer::~HttpsServer()
{
    stop();
}

bool HttpsServer::setIdentity(const QByteArray& certificatePem, const QByteArray& privateKeyPem, QString* error)
{
    BIO* certificateBio = BIO_new_mem_buf(certificatePem.constData(), certificatePem.size());
    BIO* keyBio = BIO_new_mem_buf(privateKeyPem.constData(), privateKeyPem.size());
    X509* certificate = certificateBio ? PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certificateBio);
    BIO_free(keyBio);
    if (certificate && key)
        m_server = std::make_unique<httplib::SSLServer>(certificate, key); // takes its own references
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!m_server || !m_server->is_valid()) {
        m_server.reset();
        *error = QStringLiteral("the server certificate or its key cannot be used");
        return false;
    }
    SSL_CTX_set_min_proto_version(m_server->ssl_context(), TLS1_2_VERSION);

    m_server->new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    m_server->set_tcp_nodelay(true);
    m_server->set_keep_alive_timeout(keepAliveSecs);
    m_server->set_read_timeout(10, 0);
    m_server->set_write_timeout(10, 0);
    m_server->set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
            qCWarning(lcSchool).noquote() << "handler failed:" << QString::fromStdString(request.method)
                                          << QString::fromStdString(request.path).left(200);
            response.status = 500;
            response.set_content(R"({"status":"-5","msg":"internal error","data":{}})", "application/json");
        });
    // Called once the answer is written.
    m_server->set_logger([](const httplib::Request& request, const httplib::Response& response) {
        qCDebug(lcSchool).noquote() << QString::fromStdString(request.method)
                                    << QString::fromStdString(request.path).left(200) << response.status;
        // Clients that write a request's head and body in two sends (Qt's does) with Nagle's
        // algorithm on wait for the ACK of the head before the body goes out; a delayed ACK here
        // would stall every such request by 40 ms. Leaving the request-answer ("ping-pong") ACK
        // mode after each answer makes the next head be acknowledged as soon as it is read.
        if (request.ssl) {
            const int socket = SSL_get_fd(request.ssl);
            const int on = 1;
            if (socket >= 0)
                setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }
    });
    return true;
}

httplib::Server* HttpsServer::routes()
{
    return m_server.get();
}

bool HttpsServer::start(quint16 port, QString* error)
{
    if (!m_server) {
        *error = QStringLiteral("the HTTPS server has no certificate");
        return false;
    }
    if (m_thread.joinable()) {
        *error = QStringLiteral("the HTTPS server runs already");
        return false;
    }
    int bound = -1;
    if (port == 0)
        bound = m_server->bind_to_any_port(kHost);
    else if (m_server->bind_to_port(kHost, port))
        bound = port;
    if (bound <= 0) {
        *error = QStringLiteral("cannot listen on 127.0.0.1 port %1").arg(port);
        return false;
    }
    m_port = quint16(bound);
    httplib::Server* server = m_server.get();
    m_thread = std::thread([server] { server->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; wait for it so a stop right after start is not lost.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void HttpsServer::stop()
{
    if (!m_thread.joinable())
        return;
    m_server->stop();
    m_thread.join();
}
