#include "LiveFixture.h"
#include "LiveTestClient.h"
#include "RawWebSocket.h"

#include "LiveCodec.h"
#include "LiveFrameAssembler.h"
#include "LiveKind.h"
#include "LiveService.h"
#include "LiveSocket.h"
#include "RtcEndpoint.h"

#include "../../support/LongWait.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveMessage;
using namespace LiveFixture;

// Connections that send and never read what the service sends back: what waits for them is bounded
// per connection and for the whole service, a connection that has not logged in is answered nothing
// but its login (and a few pings) and cannot make the service hold a large message, and the class
// goes on.

namespace {

constexpr quint8 kPing = 0x9;
constexpr quint8 kPong = 0xA;
constexpr quint8 kBinary = 0x2;
constexpr quint8 kClose = 0x8;
constexpr quint8 kContinuation = 0x0;
// Status of a close for a message over the size limit.
constexpr int kMessageTooBig = 1009;
// The largest ping payload a control frame may carry.
const QByteArray kPingPayload(125, 'p');
// What one ping costs on the wire, masked.
constexpr qint64 kPingFrameBytes = 125 + 6;

const QHostAddress kFirstAddress(QStringLiteral("127.0.0.1"));
const QHostAddress kSecondAddress(QStringLiteral("127.0.0.2"));

// A body with every field any kind requires, each of its type, so that any kind decodes.
QJsonObject anyBody()
{
    QJsonObject body;
    for (const char* name :
         {"account", "appId", "attributes", "channel", "key", "message", "messageId", "name", "token", "value"})
        body.insert(QLatin1String(name), QStringLiteral("x"));
    for (const char* name : {"burst", "code", "durationMs", "height", "kind", "level", "offset", "perSecond", "reason",
                             "rotation", "streamId", "total", "uStride", "uid", "vStride", "width", "yStride"})
        body.insert(QLatin1String(name), 2);
    for (const char* name : {"audioMuted", "ok", "rejoin", "videoMuted"})
        body.insert(QLatin1String(name), false);
    body.insert(QStringLiteral("members"), QJsonArray());
    return body;
}

// The service's answer to a login, and whether it let the connection in.
bool isLoginAnswer(const LiveMessage& message, bool* admitted)
{
    if (message.kind == Kind::RtcJoined || message.kind == Kind::RtcJoinRefused) {
        *admitted = message.kind == Kind::RtcJoined;
        return true;
    }
    if (message.kind == Kind::SigLoginResult) {
        *admitted = message.body.value(QStringLiteral("ok")).toBool();
        return true;
    }
    return false;
}

std::vector<LiveMessage> messagesOf(const QList<RawWebSocket::Frame>& frames)
{
    std::vector<LiveMessage> messages;
    for (const RawWebSocket::Frame& frame : frames) {
        LiveMessage message;
        if (frame.opcode == kBinary && LiveCodec::decode(frame.payload, &message, nullptr))
            messages.push_back(message);
    }
    return messages;
}

int countOf(const QList<RawWebSocket::Frame>& frames, quint8 opcode)
{
    int count = 0;
    for (const RawWebSocket::Frame& frame : frames)
        count += frame.opcode == opcode ? 1 : 0;
    return count;
}

// The largest message a logged-in client may send to the endpoint at path.
qint64 endpointLimitBytes(const QByteArray& path)
{
    return path == "/rtc" ? LiveCodec::kMaxMessageBytes : LiveCodec::kHeaderBytes + LiveCodec::kMaxBodyBytes;
}

// A member that reads what the service sends at 100 KB a second (1 KB every 10 ms; when the machine's load
// makes its timer late, what the late ticks owe, up to 4 KB at once), through a receive buffer of 4 KB
// (the kernel's and the socket's): an honest member on a slow link; or, Pace::Fast, one
// that reads all there is as it comes. It logs in with login and sends then, and counts the messages it
// gets by kind, fragmented ones made whole and frames that come in parts put together. It keeps the
// stream and channel messages' contents by sender, each with the time it was read whole on clock.
class PacedReader : public QObject
{
public:
    static constexpr int kReceiveBufferBytes = 4096;
    static constexpr int kReadBytes = 1024;
    static constexpr int kReadEveryMs = 10;
    enum class Pace
    {
        Slow,
        Fast,
        // Reads as Fast, through a 64 KB receive buffer, so that a pause() backs the service up at once.
        Stalling
    };

    PacedReader(quint16 port, const QByteArray& path, const QList<QByteArray>& messages,
                const QElapsedTimer* clock = nullptr, Pace pace = Pace::Slow)
        : m_clock(clock), m_pace(pace)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (pace != Pace::Fast) {
            const int receiveBytes = pace == Pace::Slow ? kReceiveBufferBytes : 64 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            !m_socket.setSocketDescriptor(fd)) {
            ::close(fd);
            m_closed = true;
            return;
        }
        if (pace == Pace::Slow)
            m_socket.setReadBufferSize(kReceiveBufferBytes);
        connect(&m_socket, &QTcpSocket::disconnected, this, [this] { m_closed = true; });
        m_socket.write(RawWebSocket::upgradeRequest(port, path));
        for (const QByteArray& message : messages)
            m_socket.write(RawWebSocket::frame(kBinary, message));
        connect(&m_timer, &QTimer::timeout, this, &PacedReader::readSome);
        m_timer.start(kReadEveryMs);
        m_paceClock.start();
        // One that keeps up reads whatever comes as it comes, as a client's socket does.
        if (pace == Pace::Fast || pace == Pace::Stalling)
            connect(&m_socket, &QIODevice::readyRead, this, &PacedReader::readSome);
    }

    // Stops reading (nothing more is taken from the kernel), and reads on.
    void pause()
    {
        m_paused = true;
        m_socket.setReadBufferSize(1);
    }
    void resume()
    {
        m_paused = false;
        const bool slow = m_pace == Pace::Slow;
        m_socket.setReadBufferSize(slow ? kReceiveBufferBytes : 0);
        QTimer::singleShot(0, this, &PacedReader::readSome);
    }
    // The video frames it got whole (put together from parts or not): the number each carries in its first
    // four bytes (frameNumbered), and when each was read on clock.
    QList<int> frameNumbers() const { return m_frameNumbers; }
    QList<qint64> frameArrivals() const { return m_frameArrivals; }

    bool isClosed() const { return m_closed; }
    int count(Kind kind) const { return m_counts.value(int(kind)); }
    // The payloads of its stream messages and the texts of its channel messages from sender (a uid on the
    // media endpoint, an account on signalling), in order, and when each was read.
    QList<QByteArray> contents(const QString& sender) const { return m_contents.value(sender); }
    QList<qint64> arrivals(const QString& sender) const { return m_arrivals.value(sender); }
    int refusedParts() const { return m_refusedParts; }
    // The bytes it has read from its socket so far, and how long ago it last read any (-1 before the first).
    qint64 bytesRead() const { return m_bytesRead; }
    qint64 msSinceRead() const { return m_sinceRead.isValid() ? m_sinceRead.elapsed() : -1; }
    // Pace::Slow: the bytes it stood ready to read so far, whether or not anything waited: what each tick
    // could take at 100 KB/s since the one before, at most its buffer's 4 KB. Over the time, its own pace:
    // 100 KB/s while its ticks come every 40 ms or sooner; a loaded machine that makes them late slows it.
    qint64 readyBytes() const { return m_readyBytes; }
    // How many bytes it had read when each of sender's messages (as contents()) was read whole.
    QList<qint64> arrivalBytes(const QString& sender) const { return m_arrivalBytes.value(sender); }
    // What it got on signalling, in order: "<kind> <channel> <account>" (the account empty for answers).
    const QStringList& signalling() const { return m_signalling; }
    // Its channel messages as read, from every sender: the text and the service's "seq" (-1 without one).
    struct ChannelMessage
    {
        QString text;
        qint64 seq = -1;
    };
    const QList<ChannelMessage>& channelMessages() const { return m_channelMessages; }
    // Sends a message now, whatever it has read.
    void send(const QByteArray& message) { m_socket.write(RawWebSocket::frame(kBinary, message)); }

private:
    void readSome()
    {
        if (m_closed || m_paused)
            return;
        const bool slow = m_pace == Pace::Slow;
        if (slow) {
            // 100 KB a second by the clock, not by the ticks: unused allowance is banked up to the buffer's
            // size only, so the pace never bursts past it.
            constexpr qint64 kBytesPerSecond = qint64(kReadBytes) * 1000 / kReadEveryMs;
            const qint64 allowed = m_paceClock.elapsed() * kBytesPerSecond / 1000;
            m_slowBytesRead = qMax(m_slowBytesRead, allowed - kReceiveBufferBytes);
            m_readyBytes += qMin<qint64>(allowed - m_lastAllowedBytes, kReceiveBufferBytes);
            m_lastAllowedBytes = allowed;
            const QByteArray got = m_socket.read(allowed - m_slowBytesRead);
            m_slowBytesRead += got.size();
            m_in += got;
            tookBytes(got.size());
        } else {
            const QByteArray got = m_socket.readAll();
            m_in += got;
            tookBytes(got.size());
        }
        if (!m_upgraded) {
            const int end = m_in.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_in.remove(0, end + 4);
            m_upgraded = true;
        }
        int at = 0;
        while (m_in.size() - at >= 2) {
            const quint8 first = quint8(m_in.at(at));
            quint64 length = quint8(m_in.at(at + 1)) & 0x7f;
            int header = 2;
            if (length >= 126) {
                const int extension = length == 126 ? 2 : 8;
                if (m_in.size() - at < 2 + extension)
                    break;
                length = 0;
                for (int i = 0; i < extension; ++i)
                    length = (length << 8) | quint8(m_in.at(at + 2 + i));
                header += extension;
            }
            if (quint64(m_in.size() - at - header) < length)
                break;
            const quint8 opcode = first & 0x0f;
            if (opcode == kClose) {
                m_closed = true;
                return;
            }
            if (opcode == kBinary || opcode == kContinuation)
                m_message += m_in.mid(at + header, int(length));
            at += header + int(length);
            if ((opcode == kBinary || opcode == kContinuation) && (first & 0x80) != 0) {
                took(m_message);
                m_message.clear();
            }
        }
        m_in.remove(0, at);
    }
    void tookBytes(qint64 bytes)
    {
        if (bytes <= 0)
            return;
        m_bytesRead += bytes;
        m_sinceRead.start();
    }
    void took(const QByteArray& bytes)
    {
        LiveMessage message;
        if (!LiveCodec::decode(bytes, &message, nullptr))
            return;
        if (message.kind == Kind::RtcVideoFramePart) {
            LiveMessage frame;
            const auto result = m_frameParts.take(message, &frame, nullptr);
            if (result == liveproto::LiveFrameAssembler::Result::Refused)
                ++m_refusedParts;
            if (result != liveproto::LiveFrameAssembler::Result::Complete)
                return;
            message = frame;
        }
        ++m_counts[int(message.kind)];
        if (message.body.contains(QStringLiteral("channel")) && quint16(message.kind) >= quint16(Kind::SigLogin)) {
            m_signalling.append(QStringLiteral("%1 %2 %3")
                                    .arg(QLatin1String(liveproto::kindName(message.kind)),
                                         message.body.value(QStringLiteral("channel")).toString(),
                                         message.body.value(QStringLiteral("account")).toString()));
        }
        const qint64 now = m_clock != nullptr ? m_clock->elapsed() : 0;
        if (message.kind == Kind::RtcVideoFrame) {
            m_frameNumbers.append(message.payload.size() >= 4 ? qFromBigEndian<qint32>(message.payload.constData())
                                                               : -1);
            m_frameArrivals.append(now);
        }
        if (message.kind == Kind::RtcStreamMessage) {
            const QString sender = QString::number(uidOf(message));
            m_contents[sender].append(message.payload);
            m_arrivals[sender].append(now);
            m_arrivalBytes[sender].append(m_bytesRead);
        }
        if (message.kind == Kind::SigChannelMessage) {
            const QString sender = message.body.value(QStringLiteral("account")).toString();
            m_contents[sender].append(message.body.value(QStringLiteral("message")).toString().toUtf8());
            m_arrivals[sender].append(now);
            m_arrivalBytes[sender].append(m_bytesRead);
            const QJsonValue seq = message.body.value(QStringLiteral("seq"));
            m_channelMessages.append({message.body.value(QStringLiteral("message")).toString(),
                                      seq.isDouble() ? qint64(seq.toDouble()) : -1});
        }
    }

    const QElapsedTimer* m_clock;
    Pace m_pace;
    QTcpSocket m_socket;
    QTimer m_timer;
    QByteArray m_in;
    QByteArray m_message;
    bool m_upgraded = false;
    bool m_closed = false;
    bool m_paused = false;
    QElapsedTimer m_paceClock;
    qint64 m_slowBytesRead = 0;
    qint64 m_readyBytes = 0;
    qint64 m_lastAllowedBytes = 0;
    QList<int> m_frameNumbers;
    QList<qint64> m_frameArrivals;
    qint64 m_bytesRead = 0;
    QElapsedTimer m_sinceRead;
    QHash<QString, QList<qint64>> m_arrivalBytes;
    QHash<int, int> m_counts;
    QHash<QString, QList<QByteArray>> m_contents;
    QHash<QString, QList<qint64>> m_arrivals;
    QList<ChannelMessage> m_channelMessages;
    liveproto::LiveFrameAssembler m_frameParts;
    int m_refusedParts = 0;
    QStringList m_signalling;
};

// The join of uid to the media channel "class", taking frames in parts or whole.
QList<QByteArray> mediaJoin(const LiveService& service, quint32 uid, bool parts)
{
    QJsonObject join = joinBody(service, QStringLiteral("class"), uid);
    join.insert(QStringLiteral("frameParts"), parts);
    return {LiveCodec::encode(Kind::RtcJoin, join)};
}

// The planes of a width x height frame carrying n in its first four bytes.
QByteArray numberedPlanes(int width, int height, int n)
{
    QByteArray planes = framePlanes(width, height);
    qToBigEndian<qint32>(n, planes.data());
    return planes;
}

// A camera: frames of width x height from sender, numbered from 0, one every everyMs while it runs.
class Camera : public QObject
{
public:
    Camera(LiveTestClient& sender, int width, int height, int everyMs)
        : m_sender(sender), m_width(width), m_height(height)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_sender.send(Kind::RtcVideoFrame, frameBody(m_width, m_height), numberedPlanes(m_width, m_height, m_sent));
            ++m_sent;
        });
        m_timer.start(everyMs);
    }
    // The number the next frame carries.
    int sent() const { return m_sent; }

private:
    LiveTestClient& m_sender;
    const int m_width;
    const int m_height;
    int m_sent = 0;
    QTimer m_timer;
};

} // namespace

class tst_LiveNonReaders : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void strangerIsAnsweredOnlyItsLogin_data();
    void strangerIsAnsweredOnlyItsLogin();
    void leaveAfterARefusedJoinIsAnsweredOnce();
    void strangerCannotSendALargeMessage_data();
    void strangerCannotSendALargeMessage();
    void largeMessageAfterLoginIsTaken_data();
    void largeMessageAfterLoginIsTaken();
    void readerAt100KBpsStaysBesideAHeavySender_data();
    void readerAt100KBpsStaysBesideAHeavySender();
    void ownAnswerKeepsItsPlaceBehindABacklog_data();
    void ownAnswerKeepsItsPlaceBehindABacklog();
    void stateSwitchesKeepTheirOrderAcrossSenders();
    void readerThatStalledGetsFramesAgain_data();
    void readerThatStalledGetsFramesAgain();
    void readerAt100KBpsKeepsGettingFrames_data();
    void readerAt100KBpsKeepsGettingFrames();
    void leaveEndsTheChannelsFrames_data();
    void leaveEndsTheChannelsFrames();
    void serviceBoundClosesTheHeaviestFirst();
    void defaultServiceBoundClosesTheHeaviestAt32Megabytes();
    void connectionIsClosedAt16MegabytesWaiting();

private:
    // The valid login of endpoint for name (an account, or a uid in "class").
    QByteArray login(const QByteArray& path, quint32 name) const;
    // A raw connection from address, logged in (or joined) as name; null when any step failed.
    std::unique_ptr<RawWebSocket> loggedInRaw(const QHostAddress& address, const QByteArray& path, quint32 name);
    // Pings from client until predicate holds or sentBytes reach maxBytes, never waiting on its own
    // backlog for long; false when the predicate did not hold in time.
    static bool pingUntil(RawWebSocket& client, qint64 maxBytes, const std::function<bool()>& predicate,
                          qint64* sentBytes);

    std::unique_ptr<LiveService> m_service;
};

void tst_LiveNonReaders::init()
{
    m_service = startService();
    QVERIFY(m_service);
}

void tst_LiveNonReaders::cleanup()
{
    m_service.reset();
}

QByteArray tst_LiveNonReaders::login(const QByteArray& path, quint32 name) const
{
    if (path == "/rtc")
        return LiveCodec::encode(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("class"), name));
    return LiveCodec::encode(Kind::SigLogin, loginBody(*m_service, QString::number(name)));
}

std::unique_ptr<RawWebSocket> tst_LiveNonReaders::loggedInRaw(const QHostAddress& address, const QByteArray& path,
                                                              quint32 name)
{
    auto client = std::make_unique<RawWebSocket>();
    client->setSourceAddress(address);
    if (!client->open(m_service->port(), path))
        return nullptr;
    client->sendBinary(login(path, name));
    bool admitted = false;
    const bool answered = client->waitForFrames(
        [&](const QList<RawWebSocket::Frame>& frames) {
            for (const LiveMessage& message : messagesOf(frames)) {
                if (isLoginAnswer(message, &admitted))
                    return true;
            }
            return false;
        },
        10000);
    return answered && admitted ? std::move(client) : nullptr;
}

bool tst_LiveNonReaders::pingUntil(RawWebSocket& client, qint64 maxBytes, const std::function<bool()>& predicate,
                                   qint64* sentBytes)
{
    return QTest::qWaitFor(
        [&] {
            while (client.bytesToWrite() < 64 * 1024 && *sentBytes < maxBytes && !client.isDisconnected()) {
                client.sendFrame(kPing, kPingPayload);
                *sentBytes += kPingFrameBytes;
            }
            return predicate();
        },
        120000);
}

void tst_LiveNonReaders::strangerIsAnsweredOnlyItsLogin_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("kind"); // 0: a ping frame

    for (const QByteArray& path : {QByteArray("/rtc"), QByteArray("/signaling")}) {
        QTest::newRow(path + " pings") << path << 0;
        for (const Kind kind : liveproto::allKinds())
            QTest::newRow(path + ' ' + liveproto::kindName(kind)) << path << int(kind);
    }
}

void tst_LiveNonReaders::strangerIsAnsweredOnlyItsLogin()
{
    QFETCH(QByteArray, path);
    QFETCH(int, kind);
    constexpr int kRepeats = 50;
    // A few connections from each of two addresses, none reading while it sends.
    constexpr int kPerAddress = 1;
    QByteArray repeated;
    if (kind == 0) {
        repeated = RawWebSocket::frame(kPing, kPingPayload);
    } else {
        const QJsonObject body = anyBody();
        QVERIFY(LiveCodec::validate(Kind(kind), body, nullptr));
        repeated = RawWebSocket::frame(kBinary, LiveCodec::encode(Kind(kind), body));
    }

    std::vector<std::unique_ptr<RawWebSocket>> strangers;
    for (int i = 0; i < 2 * kPerAddress; ++i) {
        auto stranger = std::make_unique<RawWebSocket>();
        stranger->setSourceAddress(i % 2 == 0 ? kFirstAddress : kSecondAddress);
        QVERIFY(stranger->open(m_service->port(), path));
        stranger->stopReading();
        QByteArray flood;
        for (int n = 0; n < kRepeats; ++n)
            flood += repeated;
        stranger->writeRaw(flood);
        // Then its login; in order, so all the above came before it.
        stranger->sendBinary(login(path, 100 + quint32(i)));
        strangers.push_back(std::move(stranger));
    }

    for (const auto& stranger : strangers) {
        stranger->resumeReading();
        // Until it is let in, or gone.
        bool admitted = false;
        stranger->waitForFrames(
            [&](const QList<RawWebSocket::Frame>& frames) {
                for (const LiveMessage& message : messagesOf(frames)) {
                    if (isLoginAnswer(message, &admitted) && admitted)
                        return true;
                }
                return false;
            },
            30000);
        const QList<RawWebSocket::Frame> frames = stranger->framesReceived();
        const int closeCode = stranger->closeCodeReceived();
        QVERIFY2(admitted || closeCode != -1 || stranger->isDisconnected(), "neither let in nor closed");

        // Until it was let in: nothing but answers to logins, and the Error that ends a connection that
        // broke the protocol.
        int loginAnswers = 0;
        int errors = 0;
        for (const LiveMessage& message : messagesOf(frames)) {
            bool ok = false;
            if (isLoginAnswer(message, &ok)) {
                ++loginAnswers;
                if (ok)
                    break;
            } else if (message.kind == Kind::Error) {
                ++errors;
            } else {
                QFAIL(
                    qPrintable(QStringLiteral("answered %1 before logging in").arg(liveproto::kindName(message.kind))));
            }
        }
        QVERIFY2(errors <= 1, qPrintable(QString::number(errors)));
        // A refused login is answered a few times at most, then the connection goes.
        QVERIFY2(loginAnswers <= RtcEndpoint::kMaxRefusedJoins + 1, qPrintable(QString::number(loginAnswers)));
        // Pings are answered a few times, and then the connection is closed as over its allowance.
        const int pongs = countOf(frames, kPong);
        QVERIFY2(pongs <= LiveSocket::kMaxPingsBeforeLogin, qPrintable(QString::number(pongs)));
        if (kind == 0)
            QCOMPARE(closeCode, 1008);
    }
    // Pings beyond the allowance break no protocol.
    if (kind == 0)
        QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveNonReaders::leaveAfterARefusedJoinIsAnsweredOnce()
{
    // The media stand-in leaves a join it has not heard the answer of; it is told it left.
    LiveTestClient client;
    QVERIFY(client.open(QUrl(m_service->url().toString() + QStringLiteral("/rtc"))));
    QJsonObject refused = joinBody(*m_service, QStringLiteral("class"), 7);
    refused.insert(QStringLiteral("key"), QStringLiteral("not a key"));
    client.send(Kind::RtcJoin, refused);
    client.send(Kind::RtcLeave, QJsonObject());
    client.send(Kind::RtcLeave, QJsonObject());
    client.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("class"), 7));
    QCOMPARE(client.take(Kind::RtcJoined).kind, Kind::RtcJoined);
    QCOMPARE(client.pendingKinds(), (QList<Kind>{Kind::RtcJoinRefused, Kind::RtcLeft}));
}

void tst_LiveNonReaders::strangerCannotSendALargeMessage_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<qint64>("messageBytes"); // what the frames announce, in all
    QTest::addColumn<int>("fragmentBytes");   // 0: one frame

    const qint64 justOver = LiveSocket::kMaxMessageBytesBeforeLogin + 1;
    for (const QByteArray& path : {QByteArray("/rtc"), QByteArray("/signaling")}) {
        // The largest the endpoint takes after login.
        const qint64 largest = endpointLimitBytes(path);
        QTest::newRow(path + " one frame of " + QByteArray::number(largest)) << path << largest << 0;
        QTest::newRow(path + " one frame of " + QByteArray::number(justOver)) << path << justOver << 0;
        // Each fragment well under the bound, and sent whole.
        QTest::newRow(path + " fragments of 4096 toward " + QByteArray::number(largest)) << path << largest << 4096;
        QTest::newRow(path + " fragments of 1 toward " + QByteArray::number(justOver)) << path << justOver << 1;
    }
}

void tst_LiveNonReaders::strangerCannotSendALargeMessage()
{
    QFETCH(QByteArray, path);
    QFETCH(qint64, messageBytes);
    QFETCH(int, fragmentBytes);

    // Sends the message, paced by what leaves this side, until the service closes: one frame's header and
    // all of its payload but the last byte, or fragments until they add up to the message, none of them
    // the last. Either way the message never comes whole.
    RawWebSocket stranger;
    QVERIFY(stranger.open(m_service->port(), path));
    const QByteArray mask("\x01\x02\x03\x04", 4);
    if (fragmentBytes == 0)
        stranger.writeRaw(RawWebSocket::frameHeader(kBinary, quint64(messageBytes), mask));
    constexpr int kChunkBytes = 16 * 1024;
    qint64 sentBytes = 0;
    const bool closed = QTest::qWaitFor(
        [&] {
            const qint64 toSend = fragmentBytes == 0 ? messageBytes - 1 : messageBytes;
            while (stranger.bytesToWrite() < 64 * 1024 && sentBytes < toSend && !stranger.isDisconnected()) {
                if (fragmentBytes == 0) {
                    const qint64 chunk = qMin<qint64>(kChunkBytes, messageBytes - 1 - sentBytes);
                    stranger.writeRaw(QByteArray(int(chunk), 'm'));
                    sentBytes += chunk;
                } else {
                    // Whole fragments, none of them the last; a chunk's worth at a time.
                    QByteArray fragments;
                    for (int i = 0; i < kChunkBytes / fragmentBytes + 1 && sentBytes < toSend; ++i) {
                        fragments += RawWebSocket::frame(sentBytes == 0 ? kBinary : kContinuation,
                                                         QByteArray(fragmentBytes, 'm'), RawWebSocket::Masking::Masked,
                                                         RawWebSocket::Fragment::More);
                        sentBytes += fragmentBytes;
                    }
                    stranger.writeRaw(fragments);
                }
            }
            return stranger.closeCodeReceived() != -1 || stranger.isDisconnected();
        },
        60000);
    QVERIFY2(closed, qPrintable(QStringLiteral("still open after %1 bytes").arg(sentBytes)));
    QCOMPARE(stranger.closeCodeReceived(), kMessageTooBig);
    // Closed at the header that passed the bound: the service held the bound at most, and what it reads
    // ahead (a few KiB).
    QVERIFY2(m_service->peakBytesHeldBeforeLogin() <= LiveSocket::kMaxMessageBytesBeforeLogin + 32 * 1024,
             qPrintable(QString::number(m_service->peakBytesHeldBeforeLogin())));
    QTRY_COMPARE(m_service->protocolViolations(), quint64(1));

    // The class goes on.
    auto teacher = inChannel(*m_service, QStringLiteral("1000"), QStringLiteral("class"));
    auto student = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    QVERIFY(teacher && student);
    teacher->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")},
                                                    {QStringLiteral("messageId"), QStringLiteral("m1")},
                                                    {QStringLiteral("message"), QStringLiteral("page 2")}});
    QCOMPARE(student->take(Kind::SigChannelMessage, 30000).body.value(QStringLiteral("message")).toString(),
             QStringLiteral("page 2"));
}

void tst_LiveNonReaders::largeMessageAfterLoginIsTaken_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("/rtc video frame 1920x1080") << QByteArray("/rtc");
    QTest::newRow("/signaling channel message of 60000 characters") << QByteArray("/signaling");
}

void tst_LiveNonReaders::largeMessageAfterLoginIsTaken()
{
    QFETCH(QByteArray, path);
    // Sent by QWebSocket, which cuts messages into frames of 512 KiB: the frames of a message count together
    // here too, up to the endpoint's limit.
    if (path == "/rtc") {
        auto sender = joined(*m_service, QStringLiteral("class"), 1);
        auto receiver = joined(*m_service, QStringLiteral("class"), 2);
        QVERIFY(sender && receiver);
        const QByteArray planes = framePlanes(1920, 1080);
        QVERIFY(planes.size() > LiveSocket::kMaxMessageBytesBeforeLogin * 100);
        sender->send(Kind::RtcVideoFrame, frameBody(1920, 1080), planes);
        const LiveMessage frame = receiver->take(Kind::RtcVideoFrame, 30000);
        QCOMPARE(frame.kind, Kind::RtcVideoFrame);
        QCOMPARE(frame.payload.size(), planes.size());
        QVERIFY(!sender->isClosed());
    } else {
        auto sender = inChannel(*m_service, QStringLiteral("1000"), QStringLiteral("class"));
        auto receiver = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
        QVERIFY(sender && receiver);
        const QString text(60000, QLatin1Char('t'));
        const QByteArray message =
            LiveCodec::encode(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")},
                                                                {QStringLiteral("messageId"), QStringLiteral("m1")},
                                                                {QStringLiteral("message"), text}});
        QVERIFY(message.size() > LiveSocket::kMaxMessageBytesBeforeLogin);
        QVERIFY(message.size() <= endpointLimitBytes(path));
        sender->sendRaw(message);
        QCOMPARE(receiver->take(Kind::SigChannelMessage, 30000).body.value(QStringLiteral("message")).toString(), text);
        QVERIFY(!sender->isClosed());
    }
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveNonReaders::readerAt100KBpsStaysBesideAHeavySender_data()
{
    QTest::addColumn<int>("heavyTexters"); // members sending 60 KB channel messages on /signaling
    QTest::addColumn<int>("cameras");      // members sending 1920x1080 frames and stream messages on /rtc
    QTest::addColumn<int>("readers");      // at 100 KB/s, on each endpoint in use
    QTest::newRow("60 KB channel messages, a burst of 500 then 50 a second, to 11 readers") << 1 << 0 << 11;
    QTest::newRow("1920x1080 frames at 15 a second and a stream message every 100 ms, to 11 readers") << 0 << 1 << 11;
    QTest::newRow("three members sending 60 KB channel messages, to 4 readers") << 3 << 0 << 4;
    QTest::newRow("two cameras at 1920x1080, to 4 readers") << 0 << 2 << 4;
    QTest::newRow("60 KB channel messages and 1920x1080 frames at once, to 4 readers on both endpoints") << 1 << 1 << 4;
}

void tst_LiveNonReaders::readerAt100KBpsStaysBesideAHeavySender()
{
    QFETCH(int, heavyTexters);
    QFETCH(int, cameras);
    QFETCH(int, readers);
    // With the service's own bounds and limits: 16 MB waiting for one connection, 32 MB for all.
    constexpr qint64 kTotalBoundBytes = 32 * 1024 * 1024;
    // The teacher turns a page every 500 ms while the others send. A page turn reaches a reader at 100 KB/s
    // before it has read 512 KB more than it had when the page was sent, whatever the heavy members send: it
    // waits behind at most one part of a frame or one message and a little in the kernel (67-108 KB seen
    // behind frames or one sender's messages, 225 KB behind three senders'), where a kernel send buffer of
    // megabytes puts 725 KB ahead of it behind one sender's messages, and more behind frames. The bound is
    // counted in the reader's own bytes, not in time: its pacing timer, on the thread that also sends the
    // frames and serves everyone, stretches with the machine's load (a page turn took 13-21 s behind frames
    // while the reader read 67 KB, and 15-18 s behind messages on a loaded 2-core run, as long as the old
    // service's delay). The wall-clock waits below only guard against a hang. A reader that keeps up is
    // held to 15 s, or, when the slow readers on its endpoint waited longer for a page turn, to their
    // longest wait: on a loaded run its page turns come about when the slow readers' do (20.7-31 s seen
    // where theirs took 33-55 s, pinned to 2 cores beside two busy loops), as this one thread, busy
    // sending the frames, reads for every reader at once; the slow readers, checked first, are what tells
    // the old service.
    constexpr qint64 kTeacherEveryMs = 500;
    constexpr qint64 kSlowWithinBytes = 512 * 1024;
    constexpr qint64 kFastWithinMs = 15000;
    const QString channel = QStringLiteral("class");
    const QString teacherAccount = QStringLiteral("1999");
    constexpr quint32 kTeacherUid = 9;
    const bool signaling = heavyTexters > 0;
    const bool media = cameras > 0;
    QElapsedTimer clock;
    clock.start();

    std::vector<std::unique_ptr<LiveTestClient>> texters;
    for (int i = 0; i < heavyTexters; ++i) {
        texters.push_back(inChannel(*m_service, QString::number(1000 + i), channel));
        QVERIFY(texters.back());
    }
    std::vector<std::unique_ptr<LiveTestClient>> cameraSenders;
    for (int i = 0; i < cameras; ++i) {
        cameraSenders.push_back(joined(*m_service, channel, 1 + quint32(i)));
        QVERIFY(cameraSenders.back());
    }
    std::unique_ptr<LiveTestClient> teacherText = signaling ? inChannel(*m_service, teacherAccount, channel) : nullptr;
    std::unique_ptr<LiveTestClient> teacherMedia = media ? joined(*m_service, channel, kTeacherUid) : nullptr;
    QVERIFY(!signaling || teacherText);
    QVERIFY(!media || teacherMedia);

    // The slow readers, and one that keeps up, on each endpoint in use. On the media endpoint they take
    // frames in parts, as the media stand-in does.
    std::vector<std::unique_ptr<PacedReader>> slow;
    std::vector<std::unique_ptr<PacedReader>> fast;
    for (int i = 0; i <= readers; ++i) {
        const quint32 name = 2001 + quint32(i);
        const PacedReader::Pace pace = i < readers ? PacedReader::Pace::Slow : PacedReader::Pace::Fast;
        auto& into = i < readers ? slow : fast;
        if (signaling) {
            into.push_back(std::make_unique<PacedReader>(
                m_service->port(), "/signaling",
                QList<QByteArray>{
                    LiveCodec::encode(Kind::SigLogin, loginBody(*m_service, QString::number(name))),
                    LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), channel}})},
                &clock, pace));
        }
        if (media) {
            QJsonObject join = joinBody(*m_service, channel, name);
            join.insert(QStringLiteral("frameParts"), true);
            into.push_back(std::make_unique<PacedReader>(
                m_service->port(), "/rtc", QList<QByteArray>{LiveCodec::encode(Kind::RtcJoin, join)}, &clock, pace));
        }
    }
    // Every reader is in before anyone sends.
    if (signaling)
        QTRY_COMPARE_WITH_TIMEOUT(teacherText->count(Kind::SigChannelUserJoined), readers + 1, 30000);
    if (media)
        QTRY_COMPARE_WITH_TIMEOUT(teacherMedia->count(Kind::RtcUserJoined), readers + 1, 30000);

    // For 3 s: each texter a burst of 500 messages of 60,000 characters, then 50 a second; each camera a
    // 1080p frame every 66 ms and a stream message every 100 ms; the teacher a page turn every 500 ms on
    // each endpoint in use. The service's send limits go by the test's clock, stopped when the
    // 3 s are over: it passes each member's messages by that clock (a burst of 1 MB, then 40 KB a second),
    // and a flood sent in 3 s lasts, to the service, as long as it takes to read it. A loaded 2-core run
    // read the three texters' 117 MB over about 7 minutes and passed 40 KB a second of each all that time,
    // 120 KB a second for readers that take 100 KB a second at most: their backlogs passed the 16 MB a
    // connection may hold, and they were closed. The flood the service counts is the 3 s the row sends.
    auto limitClock = std::make_shared<QElapsedTimer>();
    auto limitStoppedMs = std::make_shared<qint64>(-1);
    limitClock->start();
    m_service->setSendLimitClock(
        [limitClock, limitStoppedMs] { return *limitStoppedMs >= 0 ? *limitStoppedMs : limitClock->elapsed(); });
    std::vector<QList<QByteArray>> texts(static_cast<size_t>(heavyTexters));
    std::vector<QList<QByteArray>> streams(static_cast<size_t>(cameras));
    QList<QByteArray> pages;
    QList<qint64> pageSentMs;
    // What each reader had read when each page turn was sent.
    QHash<const PacedReader*, QList<qint64>> pageSentBytes;
    auto sendText = [&](int i) {
        QList<QByteArray>& sent = texts[size_t(i)];
        sent.append(QByteArray::number(sent.size()) + QByteArray(60000, 't'));
        texters[size_t(i)]->send(Kind::SigChannelSend,
                                 QJsonObject{{QStringLiteral("channel"), channel},
                                             {QStringLiteral("messageId"), QString::number(sent.size())},
                                             {QStringLiteral("message"), QString::fromUtf8(sent.last())}});
    };
    for (int i = 0; i < heavyTexters; ++i) {
        for (int n = 0; n < 500; ++n)
            sendText(i);
    }
    const QByteArray planes = media ? framePlanes(1920, 1080) : QByteArray();
    const qint64 start = clock.elapsed();
    int frames = 0;
    // The cameras go on past the 3 s until each has sent kMinFrames, however slowly a loaded machine sends
    // them, so that what the reader that keeps up gets is told of enough frames.
    constexpr int kMinFrames = 16;
    while (clock.elapsed() - start < 3000 || (media && frames < kMinFrames)) {
        const qint64 now = clock.elapsed() - start;
        for (int i = 0; i < heavyTexters; ++i) {
            if (now < 3000 && now >= (texts[size_t(i)].size() - 500) * 20)
                sendText(i);
        }
        if (media && now >= frames * 66) {
            for (const auto& camera : cameraSenders)
                camera->send(Kind::RtcVideoFrame, frameBody(1920, 1080), planes);
            ++frames;
        }
        for (int i = 0; i < cameras; ++i) {
            QList<QByteArray>& sent = streams[size_t(i)];
            if (now >= sent.size() * 100) {
                sent.append(QByteArray("message ") + QByteArray::number(sent.size()));
                cameraSenders[size_t(i)]->send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}},
                                               sent.last());
            }
        }
        if (now >= pages.size() * kTeacherEveryMs) {
            pages.append(QByteArray("page ") + QByteArray::number(pages.size() + 1));
            pageSentMs.append(clock.elapsed());
            for (const auto* readers : {&slow, &fast}) {
                for (const auto& reader : *readers)
                    pageSentBytes[reader.get()].append(reader->bytesRead());
            }
            if (signaling) {
                teacherText->send(Kind::SigChannelSend,
                                  QJsonObject{{QStringLiteral("channel"), channel},
                                              {QStringLiteral("messageId"), QString::fromUtf8(pages.last())},
                                              {QStringLiteral("message"), QString::fromUtf8(pages.last())}});
            }
            if (media) {
                teacherMedia->send(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, pages.last());
            }
        }
        QTest::qWait(5);
    }
    *limitStoppedMs = limitClock->elapsed();
    // What the service passed of the texters' messages: a part (the rest is over the sender's limit,
    // counted); each sender is answered every message it sent.
    std::vector<int> passed(static_cast<size_t>(heavyTexters));
    for (int i = 0; i < heavyTexters; ++i) {
        LiveTestClient& texter = *texters[size_t(i)];
        QTRY_COMPARE_WITH_TIMEOUT(texter.count(Kind::SigSendResult), texts[size_t(i)].size(), 30000);
        while (texter.count(Kind::SigSendResult) > 0)
            passed[size_t(i)] += texter.take(Kind::SigSendResult).body.value(QStringLiteral("ok")).toBool() ? 1 : 0;
        QVERIFY(passed[size_t(i)] < texts[size_t(i)].size());
    }
    if (signaling)
        QVERIFY(m_service->messagesOverLimit() > 0);

    // Each reader gets every message the service passed, in each sender's order, however long it takes at
    // its pace, and every page turn within its bound.
    // The slow readers' longest wait for a page turn, on /signaling (true) and /rtc (false).
    QHash<bool, qint64> slowWorstMs;
    // Only a guard against a hang: a slow reader reads all the service passed at its own pace, which a
    // loaded 2-core run stretches (140.7 s seen for three senders' messages).
    constexpr int kReadAllWithinMs = 400000;
    auto check = [&](const PacedReader& reader, bool textEndpoint) {
        const QString teacher = textEndpoint ? teacherAccount : QString::number(kTeacherUid);
        TOLVANE_TRY_VERIFY(reader.isClosed() || reader.contents(teacher).size() >= pages.size(), kReadAllWithinMs);
        QVERIFY2(!reader.isClosed(), "a reader was closed");
        QCOMPARE(reader.contents(teacher), pages);
        const QList<qint64> arrivals = reader.arrivals(teacher);
        const QList<qint64> arrivalBytes = reader.arrivalBytes(teacher);
        const QList<qint64> sentBytes = pageSentBytes.value(&reader);
        QCOMPARE(sentBytes.size(), pages.size());
        const bool slowReader =
            std::any_of(slow.begin(), slow.end(), [&](const auto& paced) { return paced.get() == &reader; });
        qint64 worstMs = 0;
        qint64 worstBytes = 0;
        for (int n = 0; n < pages.size(); ++n) {
            worstMs = qMax(worstMs, arrivals.at(n) - pageSentMs.at(n));
            worstBytes = qMax(worstBytes, arrivalBytes.at(n) - sentBytes.at(n));
        }
        if (slowReader)
            slowWorstMs[textEndpoint] = qMax(slowWorstMs.value(textEndpoint), worstMs);
        const qint64 fastWithinMs = qMax(kFastWithinMs, slowWorstMs.value(textEndpoint));
        qInfo("page turns reached a %s reader on %s within %lld ms and %lld bytes read (bound %lld %s)",
              slowReader ? "slow" : "fast", textEndpoint ? "/signaling" : "/rtc", worstMs, worstBytes,
              slowReader ? kSlowWithinBytes : fastWithinMs, slowReader ? "bytes" : "ms");
        for (int n = 0; n < pages.size(); ++n) {
            const qint64 delayMs = arrivals.at(n) - pageSentMs.at(n);
            const qint64 delayBytes = arrivalBytes.at(n) - sentBytes.at(n);
            if (slowReader) {
                QVERIFY2(delayBytes <= kSlowWithinBytes,
                         qPrintable(QStringLiteral("%1 reached a slow reader after it read %2 bytes more (%3 ms), "
                                                   "over %4 bytes")
                                        .arg(QString::fromUtf8(pages.at(n)))
                                        .arg(delayBytes)
                                        .arg(delayMs)
                                        .arg(kSlowWithinBytes)));
            } else {
                QVERIFY2(delayMs <= fastWithinMs,
                         qPrintable(QStringLiteral("%1 reached a reader %2 ms after it was sent, over %3 ms")
                                        .arg(QString::fromUtf8(pages.at(n)))
                                        .arg(delayMs)
                                        .arg(fastWithinMs)));
            }
        }
        if (textEndpoint) {
            for (int i = 0; i < heavyTexters; ++i) {
                const QString sender = QString::number(1000 + i);
                TOLVANE_TRY_VERIFY(reader.isClosed() || reader.contents(sender).size() >= passed[size_t(i)],
                                   kReadAllWithinMs);
                const QList<QByteArray> got = reader.contents(sender);
                QCOMPARE(got.size(), passed[size_t(i)]);
                // In the order sent: each begins with its number.
                auto number = [](const QByteArray& text) { return text.left(text.indexOf('t')).toInt(); };
                for (int n = 1; n < got.size(); ++n)
                    QVERIFY(number(got.at(n - 1)) < number(got.at(n)));
            }
        } else {
            for (int i = 0; i < cameras; ++i) {
                const QString sender = QString::number(1 + i);
                TOLVANE_TRY_VERIFY(reader.isClosed() || reader.contents(sender).size() >= streams[size_t(i)].size(),
                                   kReadAllWithinMs);
                QCOMPARE(reader.contents(sender), streams[size_t(i)]);
            }
            QCOMPARE(reader.refusedParts(), 0);
        }
        QVERIFY2(!reader.isClosed(), "a reader was closed");
    };
    for (size_t i = 0; i < slow.size(); ++i) {
        check(*slow[i], signaling && (!media || i % 2 == 0));
        if (QTest::currentTestFailed())
            return;
        // Behind, it skips frames: 15 a second were sent by each camera.
        if (media && (!signaling || i % 2 == 1)) {
            QVERIFY2(slow[i]->count(Kind::RtcVideoFrame) < frames * cameras,
                     qPrintable(QString::number(slow[i]->count(Kind::RtcVideoFrame))));
        }
    }
    for (size_t i = 0; i < fast.size(); ++i) {
        const bool textEndpoint = signaling && (!media || i % 2 == 0);
        check(*fast[i], textEndpoint);
        if (QTest::currentTestFailed())
            return;
        // One that keeps up gets frames at the cameras' pace, or most of them: this one thread, service,
        // senders and readers, in a sanitizer build on a loaded machine, falls behind now and then, and a
        // reader behind skips frames; a quarter is a bound such a run meets. A reader that fell behind once
        // used to be held back from frames of that size for the rest of the run (1 of 42).
        if (!textEndpoint) {
            qInfo("fast reader: %d of %d frames", fast[i]->count(Kind::RtcVideoFrame), frames * cameras);
            QVERIFY2(
                fast[i]->count(Kind::RtcVideoFrame) * 4 >= frames * cameras,
                qPrintable(
                    QStringLiteral("%1 of %2 frames").arg(fast[i]->count(Kind::RtcVideoFrame)).arg(frames * cameras)));
        }
    }
    QCOMPARE(m_service->connectionsDroppedForTotalBacklog(), quint64(0));
    QVERIFY2(m_service->peakBytesWaiting() <= kTotalBoundBytes,
             qPrintable(QString::number(m_service->peakBytesWaiting())));
    for (const auto& texter : texters)
        QVERIFY(!texter->isClosed());
    for (const auto& camera : cameraSenders)
        QVERIFY(!camera->isClosed());
}

void tst_LiveNonReaders::ownAnswerKeepsItsPlaceBehindABacklog_data()
{
    QTest::addColumn<bool>("leave"); // leaves the channel; otherwise joins a second one
    QTest::newRow("leaving the channel while 1 MB of it waits") << true;
    QTest::newRow("joining a second channel while 1 MB of the first waits") << false;
}

void tst_LiveNonReaders::ownAnswerKeepsItsPlaceBehindABacklog()
{
    QFETCH(bool, leave);
    // A member at 100 KB/s is 1 MB behind on one member's 60 KB channel messages when it leaves that
    // channel, or joins another where the teacher talks. Messages of different members take turns, but
    // the answer to its own request keeps its place: everything of the channel queued before it comes
    // before it (none after a leave), and nothing of the second channel comes before the answer to the
    // join.
    const QString channel = QStringLiteral("class");
    const QString second = QStringLiteral("second class");
    auto texter = inChannel(*m_service, QStringLiteral("1000"), channel);
    auto teacher = inChannel(*m_service, QStringLiteral("1999"), second);
    QVERIFY(texter && teacher);
    PacedReader reader(
        m_service->port(), "/signaling",
        QList<QByteArray>{LiveCodec::encode(Kind::SigLogin, loginBody(*m_service, QStringLiteral("2001"))),
                          LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), channel}})});
    QTRY_COMPARE_WITH_TIMEOUT(texter->count(Kind::SigChannelUserJoined), 1, 30000);
    // A burst of 16 messages of 60,000 characters: within the sender's budget of 1 MB at once.
    constexpr int kBurst = 16;
    for (int i = 0; i < kBurst; ++i) {
        texter->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), channel},
                                                       {QStringLiteral("messageId"), QString::number(i)},
                                                       {QStringLiteral("message"), QString(60000, QLatin1Char('t'))}});
    }
    QTRY_COMPARE_WITH_TIMEOUT(texter->count(Kind::SigSendResult), kBurst, 30000);
    const int passed = texter->count(Kind::SigChannelMessage);
    QCOMPARE(passed, kBurst);
    // Well behind: it has read a few of them at most.
    QVERIFY(reader.count(Kind::SigChannelMessage) < kBurst / 2);
    reader.send(leave ? LiveCodec::encode(Kind::SigChannelLeave, QJsonObject{{QStringLiteral("channel"), channel}})
                      : LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), second}}));
    const Kind answer = leave ? Kind::SigChannelLeft : Kind::SigChannelJoinResult;
    const int answersBefore = reader.count(answer);
    // The teacher talks in the second channel until the member hears the answer.
    int said = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            teacher->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), second},
                                                            {QStringLiteral("messageId"), QString::number(said)},
                                                            {QStringLiteral("message"), QStringLiteral("page")}});
            ++said;
            QTest::qWait(50);
            return reader.count(answer) > answersBefore || reader.isClosed();
        },
        60000));
    QVERIFY(!reader.isClosed());
    const QStringList got = reader.signalling();
    const int at =
        got.indexOf(QStringLiteral("%1 %2 ").arg(QLatin1String(liveproto::kindName(answer)), leave ? channel : second));
    QVERIFY2(at >= 0, qPrintable(got.join(QLatin1Char('\n'))));
    // Every message of the first channel came before the answer.
    QCOMPARE(got.mid(0, at).count(QStringLiteral("SigChannelMessage %1 1000").arg(channel)), passed);
    // None of the second channel's did.
    QCOMPARE(got.mid(0, at).filter(QStringLiteral("SigChannelMessage %1 ").arg(second)).size(), 0);
    if (!leave) {
        // And the teacher's next ones come after it, at once.
        QTRY_VERIFY_WITH_TIMEOUT(
            reader.signalling().filter(QStringLiteral("SigChannelMessage %1 ").arg(second)).size() > 0, 10000);
    }
}

void tst_LiveNonReaders::stateSwitchesKeepTheirOrderAcrossSenders()
{
    // A member at 100 KB/s is 1 MB behind on the teacher's channel messages when the teacher switches a
    // student's microphone off and staff then switch it on. Senders take turns at the member, so the
    // teacher's switch reaches it after the staff's; the service's "seq" still says which was sent last,
    // and a receiver that keeps the newest switch (by "seq"; by arrival where there is none) ends on the
    // staff's. The teacher's switch claims a "seq" of its own, as high as JSON numbers go: the service's
    // stamp replaces it, or it would hold the student's microphone against every later switch.
    const QString channel = QStringLiteral("class");
    auto teacher = inChannel(*m_service, QStringLiteral("1000"), channel);
    auto staff = inChannel(*m_service, QStringLiteral("1003"), channel);
    QVERIFY(teacher && staff);
    PacedReader reader(
        m_service->port(), "/signaling",
        QList<QByteArray>{LiveCodec::encode(Kind::SigLogin, loginBody(*m_service, QStringLiteral("2001"))),
                          LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), channel}})});
    QTRY_COMPARE_WITH_TIMEOUT(teacher->count(Kind::SigChannelUserJoined), 2, 30000);
    // A burst of 16 messages of 60,000 characters (within the sender's budget of 1 MB at once), then the
    // teacher's switch.
    constexpr int kBurst = 16;
    for (int i = 0; i < kBurst; ++i) {
        teacher->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), channel},
                                                        {QStringLiteral("messageId"), QString::number(i)},
                                                        {QStringLiteral("message"), QString(60000, QLatin1Char('t'))}});
    }
    const QString teacherSwitch = QStringLiteral(R"({"contentType":"OpenVolume","open":0,"userId":2001})");
    const QString staffSwitch = QStringLiteral(R"({"contentType":"OpenVolume","open":1,"userId":2001})");
    teacher->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), channel},
                                                    {QStringLiteral("messageId"), QStringLiteral("switch")},
                                                    {QStringLiteral("message"), teacherSwitch},
                                                    {QStringLiteral("seq"), 9007199254740991.0}});
    // The service relayed the teacher's switch (the teacher hears its own) before staff send theirs.
    QTRY_COMPARE_WITH_TIMEOUT(teacher->count(Kind::SigSendResult), kBurst + 1, 30000);
    QVERIFY(reader.count(Kind::SigChannelMessage) < kBurst / 2);
    staff->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), channel},
                                                  {QStringLiteral("messageId"), QStringLiteral("switch")},
                                                  {QStringLiteral("message"), staffSwitch}});
    QTRY_COMPARE_WITH_TIMEOUT(reader.count(Kind::SigChannelMessage), kBurst + 2, 60000);
    QVERIFY(!reader.isClosed());

    // The receiver's rule for a switch about one uid: the newest "seq" wins; one without a "seq" is
    // taken as it comes.
    QString state;
    qint64 newest = -1;
    QStringList order;
    for (const PacedReader::ChannelMessage& message : reader.channelMessages()) {
        if (message.text != teacherSwitch && message.text != staffSwitch)
            continue;
        order.append(QStringLiteral("%1 seq %2").arg(message.text).arg(message.seq));
        if (message.seq < 0 || message.seq > newest) {
            state = message.text;
            newest = message.seq;
        }
    }
    QCOMPARE(order.size(), 2);
    QVERIFY2(state == staffSwitch, qPrintable(order.join(QLatin1Char('\n'))));
}

void tst_LiveNonReaders::readerThatStalledGetsFramesAgain_data()
{
    QTest::addColumn<bool>("parts");
    QTest::newRow("whole frames") << false;
    QTest::newRow("frame parts") << true;
}

void tst_LiveNonReaders::readerThatStalledGetsFramesAgain()
{
    QFETCH(bool, parts);
    // A member reads at full speed, stops reading for 3 s (its network hiccups), then reads at full speed
    // again, while a camera sends 640x360 frames at 15 a second: after the stall it gets frames again,
    // where getting them at the camera's pace within 2 s is the goal (bench_live measures it). The hold-back
    // that outlived the stall gave it none for the rest of the class: of the first 300 frames the camera
    // sends after the stall (20 s at its pace), at least 2 must reach it. Counted in frames, not in time,
    // and no more than that: on a loaded machine the service itself finds this reader slow (frames leave
    // slowly when the one thread is busy) and holds frames back for up to 16 s a time, so that 3 of 150 came
    // in 96 s on a loaded 2-core run, where 8 of 77 came in 14-24 s on a less loaded one. The wait ends at 8
    // frames; 300 s is only a guard against a hang.
    QElapsedTimer clock;
    clock.start();
    auto sender = joined(*m_service, QStringLiteral("class"), 1);
    QVERIFY(sender);
    PacedReader reader(m_service->port(), "/rtc", mediaJoin(*m_service, 2001, parts), &clock,
                       PacedReader::Pace::Stalling);
    QTRY_COMPARE_WITH_TIMEOUT(sender->count(Kind::RtcUserJoined), 1, 30000);
    Camera camera(*sender, 640, 360, 66);
    QTRY_VERIFY_WITH_TIMEOUT(reader.frameNumbers().size() >= 5, 30000);

    reader.pause();
    // The stall itself: a fixed time is what is tested here, nothing is asserted on it.
    QTest::qWait(3000);
    reader.resume();
    QElapsedTimer sinceResume;
    sinceResume.start();
    // What the kernels held through the stall comes first; frames sent from now on show the recovery.
    const int firstAfter = camera.sent();
    auto framesAfter = [&] {
        const QList<int> numbers = reader.frameNumbers();
        return int(std::count_if(numbers.begin(), numbers.end(), [&](int n) { return n >= firstAfter; }));
    };
    constexpr int kFramesAwaited = 8;
    constexpr int kFramesAfter = 2;
    constexpr int kWithinFramesSent = 300;
    // The verdict is checked below, with what was counted.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            return framesAfter() >= kFramesAwaited || reader.isClosed() ||
                   camera.sent() - firstAfter >= kWithinFramesSent;
        },
        300000));
    qInfo("%d frames after the stall when %d were sent since, within %lld ms (bound %d frames of %d)",
          framesAfter(), camera.sent() - firstAfter, sinceResume.elapsed(), kFramesAfter, kWithinFramesSent);
    QVERIFY2(framesAfter() >= kFramesAfter,
             qPrintable(QStringLiteral("%1 frames after the stall, of %2 sent since")
                            .arg(framesAfter())
                            .arg(camera.sent() - firstAfter)));
    QVERIFY(!reader.isClosed());
    QCOMPARE(reader.refusedParts(), 0);
}

void tst_LiveNonReaders::readerAt100KBpsKeepsGettingFrames_data()
{
    QTest::addColumn<bool>("parts");
    // The reader's own pace (readyBytes() over the time) from which it is held to getting frames; 0: at any.
    QTest::addColumn<qint64>("fairBytesPerSecond");
    // A whole frame goes into the kernel's send buffer at once, and a reader at any pace gets one each time
    // the service tries it again.
    QTest::newRow("whole frames") << false << qint64(0);
    // The service sends a frame in parts only to a reader that takes it within 8 s: a 640x360 frame's
    // 345,600 bytes in 8 s is 43,200 bytes a second. A reader that could read 64 KB/s (65,536 bytes, half
    // as much again) gets frames; one that a loaded machine's late ticks held to less is not held to any.
    QTest::newRow("frame parts") << true << qint64(64 * 1024);
}

void tst_LiveNonReaders::readerAt100KBpsKeepsGettingFrames()
{
    QFETCH(bool, parts);
    QFETCH(qint64, fairBytesPerSecond);
    // A member on a 100 KB/s link, beside a camera sending 640x360 frames (345,600 bytes of planes) at 15 a
    // second, keeps getting the newest frame it can take: in parts one every 3.5 s or so (less under a
    // loaded sanitizer run); whole, one each time the service tries it again (after 1 s, then 2, 4 s).
    // Three frames within 2 MB of reading is a bound any machine meets (three frames are about 1 MB), counted
    // in the reader's own bytes so that a loaded machine, whose reader reads slower, gives the same verdict;
    // the held-back reader of old got its first frame and then none for the rest of the class, reading
    // nothing more: a reader that read nothing for 40 s (the service holds frames back for 16 s at most)
    // fails on any machine. The frames are demanded of a reader whose own pace was fair (the row's): the
    // reader shares this thread with the service and the camera, and a loaded 2-core sanitizer run made its
    // ticks so late that it could read 6-12 KB/s, too slow for a frame in parts in the service's 8 s, and
    // it rightly got none (0 of 915 sent, within 1,379,514 bytes read), where it gets them at 58-100 KB/s.
    // bench_live measures the rate. 240 s is only a guard against a hang.
    QElapsedTimer clock;
    clock.start();
    auto sender = joined(*m_service, QStringLiteral("class"), 1);
    QVERIFY(sender);
    PacedReader reader(m_service->port(), "/rtc", mediaJoin(*m_service, 2001, parts), &clock, PacedReader::Pace::Slow);
    QTRY_COMPARE_WITH_TIMEOUT(sender->count(Kind::RtcUserJoined), 1, 30000);
    Camera camera(*sender, 640, 360, 66);
    QElapsedTimer sinceCamera;
    sinceCamera.start();
    const qint64 readyAtCamera = reader.readyBytes();
    constexpr int kFrames = 3;
    constexpr qint64 kWithinBytes = 2 * 1024 * 1024;
    constexpr qint64 kIdleMs = 40000;
    // The verdict is checked below, with what was counted.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            return reader.frameNumbers().size() >= kFrames || reader.isClosed() ||
                   reader.bytesRead() >= kWithinBytes || reader.msSinceRead() >= kIdleMs;
        },
        240000));
    const qint64 readerBytesPerSecond =
        (reader.readyBytes() - readyAtCamera) * 1000 / qMax<qint64>(1, sinceCamera.elapsed());
    qInfo("%d frames within %lld bytes read, %lld ms, the reader's pace %lld bytes a second (bound %d frames "
          "within %lld bytes at a pace of %lld bytes a second or more)",
          int(reader.frameNumbers().size()), reader.bytesRead(), sinceCamera.elapsed(), readerBytesPerSecond, kFrames,
          kWithinBytes, fairBytesPerSecond);
    const QString counted = QStringLiteral("%1 frames of %2 sent, within %3 bytes read at a pace of %4 bytes a "
                                           "second, the last read %5 ms ago")
                                .arg(reader.frameNumbers().size())
                                .arg(camera.sent())
                                .arg(reader.bytesRead())
                                .arg(readerBytesPerSecond)
                                .arg(reader.msSinceRead());
    // Whatever its pace, the service goes on trying it.
    QVERIFY2(reader.frameNumbers().size() >= kFrames || reader.msSinceRead() < kIdleMs, qPrintable(counted));
    if (readerBytesPerSecond >= fairBytesPerSecond)
        QVERIFY2(reader.frameNumbers().size() >= kFrames, qPrintable(counted));
    QVERIFY(!reader.isClosed());
    QCOMPARE(reader.refusedParts(), 0);
    // The newest each time, never an old one after a newer: the numbers rise, and frames were skipped.
    const QList<int> numbers = reader.frameNumbers();
    for (int i = 1; i < numbers.size(); ++i)
        QVERIFY2(numbers.at(i) > numbers.at(i - 1), qPrintable(QString::number(numbers.at(i))));
    if (numbers.size() >= kFrames)
        QVERIFY(numbers.last() - numbers.first() >= numbers.size());
}

void tst_LiveNonReaders::leaveEndsTheChannelsFrames_data()
{
    QTest::addColumn<bool>("parts");
    QTest::newRow("whole frames") << false;
    QTest::newRow("frame parts") << true;
}

void tst_LiveNonReaders::leaveEndsTheChannelsFrames()
{
    QFETCH(bool, parts);
    // A member that has fallen behind on a camera's 1920x1080 frames (3 MB, 48 parts each) leaves the
    // channel in the middle of one and joins it again: nothing of the channel's video comes after the answer
    // to its leave, and after the rejoin every frame starts at its beginning, as the client's assembler
    // needs. The rest of the frame under way used to follow the leave, and to go on after the rejoin at an
    // offset the assembler refuses; the frames waiting in its slots followed the leave too.
    auto sender = joined(*m_service, QStringLiteral("class"), 1);
    QVERIFY(sender);
    RawWebSocket member;
    QVERIFY(member.open(m_service->port(), "/rtc"));
    QJsonObject join = joinBody(*m_service, QStringLiteral("class"), 2);
    join.insert(QStringLiteral("frameParts"), parts);
    const QByteArray joinMessage = LiveCodec::encode(Kind::RtcJoin, join);
    member.sendBinary(joinMessage);
    QCOMPARE(uidOf(sender->take(Kind::RtcUserJoined)), 2);
    member.stopReading();
    const QByteArray planes = framePlanes(1920, 1080);
    for (int i = 0; i < 3; ++i)
        sender->send(Kind::RtcVideoFrame, frameBody(1920, 1080), planes);
    // The first frame is under way and the next waits, the member reading nothing: it leaves.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->framesDropped() >= 1, 30000);
    member.sendBinary(LiveCodec::encode(Kind::RtcLeave, QJsonObject()));
    QTRY_COMPARE_WITH_TIMEOUT(sender->count(Kind::RtcUserOffline), 1, 30000);
    member.resumeReading();

    const Kind video = parts ? Kind::RtcVideoFramePart : Kind::RtcVideoFrame;
    auto indexOf = [](const std::vector<LiveMessage>& messages, Kind kind, int from = 0) {
        for (int i = from; i < int(messages.size()); ++i) {
            if (messages[size_t(i)].kind == kind)
                return i;
        }
        return -1;
    };
    QVERIFY(member.waitForFrames(
        [&](const QList<RawWebSocket::Frame>& frames) { return indexOf(messagesOf(frames), Kind::RtcLeft) >= 0; },
        60000));
    // Out of the channel for 2.5 s before it joins again: frames still waiting for it would come by then,
    // past the second for which the service holds large frames back from a member that fell behind (it
    // abandons a frame in parts that fell behind). Nothing is asserted on the time.
    QTest::qWait(2500);
    member.sendBinary(joinMessage);
    QVERIFY(member.waitForFrames(
        [&](const QList<RawWebSocket::Frame>& frames) {
            const std::vector<LiveMessage> messages = messagesOf(frames);
            return indexOf(messages, Kind::RtcJoined, indexOf(messages, Kind::RtcLeft)) >= 0;
        },
        60000));
    std::vector<LiveMessage> messages = messagesOf(member.framesReceived());
    const int left = indexOf(messages, Kind::RtcLeft);
    const int rejoined = indexOf(messages, Kind::RtcJoined, left);
    QVERIFY(indexOf(messages, video) >= 0 && indexOf(messages, video) < left);
    const int after = indexOf(messages, video, left);
    QVERIFY2(after < 0 || after > rejoined,
             qPrintable(QStringLiteral("%1 %2 between the leave's answer and the rejoin")
                            .arg(std::count_if(messages.begin() + left, messages.begin() + rejoined,
                                               [&](const LiveMessage& m) { return m.kind == video; }))
                            .arg(QLatin1String(liveproto::kindName(video)))));

    // In the channel again: frames come, each from its beginning, whole.
    sender->send(Kind::RtcVideoFrame, frameBody(640, 360), framePlanes(640, 360));
    liveproto::LiveFrameAssembler assembler;
    int complete = 0;
    int refused = 0;
    int firstOffset = -1;
    QVERIFY(member.waitForFrames(
        [&](const QList<RawWebSocket::Frame>& frames) {
            messages = messagesOf(frames);
            complete = 0;
            refused = 0;
            assembler.clear();
            firstOffset = -1;
            for (int i = rejoined + 1; i < int(messages.size()); ++i) {
                const LiveMessage& message = messages[size_t(i)];
                if (message.kind == Kind::RtcVideoFrame) {
                    ++complete;
                } else if (message.kind == Kind::RtcVideoFramePart) {
                    if (firstOffset < 0)
                        firstOffset = message.body.value(QStringLiteral("offset")).toInt();
                    LiveMessage frame;
                    const auto result = assembler.take(message, &frame, nullptr);
                    refused += result == liveproto::LiveFrameAssembler::Result::Refused ? 1 : 0;
                    complete += result == liveproto::LiveFrameAssembler::Result::Complete ? 1 : 0;
                }
            }
            return complete > 0 || refused > 0;
        },
        60000));
    if (parts)
        QCOMPARE(firstOffset, 0);
    QCOMPARE(refused, 0);
    QVERIFY(complete > 0);
}

void tst_LiveNonReaders::serviceBoundClosesTheHeaviestFirst()
{
    constexpr qint64 kBoundBytes = 4 * 1024 * 1024;
    m_service->setTotalBacklogLimitBytes(kBoundBytes);
    auto teacher = inChannel(*m_service, QStringLiteral("1000"), QStringLiteral("class"));
    auto student = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    QVERIFY(teacher && student);

    // Logged-in members on two addresses that ping and never read their pongs: each holds at most
    // kLightBytes, together half the bound.
    constexpr int kLights = 8;
    constexpr qint64 kLightBytes = kBoundBytes / 2 / kLights;
    std::vector<std::unique_ptr<RawWebSocket>> lights;
    for (int i = 0; i < kLights; ++i) {
        lights.push_back(loggedInRaw(i % 2 == 0 ? kFirstAddress : kSecondAddress, "/signaling", 2001 + quint32(i)));
        QVERIFY(lights.back());
        lights.back()->stopReading();
        qint64 sent = 0;
        QVERIFY(pingUntil(
            *lights.back(), kLightBytes, [&] { return sent >= kLightBytes; }, &sent));
    }
    // One that goes on, though never as far as its own connection's bound: only the service's bound
    // stops it.
    auto heavy = loggedInRaw(kSecondAddress, "/signaling", 2100);
    QVERIFY(heavy);
    heavy->stopReading();
    qint64 sent = 0;
    QVERIFY2(pingUntil(
                 *heavy, m_service->backlogCloseLimitBytes() * 3 / 4, [&] { return heavy->isDisconnected(); }, &sent),
             qPrintable(QStringLiteral("still open after %1 bytes of pings").arg(sent)));

    for (const auto& light : lights)
        QVERIFY(!light->isDisconnected());
    QCOMPARE(m_service->connectionsDroppedForTotalBacklog(), quint64(1));
    QVERIFY2(m_service->peakBytesWaiting() <= kBoundBytes + 64 * 1024,
             qPrintable(QString::number(m_service->peakBytesWaiting())));
    // What it held goes back to the system.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->memoryTrims() > 0, 30000);

    // The class goes on.
    teacher->send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")},
                                                    {QStringLiteral("messageId"), QStringLiteral("m1")},
                                                    {QStringLiteral("message"), QStringLiteral("page 2")}});
    QCOMPARE(student->take(Kind::SigChannelMessage, 30000).body.value(QStringLiteral("message")).toString(),
             QStringLiteral("page 2"));
}

void tst_LiveNonReaders::defaultServiceBoundClosesTheHeaviestAt32Megabytes()
{
    // With the service's own bounds, as it runs: 16 MB may wait for one connection, 32 MB for all.
    constexpr qint64 kMegabyte = 1024 * 1024;
    constexpr qint64 kConnectionBoundBytes = 16 * kMegabyte;
    constexpr qint64 kServiceBoundBytes = 32 * kMegabyte;
    // Three members that ping and never read hold 7 MB each (21 MB in all), each well under its own
    // bound; a fourth goes on, never as far as its own bound either. The sum passes 32 MB once the
    // fourth holds about 11 MB, the most of any: it is the one closed, and only it.
    constexpr int kLights = 3;
    constexpr qint64 kLightBytes = 7 * kMegabyte;
    // What a member's pings may come to, at most: under its own bound, whatever the kernel's buffers took.
    constexpr qint64 kPingCapBytes = kConnectionBoundBytes - kMegabyte;
    std::vector<std::unique_ptr<RawWebSocket>> lights;
    for (int i = 0; i < kLights; ++i) {
        lights.push_back(loggedInRaw(i % 2 == 0 ? kFirstAddress : kSecondAddress, "/signaling", 2001 + quint32(i)));
        QVERIFY(lights.back());
        lights.back()->stopReading();
        const qint64 target = m_service->bytesWaiting() + kLightBytes;
        qint64 sent = 0;
        QVERIFY2(pingUntil(
                     *lights.back(), kPingCapBytes, [&] { return m_service->bytesWaiting() >= target; }, &sent),
                 qPrintable(
                     QStringLiteral("%1 bytes wait after %2 bytes of pings").arg(m_service->bytesWaiting()).arg(sent)));
    }
    auto heavy = loggedInRaw(kSecondAddress, "/signaling", 2100);
    QVERIFY(heavy);
    heavy->stopReading();
    qint64 sent = 0;
    QVERIFY2(pingUntil(
                 *heavy, kPingCapBytes, [&] { return heavy->isDisconnected(); }, &sent),
             qPrintable(QStringLiteral("still open after %1 bytes of pings, %2 bytes waiting in the service")
                            .arg(sent)
                            .arg(m_service->bytesWaiting())));
    for (const auto& light : lights)
        QVERIFY(!light->isDisconnected());
    QCOMPARE(m_service->connectionsDroppedForTotalBacklog(), quint64(1));
    QVERIFY2(m_service->peakBytesWaiting() <= kServiceBoundBytes + 64 * 1024,
             qPrintable(QString::number(m_service->peakBytesWaiting())));
    QVERIFY2(m_service->peakBytesWaiting() > kServiceBoundBytes - kMegabyte,
             qPrintable(QString::number(m_service->peakBytesWaiting())));
}

void tst_LiveNonReaders::connectionIsClosedAt16MegabytesWaiting()
{
    // With the service's own bounds: one member that pings and never reads is closed by its own
    // connection's bound, 16 MB, before the service's.
    auto flooder = loggedInRaw(kFirstAddress, "/rtc", 9);
    QVERIFY(flooder);
    flooder->stopReading();
    qint64 sent = 0;
    QVERIFY2(pingUntil(
                 *flooder, 256LL * 1024 * 1024, [&] { return flooder->isDisconnected(); }, &sent),
             qPrintable(QStringLiteral("still open after %1 bytes of pings").arg(sent)));
    constexpr qint64 kConnectionBoundBytes = 16 * 1024 * 1024;
    QVERIFY2(m_service->peakBytesWaiting() <= kConnectionBoundBytes + 64 * 1024,
             qPrintable(QString::number(m_service->peakBytesWaiting())));
    QVERIFY2(m_service->peakBytesWaiting() > kConnectionBoundBytes / 2,
             qPrintable(QString::number(m_service->peakBytesWaiting())));
    QCOMPARE(m_service->connectionsDroppedForTotalBacklog(), quint64(0));
}

QTEST_GUILESS_MAIN(tst_LiveNonReaders)
#include "tst_livenonreaders.moc"
