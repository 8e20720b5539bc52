// A class of one teacher and twelve students through the live service, against a bare
// QtWebSockets server on the same loopback that only passes each message on to the same
// connections: channel messages (rate, and p50/p99 latency until all twelve students have one)
// and 640x360 video frames relayed to the twelve students.
//
// Every member has a thread of its own, as the members of a real class are processes of their
// own; the servers have theirs. The main thread only drives and waits.
#include "LiveCodec.h"
#include "LiveService.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using liveproto::Kind;
using liveproto::LiveCodec;

namespace {

constexpr int kStudents = 12;
constexpr int kMessagesPerBurst = 50;
constexpr int kBurstsPerRound = 40;
constexpr int kFramesPerRound = 100;
constexpr int kFramesInFlight = 2;
constexpr int kLatencyWarmUp = 200;
// Enough for a 99th percentile that is not the tail of a handful of samples.
constexpr int kLatencySamples = 10000;
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 360;
// No single wait of the benchmark may take longer; a stall is reported, not waited out.
constexpr auto kStepTimeout = std::chrono::seconds(20);

const QByteArray kSecret("secret of the live service benchmark");
const QString kAppId = QStringLiteral("benchApp");
const QString kChannel = QStringLiteral("lesson");

// An object living on a thread of its own, made and destroyed on that thread.
class OwnThread
{
public:
    template <typename Make> explicit OwnThread(Make make)
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_anchor, [&] { m_object.reset(make()); }, Qt::BlockingQueuedConnection);
    }
    ~OwnThread()
    {
        QMetaObject::invokeMethod(
            &m_anchor, [this] { m_object.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    QObject* object() const { return m_object.get(); }

private:
    QThread m_thread;
    QObject m_anchor;
    std::unique_ptr<QObject> m_object;
};

// The reference: passes every binary message on to the connected clients, to the sender too or not.
class BareServer : public QObject
{
public:
    explicit BareServer(bool backToSender)
        : m_server(QStringLiteral("bare"), QWebSocketServer::NonSecureMode), m_backToSender(backToSender)
    {
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                socket->setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
                m_clients.push_back(socket);
                connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& bytes) {
                    for (QWebSocket* client : m_clients) {
                        if (client != socket || m_backToSender)
                            client->sendBinaryMessage(bytes);
                    }
                });
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    QWebSocketServer m_server;
    std::vector<QWebSocket*> m_clients;
    bool m_backToSender;
};

// What the members of one class have received, and a wake-up for whoever waits on it.
class Arrivals
{
public:
    void noteArrival()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
        }
        m_changed.notify_all();
    }
    // False when done() did not hold within the step timeout.
    bool waitUntil(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kStepTimeout, done);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// One member of the class, on its own thread: counts what arrives by message kind without
// decoding bodies, as a client that only hands messages on would.
class Member : public QObject
{
public:
    Member(const QUrl& url, Arrivals* arrivals) : m_arrivals(arrivals)
    {
        for (auto& count : m_counts)
            count = 0;
        m_socket.setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
        connect(&m_socket, &QWebSocket::connected, this, [this] {
            m_connected = true;
            m_arrivals->noteArrival();
        });
        connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
            if (bytes.size() >= LiveCodec::kHeaderBytes) {
                const quint16 kind = quint16((quint8(bytes[1]) << 8) | quint8(bytes[2]));
                m_counts[kind & 0xff].fetch_add(1, std::memory_order_release);
            }
            m_arrivals->noteArrival();
        });
        m_socket.open(url);
    }
    bool isConnected() const { return m_connected; }
    int count(Kind kind) const { return m_counts[quint16(kind) & 0xff].load(std::memory_order_acquire); }
    // Any thread: sends bytes count times from the member's own thread.
    void send(const QByteArray& bytes, int count = 1)
    {
        QMetaObject::invokeMethod(
            this,
            [this, bytes, count] {
                for (int i = 0; i < count; ++i)
                    m_socket.sendBinaryMessage(bytes);
            },
            Qt::QueuedConnection);
    }

private:
    Arrivals* m_arrivals;
    QWebSocket m_socket;
    std::array<std::atomic<int>, 256> m_counts;
    std::atomic<bool> m_connected{false};
};

class Classroom
{
public:
    bool connect(const QUrl& url)
    {
        for (int i = 0; i <= kStudents; ++i)
            m_members.push_back(std::make_unique<OwnThread>([&] { return new Member(url, &m_arrivals); }));
        return m_arrivals.waitUntil([this] {
            return std::all_of(m_members.begin(), m_members.end(),
                               [](const auto& m) { return static_cast<Member*>(m->object())->isConnected(); });
        });
    }
    Member& teacher() const { return member(0); }
    Member& student(int i) const { return member(i + 1); }
    int leastAmongStudents(Kind kind) const
    {
        int least = INT_MAX;
        for (int i = 0; i < kStudents; ++i)
            least = std::min(least, student(i).count(kind));
        return least;
    }
    bool waitUntil(const std::function<bool()>& done) { return m_arrivals.waitUntil(done); }
    bool waitForStudents(Kind kind, int count)
    {
        return waitUntil([&] { return leastAmongStudents(kind) >= count; });
    }

private:
    Member& member(int i) const { return *static_cast<Member*>(m_members[size_t(i)]->object()); }

    Arrivals m_arrivals;
    std::vector<std::unique_ptr<OwnThread>> m_members;
};

struct Setup
{
    std::unique_ptr<OwnThread> live;
    std::unique_ptr<OwnThread> bareToAll;
    std::unique_ptr<OwnThread> bareToOthers;
    Classroom liveSignaling;
    Classroom liveMedia;
    Classroom bareMessages;
    Classroom bareFrames;
    QByteArray channelSend;
    QByteArray frame;
};

bool setUp(Setup& s)
{
    quint16 livePort = 0;
    s.live = std::make_unique<OwnThread>([&] {
        auto* service = new LiveService(kSecret);
        service->listen(0);
        livePort = service->port();
        return service;
    });
    auto makeBare = [](bool backToSender, quint16* port) {
        return [backToSender, port] {
            auto* server = new BareServer(backToSender);
            *port = server->port();
            return server;
        };
    };
    quint16 toAllPort = 0;
    quint16 toOthersPort = 0;
    s.bareToAll = std::make_unique<OwnThread>(makeBare(true, &toAllPort));
    s.bareToOthers = std::make_unique<OwnThread>(makeBare(false, &toOthersPort));

    const LiveTokens tokens(kSecret);
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString base = QStringLiteral("ws://127.0.0.1:%1");
    if (!s.liveSignaling.connect(QUrl(base.arg(livePort) + QStringLiteral("/signaling"))) ||
        !s.liveMedia.connect(QUrl(base.arg(livePort) + QStringLiteral("/rtc"))) ||
        !s.bareMessages.connect(QUrl(base.arg(toAllPort))) || !s.bareFrames.connect(QUrl(base.arg(toOthersPort)))) {
        return false;
    }

    auto login = [&](Member& member, quint32 uid) {
        const QString account = QString::number(uid);
        member.send(LiveCodec::encode(
            Kind::SigLogin, QJsonObject{{QStringLiteral("appId"), kAppId},
                                        {QStringLiteral("account"), account},
                                        {QStringLiteral("token"), tokens.signalingToken(kAppId, account, expires)}}));
        member.send(LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), kChannel}}));
    };
    auto join = [&](Member& member, quint32 uid) {
        member.send(LiveCodec::encode(
            Kind::RtcJoin, QJsonObject{{QStringLiteral("appId"), kAppId},
                                       {QStringLiteral("channel"), kChannel},
                                       {QStringLiteral("key"), tokens.channelKey(kAppId, kChannel, uid, expires)},
                                       {QStringLiteral("uid"), qint64(uid)},
                                       {QStringLiteral("audioMuted"), false},
                                       {QStringLiteral("videoMuted"), false},
                                       {QStringLiteral("rejoin"), false}}));
    };
    // The teacher is in first, so it hears of every student joining.
    login(s.liveSignaling.teacher(), 1000);
    join(s.liveMedia.teacher(), 1000);
    bool ready = s.liveSignaling.waitUntil([&] {
        return s.liveSignaling.teacher().count(Kind::SigChannelJoinResult);
    }) && s.liveMedia.waitUntil([&] { return s.liveMedia.teacher().count(Kind::RtcJoined); });
    for (int i = 0; i < kStudents; ++i) {
        login(s.liveSignaling.student(i), quint32(2001 + i));
        join(s.liveMedia.student(i), quint32(2001 + i));
    }
    ready = ready && s.liveSignaling.waitForStudents(Kind::SigChannelJoinResult, 1) &&
            s.liveMedia.waitForStudents(Kind::RtcJoined, 1) &&
            s.liveMedia.waitUntil([&] { return s.liveMedia.teacher().count(Kind::RtcUserJoined) == kStudents; }) &&
            s.liveSignaling.waitUntil(
                [&] { return s.liveSignaling.teacher().count(Kind::SigChannelUserJoined) == kStudents; });

    // A chat line of the size a class sends, and one camera frame.
    s.channelSend = LiveCodec::encode(
        Kind::SigChannelSend,
        QJsonObject{{QStringLiteral("channel"), kChannel},
                    {QStringLiteral("messageId"), QStringLiteral("0123456789abcdef")},
                    {QStringLiteral("message"),
                     QStringLiteral("{\"type\":\"page\",\"content\":{\"page\":3,\"step\":1},\"userId\":\"1000\","
                                    "\"_msgId\":\"0123456789abcdef\",\"_sender\":\"1000\"}")}});
    const int chroma = (kFrameWidth / 2) * (kFrameHeight / 2);
    s.frame = LiveCodec::encode(Kind::RtcVideoFrame,
                                QJsonObject{{QStringLiteral("width"), kFrameWidth},
                                            {QStringLiteral("height"), kFrameHeight},
                                            {QStringLiteral("rotation"), 0},
                                            {QStringLiteral("yStride"), kFrameWidth},
                                            {QStringLiteral("uStride"), kFrameWidth / 2},
                                            {QStringLiteral("vStride"), kFrameWidth / 2}},
                                QByteArray(kFrameWidth * kFrameHeight + 2 * chroma, '\x55'));
    return ready;
}

// The teacher sends bursts of messages; a burst is over when every student has all of it.
// Units: messages delivered to students.
bench::Sample messages(Classroom& room, Kind arrives, const QByteArray& message)
{
    bench::WallTimer timer;
    for (int burst = 0; burst < kBurstsPerRound; ++burst) {
        const int target = room.leastAmongStudents(arrives) + kMessagesPerBurst;
        room.teacher().send(message, kMessagesPerBurst);
        if (!room.waitForStudents(arrives, target))
            return {};
    }
    return {double(kBurstsPerRound * kMessagesPerBurst * kStudents), timer.seconds()};
}

// The teacher sends frames, at most a few ahead of the slowest student. Units: frames delivered.
bench::Sample frames(Classroom& room, Kind arrives, const QByteArray& frame)
{
    bench::WallTimer timer;
    const int start = room.leastAmongStudents(arrives);
    for (int sent = 0; sent < kFramesPerRound; ++sent) {
        if (!room.waitUntil([&] { return start + sent - room.leastAmongStudents(arrives) < kFramesInFlight; }))
            return {};
        room.teacher().send(frame);
    }
    if (!room.waitForStudents(arrives, start + kFramesPerRound))
        return {};
    return {double(kFramesPerRound * kStudents), timer.seconds()};
}

// Seconds from one message leaving the teacher's thread until the last of the twelve students
// has it, one message at a time; sorted.
std::vector<double> latencies(Classroom& room, Kind arrives, const QByteArray& message)
{
    std::vector<double> samples;
    samples.reserve(kLatencySamples);
    for (int i = 0; i < kLatencyWarmUp + kLatencySamples; ++i) {
        const int target = room.leastAmongStudents(arrives) + 1;
        bench::WallTimer timer;
        room.teacher().send(message);
        if (!room.waitForStudents(arrives, target))
            return {};
        if (i >= kLatencyWarmUp)
            samples.push_back(timer.seconds());
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

double percentile(const std::vector<double>& sorted, double p)
{
    return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

// Latency as a throughput, so its ratio reads like the others: one message per the percentile's
// seconds, i.e. the reference's latency over ours (above 1 = ours is faster). The samples of a
// round serve both percentiles: the p99 comparison reads what its p50 round measured.
class LatencyRounds
{
public:
    LatencyRounds(Classroom& room, Kind arrives, const QByteArray& message, const char* side)
        : m_room(room), m_arrives(arrives), m_message(message), m_side(side)
    {
    }
    bench::Sample p50()
    {
        std::vector<double> samples = latencies(m_room, m_arrives, m_message);
        if (samples.empty())
            return {};
        m_rounds.push_back(samples);
        return report(samples, 0.50);
    }
    bench::Sample p99()
    {
        if (m_next >= m_rounds.size())
            return {};
        return report(m_rounds[m_next++], 0.99);
    }

private:
    bench::Sample report(const std::vector<double>& samples, double p)
    {
        const double seconds = percentile(samples, p);
        std::printf("    %s p%d latency: %.1f us over %zu messages\n", m_side, int(p * 100 + 0.5), seconds * 1e6,
                    samples.size());
        return {1.0, seconds};
    }

    Classroom& m_room;
    Kind m_arrives;
    QByteArray m_message;
    const char* m_side;
    std::vector<std::vector<double>> m_rounds;
    size_t m_next = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);

    Setup setup;
    if (!setUp(setup)) {
        std::fprintf(stderr, "bench_live: the classes could not be set up\n");
        return 1;
    }

    report.add({"channel messages, teacher to 12 students", "messages/s", 0.5,
                [&] { return messages(setup.liveSignaling, Kind::SigChannelMessage, setup.channelSend); },
                [&] { return messages(setup.bareMessages, Kind::SigChannelSend, setup.channelSend); }});
    report.add({"640x360 frames, teacher to 12 students", "frames/s", 0.5,
                [&] { return frames(setup.liveMedia, Kind::RtcVideoFrame, setup.frame); },
                [&] { return frames(setup.bareFrames, Kind::RtcVideoFrame, setup.frame); }});
    LatencyRounds live(setup.liveSignaling, Kind::SigChannelMessage, setup.channelSend, "live service");
    LatencyRounds bare(setup.bareMessages, Kind::SigChannelSend, setup.channelSend, "bare relay");
    report.add({"channel message p50 latency to the last of 12 students (reference latency / ours)",
                "1/s (one over the latency)", 0.5, [&] { return live.p50(); }, [&] { return bare.p50(); }});
    // The project's aim for the tail: within a third more than the bare relay's.
    report.add({"channel message p99 latency to the last of 12 students (reference latency / ours)",
                "1/s (one over the latency)", 0.75, [&] { return live.p99(); }, [&] { return bare.p99(); }});
    const int status = report.run();

    quint64 dropped = 0;
    auto* service = static_cast<LiveService*>(setup.live->object());
    QMetaObject::invokeMethod(
        service, [&] { dropped = service->framesDropped(); }, Qt::BlockingQueuedConnection);
    std::printf("  frames dropped by the service: %llu\n", static_cast<unsigned long long>(dropped));
    return status;
}
