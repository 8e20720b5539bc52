#include "DevCertificates.h"
#include "TlsConnection.h"
#include "TlsReception.h"

#include <QTemporaryDir>
#include <QTest>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// How long a client waits for its handshake here: far below the API client's 10 s, far above what a
// handshake on loopback takes even on a loaded machine.
constexpr int kHandshakeWaitMs = 4000;

// A TLS client on a blocking socket whose reads and writes give up after kHandshakeWaitMs.
class Client
{
public:
    explicit Client(SSL_CTX* context) : m_context(context) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connectTo(quint16 port)
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0)
            return false;
        timeval wait{kHandshakeWaitMs / 1000, (kHandshakeWaitMs % 1000) * 1000};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // True once the handshake is through; false when it failed or the wait ran out.
    bool handshake()
    {
        m_ssl = SSL_new(m_context);
        return m_ssl && SSL_set_fd(m_ssl, m_socket) == 1 && SSL_connect(m_ssl) == 1;
    }
    // A request head, which the reception hands on once it has it whole.
    bool sendHead()
    {
        static const char head[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        return SSL_write(m_ssl, head, int(sizeof head - 1)) == int(sizeof head - 1);
    }
    void close()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        m_ssl = nullptr;
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

private:
    SSL_CTX* m_context;
    int m_socket = -1;
    SSL* m_ssl = nullptr;
};

// The connections the reception hands on, one at a time.
class Handed
{
public:
    void put(std::shared_ptr<TlsConnection> connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = std::move(connection);
        m_arrived.notify_all();
    }
    std::shared_ptr<TlsConnection> take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::milliseconds(kHandshakeWaitMs),
                           [this] { return m_connection != nullptr; });
        return std::move(m_connection);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::shared_ptr<TlsConnection> m_connection;
};

// Waits, bounded, until flag is set, then clears it.
bool waitFor(std::atomic<bool>* flag)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeWaitMs);
    while (!flag->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    return flag->exchange(false);
}

} // namespace

// The reception thread of the HTTPS server, on its own: every connection handed to it gets its
// handshake served at once, whenever it comes.
class tst_TlsReception : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void noConnectionWaitsForItsHandshake_data();
    void noConnectionWaitsForItsHandshake();
    void heldConnectionsStayWithinTheBoundWhileTheThreadIsBusy();

private:
    QTemporaryDir m_dir;
    SSL_CTX* m_serverContext = nullptr;
    SSL_CTX* m_clientContext = nullptr;
    int m_listener = -1;
    quint16 m_port = 0;
};

void tst_TlsReception::initTestCase()
{
    DevCertificates::Identity identity;
    QString error;
    QVERIFY2(DevCertificates::ensure(m_dir.path(), &identity, &error), qPrintable(error));
    m_serverContext = SSL_CTX_new(TLS_server_method());
    QVERIFY(m_serverContext);
    BIO* certificateBio = BIO_new_mem_buf(identity.certificatePem.constData(), identity.certificatePem.size());
    BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.constData(), identity.privateKeyPem.size());
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    const bool usable = certificate && key && SSL_CTX_use_certificate(m_serverContext, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(m_serverContext, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    QVERIFY(usable);
    m_clientContext = SSL_CTX_new(TLS_client_method());
    QVERIFY(m_clientContext);
    SSL_CTX_set_verify(m_clientContext, SSL_VERIFY_NONE, nullptr);

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(m_listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(m_listener, 16), 0);
    socklen_t length = sizeof address;
    QCOMPARE(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    m_port = ntohs(address.sin_port);
}

void tst_TlsReception::cleanupTestCase()
{
    if (m_listener >= 0)
        ::close(m_listener);
    SSL_CTX_free(m_clientContext);
    SSL_CTX_free(m_serverContext);
}

void tst_TlsReception::noConnectionWaitsForItsHandshake_data()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("arriveWhileCollecting");
    // Each connection, its handshake done and its request head handed on, goes back to wait for its
    // next request and is closed as the next one comes: the reception thread is busy with it then.
    QTest::newRow("one after another") << 2000 << false;
    // The reception thread is held between consuming its wake-ups and taking the connections handed
    // over until the next connection has come: the moment a lost wake-up would strand it.
    QTest::newRow("arriving while the reception collects") << 200 << true;
}

void tst_TlsReception::noConnectionWaitsForItsHandshake()
{
    QFETCH(int, connections);
    QFETCH(bool, arriveWhileCollecting);

    Handed handed;
    TlsReception reception(m_serverContext, TlsReception::Limits(),
                           [&handed](std::shared_ptr<TlsConnection> connection) { handed.put(std::move(connection)); });
    std::atomic<bool> armed{false};
    std::atomic<bool> holding{false};
    reception.setRoundHook([&reception, &armed, &holding] {
        if (!armed.exchange(false))
            return;
        // Held until another connection is handed over (bounded, should none come).
        const std::size_t before = reception.connectionCount();
        holding = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeWaitMs);
        while (reception.connectionCount() <= before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    QVERIFY(reception.start());

    std::unique_ptr<Client> previous;
    std::shared_ptr<TlsConnection> previousServed;
    for (int i = 0; i < connections; ++i) {
        if (previousServed) {
            // Handed back, the previous connection wakes the reception thread; its client then goes.
            armed = arriveWhileCollecting;
            reception.keepAlive(std::move(previousServed));
            if (arriveWhileCollecting)
                QVERIFY2(waitFor(&holding), "no round of the reception thread for a connection handed back");
            previous.reset();
        }
        auto client = std::make_unique<Client>(m_clientContext);
        QVERIFY(client->connectTo(m_port));
        const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        QVERIFY(accepted >= 0);
        reception.accept(accepted);
        QVERIFY2(client->handshake(), qPrintable(QStringLiteral("connection %1 of %2 had no handshake within %3 ms")
                                                     .arg(i + 1)
                                                     .arg(connections)
                                                     .arg(kHandshakeWaitMs)));
        QVERIFY(client->sendHead());
        previousServed = handed.take();
        QVERIFY2(previousServed, qPrintable(QStringLiteral("the head of connection %1 was not handed on").arg(i + 1)));
        previous = std::move(client);
    }
    previousServed.reset();
    reception.stop();
}

// The reception's thread busy for seconds (as with the handshakes of a flood of ClientHellos) while
// connections keep being accepted: what it holds, taken in or handed over, stays within its bound of
// 16 descriptors, and once the thread is free again the newest connection gets its handshake.
void tst_TlsReception::heldConnectionsStayWithinTheBoundWhileTheThreadIsBusy()
{
    constexpr std::size_t kBound = 16;
    constexpr int kConnections = 64;
    TlsReception::Limits limits;
    limits.maxConnections = kBound;
    TlsReception reception(m_serverContext, limits, [](std::shared_ptr<TlsConnection>) {});
    std::atomic<int> handed{0};
    std::atomic<bool> armed{true};
    std::atomic<std::size_t> most{0};
    const auto noteMost = [&] {
        const std::size_t now = reception.connectionCount();
        if (now > most)
            most = now;
    };
    // The first round holds the thread until all 64 are handed over, or for 3 s: a reception that
    // waits for room holds 16 by then, one that does not holds every connection accepted meanwhile.
    reception.setRoundHook([&] {
        if (!armed.exchange(false))
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (handed < kConnections && std::chrono::steady_clock::now() < until) {
            noteMost();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        noteMost();
    });
    QVERIFY(reception.start());

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i)
        clients.push_back(std::make_unique<Client>(m_clientContext));
    std::thread accepting([&] {
        for (int i = 0; i < kConnections; ++i) {
            if (!clients[std::size_t(i)]->connectTo(m_port))
                return;
            const int accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                return;
            reception.accept(accepted);
            ++handed;
            noteMost();
        }
    });
    // Once the thread is free, it makes room: every accept returns (30 s for a loaded machine).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handed < kConnections && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int handedOver = handed;
    if (handedOver < kConnections)
        reception.stop(); // lets a waiting accept return
    accepting.join();
    QCOMPARE(handedOver, kConnections);
    QVERIFY2(most <= kBound, qPrintable(QStringLiteral("the reception held %1 connections").arg(most.load())));
    QVERIFY2(clients.back()->handshake(), "the newest connection had no handshake");
    reception.stop();
}

QTEST_GUILESS_MAIN(tst_TlsReception)
#include "tst_tlsreception.moc"
