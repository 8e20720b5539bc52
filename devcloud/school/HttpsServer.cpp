#include "HttpsServer.h"

#include "LiveLogBudget.h"
#include "RangeHeader.h"
#include "SchoolLog.h"
#include "TlsConnection.h"
#include "TlsStream.h"

#include <httplib.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kHost[] = "127.0.0.1";

constexpr int kListenBacklog = 256;

// Chunked bodies carry their chunk sizes on the wire: room for them beyond the body's own limit.
constexpr std::size_t kChunkFramingBytes = 64 * 1024;

// The request a worker thread serves now, for the server's own handlers.
struct CurrentRequest
{
    TlsStream* stream = nullptr;
    bool closeAfterAnswer = false; // refused before its body was read
};
thread_local CurrentRequest* tCurrent = nullptr;

// The accept loop hands each socket over at once: runs the task on the accepting thread.
class InlineQueue final : public httplib::TaskQueue
{
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// The path of the request line at the start of head ("GET /files/a.zip HTTP/1.1"), or empty.
std::string requestPath(const std::string& head)
{
    const std::size_t lineEnd = head.find("\r\n");
    const std::size_t start = head.find(' ');
    if (start == std::string::npos || start > lineEnd)
        return std::string();
    const std::size_t end = head.find(' ', start + 1);
    return head.substr(start + 1, std::min(end, lineEnd) - start - 1);
}

std::string lowerTrimmed(std::string text)
{
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), space).base(), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

// Threads that serve the requests of some route group, and the heads that wait for them, up to a bound:
// what waits holds a descriptor each, so it may not grow with a flood.
class HttpsServer::WorkerPool
{
public:
    WorkerPool(std::vector<std::string> pathPrefixes, int threads, std::size_t queueLimit)
        : m_prefixes(std::move(pathPrefixes)), m_threadCount(std::max(1, threads)), m_queueLimit(queueLimit)
    {
    }
    ~WorkerPool() { shutdown(); }

    bool serves(const std::string& path) const
    {
        return std::any_of(m_prefixes.begin(), m_prefixes.end(),
                           [&path](const std::string& prefix) { return path.compare(0, prefix.size(), prefix) == 0; });
    }
    int threads() const { return m_threadCount; }
    std::size_t queueLimit() const { return m_queueLimit; }

    // Called with SIGPIPE blocked: the threads inherit the mask.
    void start()
    {
        for (int i = 0; i < m_threadCount; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    // False when the queue is full or the pool stopped: the task is not taken.
    bool enqueue(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping || m_queue.size() >= m_queueLimit)
                return false;
            m_queue.push_back(std::move(task));
        }
        m_wake.notify_one();
        return true;
    }
    std::size_t queued() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }
    // Drops what waits (closing those connections) and waits for the tasks that run.
    void shutdown()
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_queue);
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_stopping)
                    return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }

    const std::vector<std::string> m_prefixes;
    const int m_threadCount;
    const std::size_t m_queueLimit;
    std::vector<std::thread> m_threads;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue; // guarded by m_mutex
    bool m_stopping = false;                   // guarded by m_mutex
};

class HttpsServer::Server final : public httplib::SSLServer
{
public:
    Server(X509* certificate, EVP_PKEY* key) : httplib::SSLServer(certificate, key) {}

    std::function<void(int)> accepted;

    // One request on stream; closeConnection answers with "Connection: close".
    // cpp-httplib listens with a backlog of 5: a burst of connections beyond it waits for the
    // client's retries, seconds later. Listening again on the bound socket sets a larger one.
    bool setBacklog(int connections) { return ::listen(svr_sock_, connections) == 0; }

    bool serveRequest(httplib::Stream& stream, bool closeConnection, bool& clientCloses, SSL* ssl)
    {
        return process_request(stream, closeConnection, clientCloses,
                               [ssl](httplib::Request& request) { request.ssl = ssl; });
    }

private:
    bool process_and_close_socket(socket_t socket) override
    {
        accepted(socket);
        return true;
    }
};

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
        m_server = std::make_unique<Server>(certificate, key); // takes its own references
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!m_server || !m_server->is_valid()) {
        m_server.reset();
        *error = QStringLiteral("the server certificate or its key cannot be used");
        return false;
    }
    SSL_CTX_set_min_proto_version(m_server->ssl_context(), TLS1_2_VERSION);

    m_server->new_task_queue = [] { return new InlineQueue; };
    m_server->accepted = [this](int socket) { m_reception->accept(socket); };
    m_server->set_tcp_nodelay(true);
    m_server->set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
            // Any caller's request may end here: its lines share the strangers' pool, not the school's.
            const LiveLogBudget::Scope strangers(LiveLogBudget::Pool::Connections);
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
    // Before the body is read: what cannot be taken is refused unread.
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const int status = refusalOf(request);
        if (status == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        response.status = status;
        return httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" before its body learns of a refusal without sending it.
    m_server->set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        const int status = refusalOf(request);
        if (status == 0)
            return 100;
        response.status = status;
        return status;
    });
    m_server->set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request& request, httplib::Response& response) {
            if (tCurrent && tCurrent->stream->overLimit())
                response.status = 413; // cpp-httplib tells a cut-off body from a broken one by 400 only
            if (tCurrent && (tCurrent->closeAfterAnswer || tCurrent->stream->failed()))
                response.set_header("Connection", "close");
            if (m_errorHandler && m_errorHandler(request, response))
                return httplib::Server::HandlerResponse::Handled;
            return httplib::Server::HandlerResponse::Unhandled;
        }));
    return true;
}

void HttpsServer::setLimits(const Limits& limits)
{
    m_limits = limits;
}

void HttpsServer::setBodyLimit(const std::string& pathPrefix, std::size_t bodyBytes)
{
    m_bodyLimits.emplace_back(pathPrefix, bodyBytes);
}

void HttpsServer::addWorkerPool(const std::vector<std::string>& pathPrefixes, int threads)
{
    m_poolRoutes.emplace_back(pathPrefixes, threads);
}

void HttpsServer::setErrorHandler(ErrorHandler handler)
{
    m_errorHandler = std::move(handler);
}

httplib::Server* HttpsServer::routes()
{
    return m_server.get();
}

std::size_t HttpsServer::bodyLimitFor(const std::string& path) const
{
    std::size_t limit = m_limits.bodyBytes;
    std::size_t longest = 0;
    for (const auto& prefixed : m_bodyLimits) {
        if (prefixed.first.size() >= longest && path.compare(0, prefixed.first.size(), prefixed.first) == 0) {
            longest = prefixed.first.size();
            limit = prefixed.second;
        }
    }
    return limit;
}

// 0 when the request's body may be read, and then its reading is bounded; otherwise the status to
// refuse it with, unread.
int HttpsServer::refusalOf(const httplib::Request& request)
{
    CurrentRequest* current = tCurrent;
    if (!current)
        return 500;
    int status = 0;
    std::size_t bodyBytes = 0;
    const std::size_t limit = bodyLimitFor(request.path);
    const std::string encoding = lowerTrimmed(request.get_header_value("Content-Encoding"));
    const std::string transfer = lowerTrimmed(request.get_header_value("Transfer-Encoding"));
    const bool chunked = transfer == "chunked";
    if (!encoding.empty() && encoding != "identity") {
        status = 415; // cpp-httplib would inflate it, whatever it grows to
    } else if (!transfer.empty() && !chunked) {
        status = 501;
    } else if (request.has_header("Content-Length")) {
        const std::string text = lowerTrimmed(request.get_header_value("Content-Length"));
        const bool digits = !text.empty() && text.size() <= 18 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (chunked || request.get_header_value_count("Content-Length") != 1 || !digits)
            status = 400;
        else if (std::stoull(text) > limit)
            status = 413;
        else
            bodyBytes = std::size_t(std::stoull(text));
    } else {
        // Chunked, or read to the end of the stream: one byte past the limit tells it was passed.
        bodyBytes = chunked ? limit + kChunkFramingBytes : limit + 1;
    }
    if (status != 0) {
        current->closeAfterAnswer = true;
        // Anyone may send these, by the hundred a second: a flood of them is not to hide the school's
        // own lines (logins, lessons entered, resets).
        const LiveLogBudget::Scope strangers(LiveLogBudget::Pool::Connections);
        qCInfo(lcSchool).noquote() << "refused with" << status << QString::fromStdString(request.method)
                                   << QString::fromStdString(request.path).left(200);
        return status;
    }
    current->stream->limitReading(bodyBytes, TlsStream::Clock::now() + m_limits.bodyTimeout);
    return 0;
}

// On the reception's thread, with a connection whose head arrived: to the pool of its path.
void HttpsServer::dispatch(std::shared_ptr<TlsConnection> connection)
{
    const std::string path = requestPath(connection->received);
    WorkerPool* pool = m_pools.back().get();
    for (const auto& candidate : m_pools) {
        if (candidate->serves(path)) {
            pool = candidate.get();
            break;
        }
    }
    // Held by the task only, so a task dropped unrun closes its connection.
    auto held = std::make_shared<std::shared_ptr<TlsConnection>>(connection);
    if (pool->enqueue([this, held]() { serve(std::move(*held)); })) {
        if (pool->queued() * 2 < pool->queueLimit())
            m_refusingLogged = false;
        return;
    }
    refuseBusy(std::move(connection));
}

// A head beyond its pool's queue is answered at once, without waiting for the socket: the client may
// try again, and what the server holds stays within its bounds.
void HttpsServer::refuseBusy(std::shared_ptr<TlsConnection> connection)
{
    ++m_refused;
    if (!m_refusingLogged.exchange(true)) {
        qCWarning(lcSchool).noquote() << "too many requests wait for a worker:" << m_limits.queuedRequests
                                      << "in a pool; answering 503 to those beyond them";
    }
    static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    TlsConnection::clearThreadErrors();
    SSL_write(connection->ssl, kBusy, int(sizeof kBusy - 1));
    m_reception->closeLingering(std::move(connection));
}

void HttpsServer::serve(std::shared_ptr<TlsConnection> connection)
{
    const bool lastRequest = connection->requestsServed + 1 >= m_limits.keepAliveRequests;
    bool answered = false;
    bool clientCloses = false;
    bool overLimit = false;
    bool failed = false;
    CurrentRequest current;
    // cpp-httplib answers 416 to a Range header it cannot parse before any route sees the request;
    // such a header is to be ignored instead, so it leaves the head before the library reads it.
    RangeHeader::dropInvalid(&connection->received);
    {
        // Gone before the connection is handed on: it leaves in the connection what the next request
        // may have sent already.
        TlsStream stream(*connection, m_limits.ioTimeout);
        // The head is in connection->received already (TlsReception saw its end).
        stream.limitReading(m_limits.reception.headBytes + connection->received.size(),
                            TlsStream::Clock::now() + m_limits.ioTimeout);
        current.stream = &stream;
        tCurrent = &current;
        answered = m_server->serveRequest(stream, lastRequest, clientCloses, connection->ssl);
        tCurrent = nullptr;
        overLimit = stream.overLimit();
        failed = stream.failed();
    }
    ++connection->requestsServed;
    if (current.closeAfterAnswer || overLimit) {
        m_reception->closeLingering(std::move(connection));
    } else if (!answered || clientCloses || lastRequest || failed || !m_server->is_running()) {
        connection->closeTls();
    } else {
        m_reception->keepAlive(std::move(connection));
    }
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
    std::size_t largestBody = m_limits.bodyBytes;
    for (const auto& prefixed : m_bodyLimits)
        largestBody = std::max(largestBody, prefixed.second);
    m_server->set_payload_max_length(largestBody);
    // What the "Keep-Alive" header of the answers announces; TlsReception keeps to it.
    m_server->set_keep_alive_max_count(std::size_t(std::max(1, m_limits.keepAliveRequests)));
    m_server->set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(m_limits.reception.keepAlive).count()));
    m_server->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(m_limits.ioTimeout).count());
    m_server->set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(m_limits.ioTimeout).count());

    // cpp-httplib binds for sharing (SO_REUSEPORT): a second server would then bind a port another one
    // listens on and take part of its connections. Only a port left in TIME_WAIT may be taken again.
    m_server->set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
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
    if (!m_server->setBacklog(kListenBacklog)) {
        *error = QStringLiteral("cannot listen on 127.0.0.1 port %1").arg(port);
        return false;
    }

    // Writing to a socket the peer closed raises SIGPIPE; for these threads it is an error of that
    // write only. The threads inherit the mask of the one that makes them.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    m_pools.clear();
    for (const auto& routes : m_poolRoutes)
        m_pools.push_back(std::make_unique<WorkerPool>(routes.first, routes.second, m_limits.queuedRequests));
    m_pools.push_back(
        std::make_unique<WorkerPool>(std::vector<std::string>(), m_limits.workerThreads, m_limits.queuedRequests));
    // The reception holds what the pools leave of the whole bound, and never fewer than a few.
    std::size_t pooled = 0;
    for (const auto& pool : m_pools) {
        pool->start();
        pooled += std::size_t(pool->threads()) + pool->queueLimit();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    TlsReception::Limits reception = m_limits.reception;
    constexpr std::size_t kFewestWaiting = 8;
    reception.maxConnections = std::min(
        reception.maxConnections,
        std::max(kFewestWaiting, m_limits.maxConnections > pooled ? m_limits.maxConnections - pooled : std::size_t(0)));
    m_reception = std::make_unique<TlsReception>(
        m_server->ssl_context(), reception,
        [this](std::shared_ptr<TlsConnection> connection) { dispatch(std::move(connection)); });
    if (!m_reception->start()) {
        *error = QStringLiteral("cannot start the HTTPS server's threads");
        for (const auto& pool : m_pools)
            pool->shutdown();
        return false;
    }

    Server* server = m_server.get();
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
    // Waiting connections close; those being served close after their answer, as the reception no
    // longer takes them back.
    m_reception->stop();
    for (const auto& pool : m_pools)
        pool->shutdown();
}

std::size_t HttpsServer::waitingConnections() const
{
    return m_reception ? m_reception->connectionCount() : 0;
}

std::size_t HttpsServer::queuedConnections() const
{
    std::size_t queued = 0;
    for (const auto& pool : m_pools)
        queued += pool->queued();
    return queued;
}

std::size_t HttpsServer::refusedRequests() const
{
    return m_refused;
}
