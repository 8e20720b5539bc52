#include "DevCertificates.h"
#include "HttpsServer.h"

#include <QByteArray>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Any one wait of a client for the server; only reached when the server has lost a request.
constexpr int kWaitSecs = 20;

struct Answer
{
    int status = 0; // 0: none came
    QByteArray body;
};

// A blocking TLS client for a thread of its own. Every send() is one TLS record, so what the test
// splits reaches the server split, the way a client that writes head and body apart sends them.
class BlockingTlsClient
{
public:
    explicit BlockingTlsClient(SSL_CTX* context) : m_context(context) {}
    ~BlockingTlsClient() { close(); }
    BlockingTlsClient(const BlockingTlsClient&) = delete;
    BlockingTlsClient& operator=(const BlockingTlsClient&) = delete;

    bool connectTo(quint16 port)
    {
        close();
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0)
            return false;
        const int on = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval timeout = {kWaitSecs, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return false;
        m_ssl = SSL_new(m_context);
        ERR_clear_error();
        return m_ssl && SSL_set_fd(m_ssl, m_socket) == 1 && SSL_connect(m_ssl) == 1;
    }

    bool send(const QByteArray& bytes)
    {
        ERR_clear_error();
        return m_ssl && SSL_write(m_ssl, bytes.constData(), bytes.size()) == bytes.size();
    }

    // The next answer on the connection, an interim "100 Continue" included.
    Answer readAnswer()
    {
        Answer answer;
        int headEnd = -1;
        while ((headEnd = m_received.indexOf("\r\n\r\n")) < 0) {
            if (!receiveMore())
                return answer;
        }
        const QByteArray head = m_received.left(headEnd);
        int length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        while (m_received.size() < headEnd + 4 + length) {
            if (!receiveMore())
                return answer;
        }
        answer.status = head.split(' ').value(1).toInt();
        answer.body = m_received.mid(headEnd + 4, length);
        m_received.remove(0, headEnd + 4 + length);
        return answer;
    }

    // Gone without the TLS close alert, as a client that is killed or aborts its request.
    void vanish()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        close();
    }

private:
    bool receiveMore()
    {
        char buffer[16384];
        ERR_clear_error();
        const int n = m_ssl ? SSL_read(m_ssl, buffer, int(sizeof buffer)) : -1;
        if (n <= 0)
            return false;
        m_received.append(buffer, n);
        return true;
    }

    void close()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        m_ssl = nullptr;
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        m_received.clear();
    }

    SSL_CTX* m_context;
    int m_socket = -1;
    SSL* m_ssl = nullptr;
    QByteArray m_received;
};

QByteArray head(const QByteArray& body, const QByteArray& extraHeaders = QByteArray())
{
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n";
}

// How a client's requests reach the server. Each sends its body after its head, in records of its own.
enum class Shape
{
    BodyApart,          // the head in one record, the body in the next
    AfterContinue,      // the body only once the server answered "100 Continue"
    BodyByteByByte,     // a record for every byte of the body
    HeadSplitMidLine,   // the head in two records, cut inside a header line, then the body
    PipelinedBodyApart, // a whole request and the next one's head together, then that one's body
};

// The test's failures, from every client thread.
class Failures
{
public:
    void add(const QString& failure)
    {
        QMutexLocker lock(&m_mutex);
        m_list.append(failure);
    }
    QStringList list() const
    {
        QMutexLocker lock(&m_mutex);
        return m_list;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_list;
};

} // namespace

Q_DECLARE_METATYPE(Shape)

class tst_HttpsBodies : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void bodiesArriveWholeAfterTheirHeads_data();
    void bodiesArriveWholeAfterTheirHeads();

private:
    // Sends request number n of client in the given shape and checks the echo; false when the
    // connection is unusable after it.
    bool exchange(BlockingTlsClient& client, Shape shape, int clientIndex, int n, Failures& failures);
    // Clients that send part of a request and then vanish, until stop is set.
    void vanishLoop(int index, const std::atomic<bool>& stop);

    QTemporaryDir m_dir;
    HttpsServer m_server;
    SSL_CTX* m_clientContext = nullptr;
};

void tst_HttpsBodies::initTestCase()
{
    DevCertificates::Identity identity;
    QString error;
    QVERIFY2(DevCertificates::ensure(m_dir.path(), &identity, &error), qPrintable(error));
    QVERIFY2(m_server.setIdentity(identity.certificatePem, identity.privateKeyPem, &error), qPrintable(error));
    HttpsServer::Limits limits;
    // Few workers, so that the one that served a vanished client serves many of the others next.
    limits.workerThreads = 4;
    limits.reception.keepAlive = std::chrono::seconds(kWaitSecs);
    m_server.setLimits(limits);
    m_server.routes()->Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "application/octet-stream");
    });
    QVERIFY2(m_server.start(0, &error), qPrintable(error));

    m_clientContext = SSL_CTX_new(TLS_client_method());
    QVERIFY(m_clientContext);
    QCOMPARE(SSL_CTX_load_verify_locations(m_clientContext, identity.caFile.toLocal8Bit().constData(), nullptr), 1);
    SSL_CTX_set_verify(m_clientContext, SSL_VERIFY_PEER, nullptr);
}

void tst_HttpsBodies::cleanupTestCase()
{
    m_server.stop();
    SSL_CTX_free(m_clientContext);
}

bool tst_HttpsBodies::exchange(BlockingTlsClient& client, Shape shape, int clientIndex, int n, Failures& failures)
{
    const auto bodyOf = [clientIndex](int number) {
        // Small bodies of varying length, each telling whose it is.
        return QByteArray(R"({"client":)") + QByteArray::number(clientIndex) + R"(,"n":)" + QByteArray::number(number) +
               R"(,"pad":")" + QByteArray(number % 23, 'p') + "\"}";
    };
    const QByteArray body = bodyOf(n);
    QList<QByteArray> expected{body};
    bool sent = true;
    switch (shape) {
    case Shape::BodyApart: sent = client.send(head(body)) && client.send(body); break;
    case Shape::AfterContinue: {
        sent = client.send(head(body, "Expect: 100-continue\r\n"));
        const Answer interim = sent ? client.readAnswer() : Answer();
        if (interim.status != 100) {
            failures.add(QStringLiteral("client %1, request %2: %3 instead of 100 Continue")
                             .arg(clientIndex)
                             .arg(n)
                             .arg(interim.status));
            return false;
        }
        sent = client.send(body);
        break;
    }
    case Shape::BodyByteByByte:
        sent = client.send(head(body));
        for (int i = 0; sent && i < body.size(); ++i)
            sent = client.send(body.mid(i, 1));
        break;
    case Shape::HeadSplitMidLine: {
        const QByteArray whole = head(body);
        const int cut = whole.indexOf("Content-Type") + 6;
        sent = client.send(whole.left(cut)) && client.send(whole.mid(cut)) && client.send(body);
        break;
    }
    case Shape::PipelinedBodyApart: {
        const QByteArray second = bodyOf(n + 1000);
        expected.append(second);
        sent = client.send(head(body) + body + head(second)) && client.send(second);
        break;
    }
    }
    if (!sent) {
        failures.add(QStringLiteral("client %1, request %2: the server took no more").arg(clientIndex).arg(n));
        return false;
    }
    for (const QByteArray& echo : expected) {
        const Answer answer = client.readAnswer();
        if (answer.status != 200 || answer.body != echo) {
            failures.add(QStringLiteral("client %1, request %2: %3 with %4 of %5 body bytes back")
                             .arg(clientIndex)
                             .arg(n)
                             .arg(answer.status)
                             .arg(answer.body.size())
                             .arg(echo.size()));
            return false;
        }
    }
    return true;
}

void tst_HttpsBodies::vanishLoop(int index, const std::atomic<bool>& stop)
{
    const QByteArray body(64, 'v');
    // Gone in the middle of the body, in the middle of the head, and right after the handshake.
    const QByteArray parts[] = {head(body) + body.left(10), head(body).left(30), QByteArray()};
    BlockingTlsClient client(m_clientContext);
    for (int round = index; !stop.load(); ++round) {
        if (!client.connectTo(m_server.port()))
            continue;
        const QByteArray& part = parts[round % 3];
        if (!part.isEmpty())
            client.send(part);
        client.vanish();
    }
}

void tst_HttpsBodies::bodiesArriveWholeAfterTheirHeads_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::newRow("body in a record of its own") << Shape::BodyApart;
    QTest::newRow("body after 100 Continue") << Shape::AfterContinue;
    QTest::newRow("body a byte at a time") << Shape::BodyByteByByte;
    QTest::newRow("head split inside a line") << Shape::HeadSplitMidLine;
    QTest::newRow("pipelined, the second body apart") << Shape::PipelinedBodyApart;
}

// Clients in parallel, on kept-alive and new connections, among others that vanish mid-request:
// every body reaches the handler whole.
void tst_HttpsBodies::bodiesArriveWholeAfterTheirHeads()
{
    QFETCH(Shape, shape);
    constexpr int kClients = 6;
    constexpr int kRequests = 30;
    constexpr int kPerConnection = 10;
    constexpr int kVanishing = 2;

    Failures failures;
    std::atomic<bool> stop{false};
    std::vector<std::thread> vanishing;
    for (int i = 0; i < kVanishing; ++i)
        vanishing.emplace_back([this, i, &stop] { vanishLoop(i, stop); });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([this, c, shape, &failures] {
            BlockingTlsClient client(m_clientContext);
            bool connected = false;
            for (int n = 0; n < kRequests; ++n) {
                if (!connected || n % kPerConnection == 0) {
                    connected = client.connectTo(m_server.port());
                    if (!connected) {
                        failures.add(QStringLiteral("client %1: no connection").arg(c));
                        continue;
                    }
                }
                connected = exchange(client, shape, c, n, failures);
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    stop.store(true);
    for (std::thread& thread : vanishing)
        thread.join();

    const QStringList list = failures.list();
    QVERIFY2(list.isEmpty(), qPrintable(QStringLiteral("%1 failures, first: %2")
                                            .arg(list.size())
                                            .arg(QStringList(list.mid(0, 5)).join(QStringLiteral("; ")))));
}

QTEST_GUILESS_MAIN(tst_HttpsBodies)
#include "tst_httpsbodies.moc"
