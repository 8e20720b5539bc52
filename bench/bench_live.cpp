// A class of one teacher and twelve students through the live service, against a bare
// QtWebSockets server on the same loopback that only passes each message on to the same
// connections: channel messages (rate, and p50/p99 latency until all twelve students have one)
// and 640x360 video frames relayed to the twelve students.
#include "LiveCodec.h"
#include "LiveService.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using liveproto::Kind;
using liveproto::LiveCodec;

namespace {

constexpr int kStudents = 12;
constexpr int kMessagesPerIteration = 50;
constexpr int kMessageIterations = 40;
constexpr int kFramesPerIteration = 4;
constexpr int kFrameIterations = 25;
constexpr int kFramesInFlight = 2;
constexpr int kLatencyWarmUp = 50;
constexpr int kLatencySamples = 500;
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 360;
// No single wait of the benchmark may take longer; a stall is reported, not waited out.
constexpr int kStepTimeoutMs = 20000;

const QByteArray kSecret("secret of the live service benchmark");
const QString kAppId = QStringLiteral("benchApp");
const QString kChannel = QStringLiteral("lesson");

// Runs the event loop until done() holds; false when the step timed out.
bool waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > kStepTimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A server object living on a thread of its own, so the clients' side and the server's side do
// not share one event loop; made and destroyed on that thread.
class ServerThread
{
public:
    template <typename Make> explicit ServerThread(Make make)
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_anchor, [&] { m_server.reset(make(&m_port)); }, Qt::BlockingQueuedConnection);
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(
            &m_anchor, [this] { m_server.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    quint16 port() const { return m_port; }
    template <typename Call> void run(Call call)
    {
        QMetaObject::invokeMethod(
            &m_anchor, [&] { call(m_server.get()); }, Qt::BlockingQueuedConnection);
    }

private:
    QThread m_thread;
    QObject m_anchor;
    std::unique_ptr<QObject> m_server;
    quint16 m_port = 0;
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

// One member of the class: counts what arrives by message kind without decoding bodies, as a
// client that only hands messages on would.
class Member : public QObject
{
public:
    explicit Member(const QUrl& url)
    {
        m_socket.setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
        connect(&m_socket, &QWebSocket::connected, this, [this] { m_connected = true; });
        connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
            if (bytes.size() >= LiveCodec::kHeaderBytes)
                ++m_counts[(quint16(quint8(bytes[1])) << 8) | quint8(bytes[2])];
        });
        m_socket.open(url);
    }
    bool waitConnected()
    {
        return waitUntil([this] { return m_connected; });
    }
    int count(Kind kind) const { return m_counts.value(quint16(kind)); }
    void send(const QByteArray& bytes) { m_socket.sendBinaryMessage(bytes); }

private:
    QWebSocket m_socket;
    QHash<quint16, int> m_counts;
    bool m_connected = false;
};

struct Classroom
{
    std::unique_ptr<Member> teacher;
    std::vector<std::unique_ptr<Member>> students;

    bool connect(const QUrl& url)
    {
        teacher = std::make_unique<Member>(url);
        for (int i = 0; i < kStudents; ++i)
            students.push_back(std::make_unique<Member>(url));
        if (!teacher->waitConnected())
            return false;
        return std::all_of(students.begin(), students.end(), [](auto& s) { return s->waitConnected(); });
    }
    int leastAmongStudents(Kind kind) const
    {
        int least = INT_MAX;
        for (const auto& student : students)
            least = std::min(least, student->count(kind));
        return least;
    }
};

struct Setup
{
    std::unique_ptr<ServerThread> live;
    std::unique_ptr<ServerThread> bareToAll;
    std::unique_ptr<ServerThread> bareToOthers;
    Classroom liveSignaling;
    Classroom liveMedia;
    Classroom bareMessages;
    Classroom bareFrames;
    QByteArray channelSend;
    QByteArray frame;
};

Setup* g_setup = nullptr;

bool setUp(Setup& s)
{
    s.live = std::make_unique<ServerThread>([](quint16* port) {
        auto* service = new LiveService(kSecret);
        service->listen(0);
        *port = service->port();
        return service;
    });
    auto makeBare = [](bool backToSender) {
        return [backToSender](quint16* port) {
            auto* server = new BareServer(backToSender);
            *port = server->port();
            return server;
        };
    };
    s.bareToAll = std::make_unique<ServerThread>(makeBare(true));
    s.bareToOthers = std::make_unique<ServerThread>(makeBare(false));

    const LiveTokens tokens(kSecret);
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString base = QStringLiteral("ws://127.0.0.1:%1");
    if (!s.liveSignaling.connect(QUrl(base.arg(s.live->port()) + QStringLiteral("/signaling"))) ||
        !s.liveMedia.connect(QUrl(base.arg(s.live->port()) + QStringLiteral("/rtc"))) ||
        !s.bareMessages.connect(QUrl(base.arg(s.bareToAll->port()))) ||
        !s.bareFrames.connect(QUrl(base.arg(s.bareToOthers->port())))) {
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
    login(*s.liveSignaling.teacher, 1000);
    join(*s.liveMedia.teacher, 1000);
    bool ready = waitUntil([&] { return s.liveSignaling.teacher->count(Kind::SigChannelJoinResult) == 1; }) &&
                 waitUntil([&] { return s.liveMedia.teacher->count(Kind::RtcJoined) == 1; });
    for (int i = 0; i < kStudents; ++i) {
        login(*s.liveSignaling.students[i], quint32(2001 + i));
        join(*s.liveMedia.students[i], quint32(2001 + i));
    }
    ready = ready && waitUntil([&] { return s.liveSignaling.leastAmongStudents(Kind::SigChannelJoinResult) == 1; }) &&
            waitUntil([&] { return s.liveMedia.leastAmongStudents(Kind::RtcJoined) == 1; }) &&
            waitUntil([&] { return s.liveMedia.teacher->count(Kind::RtcUserJoined) == kStudents; }) &&
            waitUntil([&] { return s.liveSignaling.teacher->count(Kind::SigChannelUserJoined) == kStudents; });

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

// The teacher sends a burst of messages; the iteration ends when every student has all of them.
void messages(benchmark::State& state, Classroom& room, Kind arrives)
{
    for (auto _ : state) {
        const int target = room.leastAmongStudents(arrives) + kMessagesPerIteration;
        for (int i = 0; i < kMessagesPerIteration; ++i)
            room.teacher->send(g_setup->channelSend);
        if (!waitUntil([&] { return room.leastAmongStudents(arrives) >= target; })) {
            state.SkipWithError("messages stopped arriving");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessagesPerIteration * kStudents);
}

// The teacher sends frames, at most a few ahead of the slowest student.
void frames(benchmark::State& state, Classroom& room, Kind arrives)
{
    for (auto _ : state) {
        const int start = room.leastAmongStudents(arrives);
        for (int sent = 0; sent < kFramesPerIteration; ++sent) {
            if (!waitUntil([&] { return start + sent - room.leastAmongStudents(arrives) < kFramesInFlight; })) {
                state.SkipWithError("frames stopped arriving");
                return;
            }
            room.teacher->send(g_setup->frame);
        }
        if (!waitUntil([&] { return room.leastAmongStudents(arrives) >= start + kFramesPerIteration; })) {
            state.SkipWithError("frames stopped arriving");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerIteration * kStudents);
    state.SetBytesProcessed(state.iterations() * kFramesPerIteration * kStudents * g_setup->frame.size());
}

void liveChannelMessages(benchmark::State& state)
{
    messages(state, g_setup->liveSignaling, Kind::SigChannelMessage);
}
void bareEchoMessages(benchmark::State& state)
{
    messages(state, g_setup->bareMessages, Kind::SigChannelSend);
}
void liveFrameRelay(benchmark::State& state)
{
    frames(state, g_setup->liveMedia, Kind::RtcVideoFrame);
}
void bareEchoFrames(benchmark::State& state)
{
    frames(state, g_setup->bareFrames, Kind::RtcVideoFrame);
}

// Nanoseconds from one message leaving the teacher until the last of the twelve students has it.
std::vector<double> latencies(Classroom& room, Kind arrives)
{
    std::vector<double> samples;
    QElapsedTimer timer;
    for (int i = 0; i < kLatencyWarmUp + kLatencySamples; ++i) {
        const int target = room.leastAmongStudents(arrives) + 1;
        timer.start();
        room.teacher->send(g_setup->channelSend);
        if (!waitUntil([&] { return room.leastAmongStudents(arrives) >= target; }))
            return {};
        if (i >= kLatencyWarmUp)
            samples.push_back(double(timer.nsecsElapsed()));
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

double percentile(const std::vector<double>& sorted, double p)
{
    return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

} // namespace

BENCHMARK(liveChannelMessages)->UseRealTime()->Iterations(kMessageIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(bareEchoMessages)->UseRealTime()->Iterations(kMessageIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(liveFrameRelay)->UseRealTime()->Iterations(kFrameIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(bareEchoFrames)->UseRealTime()->Iterations(kFrameIterations)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Wakes the waits now and then so a stalled step notices its timeout.
    QTimer tick;
    tick.start(100);

    Setup setup;
    g_setup = &setup;
    if (!setUp(setup)) {
        std::fprintf(stderr, "bench_live: the classes could not be set up\n");
        return 1;
    }

    // Rates count delivered messages and frames per second of wall time, not of this thread's CPU.
    const std::string messagesSuffix = "/iterations:" + std::to_string(kMessageIterations) + "/real_time";
    const std::string framesSuffix = "/iterations:" + std::to_string(kFrameIterations) + "/real_time";
    int status = LegacyRatioReport::run(argc, argv,
                                  {{"liveChannelMessages" + messagesSuffix, "bareEchoMessages" + messagesSuffix},
                                   {"liveFrameRelay" + framesSuffix, "bareEchoFrames" + framesSuffix}});

    const std::vector<double> live = latencies(setup.liveSignaling, Kind::SigChannelMessage);
    const std::vector<double> bare = latencies(setup.bareMessages, Kind::SigChannelSend);
    if (live.empty() || bare.empty()) {
        std::printf("  channel message latency: not measured\n");
        status = 1;
    } else {
        for (const double p : {0.50, 0.99}) {
            const int pct = int(p * 100 + 0.5);
            std::printf("  liveChannelMessage p%d latency (%.0f us) / bareEcho p%d latency (%.0f us) = %.2f\n", pct,
                        percentile(live, p) / 1000.0, pct, percentile(bare, p) / 1000.0,
                        percentile(live, p) / percentile(bare, p));
        }
    }
    quint64 dropped = 0;
    setup.live->run([&](QObject* server) { dropped = static_cast<LiveService*>(server)->framesDropped(); });
    std::printf("  frames dropped by the service: %llu\n", static_cast<unsigned long long>(dropped));

    g_setup = nullptr;
    return status;
}
