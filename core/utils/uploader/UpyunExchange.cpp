#include "UpyunExchange.h"

#include <QMetaObject>
#include <QObject>

#include <httplib.h>
#include <openssl/x509.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <string>

namespace {

// How long a connection may take to open, and a request wait for the service, before it fails.
constexpr time_t kConnectTimeoutSecs = 30;
constexpr time_t kIdleTimeoutSecs = 60;

// A write to a connection the service closed raises SIGPIPE, which must fail the request, not end the
// process: blocked on the request's thread, and one it raised taken back before that thread ends.
class PipeSignalBlock
{
public:
    PipeSignalBlock()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, nullptr);
    }
    ~PipeSignalBlock()
    {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

private:
    sigset_t m_pipe;
};

} // namespace

bool UpyunExchange::Answer::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray UpyunExchange::Answer::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

UpyunExchange::UpyunExchange(const QUrl& url, const QString& caFile)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    const std::string address = QStringLiteral("%1://%2:%3")
                                    .arg(scheme, url.host(QUrl::FullyEncoded))
                                    .arg(port)
                                    .toStdString();
    m_client = std::make_unique<httplib::Client>(address);
    m_client->set_keep_alive(true);
    m_client->set_follow_location(false);
    m_client->set_tcp_nodelay(true);
    m_client->set_url_encode(false);
    m_client->set_connection_timeout(kConnectTimeoutSecs, 0);
    m_client->set_read_timeout(kIdleTimeoutSecs, 0);
    m_client->set_write_timeout(kIdleTimeoutSecs, 0);
    m_client->enable_server_certificate_verification(true);
    if (!caFile.isEmpty()) {
        // Besides the system's, as Qt adds the deployment's certificates to its own.
        X509_STORE* store = X509_STORE_new();
        if (store != nullptr) {
            X509_STORE_set_default_paths(store);
            X509_STORE_load_locations(store, caFile.toLocal8Bit().constData(), nullptr);
            m_client->set_ca_cert_store(store);
        }
    }
    m_worker = std::thread([this] { work(); });
}

UpyunExchange::~UpyunExchange()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        m_job = nullptr;
    }
    m_wake.notify_one();
    stop();
    m_worker.join();
}

void UpyunExchange::work()
{
    // The signal stays blocked on this thread, whose every write goes to the service.
    const PipeSignalBlock block;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || m_job; });
            if (m_quit)
                return;
            job = std::move(m_job);
            m_job = nullptr;
        }
        job();
    }
}

void UpyunExchange::put(const QUrl& url, const Headers& headers, const QByteArray& body, QObject* context, Done done)
{
    httplib::Headers fields;
    for (const auto& header : headers)
        fields.emplace(header.first.toStdString(), header.second.toStdString());
    std::string target = url.path(QUrl::FullyEncoded).toStdString();
    if (target.empty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toStdString();
    httplib::Client* client = m_client.get();
    auto job = [client, target, fields, body, context, done] {
        Answer answer;
        // Written from where the body lies: no copy of it is made on the way.
        const httplib::Result result = client->Put(
            target, fields, size_t(body.size()),
            [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(body.constData() + offset, length);
            },
            "application/octet-stream");
        if (result) {
            answer.answered = true;
            answer.status = result->status;
            for (const auto& field : result->headers)
                answer.headers.append({QByteArray::fromStdString(field.first), QByteArray::fromStdString(field.second)});
            answer.body = QByteArray::fromStdString(result->body);
        } else {
            answer.error = QString::fromStdString(httplib::to_string(result.error()));
        }
        // The caller's object outlives this thread's work: its exchange waits for the thread when it goes.
        QMetaObject::invokeMethod(
            context, [done, answer] { done(answer); }, Qt::QueuedConnection);
    };
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_job = std::move(job);
    }
    m_wake.notify_one();
}

void UpyunExchange::stop()
{
    m_client->stop();
}
