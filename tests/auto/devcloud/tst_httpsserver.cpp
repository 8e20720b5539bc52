#include "SchoolFixture.h"

#include "DevcloudLog.h"
#include "DownloadFault.h"
#include "FileService.h"
#include "HttpsServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <zlib.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The most a client keeps queued in its socket before sending more: the server's pace decides.
constexpr qint64 kSendWindowBytes = 256 * 1024;

// The highest resident size of this process so far (the server runs in it), from /proc.
qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// inflatedBytes of zeros, compressed as gzip (windowBits 31) or zlib "deflate" (15): a compression bomb.
QByteArray compressedZeros(qint64 inflatedBytes, int windowBits)
{
    z_stream stream = {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const QByteArray zeros(int(kMiB), '\0');
    QByteArray out;
    char buffer[65536];
    for (qint64 left = inflatedBytes; left >= 0; left -= kMiB) {
        const bool last = left <= kMiB;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        stream.avail_in = uInt(last ? left : kMiB);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
        if (last)
            break;
    }
    deflateEnd(&stream);
    return out;
}

struct Answer
{
    int status = 0; // 0: no answer
    QByteArray head;
    QByteArray body;
    bool closed = false;   // the server closed the connection
    bool bodySent = false; // the whole body went out before the answer came
};

// A TLS client that writes raw HTTP/1.1, as a hostile or broken client would.
class RawHttpsClient
{
public:
    explicit RawHttpsClient(const QSslConfiguration& ssl) { m_socket.setSslConfiguration(ssl); }

    bool connectTo(quint16 port)
    {
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return m_socket.waitForEncrypted(SchoolFixture::waitMs);
    }

    QSslSocket& socket() { return m_socket; }

    // Sends head, then the pieces nextPiece() returns (until an empty one) as fast as the server
    // takes them, until the answer is in, the server closes, or the wait runs out.
    Answer exchange(const QByteArray& head, const std::function<QByteArray()>& nextPiece = {})
    {
        Answer answer;
        m_socket.write(head);
        bool more = bool(nextPiece);
        const auto queued = [&] { return m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite(); };
        for (;;) {
            while (more && answer.status == 0 && queued() < kSendWindowBytes) {
                const QByteArray piece = nextPiece();
                if (piece.isEmpty())
                    more = false;
                else
                    m_socket.write(piece);
            }
            answer.bodySent = !more;
            if (readAnswer(&answer))
                return answer;
            const bool progressed = QTest::qWaitFor(
                [&] {
                    return readAnswer(&answer) || m_socket.state() != QAbstractSocket::ConnectedState ||
                           (more && queued() < kSendWindowBytes);
                },
                SchoolFixture::waitMs);
            if (readAnswer(&answer) || !progressed || m_socket.state() != QAbstractSocket::ConnectedState) {
                answer.closed = m_socket.state() != QAbstractSocket::ConnectedState;
                return answer;
            }
        }
    }

private:
    // True once a whole answer is in (its head names its length).
    bool readAnswer(Answer* answer)
    {
        m_received += m_socket.readAll();
        if (answer->status != 0)
            return true;
        const int end = m_received.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = m_received.left(end);
        qint64 length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (m_received.size() - end - 4 < length)
            return false;
        answer->head = head;
        answer->status = head.split(' ').value(1).toInt();
        answer->body = m_received.mid(end + 4, int(length));
        m_received.remove(0, end + 4 + int(length));
        return true;
    }

    QSslSocket m_socket;
    QByteArray m_received;
};

QByteArray requestHead(const QByteArray& path, const QByteArray& headers)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers + "\r\n";
}

// Pieces of size bytes, totalBytes in all, each framed as a chunk when chunked.
std::function<QByteArray()> pieces(qint64 totalBytes, int size, bool chunked)
{
    auto sent = std::make_shared<qint64>(0);
    return [=]() {
        if (*sent >= totalBytes)
            return QByteArray();
        const int n = int(qMin<qint64>(size, totalBytes - *sent));
        *sent += n;
        const QByteArray data(n, 'x');
        if (!chunked)
            return data;
        QByteArray chunk = QByteArray::number(n, 16) + "\r\n" + data + "\r\n";
        if (*sent >= totalBytes)
            chunk += "0\r\n\r\n";
        return chunk;
    };
}

// The default limits, but a refused client's answer is not lost to the server's lingering close: a
// client starved of the CPU for longer than the default 2 s would find its connection reset before it
// read the answer.
HttpsServer::Limits lingeringLimits()
{
    HttpsServer::Limits limits;
    limits.reception.linger = std::chrono::minutes(10);
    return limits;
}

// Long enough that no test here passes because a deadline cleared the way.
HttpsServer::Limits patientLimits()
{
    HttpsServer::Limits limits = lingeringLimits();
    limits.reception.handshakeTimeout = std::chrono::minutes(10);
    limits.reception.headTimeout = std::chrono::minutes(10);
    return limits;
}

// A TLS record header announcing a handshake record of 16 KiB, of which bytes then come slowly.
const QByteArray kClientHelloStart = QByteArray::fromHex("1603014000");

enum class StalledRows
{
    Held,          // connections the server keeps while they stall
    HeldAndRefused // and one it drops at once
};

// Connections that stall in each phase before a request is complete.
void addStalledConnectionRows(StalledRows rows)
{
    QTest::addColumn<bool>("tls");         // the connection finishes its handshake first
    QTest::addColumn<QByteArray>("start"); // sent at once
    QTest::addColumn<bool>("trickle");     // then one byte at a time, never finishing
    QTest::newRow("silent before TLS") << false << QByteArray() << false;
    QTest::newRow("ClientHello trickling in") << false << kClientHelloStart << true;
    QTest::newRow("silent after TLS") << true << QByteArray() << false;
    QTest::newRow("request head trickling in")
        << true << QByteArray("POST /serve/nowtime.json HTTP/1.1\r\nX-Slow: ") << true;
    if (rows == StalledRows::HeldAndRefused)
        QTest::newRow("plain HTTP on the TLS port")
            << false << QByteArray("POST /serve/nowtime.json HTTP/1.1\r\n") << true;
}

} // namespace

class tst_HttpsServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_school.setHttpsLimits(lingeringLimits());
        QVERIFY(m_school.start());
    }
    void cleanupTestCase() { m_school.stop(); }

    void compressedBodiesAreRefusedUnread_data();
    void compressedBodiesAreRefusedUnread();
    void bodiesAreBoundedWhileTheyArrive_data();
    void bodiesAreBoundedWhileTheyArrive();
    void routeWithALargerBodyLimit();
    void stalledConnectionsDoNotStallTheApi_data();
    void stalledConnectionsDoNotStallTheApi();
    void stalledConnectionsEndAtTheirDeadline_data();
    void stalledConnectionsEndAtTheirDeadline();
    void oldestWaitingConnectionsGiveWay();
    void headsBeyondAPoolsQueueAreAnswered503();
    void stalledDownloadsLeaveTheApiItsWorkers();
    void pipelinedRequestsAreAllAnswered();
    void refusedRequestsNeitherForgeNorHideTheSchoolsLines();

private:
    // The school still answers a login.
    static bool stillServes(SchoolFixture& school) { return !school.login(SchoolFixture::student1, 1).isEmpty(); }

    SchoolFixture m_school; // with the default limits, but for the lingering close
};

void tst_HttpsServer::compressedBodiesAreRefusedUnread_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    const qint64 bombBytes = 128 * kMiB;
    QTest::newRow("gzip bomb") << QByteArray("/serve/nowtime.json") << QByteArray("gzip")
                               << compressedZeros(bombBytes, 31) << 415;
    QTest::newRow("deflate bomb") << QByteArray("/serve/nowtime.json") << QByteArray("deflate")
                                  << compressedZeros(bombBytes, 15) << 415;
    QTest::newRow("gzip bomb to a storage path")
        << QByteArray("/upyun/bucket/a.bin") << QByteArray("gzip") << compressedZeros(bombBytes, 31) << 415;
    QTest::newRow("GZIP in capitals") << QByteArray("/serve/nowtime.json") << QByteArray("GZIP")
                                      << compressedZeros(kMiB, 31) << 415;
    QTest::newRow("br") << QByteArray("/serve/nowtime.json") << QByteArray("br") << QByteArray(1000, '\x0b') << 415;
    QTest::newRow("identity, gzip") << QByteArray("/serve/nowtime.json") << QByteArray("identity, gzip")
                                    << compressedZeros(kMiB, 31) << 415;
    QTest::newRow("identity") << QByteArray("/serve/nowtime.json") << QByteArray("identity") << QByteArray("{}") << 200;
}

void tst_HttpsServer::compressedBodiesAreRefusedUnread()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QVERIFY(!body.isEmpty());
    // Shared: each case must leave the server serving.
    SchoolFixture& school = m_school;
    const qint64 peakBefore = peakResidentBytes();

    RawHttpsClient client(school.sslConfiguration());
    QVERIFY(client.connectTo(school.server().port()));
    const Answer answer = client.exchange(requestHead(path, "Content-Encoding: " + encoding + "\r\nContent-Length: " +
                                                                QByteArray::number(body.size()) + "\r\n") +
                                          body);
    QCOMPARE(answer.status, status);
    if (status == 200) {
        QCOMPARE(QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("status")).toString(),
                 QStringLiteral("1"));
    }
    // Nothing was inflated: the process never grew by a fraction of what the body unpacks to.
    QVERIFY2(
        peakResidentBytes() - peakBefore < 64 * kMiB,
        qPrintable(QStringLiteral("peak resident size grew by %1 MiB").arg((peakResidentBytes() - peakBefore) / kMiB)));
    QVERIFY(stillServes(school));
}

void tst_HttpsServer::bodiesAreBoundedWhileTheyArrive_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");   // sent with the head
    QTest::addColumn<qint64>("floodBytes"); // then sent as fast as the server takes them
    QTest::addColumn<bool>("chunked");      // the flood's framing
    QTest::addColumn<int>("status");
    const qint64 limit = qint64(HttpsServer::Limits().bodyBytes);
    // Far more than the limit: a server that buffers it all answers long after, if at all.
    const qint64 flood = 64 * kMiB;
    const QByteArray chunkedHeader("Transfer-Encoding: chunked\r\n");
    QTest::newRow("chunked past the limit") << chunkedHeader << QByteArray() << flood << true << 413;
    QTest::newRow("chunked in capitals past the limit")
        << QByteArray("Transfer-Encoding: CHUNKED\r\n") << QByteArray() << flood << true << 413;
    QTest::newRow("no length, read to the end, past the limit")
        << QByteArray() << QByteArray() << flood << false << 413;
    QTest::newRow("Content-Length past the limit, body never sent")
        << QByteArray("Content-Length: " + QByteArray::number(limit + 1) + "\r\n") << QByteArray() << qint64(0) << false
        << 413;
    QTest::newRow("Content-Length of 100 GB, body never sent")
        << QByteArray("Content-Length: 107374182400\r\n") << QByteArray() << qint64(0) << false << 413;
    QTest::newRow("Content-Length of 30 digits") << QByteArray("Content-Length: 123456789012345678901234567890\r\n")
                                                 << QByteArray() << qint64(0) << false << 400;
    QTest::newRow("negative Content-Length")
        << QByteArray("Content-Length: -1\r\n") << QByteArray() << qint64(0) << false << 400;
    QTest::newRow("Content-Length not a number")
        << QByteArray("Content-Length: 12ab\r\n") << QByteArray() << qint64(0) << false << 400;
    QTest::newRow("two Content-Length headers")
        << QByteArray("Content-Length: 2\r\nContent-Length: 900\r\n") << QByteArray("{}") << qint64(0) << false << 400;
    QTest::newRow("chunked and Content-Length") << QByteArray("Transfer-Encoding: chunked\r\nContent-Length: 13\r\n")
                                                << QByteArray("2\r\n{}\r\n0\r\n\r\n") << qint64(0) << false << 400;
    QTest::newRow("gzip, chunked transfer coding") << QByteArray("Transfer-Encoding: gzip, chunked\r\n")
                                                   << QByteArray("2\r\n{}\r\n0\r\n\r\n") << qint64(0) << false << 501;
    QTest::newRow("chunked within the limit")
        << chunkedHeader << QByteArray("2\r\n{}\r\n0\r\n\r\n") << qint64(0) << false << 200;
    QTest::newRow("Content-Length within the limit")
        << QByteArray("Content-Length: 2\r\n") << QByteArray("{}") << qint64(0) << false << 200;
}

void tst_HttpsServer::bodiesAreBoundedWhileTheyArrive()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(qint64, floodBytes);
    QFETCH(bool, chunked);
    QFETCH(int, status);
    // Shared: each case must leave the server serving.
    SchoolFixture& school = m_school;

    RawHttpsClient client(school.sslConfiguration());
    QVERIFY(client.connectTo(school.server().port()));
    // A flood of "x"s is no JSON object: the API would turn it down with 200 and "-3" once it had it all.
    const Answer answer =
        client.exchange(requestHead("/serve/nowtime.json", headers) + body,
                        floodBytes > 0 ? pieces(floodBytes, 64 * 1024, chunked) : std::function<QByteArray()>());
    QCOMPARE(answer.status, status);
    if (floodBytes > 0)
        QVERIFY2(!answer.bodySent, "the server read the whole body before it answered");
    if (status == 200)
        QVERIFY(answer.body.contains("\"status\":\"1\""));
    else
        QVERIFY(answer.head.toLower().contains("connection: close"));
    QVERIFY(stillServes(school));
}

void tst_HttpsServer::routeWithALargerBodyLimit()
{
    SchoolFixture school;
    HttpsServer::Limits limits = lingeringLimits();
    limits.bodyBytes = 64 * 1024;
    school.setHttpsLimits(limits);
    school.setBodyLimit("/serve/", kMiB);
    QVERIFY(school.start());

    const auto send = [&](const QByteArray& path, qint64 bytes) {
        RawHttpsClient client(school.sslConfiguration());
        if (!client.connectTo(school.server().port()))
            return 0;
        return client.exchange(requestHead(path, "Transfer-Encoding: chunked\r\n"), pieces(bytes, 16 * 1024, true))
            .status;
    };
    QCOMPARE(send("/serve/nowtime.json", 512 * 1024), 200);
    QCOMPARE(send("/serve/nowtime.json", 2 * kMiB), 413);
    QCOMPARE(send("/comment-api/comment/addOrUpdateRegular", 512 * 1024), 413);
}

void tst_HttpsServer::stalledConnectionsDoNotStallTheApi_data()
{
    addStalledConnectionRows(StalledRows::Held);
}

void tst_HttpsServer::stalledConnectionsDoNotStallTheApi()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, start);
    QFETCH(bool, trickle);
    SchoolFixture school;
    HttpsServer::Limits limits = patientLimits();
    school.setHttpsLimits(limits);
    QVERIFY(school.start());

    // Far more stalled connections than the server has workers.
    const int count = limits.workerThreads + 24;
    std::vector<std::unique_ptr<QSslSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(school.sslConfiguration());
        if (tls)
            socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), school.server().port());
        else
            socket->connectToHost(QStringLiteral("127.0.0.1"), school.server().port());
        sockets.push_back(std::move(socket));
    }
    for (auto& socket : sockets) {
        if (tls)
            QVERIFY(socket->isEncrypted() || socket->waitForEncrypted(SchoolFixture::waitMs));
        else
            QVERIFY(socket->state() == QAbstractSocket::ConnectedState ||
                    socket->waitForConnected(SchoolFixture::waitMs));
        socket->write(start);
    }
    QTimer drip;
    drip.setInterval(200);
    QObject::connect(&drip, &QTimer::timeout, &drip, [&] {
        for (auto& socket : sockets)
            socket->write("a");
    });
    if (trickle)
        drip.start();
    // Every one of them is held, none has finished its request.
    QTRY_VERIFY2_WITH_TIMEOUT(school.server().waitingConnections() >= std::size_t(count),
                              qPrintable(QString::number(school.server().waitingConnections())), SchoolFixture::waitMs);

    QVERIFY(stillServes(school));
    const SchoolFixture::Reply now = school.post(QStringLiteral("serve/nowtime.json"), "{}");
    QCOMPARE(now.status(), QStringLiteral("1"));
    for (auto& socket : sockets)
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
}

void tst_HttpsServer::stalledConnectionsEndAtTheirDeadline_data()
{
    addStalledConnectionRows(StalledRows::HeldAndRefused);
}

void tst_HttpsServer::stalledConnectionsEndAtTheirDeadline()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, start);
    QFETCH(bool, trickle);
    SchoolFixture school;
    HttpsServer::Limits limits;
    // The phase under test gets the short deadline. A row that stalls after TLS must first finish
    // its own handshake, which on a loaded machine under a sanitizer can take longer than that.
    limits.reception.handshakeTimeout =
        tls ? std::chrono::milliseconds(SchoolFixture::waitMs) : std::chrono::milliseconds(300);
    limits.reception.headTimeout = std::chrono::milliseconds(300);
    school.setHttpsLimits(limits);
    QVERIFY(school.start());

    QSslSocket socket;
    socket.setSslConfiguration(school.sslConfiguration());
    if (tls) {
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), school.server().port());
        QVERIFY(socket.waitForEncrypted(SchoolFixture::waitMs));
    } else {
        socket.connectToHost(QStringLiteral("127.0.0.1"), school.server().port());
        QVERIFY(socket.waitForConnected(SchoolFixture::waitMs));
    }
    socket.write(start);
    // Bytes keep coming, more often than any wait for one times out, yet the phase has to end.
    QTimer drip;
    drip.setInterval(50);
    QObject::connect(&drip, &QTimer::timeout, &socket, [&] { socket.write("a"); });
    if (trickle)
        drip.start();
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, SchoolFixture::waitMs);
    drip.stop();
    QTRY_COMPARE_WITH_TIMEOUT(school.server().waitingConnections(), std::size_t(0), SchoolFixture::waitMs);
    QVERIFY(stillServes(school));
}

void tst_HttpsServer::oldestWaitingConnectionsGiveWay()
{
    SchoolFixture school;
    HttpsServer::Limits limits = patientLimits();
    limits.reception.maxConnections = 8;
    school.setHttpsLimits(limits);
    QVERIFY(school.start());

    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < 20; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), school.server().port());
        QVERIFY(sockets.back()->waitForConnected(SchoolFixture::waitMs));
        // One at a time, so that "oldest" is the order they were made in.
        QTRY_VERIFY_WITH_TIMEOUT(school.server().waitingConnections() == std::size_t(qMin(i + 1, 8)),
                                 SchoolFixture::waitMs);
    }
    for (int i = 0; i < 12; ++i)
        QTRY_COMPARE_WITH_TIMEOUT(sockets[std::size_t(i)]->state(), QAbstractSocket::UnconnectedState,
                                  SchoolFixture::waitMs);
    for (std::size_t i = 12; i < sockets.size(); ++i)
        QCOMPARE(sockets[i]->state(), QAbstractSocket::ConnectedState);
    QVERIFY(stillServes(school));
}

void tst_HttpsServer::pipelinedRequestsAreAllAnswered()
{
    // Shared: each case must leave the server serving.
    SchoolFixture& school = m_school;
    RawHttpsClient client(school.sslConfiguration());
    QVERIFY(client.connectTo(school.server().port()));
    const QByteArray one = requestHead("/serve/nowtime.json", "Content-Length: 2\r\n") + "{}";
    // Three requests in one write, the last split in the middle of its head.
    const Answer first = client.exchange(one + one + one.left(20));
    QCOMPARE(first.status, 200);
    const Answer second = client.exchange(QByteArray());
    QCOMPARE(second.status, 200);
    const Answer third = client.exchange(one.mid(20));
    QCOMPARE(third.status, 200);
    QVERIFY(third.body.contains("nowtimems"));
}

namespace {

// TLS connections to school that each send request once encrypted and gather what comes back.
class Requests
{
public:
    void open(SchoolFixture& school, int count, const QByteArray& request)
    {
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QSslSocket>();
            socket->setSslConfiguration(school.sslConfiguration());
            QSslSocket* raw = socket.get();
            QObject::connect(raw, &QSslSocket::encrypted, raw, [raw, request] { raw->write(request); });
            raw->connectToHostEncrypted(QStringLiteral("127.0.0.1"), school.server().port());
            m_sockets.push_back(std::move(socket));
        }
    }
    // Connections whose answer began with statusLine so far.
    int answered(const QByteArray& statusLine)
    {
        int count = 0;
        for (auto& socket : m_sockets) {
            m_received[socket.get()] += socket->readAll();
            if (m_received[socket.get()].startsWith(statusLine))
                ++count;
        }
        return count;
    }
    std::vector<std::unique_ptr<QSslSocket>>& sockets() { return m_sockets; }
    // What each connection got so far (its status line), or its state and error: a failure's message.
    QString summary()
    {
        QStringList each;
        for (auto& socket : m_sockets) {
            m_received[socket.get()] += socket->readAll();
            const QByteArray& got = m_received[socket.get()];
            each.append(!got.isEmpty() ? QString::fromLatin1(got.left(got.indexOf('\r')))
                                       : QStringLiteral("nothing (state %1, %2)")
                                             .arg(int(socket->state()))
                                             .arg(socket->errorString()));
        }
        return QStringLiteral("the connections got: ") + each.join(QStringLiteral("; "));
    }

private:
    std::vector<std::unique_ptr<QSslSocket>> m_sockets;
    std::map<QSslSocket*, QByteArray> m_received;
};

} // namespace

void tst_HttpsServer::headsBeyondAPoolsQueueAreAnswered503()
{
    // Two workers, held by login bodies that come a byte at a time; three heads may wait for them. The
    // bodies are held for as long as the row lasts: with the server's 30 s for a body and 10 s for any
    // wait, a loaded machine whose eight handshakes take longer could free both workers before the last
    // heads come, and they would be served rather than refused. A failure says what each connection got.
    SchoolFixture school;
    HttpsServer::Limits limits = patientLimits();
    limits.workerThreads = 2;
    limits.queuedRequests = 3;
    limits.bodyTimeout = std::chrono::minutes(10);
    limits.ioTimeout = std::chrono::minutes(10);
    school.setHttpsLimits(limits);
    QVERIFY(school.start());
    Requests slow;
    slow.open(school, 2,
              "POST /auth/login.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: 4096\r\n\r\n{");
    QTimer drip;
    QObject::connect(&drip, &QTimer::timeout, &drip, [&] {
        for (auto& socket : slow.sockets())
            socket->write(" ");
    });
    drip.start(200);
    // Both workers hold a slow body before the others come: each connection finished its handshake (so
    // the server holds it), its head left the reception and no head waits in a queue.
    for (auto& socket : slow.sockets())
        QVERIFY(socket->isEncrypted() || socket->waitForEncrypted(SchoolFixture::waitMs));
    QTRY_VERIFY_WITH_TIMEOUT(
        school.server().waitingConnections() == 0 && school.server().queuedConnections() == 0,
        SchoolFixture::waitMs);

    // Eight whole requests while both workers are held: three wait, the other five are refused at once
    // rather than held. An unbounded queue refuses none.
    Requests waiting;
    waiting.open(school, 8,
                 "POST /serve/nowtime.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Content-Length: 2\r\n\r\n{}");
    // Eight handshakes and heads on a loaded 2-core sanitizer build have taken more than 20 s; an unbounded
    // queue never answers 503 however long the wait. (qWaitFor, not QTRY: a failed QTRY waits twice as
    // long again, past the function's time limit, and its message would be lost.)
    constexpr int kEightAnsweredMs = 90000;
    QVERIFY2(QTest::qWaitFor([&] { return waiting.answered("HTTP/1.1 503") >= 5; }, kEightAnsweredMs),
             qPrintable(waiting.summary()));
    // Once the workers are free, those that waited are served.
    drip.stop();
    slow.sockets().clear();
    QVERIFY2(QTest::qWaitFor([&] { return waiting.answered("HTTP/1.1 200") == 3; }, kEightAnsweredMs),
             qPrintable(waiting.summary()));
    QVERIFY2(waiting.answered("HTTP/1.1 503") == 5,
             qPrintable(waiting.summary()));
    QVERIFY(stillServes(school));
}

void tst_HttpsServer::stalledDownloadsLeaveTheApiItsWorkers()
{
    SchoolFixture school;
    school.setHttpsLimits(patientLimits());
    QVERIFY(school.start());
    QFile file(school.dataDir() + QStringLiteral("/files/stalled.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(64 * 1024, 'x')) == 64 * 1024);
    file.close();
    DownloadFault stall = DownloadFault::stallAfter(1024);
    stall.times = 0;
    school.server().files().addFault(stall);

    // More stalled downloads than the API has workers (16): the 8 download workers hold 8 of them.
    Requests downloads;
    downloads.open(school, 24, "GET /files/stalled.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(school.server().files().stalledCount(), 8, SchoolFixture::waitMs);
    QVERIFY(stillServes(school));
    // The queued ones run without the fault once the stalled ones go on.
    school.server().files().clearFaults();
    school.server().files().releaseStalls();
    QTRY_COMPARE_WITH_TIMEOUT(downloads.answered("HTTP/1.1 200"), 24, SchoolFixture::waitMs);
}


// Anyone may send requests the server refuses unread, and each refusal is logged with its path. A path
// with a line break in it writes no line of its own, and a flood of refusals does not take the log's
// share for the school's lines: a login after it still shows.
void tst_HttpsServer::refusedRequestsNeitherForgeNorHideTheSchoolsLines()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("devcloud.log"));
    // The log's clock stands still: everything falls into one interval of its bound, however slow the machine.
    DevcloudLog log([] { return qint64(0); });
    QString error;
    QVERIFY2(log.openFile(path, 4 * kMiB, DevcloudLogFile::StandardStreams::Kept, &error), qPrintable(error));
    const auto logged = [&path] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto refused = [this](const QByteArray& requestPath) {
        RawHttpsClient client(m_school.sslConfiguration());
        if (!client.connectTo(m_school.server().port()))
            return 0;
        return client.exchange(requestHead(requestPath, "Content-Encoding: gzip\r\nContent-Length: 2\r\n") + "xx")
            .status;
    };

    QCOMPARE(refused("/serve/a%0Adevcloud:%20forged%0D"), 415);
    QTRY_VERIFY2(logged().contains("refused with 415 POST /serve/a"), logged().constData());
    for (const QByteArray& line : logged().split('\n'))
        QVERIFY2(!line.startsWith("devcloud: forged"), logged().constData());

    // 150 refusals of 248 bytes of log each (the path is cut at 200 characters): 37,200 bytes, more
    // than the school's share of an interval (32,000).
    const QByteArray longPath = "/serve/" + QByteArray(300, 'x');
    for (int i = 0; i < 150; ++i)
        QCOMPARE(refused(longPath), 415);
    QVERIFY(logged().count("refused with 415") < 150);
    QVERIFY(!m_school.login(SchoolFixture::student1, 1).isEmpty());
    QTRY_VERIFY2(logged().contains("login of user 2001"), logged().right(2000).constData());
}

QTEST_GUILESS_MAIN(tst_HttpsServer)
#include "tst_httpsserver.moc"
