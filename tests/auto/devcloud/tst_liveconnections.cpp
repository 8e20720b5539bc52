#include "LiveFixture.h"
#include "LiveTestClient.h"
#include "RawWebSocket.h"

#include "LiveCodec.h"
#include "LiveService.h"
#include "LiveSocket.h"

#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using liveproto::Kind;
using liveproto::LiveCodec;
using namespace LiveFixture;

namespace {

// Hands out the descriptors of the connections it accepts, for a socket of the test's own to adopt.
class DescriptorServer : public QTcpServer
{
public:
    QList<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors.append(descriptor); }
};

// Idle connections opened together from several loopback addresses, so the service takes many at once.
// Each sends its upgrade request (unless told not to) and then nothing.
class IdleCrowd : public QObject
{
public:
    ~IdleCrowd() override { close(); }
    // count more connections, spread over the addresses 127.0.0.2 and on; path empty: only connected.
    // The service's listening queue holds a few dozen: a caller that opens more waits for the service to
    // take them in between.
    bool open(quint16 port, int count, int addresses, const QByteArray& path)
    {
        for (int i = 0; i < count; ++i) {
            auto* socket = new QTcpSocket(this);
            m_sockets.append(socket);
            const int address = 2 + m_sockets.size() % addresses;
            if (!socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(address)), 0))
                return false;
            connect(socket, &QTcpSocket::connected, socket, [socket, port, path] {
                if (!path.isEmpty())
                    socket->write(RawWebSocket::upgradeRequest(port, path));
            });
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                if (socket->property("answered").toBool())
                    return;
                if (socket->peek(12) == "HTTP/1.1 101") {
                    socket->setProperty("answered", true);
                    ++m_upgraded;
                }
            });
            connect(socket, &QTcpSocket::disconnected, socket, [this] { ++m_closed; });
            socket->connectToHost(QHostAddress::LocalHost, port);
        }
        // Each has been answered its upgrade (or only connected), or closed.
        return QTest::qWaitFor(
            [&] {
                return std::all_of(m_sockets.begin(), m_sockets.end(), [&path](QTcpSocket* socket) {
                    return socket->property("answered").toBool() ||
                           socket->state() == QAbstractSocket::UnconnectedState ||
                           (path.isEmpty() && socket->state() == QAbstractSocket::ConnectedState);
                });
            },
            60000);
    }
    int upgraded() const { return m_upgraded; }
    int closed() const { return m_closed; }
    int stillOpen() const
    {
        return int(std::count_if(m_sockets.begin(), m_sockets.end(), [](QTcpSocket* socket) {
            return socket->state() == QAbstractSocket::ConnectedState;
        }));
    }
    void close()
    {
        qDeleteAll(m_sockets);
        m_sockets.clear();
    }

private:
    QList<QTcpSocket*> m_sockets;
    int m_upgraded = 0;
    int m_closed = 0;
};

} // namespace

// Connections that abuse the live service rather than break its message protocol: pings whose
// answers are never read, handshakes that never end, floods of connections from one address and
// client frames without a mask. Each is closed, and the service keeps serving the class.
class tst_LiveConnections : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void defaultsBoundEveryConnection();
    void unansweredPingsCloseTheConnection_data();
    void unansweredPingsCloseTheConnection();
    void unfinishedHandshakeIsClosed_data();
    void unfinishedHandshakeIsClosed();
    void endlessUpgradeRequestIsClosed_data();
    void endlessUpgradeRequestIsClosed();
    void connectionsFromOneAddressAreCapped_data();
    void connectionsFromOneAddressAreCapped();
    void unmaskedClientFrameIsAProtocolError_data();
    void unmaskedClientFrameIsAProtocolError();
    void framesBeforeAnUnmaskedOneAreServed();
    void readAheadIsTheFrameBeingReceived();
    void idleConnectionIsClosedAtItsLoginDeadline_data();
    void idleConnectionIsClosedAtItsLoginDeadline();
    void newMemberGetsInPastIdleConnections_data();
    void newMemberGetsInPastIdleConnections();
    void newMemberGetsInOnceIdleConnectionsClosed();
    void lastDescriptorsAreLeftToTheRestOfTheProcess_data();
    void lastDescriptorsAreLeftToTheRestOfTheProcess();

private:
    // A class member on each endpoint that must keep being served through every abuse.
    bool startBystanders();
    bool bystandersAreServed();

    std::unique_ptr<LiveService> m_service;
    std::unique_ptr<LiveTestClient> m_media;
    std::unique_ptr<LiveTestClient> m_mediaPeer;
    std::unique_ptr<LiveTestClient> m_signaling;
};

void tst_LiveConnections::init()
{
    m_service = startService();
    QVERIFY(m_service);
}

void tst_LiveConnections::cleanup()
{
    m_media.reset();
    m_mediaPeer.reset();
    m_signaling.reset();
    m_service.reset();
}

bool tst_LiveConnections::startBystanders()
{
    m_media = joined(*m_service, QStringLiteral("class"), 1);
    if (m_media)
        m_mediaPeer = joined(*m_service, QStringLiteral("class"), 2);
    if (m_mediaPeer)
        m_signaling = inChannel(*m_service, QStringLiteral("teacher"), QStringLiteral("class"));
    return m_signaling != nullptr && m_media->take(Kind::RtcUserJoined).kind == Kind::RtcUserJoined;
}

bool tst_LiveConnections::bystandersAreServed()
{
    m_media->send(Kind::RtcStreamMessage,
                  QJsonObject{{QStringLiteral("streamId"), 1}, {QStringLiteral("ordered"), true}},
                  QByteArray("still here"));
    if (m_mediaPeer->take(Kind::RtcStreamMessage).payload != QByteArray("still here"))
        return false;
    m_signaling->send(Kind::SigGetUserAttrAll, QJsonObject{{QStringLiteral("account"), QStringLiteral("teacher")}});
    return m_signaling->take(Kind::SigUserAttrAll).kind == Kind::SigUserAttrAll;
}

void tst_LiveConnections::defaultsBoundEveryConnection()
{
    // A handshake may take a few seconds, not forever; the class and a few tools fit under the cap.
    QVERIFY(m_service->handshakeTimeoutMs() > 0);
    QVERIFY(m_service->handshakeTimeoutMs() <= 10000);
    QVERIFY(m_service->maxConnectionsPerAddress() >= 64);
    QVERIFY(m_service->maxConnectionsPerAddress() <= 512);
    // 10 s to log in after the upgrade; at most 1,000 connections that have not, service-wide.
    QCOMPARE(m_service->loginTimeoutMs(), 10000);
    QCOMPARE(m_service->maxConnectionsBeforeLogin(), 1000);
}

void tst_LiveConnections::unansweredPingsCloseTheConnection_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("/rtc") << QByteArray("/rtc");
    QTest::newRow("/signaling") << QByteArray("/signaling");
}

void tst_LiveConnections::unansweredPingsCloseTheConnection()
{
    QFETCH(QByteArray, path);
    constexpr qint64 kLimitBytes = 256 * 1024;
    m_service->setBacklogCloseLimitBytes(kLimitBytes);
    QVERIFY(startBystanders());
    const int bystanders = m_service->connectionCount();

    RawWebSocket flooder;
    QVERIFY(flooder.open(m_service->port(), path));
    QTRY_COMPARE(m_service->connectionCount(), bystanders + 1);
    flooder.stopReading();

    // Every ping is answered with a pong of the same size, queued to a client that never reads it.
    // Bounded, so a service that keeps queueing fails here instead of eating the machine's memory.
    const QByteArray ping(125, 'p');
    constexpr qint64 kMaxSentBytes = 256 * kLimitBytes;
    qint64 sent = 0;
    const bool closed = QTest::qWaitFor(
        [&] {
            while (flooder.bytesToWrite() < 64 * 1024 && sent < kMaxSentBytes && !flooder.isDisconnected()) {
                flooder.sendFrame(0x9, ping);
                sent += ping.size() + 6;
            }
            return m_service->connectionCount() == bystanders;
        },
        120000);
    QVERIFY2(closed, qPrintable(QStringLiteral("still open after %1 bytes of pings").arg(sent)));
    // Not reading is not a protocol violation, and the class goes on.
    QCOMPARE(m_service->protocolViolations(), quint64(0));
    QVERIFY(bystandersAreServed());
}

void tst_LiveConnections::unfinishedHandshakeIsClosed_data()
{
    QTest::addColumn<QByteArray>("sent");
    const QByteArray request = RawWebSocket::upgradeRequest(1, "/rtc");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("the request line alone") << request.left(request.indexOf("\r\n") + 2);
    QTest::newRow("the request without its blank line") << request.chopped(2);
    QTest::newRow("one byte") << QByteArray("G");
}

void tst_LiveConnections::unfinishedHandshakeIsClosed()
{
    QFETCH(QByteArray, sent);
    // Short here, so the test does not wait for the default.
    m_service->setHandshakeTimeoutMs(200);
    QVERIFY(startBystanders());

    RawWebSocket stuck;
    QVERIFY(stuck.connectOnly(m_service->port()));
    if (!sent.isEmpty())
        stuck.writeRaw(sent);
    QVERIFY(stuck.waitDisconnected(30000));
    QVERIFY(bystandersAreServed());
}

void tst_LiveConnections::endlessUpgradeRequestIsClosed_data()
{
    QTest::addColumn<QByteArray>("start"); // then header lines without end
    const QByteArray request = RawWebSocket::upgradeRequest(1, "/rtc");
    QTest::newRow("header lines") << request.left(request.indexOf("\r\n") + 2);
    QTest::newRow("a request line without end") << QByteArray("GET /rtc");
}

void tst_LiveConnections::endlessUpgradeRequestIsClosed()
{
    QFETCH(QByteArray, start);
    // Far beyond any wait here: the close must come from the request's size.
    m_service->setHandshakeTimeoutMs(3600 * 1000);
    QVERIFY(startBystanders());

    RawWebSocket endless;
    QVERIFY(endless.connectOnly(m_service->port()));
    endless.writeRaw(start);
    const QByteArray filler =
        start.endsWith("\r\n") ? QByteArray("X-Filler: " + QByteArray(1000, 'f') + "\r\n") : QByteArray(1000, 'f');
    constexpr qint64 kMaxSentBytes = 16 * 1024 * 1024;
    qint64 sent = start.size();
    const bool closed = QTest::qWaitFor(
        [&] {
            while (endless.bytesToWrite() < 64 * 1024 && sent < kMaxSentBytes && !endless.isDisconnected()) {
                endless.writeRaw(filler);
                sent += filler.size();
            }
            return endless.isDisconnected();
        },
        60000);
    QVERIFY2(closed, qPrintable(QStringLiteral("still open after %1 bytes").arg(sent)));
    QVERIFY2(m_service->peakBytesHeldBeforeLogin() <= LiveSocket::kMaxRequestBytes,
             qPrintable(QString::number(m_service->peakBytesHeldBeforeLogin())));
    // Not a WebSocket connection yet: nothing it broke is the live protocol.
    QCOMPARE(m_service->protocolViolations(), quint64(0));
    QVERIFY(bystandersAreServed());
}

void tst_LiveConnections::connectionsFromOneAddressAreCapped_data()
{
    QTest::addColumn<bool>("upgraded"); // the connections at the cap finished their handshake
    QTest::newRow("upgraded connections") << true;
    QTest::newRow("connections still in their handshake") << false;
}

void tst_LiveConnections::connectionsFromOneAddressAreCapped()
{
    QFETCH(bool, upgraded);
    constexpr int kCap = 8;
    m_service->setMaxConnectionsPerAddress(kCap);
    QVERIFY(startBystanders()); // three of the cap

    std::vector<std::unique_ptr<RawWebSocket>> held;
    for (int i = 0; i < kCap - 3; ++i) {
        held.push_back(std::make_unique<RawWebSocket>());
        QVERIFY(upgraded ? held.back()->open(m_service->port(), "/signaling")
                         : held.back()->connectOnly(m_service->port()));
    }

    // One more is dropped at once, before any handshake.
    RawWebSocket extra;
    QVERIFY(extra.connectOnly(m_service->port()));
    extra.writeRaw(RawWebSocket::upgradeRequest(m_service->port(), "/signaling"));
    QVERIFY(extra.waitDisconnected(30000));
    for (const auto& socket : held)
        QVERIFY(!socket->isDisconnected());
    QVERIFY(bystandersAreServed());

    // A place freed is a place for a newcomer.
    held.front().reset();
    QVERIFY(QTest::qWaitFor(
        [&] {
            LiveTestClient newcomer;
            return newcomer.open(QUrl(m_service->url().toString() + QStringLiteral("/signaling")));
        },
        30000));
}

void tst_LiveConnections::unmaskedClientFrameIsAProtocolError_data()
{
    // Frames the endpoint would take without complaint, were they masked.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("frame");
    QTest::newRow("/rtc leave") << QByteArray("/rtc") << "leave";
    QTest::newRow("/rtc ping") << QByteArray("/rtc") << "ping";
    QTest::newRow("/signaling login") << QByteArray("/signaling") << "login";
    QTest::newRow("/signaling ping") << QByteArray("/signaling") << "ping";
}

void tst_LiveConnections::unmaskedClientFrameIsAProtocolError()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, frame);
    QVERIFY(startBystanders());

    RawWebSocket offender;
    QVERIFY(offender.open(m_service->port(), path));
    if (frame == QLatin1String("ping"))
        offender.sendFrame(0x9, QByteArray("ping"), RawWebSocket::Masking::Unmasked);
    else if (frame == QLatin1String("leave"))
        offender.sendFrame(0x2, LiveCodec::encode(Kind::RtcLeave, QJsonObject()), RawWebSocket::Masking::Unmasked);
    else
        offender.sendFrame(0x2, LiveCodec::encode(Kind::SigLogin, loginBody(*m_service, QStringLiteral("offender"))),
                           RawWebSocket::Masking::Unmasked);
    QVERIFY(offender.waitDisconnected(30000));
    QCOMPARE(offender.closeCodeReceived(), 1002);
    QTRY_COMPARE(m_service->protocolViolations(), quint64(1));
    QVERIFY(bystandersAreServed());
}

void tst_LiveConnections::framesBeforeAnUnmaskedOneAreServed()
{
    QVERIFY(startBystanders());

    // One write: a login and a join, masked, with an unmasked frame behind them, and a large masked
    // frame in between whose length takes the 16-bit extension.
    RawWebSocket offender;
    QVERIFY(offender.open(m_service->port(), "/signaling"));
    const QByteArray attribute =
        LiveCodec::encode(Kind::SigSetAttr, QJsonObject{{QStringLiteral("name"), QStringLiteral("note")},
                                                        {QStringLiteral("value"), QString(200, 'n')}});
    offender.writeRaw(
        RawWebSocket::frame(0x2, LiveCodec::encode(Kind::SigLogin, loginBody(*m_service, QStringLiteral("1009")))) +
        RawWebSocket::frame(0x2, attribute) +
        RawWebSocket::frame(0x2, LiveCodec::encode(Kind::SigChannelJoin,
                                                   QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")}})) +
        RawWebSocket::frame(0x9, QByteArray("ping"), RawWebSocket::Masking::Unmasked) +
        RawWebSocket::frame(0x2, LiveCodec::encode(Kind::SigLogout, QJsonObject())));
    // The member saw it come, then go with the connection, not log out.
    QCOMPARE(m_signaling->take(Kind::SigChannelUserJoined).body.value(QStringLiteral("account")).toString(),
             QStringLiteral("1009"));
    QVERIFY(offender.waitDisconnected(30000));
    QCOMPARE(offender.closeCodeReceived(), 1002);
    QCOMPARE(m_signaling->take(Kind::SigChannelUserLeaved).body.value(QStringLiteral("account")).toString(),
             QStringLiteral("1009"));
    QCOMPARE(m_service->protocolViolations(), quint64(1));
    QVERIFY(bystandersAreServed());
}

void tst_LiveConnections::readAheadIsTheFrameBeingReceived()
{
    // A client that sends faster than the service takes its frames: what the service holds of it is the
    // frame it is receiving and a little more; the rest waits in the kernel, and all of it comes once
    // the frames are taken.
    DescriptorServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(10000));
    QTRY_COMPARE(server.descriptors.size(), 1);
    LiveSocket socket(64 * 1024 * 1024, nullptr, nullptr);
    QVERIFY(socket.adoptDescriptor(server.descriptors.first()));
    // Logged in: frames of this size are refused before.
    socket.markLoggedIn();

    constexpr int kFrames = 10;
    const QByteArray frame = RawWebSocket::frame(0x2, QByteArray(640 * 360 * 3 / 2, 'f'));
    QByteArray sent = "GET /rtc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < kFrames; ++i)
        sent += frame;
    client.write(sent);
    QVERIFY(QTest::qWaitFor([&] { return client.bytesToWrite() == 0; }, 30000));
    // Everything is in the kernel; the socket reads whatever it may, and nobody takes any of it.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    QVERIFY2(socket.QTcpSocket::bytesAvailable() <= frame.size() + 64 * 1024 + 64,
             qPrintable(QString::number(socket.QTcpSocket::bytesAvailable())));

    // Taken as the WebSocket layer takes them: each piece once all of it is there.
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            while (received.size() < sent.size()) {
                const qint64 piece = received.isEmpty() ? sent.size() - kFrames * frame.size() : frame.size();
                if (socket.bytesAvailable() < piece)
                    break;
                received += socket.read(piece);
            }
            return received.size() == sent.size();
        }(),
        30000);
    QCOMPARE(received, sent);
}

void tst_LiveConnections::idleConnectionIsClosedAtItsLoginDeadline_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("before"); // what the connection did before it went idle
    QTest::newRow("/rtc, nothing") << QByteArray("/rtc") << "nothing";
    QTest::newRow("/signaling, nothing") << QByteArray("/signaling") << "nothing";
    QTest::newRow("/rtc, a refused join") << QByteArray("/rtc") << "refused join";
    QTest::newRow("/signaling, pings") << QByteArray("/signaling") << "pings";
}

void tst_LiveConnections::idleConnectionIsClosedAtItsLoginDeadline()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, before);
    // 300 ms here, so the test does not wait the 10 s of the default.
    m_service->setLoginTimeoutMs(300);
    QVERIFY(startBystanders());
    const int bystanders = m_service->connectionCount();

    RawWebSocket idle;
    QVERIFY(idle.open(m_service->port(), path));
    if (before == QLatin1String("refused join")) {
        QJsonObject body = joinBody(*m_service, QStringLiteral("class"), 7);
        body.insert(QStringLiteral("key"), QStringLiteral("not a key"));
        idle.sendBinary(LiveCodec::encode(Kind::RtcJoin, body));
        QVERIFY(idle.waitForFrames([](const QList<RawWebSocket::Frame>& frames) { return !frames.isEmpty(); }));
    } else if (before == QLatin1String("pings")) {
        idle.sendFrame(0x9, QByteArray("ping"));
        QVERIFY(idle.waitForFrames([](const QList<RawWebSocket::Frame>& frames) { return !frames.isEmpty(); }));
    }
    QTRY_COMPARE(m_service->connectionCount(), bystanders + 1);
    QCOMPARE(m_service->connectionsBeforeLogin(), 1);
    QVERIFY(idle.waitDisconnected(30000));
    QTRY_COMPARE(m_service->connectionCount(), bystanders);
    QCOMPARE(m_service->loginDeadlinesPassed(), quint64(1));
    QCOMPARE(m_service->connectionsBeforeLogin(), 0);
    // Those that logged in before it, and so long before their own deadline, stay.
    QVERIFY(bystandersAreServed());
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveConnections::newMemberGetsInPastIdleConnections_data()
{
    QTest::addColumn<QByteArray>("path"); // of the idle connections; empty: still in their handshake
    QTest::newRow("upgraded to /signaling") << QByteArray("/signaling");
    QTest::newRow("upgraded to /rtc") << QByteArray("/rtc");
    QTest::newRow("in their handshake") << QByteArray();
}

void tst_LiveConnections::newMemberGetsInPastIdleConnections()
{
    QFETCH(QByteArray, path);
    // 40 at a time that have not logged in, and 200 idle connections from five addresses, 40 each, so no
    // address meets its own cap: only the service-wide bound keeps them in check.
    constexpr int kBound = 40;
    constexpr int kIdle = 200;
    m_service->setMaxConnectionsBeforeLogin(kBound);
    m_service->setHandshakeTimeoutMs(3600 * 1000);
    m_service->setLoginTimeoutMs(3600 * 1000);
    QVERIFY(startBystanders());

    IdleCrowd idle;
    for (int opened = 20; opened <= kIdle; opened += 20) {
        QVERIFY(idle.open(m_service->port(), 20, 5, path));
        QTRY_COMPARE(m_service->connectionsBeforeLogin() + int(m_service->droppedBeforeLogin()), opened);
    }
    QVERIFY(m_service->connectionsBeforeLogin() <= kBound);
    QCOMPARE(m_service->droppedBeforeLogin(), quint64(kIdle - kBound));
    QTRY_COMPARE(idle.closed(), kIdle - kBound);
    QCOMPARE(idle.stillOpen(), kBound);

    // A new member logs in on each endpoint, and the class goes on.
    auto signaling = inChannel(*m_service, QStringLiteral("1003"), QStringLiteral("class"));
    QVERIFY(signaling);
    auto media = joined(*m_service, QStringLiteral("class"), 3);
    QVERIFY(media);
    QCOMPARE(m_media->take(Kind::RtcUserJoined).kind, Kind::RtcUserJoined);
    QVERIFY(bystandersAreServed());
    QVERIFY(m_service->connectionsBeforeLogin() <= kBound);
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveConnections::newMemberGetsInOnceIdleConnectionsClosed()
{
    // Idle connections up to each address's cap, closed by their client: every count they took is given
    // back, so the same addresses connect as many again, and a new member logs in on each endpoint.
    constexpr int kCap = 100;
    constexpr int kAddresses = 3;
    m_service->setMaxConnectionsPerAddress(kCap);
    m_service->setLoginTimeoutMs(3600 * 1000);
    QVERIFY(startBystanders());
    const int bystanders = m_service->connectionCount();

    for (int round = 0; round < 3; ++round) {
        IdleCrowd idle;
        for (int opened = 20; opened <= kAddresses * kCap; opened += 20) {
            QVERIFY(idle.open(m_service->port(), 20, kAddresses, round % 2 == 0 ? "/rtc" : "/signaling"));
            QTRY_COMPARE(m_service->connectionsBeforeLogin(), opened);
        }
        QCOMPARE(idle.upgraded(), kAddresses * kCap);
        idle.close();
        QTRY_COMPARE_WITH_TIMEOUT(m_service->connectionsBeforeLogin(), 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->connectionCount(), bystanders, 30000);
    }
    auto signaling = inChannel(*m_service, QStringLiteral("1003"), QStringLiteral("class"));
    QVERIFY(signaling);
    auto media = joined(*m_service, QStringLiteral("class"), 3);
    QVERIFY(media);
    QVERIFY(bystandersAreServed());
    QCOMPARE(m_service->droppedBeforeLogin(), quint64(0));
}

void tst_LiveConnections::lastDescriptorsAreLeftToTheRestOfTheProcess_data()
{
    QTest::addColumn<int>("forOthers");
    QTest::addColumn<int>("kept"); // the last descriptors of the limit the service leaves alone
    QTest::newRow("the reserve alone") << 0 << 32;
    QTest::newRow("another listener's 100 besides") << 100 << 132;
}

// The process's descriptor limit is brought down to just above what it holds, and all but the last few
// it keeps for others are taken: a connection accepted into those is closed, there being no connection
// that has not logged in to make room with, and once descriptors are free again a member logs in.
void tst_LiveConnections::lastDescriptorsAreLeftToTheRestOfTheProcess()
{
    QFETCH(int, forOthers);
    QFETCH(int, kept);
    m_service->setDescriptorsForOthers(forOthers);
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(lowest >= 0);
    ::close(lowest);
    rlimit limit = saved;
    limit.rlim_cur = rlim_t(lowest + kept + 64);
    if (saved.rlim_max != RLIM_INFINITY && limit.rlim_cur > saved.rlim_max)
        QSKIP("the hard limit of descriptors is below what the test needs");
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    const auto release = [&fillers] {
        for (int descriptor : fillers)
            ::close(descriptor);
        fillers.clear();
    };
    const auto restore = qScopeGuard([&] {
        release();
        setrlimit(RLIMIT_NOFILE, &saved);
    });
    // Every number below a few inside the kept ones is taken: the client's socket takes the next, and the
    // accepted one a number after it.
    const int firstKept = int(limit.rlim_cur) - kept;
    for (;;) {
        const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(descriptor >= 0);
        if (descriptor >= firstKept + 4) {
            ::close(descriptor);
            break;
        }
        fillers.push_back(descriptor);
    }

    QTcpSocket refused;
    bool upgraded = false;
    connect(&refused, &QTcpSocket::readyRead, &refused, [&] { upgraded = refused.peek(12) == "HTTP/1.1 101"; });
    connect(&refused, &QTcpSocket::connected, &refused,
            [&] { refused.write(RawWebSocket::upgradeRequest(m_service->port(), "/signaling")); });
    refused.connectToHost(QHostAddress::LocalHost, m_service->port());
    QTRY_VERIFY_WITH_TIMEOUT(upgraded || refused.state() == QAbstractSocket::UnconnectedState, 30000);
    QVERIFY2(!upgraded, "a connection was taken into the descriptors kept for the rest of the process");
    QVERIFY(m_service->acceptFailures() >= 1);

    release();
    // The service tries again by itself, a tenth of a second later.
    auto member = inChannel(*m_service, QStringLiteral("teacher"), QStringLiteral("class"));
    QVERIFY(member);
}

QTEST_GUILESS_MAIN(tst_LiveConnections)
#include "tst_liveconnections.moc"
