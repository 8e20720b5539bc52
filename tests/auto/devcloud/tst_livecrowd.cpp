#include "LiveFixture.h"
#include "LiveTestClient.h"
#include "RawWebSocket.h"

#include "LiveBacklog.h"
#include "LiveCodec.h"
#include "LiveKind.h"
#include "LiveService.h"
#include "LiveSocket.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using liveproto::Kind;
using liveproto::LiveCodec;
using namespace LiveFixture;

// A crowd in one channel: every member sends many small messages, each relayed to every member. What
// the service holds for it is what its bounds count, queue entries included, and the crowd does not
// hold another channel's class back.

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator (its header is not installed with GCC's runtime).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes the process has allocated now, as the allocator in use tells.
qint64 allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return qint64(mallinfo2().uordblks);
#endif
}

class DescriptorServer : public QTcpServer
{
public:
    QList<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors.append(descriptor); }
};

// Receivers that never read, each a LiveSocket of the service's kind reporting to one backlog, with a
// message of 1 MB under way so all that is sent them later waits in their outboxes.
struct StalledReceivers
{
    DescriptorServer server;
    LiveBacklog backlog;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<std::unique_ptr<LiveSocket>> sockets;

    bool open(int count)
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        for (int i = 0; i < count; ++i) {
            auto client = std::make_unique<QTcpSocket>();
            client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
            client->connectToHost(QHostAddress::LocalHost, server.serverPort());
            if (!client->waitForConnected(10000))
                return false;
            clients.push_back(std::move(client));
        }
        if (!QTest::qWaitFor([&] { return server.descriptors.size() == count; }, 10000))
            return false;
        for (const qintptr descriptor : qAsConst(server.descriptors)) {
            auto socket = std::make_unique<LiveSocket>(qint64(1) << 40, &backlog, nullptr);
            if (!socket->adoptDescriptor(descriptor))
                return false;
            socket->sendMessage(QByteArray(1024 * 1024, 'x'));
            sockets.push_back(std::move(socket));
        }
        return true;
    }
    int dropped() const
    {
        return int(std::count_if(sockets.begin(), sockets.end(), [](const std::unique_ptr<LiveSocket>& socket) {
            return socket->state() != QAbstractSocket::ConnectedState || socket->hasRefused() ||
                   socket->bytesHeld() == 0;
        }));
    }
};

// A channel message of about the size a crowd sends (40 bytes of text), as the service relays it.
QByteArray crowdMessage(int sender, int n)
{
    return LiveCodec::encode(Kind::SigChannelMessage,
                             QJsonObject{{QStringLiteral("channel"), QStringLiteral("crowd")},
                                         {QStringLiteral("account"), QString::number(sender)},
                                         {QStringLiteral("uid"), qint64(sender)},
                                         {QStringLiteral("message"), QString::number(n).rightJustified(40, 'm')}});
}

// A crowd's message n on an endpoint: a channel message of 40 bytes on signalling, a stream message of 40
// bytes on the media endpoint (the client sends each class message on both).
QByteArray crowdSend(const QByteArray& path, const QString& channel, int n)
{
    const QString text = QString::number(n).rightJustified(40, 'm');
    if (path == "/rtc") {
        return LiveCodec::encode(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, text.toUtf8());
    }
    return LiveCodec::encode(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), channel},
                                                               {QStringLiteral("messageId"), QString::number(n)},
                                                               {QStringLiteral("message"), text}});
}

// Members of one channel on plain sockets, driven from a thread of their own as the processes of a real
// crowd are: each enters (entries: its login and join on signalling, its join on the media endpoint), sends
// its messages and reads (and drops) all the service sends it.
class Crowd
{
public:
    Crowd(quint16 port, const QByteArray& path, const std::vector<QByteArray>& entries, const QString& channel,
          int messagesEach)
        : m_port(port), m_path(path), m_entries(entries), m_channel(channel), m_messagesEach(messagesEach)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    // Every member has sent all its messages (they were written to the kernel).
    bool sent() const { return m_sent.load(); }
    // Members the service closed (or that could not connect).
    int closed() const { return m_closed.load(); }
    qint64 bytesRead() const { return m_read.load(); }

private:
    void run()
    {
        std::vector<int> fds;
        for (const QByteArray& entry : m_entries) {
            const int fd = connectTo();
            if (fd < 0) {
                ++m_closed;
                continue;
            }
            // In at once (the service closes a connection that does not log in soon), before its messages: the
            // service takes a connection's frames in order.
            ::send(fd, entry.constData(), size_t(entry.size()), MSG_NOSIGNAL);
            QByteArray out;
            for (int n = 0; n < m_messagesEach; ++n)
                out += RawWebSocket::frame(0x2, crowdSend(m_path, m_channel, n));
            m_pending.push_back(out);
            fds.push_back(fd);
        }
        char buffer[64 * 1024];
        while (!m_stop) {
            bool allSent = true;
            std::vector<pollfd> polls;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] < 0)
                    continue;
                QByteArray& out = m_pending[i];
                if (!out.isEmpty()) {
                    const ssize_t put = ::send(fds[i], out.constData(), size_t(out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (put > 0)
                        out.remove(0, int(put));
                    allSent = allSent && out.isEmpty();
                }
                polls.push_back(pollfd{fds[i], short(POLLIN | (out.isEmpty() ? 0 : POLLOUT)), 0});
            }
            m_sent = allSent;
            ::poll(polls.data(), nfds_t(polls.size()), 20);
            for (int& fd : fds) {
                if (fd < 0)
                    continue;
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    m_read += got;
                } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(fd);
                    fd = -1;
                    ++m_closed;
                }
            }
        }
        for (const int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Connected and upgraded on the crowd's endpoint; -1 when either failed.
    int connectTo() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        const QByteArray request = RawWebSocket::upgradeRequest(m_port, m_path);
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        QByteArray answer;
        char byte = 0;
        pollfd poll{fd, POLLIN, 0};
        while (!answer.endsWith("\r\n\r\n") && ::poll(&poll, 1, 30000) == 1 && ::recv(fd, &byte, 1, 0) == 1)
            answer.append(byte);
        if (!answer.startsWith("HTTP/1.1 101")) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    const quint16 m_port;
    const QByteArray m_path;
    const std::vector<QByteArray> m_entries;
    const QString m_channel;
    const int m_messagesEach;
    std::vector<QByteArray> m_pending;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_sent{false};
    std::atomic<int> m_closed{0};
    std::atomic<qint64> m_read{0};
    std::thread m_thread;
};

} // namespace

class tst_LiveCrowd : public QObject
{
    Q_OBJECT

private slots:
    void queuesCostNoMoreThanCounted_data();
    void queuesCostNoMoreThanCounted();
    void serviceBoundActsOnManySmallMessages();
    void crowdDoesNotHoldAnotherChannelBack_data();
    void crowdDoesNotHoldAnotherChannelBack();
};

void tst_LiveCrowd::queuesCostNoMoreThanCounted_data()
{
    QTest::addColumn<int>("receivers");
    QTest::addColumn<int>("senders");
    QTest::addColumn<int>("messagesEach");
    // A crowd: one message from each of many senders, in a queue of its own at every receiver.
    QTest::newRow("40 receivers, 40 senders, 3 messages each") << 40 << 40 << 3;
    // A few busy senders: long queues.
    QTest::newRow("8 receivers, 4 senders, 500 messages each") << 8 << 4 << 500;
}

void tst_LiveCrowd::queuesCostNoMoreThanCounted()
{
    // Each message is one buffer every receiver's queue shares, as a channel's relay makes it: what the
    // receivers hold beyond its bytes is their queue entries, which the service counted as nothing and
    // which cost it 344 MB for a crowd whose messages' bytes were a few megabytes.
    QFETCH(int, receivers);
    QFETCH(int, senders);
    QFETCH(int, messagesEach);
    StalledReceivers stalled;
    QVERIFY(stalled.open(receivers));
    const qint64 countedBefore = stalled.backlog.totalBytes();
    const qint64 allocatedBefore = allocatedBytes();
    for (int n = 0; n < messagesEach; ++n) {
        for (int sender = 0; sender < senders; ++sender) {
            const QByteArray message = crowdMessage(sender, n);
            const QString name = QStringLiteral("member %1").arg(sender);
            for (const auto& socket : stalled.sockets)
                socket->sendFrom(name, message);
        }
    }
    const qint64 real = allocatedBytes() - allocatedBefore;
    const qint64 counted = stalled.backlog.totalBytes() - countedBefore;
    QCOMPARE(stalled.dropped(), 0);
    const QString figures = QStringLiteral("%1 entries cost %2 bytes, counted %3")
                                .arg(qint64(receivers) * senders * messagesEach)
                                .arg(real)
                                .arg(counted);
    qInfo().noquote() << figures;
    QVERIFY2(real <= counted, qPrintable(figures));
    // Counted by what it costs, not by a guess far above it: a bound of 32 MB still holds as much as
    // 32 MB does. (Four times covers the allocator's rounding and a sanitizer's own bookkeeping.)
    QVERIFY2(counted <= 4 * real, qPrintable(figures));

    // All of it is given back as the receivers go.
    stalled.sockets.clear();
    QCOMPARE(stalled.backlog.totalBytes(), qint64(0));
}

void tst_LiveCrowd::serviceBoundActsOnManySmallMessages()
{
    // 40 stalled receivers of a crowd of 40 senders under a service bound of 8 MB (their 1 MB messages
    // under way are 1 MB each and their own, so the bound is over them once the entries count 8 MB):
    // the service drops the heaviest receivers and holds no more than the bound. Before the entries
    // counted, 160 000 of them (3 MB or more) and their queues went uncounted, and nothing was dropped.
    StalledReceivers stalled;
    QVERIFY(stalled.open(40));
    stalled.backlog.setLimitBytes(stalled.backlog.totalBytes() + 8 * 1024 * 1024);
    const qint64 allocatedBefore = allocatedBytes();
    qint64 peak = 0;
    for (int n = 0; n < 100; ++n) {
        for (int sender = 0; sender < 40; ++sender) {
            const QByteArray message = crowdMessage(sender, n);
            const QString name = QStringLiteral("member %1").arg(sender);
            for (const auto& socket : stalled.sockets)
                socket->sendFrom(name, message);
        }
        peak = qMax(peak, allocatedBytes() - allocatedBefore);
    }
    QVERIFY2(stalled.backlog.droppedCount() > 0, qPrintable(QString::number(stalled.backlog.totalBytes())));
    // What was dropped is given back: 8 MB, and the messages a round above the bound adds before a drop.
    QVERIFY2(peak <= 8 * 1024 * 1024 + 2 * 1024 * 1024, qPrintable(QString::number(peak)));
}

void tst_LiveCrowd::crowdDoesNotHoldAnotherChannelBack_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("channel messages on signalling") << QByteArray("/signaling");
    // The copy of each class message the client sends on the media endpoint, whose relay was not shared out.
    QTest::newRow("stream messages on the media endpoint") << QByteArray("/rtc");
}

void tst_LiveCrowd::crowdDoesNotHoldAnotherChannelBack()
{
    // 60 members in one channel each send a burst of 200 channel messages of 40 bytes (stream messages in the
    // media endpoint's row), within their limits (a burst of 500, 40 KB a second), and read all they are sent:
    // about 720 000 messages to relay, which take a sanitizer build 10 to 30 s. None is closed: the service reads
    // the crowd as fast as it relays it.
    // Read as fast as they came, the crowd's messages piled up at the service (all the members' bursts that
    // had arrived relayed to every member in one pass of its event loop) until its bound closed members. Now
    // a channel is relayed at most 10 000 messages-to-a-member in a pass, and one more message (60 relays):
    // checked on the service's own figure, which the machine's load does not change (without the share one
    // member's burst alone is 12 000). Meanwhile a teacher in another channel turns pages to a student, one
    // every 200 ms: each arrives, within 15 s as a sanity bound (up to 3.3 s seen in a sanitizer build on a
    // machine loaded 5 times over); the goal (1 s) is measured by bench_live's crowd row.
    constexpr int kMembers = 60;
    constexpr int kMessagesEach = 200;
    const std::unique_ptr<LiveService> service = startService();
    QVERIFY(service);
    const std::unique_ptr<LiveTestClient> teacher = inChannel(*service, QStringLiteral("1"), QStringLiteral("class"));
    const std::unique_ptr<LiveTestClient> student = inChannel(*service, QStringLiteral("2"), QStringLiteral("class"));
    QVERIFY(teacher && student);

    QFETCH(QByteArray, path);
    const bool media = path == "/rtc";
    const QString channel = QStringLiteral("crowd");
    std::vector<QByteArray> entries;
    for (int i = 0; i < kMembers; ++i) {
        if (media) {
            entries.push_back(RawWebSocket::frame(
                0x2, LiveCodec::encode(Kind::RtcJoin, joinBody(*service, channel, quint32(1000 + i)))));
            continue;
        }
        entries.push_back(
            RawWebSocket::frame(0x2, LiveCodec::encode(Kind::SigLogin, loginBody(*service, QString::number(1000 + i)))) +
            RawWebSocket::frame(0x2, LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"),
                                                                                          channel}})));
    }
    Crowd crowd(service->port(), path, entries, channel, kMessagesEach);
    qint64 worstMs = 0;
    int turns = 0;
    QElapsedTimer crowdClock;
    crowdClock.start();
    // Page turns until every member of the crowd has been relayed all the crowd's messages, and three more.
    const QByteArray relayed =
        media ? LiveCodec::encode(Kind::RtcStreamMessage,
                                  QJsonObject{{QStringLiteral("streamId"), 1}, {QStringLiteral("uid"), 1000}},
                                  QString::number(0).rightJustified(40, 'm').toUtf8())
              : crowdMessage(1000, 0);
    const qint64 relayedBytes = RawWebSocket::frame(0x2, relayed).size() - 4; // a server's is not masked
    // (Nine tenths of it: the relayed messages' fields may be a few bytes shorter than this one's; the answers
    // to the members' own sends and the channel's joins add more than the rest. A stream message goes to the
    // others only.)
    const qint64 receivers = media ? kMembers - 1 : kMembers;
    const qint64 allRelayedBytes = relayedBytes * kMembers * kMessagesEach * receivers * 9 / 10;
    for (int after = 0; after < 3; after += crowd.bytesRead() >= allRelayedBytes ? 1 : 0) {
        QElapsedTimer clock;
        clock.start();
        const QString page = QStringLiteral("page %1").arg(++turns);
        teacher->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")},
                                                        {QStringLiteral("messageId"), page},
                                                        {QStringLiteral("message"), page}});
        const liveproto::LiveMessage turn = student->take(Kind::SigChannelMessage, 60000);
        QCOMPARE(turn.body.value(QStringLiteral("message")).toString(), page);
        worstMs = qMax(worstMs, clock.elapsed());
        // A service that read the crowd faster than it relayed it piled its messages up until its bound
        // closed the members holding the most: they read, and must stay.
        QVERIFY2(crowd.closed() == 0, qPrintable(QStringLiteral("%1 members closed").arg(crowd.closed())));
        QVERIFY2(crowdClock.elapsed() < 120000, "the crowd was not relayed its messages in 2 minutes");
        QTest::qWait(200);
    }
    qInfo().noquote() << turns << "page turns, the worst in" << worstMs << "ms, beside a crowd of" << kMembers
                      << "members that read" << crowd.bytesRead() / 1000000 << "MB in" << crowdClock.elapsed()
                      << "ms; at most" << service->peakChannelRelaysPerPass() << "relays of one channel in a pass";
    QCOMPARE(crowd.closed(), 0);
    // A channel's share of a pass is 10,000 relays; a message its members' sockets had already taken in when
    // their reading was held still goes, so the bound allows ten more messages' relays (10,090 seen). A
    // service without the share relays whatever its members sent in one pass: a 64 KiB read-ahead of 40-byte
    // messages is about 1,600 messages, 96,000 relays, from each member.
    QVERIFY2(service->peakChannelRelaysPerPass() <= 10000 + 10 * kMembers,
             qPrintable(QString::number(service->peakChannelRelaysPerPass())));
    QVERIFY2(worstMs < 15000, qPrintable(QString::number(worstMs)));
    // No connection went, so there was nothing to give back to the system: what the outboxes sent is taken
    // again by the next messages. Counted as freed, the crowd's sent messages had the service walk its whole
    // heap every half a second while the class went on.
    QCOMPARE(service->memoryTrims(), quint64(0));
}

QTEST_GUILESS_MAIN(tst_LiveCrowd)
#include "tst_livecrowd.moc"
