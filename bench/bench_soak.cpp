// devcloud's live service under a school's afternoon: 4 classes of 13 members (a teacher and twelve
// students) for 10 minutes, every member sending its camera (640x360 I420 at 15 frames a second) and
// its audio level (every 200 ms) on the media endpoint, the teacher a page message every 2 s and every
// student a chat line every 10 s on the signalling channel, each also on the data stream, as the
// program sends class messages. The members are clients in this process (a thread per class, counting
// what arrives by kind without decoding it); the service is a tolvane-devcloud process of its own, so
// its memory and CPU are its own. A member's camera skips a frame while its connection has a frame
// waiting, so a server that falls behind slows its senders down rather than filling this process.
//
// The reference is a bare QtWebSockets relay in a process of its own (this program with --bare-relay):
// every binary message passed on to the other connections of the same class and endpoint, with no
// checks and no credentials, fed the same traffic; like devcloud it reads at most a frame and 64 KiB
// ahead of what it has relayed, skips video frames to a receiver
// that has a frame's worth waiting, and closes a connection once more bytes wait for it than devcloud lets
// wait for one (its live service's own figure, given to the relay as --backlog-limit-bytes=N), so a
// receiver that falls behind costs either side as much. Figures per run, for either side: peak
// resident memory (VmHWM), steady memory (the median of the samples taken every second over the second
// half), growth (the median of the last tenth over that of the second tenth) and CPU over the run after
// its warm-up; printed for every run, as ratios reference / ours (above 1: ours costs less), and against
// the project's goal for devcloud: a peak of at most 100 MB.
//
// A soak takes its own time: one run of each side (20 minutes in all) unless --soak-rounds=N asks for more.
// The --rounds=N that scripts/bench.sh passes every benchmark is not taken here, so a run of all of them
// with more rounds does not take that many times 20 minutes longer.
//
//   bench_soak [--duration=SECONDS] [--soak-rounds=N] [--filter=TEXT]   (600 s and 1 round unless given)
#include "BenchTools.h"
#include "LiveCodec.h"
#include "LiveContext.h"
#include "LiveServerProcess.h"
#include "LiveTokens.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using liveproto::Kind;
using liveproto::LiveCodec;

namespace {

constexpr int kClasses = 4;
constexpr int kMembersPerClass = 13;
constexpr int kFramesPerSecond = 15;
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 360;
constexpr int kAudioLevelEveryMs = 200;
constexpr int kPageEveryMs = 2000;
constexpr int kChatEveryMs = 10000;
constexpr int kDefaultDurationSecs = 600;
constexpr int kStartTimeoutMs = bench::LiveServerProcess::kStartTimeoutMs;
constexpr int kSampleEveryMs = 1000;
constexpr double kGoalPeakBytes = 100e6;
constexpr qint64 kFrameBytes = kFrameWidth * kFrameHeight * 3 / 2;
// What devcloud's live sockets read ahead of the WebSocket layer beyond the frame being received
// (LiveSocket); the bare relay reads as far ahead, no further.
constexpr qint64 kReadAheadBytes = 64 * 1024;
// The largest WebSocket frame of the soak's traffic: a camera frame's message, its header and body included.
constexpr qint64 kLargestFrameBytes = kFrameBytes + 1024;
const QString kAppId = QStringLiteral("soakApp");

enum Side
{
    Ours = 0,
    Reference = 1,
};

// ---- the reference: a bare relay, run as this program with --bare-relay ----

// Passes every binary message on to the other connections of the same request path, within the bounds
// devcloud's live service keeps on what it reads ahead of its clients (a frame and 64 KiB) and on what
// waits for its receivers: a connection with more than
// backlogLimitBytes waiting is closed, and when more than totalBacklogLimitBytes wait on all of them
// together (0: no such bound), the connections with most waiting are closed until it is under.
class BareRelay : public QObject
{
public:
    BareRelay(qint64 backlogLimitBytes, qint64 totalBacklogLimitBytes)
        : m_server(QStringLiteral("bare relay"), QWebSocketServer::NonSecureMode),
          m_backlogLimitBytes(backlogLimitBytes), m_totalBacklogLimitBytes(totalBacklogLimitBytes)
    {
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                socket->setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
                // What it reads ahead, as devcloud's sockets: the frame being received (the WebSocket layer
                // takes a frame only once it has come whole; the largest here is a camera frame) and
                // kReadAheadBytes more; a relay that falls behind leaves the rest in the kernel, which
                // slows the senders down.
                socket->setReadBufferSize(kLargestFrameBytes + kReadAheadBytes);
                const QString path = socket->requestUrl().path();
                m_rooms[path].push_back(socket);
                connect(socket, &QWebSocket::binaryMessageReceived, this,
                        [this, socket, path](const QByteArray& bytes) { relay(socket, path, bytes); });
                connect(socket, &QWebSocket::disconnected, this, [this, socket, path] {
                    m_rooms[path].removeAll(socket);
                    m_dropping.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }

private:
    void relay(QWebSocket* socket, const QString& path, const QByteArray& bytes)
    {
        // A receiver that is behind skips video frames, as devcloud's do.
        const bool frame =
            bytes.size() >= LiveCodec::kHeaderBytes && quint8(bytes[2]) == (quint16(Kind::RtcVideoFrame) & 0xff);
        for (QWebSocket* other : qAsConst(m_rooms[path])) {
            if (other == socket || m_dropping.contains(other) || (frame && other->bytesToWrite() > kFrameBytes))
                continue;
            other->sendBinaryMessage(bytes);
            if (other->bytesToWrite() > m_backlogLimitBytes)
                drop(other);
        }
        if (m_totalBacklogLimitBytes > 0)
            keepTotalBacklog();
    }
    void keepTotalBacklog()
    {
        std::vector<std::pair<qint64, QWebSocket*>> waiting;
        qint64 total = 0;
        for (const QList<QWebSocket*>& room : qAsConst(m_rooms)) {
            for (QWebSocket* other : room) {
                if (m_dropping.contains(other))
                    continue;
                waiting.emplace_back(other->bytesToWrite(), other);
                total += waiting.back().first;
            }
        }
        if (total <= m_totalBacklogLimitBytes)
            return;
        std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& heaviest : waiting) {
            if (total <= m_totalBacklogLimitBytes)
                break;
            total -= heaviest.first;
            drop(heaviest.second);
        }
    }
    // Dropped at once, as devcloud drops a connection that stopped reading; not inside the loop that
    // relays to it, whose list its disconnection changes.
    void drop(QWebSocket* socket)
    {
        m_dropping.insert(socket);
        QMetaObject::invokeMethod(
            socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
    }

    QWebSocketServer m_server;
    qint64 m_backlogLimitBytes;
    qint64 m_totalBacklogLimitBytes;
    QHash<QString, QList<QWebSocket*>> m_rooms;
    QSet<QWebSocket*> m_dropping;
};

// devcloud's own bound on the bytes that may wait for one connection, from its live service's shared state.
qint64 devcloudBacklogLimitBytes()
{
    return LiveContext(QByteArray()).hardBacklogLimitBytes;
}

// devcloud's bound on the bytes that may wait for all its connections together.
qint64 devcloudTotalBacklogLimitBytes()
{
    return LiveContext(QByteArray()).totalBacklogLimitBytes;
}

int runBareRelay(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    qint64 backlogLimitBytes = devcloudBacklogLimitBytes();
    qint64 totalBacklogLimitBytes = 0;
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("--backlog-limit-bytes=")))
            backlogLimitBytes = argument.section(QLatin1Char('='), 1).toLongLong();
        if (argument.startsWith(QLatin1String("--total-backlog-limit-bytes=")))
            totalBacklogLimitBytes = argument.section(QLatin1Char('='), 1).toLongLong();
    }
    BareRelay relay(backlogLimitBytes, totalBacklogLimitBytes);
    if (!relay.listen())
        return 1;
    std::printf("live service: ws://127.0.0.1:%u\nready\n", unsigned(relay.port()));
    std::fflush(stdout);
    bench::quitOnQuitLine(app);
    return app.exec();
}

// ---- the members ----

// What the members of every class have received, by kind.
struct Arrivals
{
    std::array<std::atomic<long>, 256> byKind{};
    std::atomic<int> joined{0};
    // Member connections the server closed: a receiver that fell too far behind, on either side.
    std::atomic<int> closed{0};
    // Camera frames not sent because the member's connection had a frame waiting.
    std::atomic<long> framesSkipped{0};

    void note(const QByteArray& bytes)
    {
        if (bytes.size() >= LiveCodec::kHeaderBytes)
            byKind[quint8(bytes[2])].fetch_add(1, std::memory_order_relaxed);
    }
    long count(Kind kind) const { return byKind[quint16(kind) & 0xff].load(std::memory_order_relaxed); }
};

struct Credentials
{
    bool checked = true; // false: the bare relay, which takes no join
    LiveTokens tokens{QByteArray()};
    qint64 expiresAtSecs = 0;
};

// One class member on its class's thread: a media and a signalling connection, the camera, the audio
// level and the class messages of its role.
class Member : public QObject
{
public:
    Member(const QString& base, int classIndex, int seat, const Credentials& credentials, Arrivals* arrivals,
           const QByteArray* frame)
        : m_classIndex(classIndex), m_seat(seat), m_arrivals(arrivals), m_frame(frame)
    {
        m_uid = quint32((1000 + classIndex * 100 + seat) * 8 + (seat == 0 ? 0 : 1));
        m_channel = QStringLiteral("soak-%1").arg(classIndex + 1);
        for (QWebSocket* socket : {&m_media, &m_signaling}) {
            socket->setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
            connect(socket, &QWebSocket::disconnected, this, [this] { m_arrivals->closed.fetch_add(1); });
            connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
                m_arrivals->note(bytes);
                if (bytes.size() >= LiveCodec::kHeaderBytes && !m_joined) {
                    const auto kind = Kind(quint16((quint8(bytes[1]) << 8) | quint8(bytes[2])));
                    if (kind == Kind::RtcJoined)
                        m_mediaJoined = true;
                    if (kind == Kind::SigChannelJoinResult)
                        m_signalingJoined = true;
                    startWhenJoined();
                }
            });
        }
        connect(&m_media, &QWebSocket::connected, this, [this, credentials] {
            if (!credentials.checked) {
                m_mediaJoined = true;
                startWhenJoined();
                return;
            }
            m_media.sendBinaryMessage(LiveCodec::encode(
                Kind::RtcJoin,
                QJsonObject{{QStringLiteral("appId"), kAppId},
                            {QStringLiteral("channel"), m_channel},
                            {QStringLiteral("key"),
                             credentials.tokens.channelKey(kAppId, m_channel, m_uid, credentials.expiresAtSecs)},
                            {QStringLiteral("uid"), qint64(m_uid)},
                            {QStringLiteral("audioMuted"), false},
                            {QStringLiteral("videoMuted"), false},
                            {QStringLiteral("rejoin"), false}}));
        });
        connect(&m_signaling, &QWebSocket::connected, this, [this, credentials] {
            if (!credentials.checked) {
                m_signalingJoined = true;
                startWhenJoined();
                return;
            }
            const QString account = QString::number(m_uid);
            m_signaling.sendBinaryMessage(LiveCodec::encode(
                Kind::SigLogin,
                QJsonObject{{QStringLiteral("appId"), kAppId},
                            {QStringLiteral("account"), account},
                            {QStringLiteral("token"),
                             credentials.tokens.signalingToken(kAppId, account, credentials.expiresAtSecs)}}));
            m_signaling.sendBinaryMessage(
                LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), m_channel}}));
        });
        // The bare relay tells the classes and endpoints apart by the path.
        const QString room = credentials.checked ? QString() : QStringLiteral("/%1").arg(m_channel);
        m_media.open(QUrl(base + room + QStringLiteral("/rtc")));
        m_signaling.open(QUrl(base + room + QStringLiteral("/signaling")));

        m_camera.setTimerType(Qt::PreciseTimer);
        // A camera whose connection is a frame behind skips a frame, as a client's does: a server that reads
        // no faster than it relays leaves what it has not read to the senders, which would otherwise hold
        // every frame they could not send, without bound.
        connect(&m_camera, &QTimer::timeout, this, [this] {
            if (m_media.bytesToWrite() > kFrameBytes) {
                m_arrivals->framesSkipped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            m_media.sendBinaryMessage(*m_frame);
        });
        connect(&m_level, &QTimer::timeout, this, [this] {
            m_media.sendBinaryMessage(
                LiveCodec::encode(Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), 40 + m_seat}}));
        });
        connect(&m_message, &QTimer::timeout, this, &Member::sendClassMessage);
    }

    // Its sockets close as they go: that is not the server closing them.
    ~Member() override
    {
        m_media.disconnect(this);
        m_signaling.disconnect(this);
    }

private:
    void startWhenJoined()
    {
        if (m_joined || !m_mediaJoined || !m_signalingJoined)
            return;
        m_joined = true;
        m_arrivals->joined.fetch_add(1);
        // Spread over one interval, as members that joined at different moments.
        const int offset = (m_classIndex * kMembersPerClass + m_seat) * 7;
        QTimer::singleShot(offset % (1000 / kFramesPerSecond), this,
                           [this] { m_camera.start(1000 / kFramesPerSecond); });
        QTimer::singleShot(offset % kAudioLevelEveryMs, this, [this] { m_level.start(kAudioLevelEveryMs); });
        const int every = m_seat == 0 ? kPageEveryMs : kChatEveryMs;
        QTimer::singleShot(offset % every, this, [this, every] { m_message.start(every); });
    }

    // A page turn of the teacher or a chat line of a student, on the signalling channel and the data stream.
    void sendClassMessage()
    {
        ++m_sent;
        const QString id = QStringLiteral("%1-%2").arg(m_uid).arg(m_sent);
        const QString text =
            m_seat == 0
                ? QStringLiteral(R"({"type":"pptcontrol","content":{"actionType":0,"pageId":%1,"step":0},)"
                                 R"("userId":"0","_msgId":"%2","_sender":"%3"})")
                      .arg(1 + m_sent % 12)
                      .arg(id)
                      .arg(m_uid)
                : QStringLiteral(R"({"type":"chatcontrol","content":{"userId":%1,"content":"Line %2 of the class"},)"
                                 R"("userId":"0","_msgId":"%3","_sender":"%1"})")
                      .arg(m_uid)
                      .arg(m_sent)
                      .arg(id);
        m_signaling.sendBinaryMessage(
            LiveCodec::encode(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), m_channel},
                                                                {QStringLiteral("messageId"), id},
                                                                {QStringLiteral("message"), text}}));
        m_media.sendBinaryMessage(
            LiveCodec::encode(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, text.toUtf8()));
    }

    int m_classIndex;
    int m_seat;
    Arrivals* m_arrivals;
    const QByteArray* m_frame;
    quint32 m_uid = 0;
    QString m_channel;
    QWebSocket m_media;
    QWebSocket m_signaling;
    QTimer m_camera;
    QTimer m_level;
    QTimer m_message;
    bool m_mediaJoined = false;
    bool m_signalingJoined = false;
    bool m_joined = false;
    int m_sent = 0;
};

// The members of one class, made, run and destroyed on a thread of their own.
class ClassThread
{
public:
    ClassThread(const QString& base, int classIndex, const Credentials& credentials, Arrivals* arrivals,
                const QByteArray* frame)
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_anchor,
            [&] {
                for (int seat = 0; seat < kMembersPerClass; ++seat)
                    m_members.push_back(std::make_unique<Member>(base, classIndex, seat, credentials, arrivals, frame));
            },
            Qt::BlockingQueuedConnection);
    }
    ~ClassThread()
    {
        QMetaObject::invokeMethod(
            &m_anchor, [this] { m_members.clear(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

private:
    QThread m_thread;
    QObject m_anchor;
    std::vector<std::unique_ptr<Member>> m_members;
};

// ---- a run ----

struct RunFigures
{
    bool measured = false;
    double peakBytes = 0;
    double steadyBytes = 0;
    double growthBytes = 0;
    double cpuSeconds = 0;
    double seconds = 0;
    long framesDelivered = 0;
    long framesSkipped = 0;
    int connectionsClosed = 0;
};

double medianOf(std::vector<double> values)
{
    return bench::RatioReport::medianOf(std::move(values));
}

void runEventLoopMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

RunFigures runOnce(Side side, int durationSecs)
{
    RunFigures figures;
    bench::LiveServerProcess server;
    if (side == Ours) {
        server.start(QStringLiteral(TOLVANE_DEVCLOUD_EXE),
                     {"--live-port", "0", "--data-dir", server.dataDir(), "--control-stdin"});
    } else {
        server.start(QCoreApplication::applicationFilePath(),
                     {"--bare-relay", QStringLiteral("--backlog-limit-bytes=%1").arg(devcloudBacklogLimitBytes()),
                      QStringLiteral("--total-backlog-limit-bytes=%1").arg(devcloudTotalBacklogLimitBytes())});
    }
    if (!server.waitReady()) {
        std::fprintf(stderr, "bench_soak: the %s did not start\n", side == Ours ? "devcloud" : "bare relay");
        return figures;
    }
    Credentials credentials;
    credentials.checked = side == Ours;
    if (side == Ours) {
        credentials.tokens = LiveTokens(server.secret());
        credentials.expiresAtSecs = QDateTime::currentSecsSinceEpoch() + 24 * 3600;
    }
    const int chroma = (kFrameWidth / 2) * (kFrameHeight / 2);
    const QByteArray frame = LiveCodec::encode(Kind::RtcVideoFrame,
                                               QJsonObject{{QStringLiteral("width"), kFrameWidth},
                                                           {QStringLiteral("height"), kFrameHeight},
                                                           {QStringLiteral("rotation"), 0},
                                                           {QStringLiteral("yStride"), kFrameWidth},
                                                           {QStringLiteral("uStride"), kFrameWidth / 2},
                                                           {QStringLiteral("vStride"), kFrameWidth / 2}},
                                               QByteArray(kFrameWidth * kFrameHeight + 2 * chroma, '\x55'));
    Arrivals arrivals;
    std::vector<std::unique_ptr<ClassThread>> classes;
    for (int c = 0; c < kClasses; ++c)
        classes.push_back(std::make_unique<ClassThread>(server.url(), c, credentials, &arrivals, &frame));
    if (!bench::waitUntil([&] { return arrivals.joined.load() == kClasses * kMembersPerClass; }, kStartTimeoutMs)) {
        std::fprintf(stderr, "bench_soak: only %d members joined\n", arrivals.joined.load());
        return figures;
    }

    // A tenth of the run (at least 5 s) to settle, then samples every second.
    const int warmUpMs = std::max(5000, durationSecs * 100);
    runEventLoopMs(warmUpMs);
    const bench::ProcessFigures start = bench::processFigures(server.pid());
    const long framesBefore = arrivals.count(Kind::RtcVideoFrame);
    const long skippedBefore = arrivals.framesSkipped.load();
    QElapsedTimer clock;
    clock.start();
    std::vector<double> samples;
    const qint64 measuredMs = qint64(durationSecs) * 1000 - warmUpMs;
    while (clock.elapsed() < measuredMs) {
        runEventLoopMs(kSampleEveryMs);
        samples.push_back(bench::processFigures(server.pid()).residentBytes);
    }
    const bench::ProcessFigures end = bench::processFigures(server.pid());
    figures.framesDelivered = arrivals.count(Kind::RtcVideoFrame) - framesBefore;
    figures.seconds = double(clock.elapsed()) / 1000.0;
    figures.connectionsClosed = arrivals.closed.load();
    figures.framesSkipped = arrivals.framesSkipped.load() - skippedBefore;
    classes.clear();
    if (samples.size() < 10 || end.peakBytes <= 0) {
        std::fprintf(stderr, "bench_soak: the %s could not be measured\n", side == Ours ? "devcloud" : "bare relay");
        return figures;
    }
    const size_t tenth = samples.size() / 10;
    figures.measured = true;
    figures.peakBytes = end.peakBytes;
    figures.steadyBytes = medianOf({samples.begin() + long(samples.size() / 2), samples.end()});
    figures.growthBytes = medianOf({samples.end() - long(tenth), samples.end()}) -
                          medianOf({samples.begin() + long(tenth), samples.begin() + long(2 * tenth)});
    figures.cpuSeconds = end.cpuSeconds - start.cpuSeconds;
    std::printf("  %s run: peak %.1f MB, steady %.1f MB, growth %+.1f MB, CPU %.0f %% of a core, "
                "%.0f frames delivered per second, %.1f camera frames a second skipped by senders a frame behind, "
                "%d of the %d member connections closed by the server\n",
                side == Ours ? "devcloud" : "bare relay", figures.peakBytes / 1e6, figures.steadyBytes / 1e6,
                figures.growthBytes / 1e6, 100.0 * figures.cpuSeconds / figures.seconds,
                double(figures.framesDelivered) / figures.seconds, double(figures.framesSkipped) / figures.seconds,
                figures.connectionsClosed, 2 * kClasses * kMembersPerClass);
    std::fflush(stdout);
    return figures;
}

// Runs are shared by all comparisons: the n-th call of a comparison's side reads the n-th run of it.
class Runs
{
public:
    explicit Runs(int durationSecs) : m_durationSecs(durationSecs) {}
    const RunFigures& figure(Side side, int call)
    {
        while (int(m_runs[side].size()) <= call)
            m_runs[side].push_back(runOnce(side, m_durationSecs));
        return m_runs[side][size_t(call)];
    }
    const std::vector<RunFigures>& ofSide(Side side) const { return m_runs[side]; }

private:
    int m_durationSecs;
    std::array<std::vector<RunFigures>, 2> m_runs;
};

// A comparison over the shared runs: one run is the unit of work, cost(run) what it cost.
bench::Comparison comparison(Runs& runs, const std::string& name, const std::string& unit, double goal,
                             std::function<double(const RunFigures&)> cost)
{
    auto calls = std::make_shared<std::array<int, 2>>();
    auto side = [&runs, calls, cost](Side s) {
        const RunFigures& run = runs.figure(s, (*calls)[s]++);
        return run.measured ? bench::Sample{1.0, cost(run)} : bench::Sample{};
    };
    return {name, unit, goal, [side] { return side(Ours); }, [side] { return side(Reference); }};
}

void printAgainstGoal(const Runs& runs)
{
    std::vector<double> peaks;
    std::vector<double> steady;
    std::vector<double> growth;
    std::vector<double> cpu;
    for (const RunFigures& run : runs.ofSide(Ours)) {
        if (!run.measured)
            continue;
        peaks.push_back(run.peakBytes / 1e6);
        steady.push_back(run.steadyBytes / 1e6);
        growth.push_back(run.growthBytes / 1e6);
        cpu.push_back(100.0 * run.cpuSeconds / run.seconds);
    }
    if (peaks.empty())
        return;
    const double peak = medianOf(peaks);
    std::printf("\ndevcloud against the goal (medians of %zu runs):\n", peaks.size());
    std::printf("  peak memory %.1f MB (min %.1f, max %.1f), goal at most %.0f MB %s\n", peak,
                *std::min_element(peaks.begin(), peaks.end()), *std::max_element(peaks.begin(), peaks.end()),
                kGoalPeakBytes / 1e6, peak * 1e6 <= kGoalPeakBytes ? "(met)" : "(not met)");
    std::printf("  steady memory %.1f MB, growth over the run %+.1f MB, CPU %.0f %% of a core\n", medianOf(steady),
                medianOf(growth), medianOf(cpu));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--bare-relay") == 0)
        return runBareRelay(argc, argv);
    QCoreApplication app(argc, argv);
    const int durationSecs = bench::durationSeconds(argc, argv, kDefaultDurationSecs, 20);
    const int rounds = bench::numberArgument(argc, argv, "--soak-rounds=", 1, 1);
    std::vector<char*> args;
    std::copy_if(argv, argv + argc, std::back_inserter(args), [](const char* a) {
        return std::strncmp(a, "--rounds=", 9) != 0 && std::strncmp(a, "--soak-rounds=", 14) != 0;
    });
    std::string ownRounds = "--rounds=" + std::to_string(rounds);
    args.push_back(&ownRounds[0]);
    std::printf("%d run%s of each side, %d s each (--soak-rounds=N for more); the bare relay closes a connection "
                "once %.1f MB wait for it, as devcloud does",
                rounds, rounds == 1 ? "" : "s", durationSecs, double(devcloudBacklogLimitBytes()) / (1024 * 1024));
    std::printf(", and the connections with most waiting once %.1f MB wait on all of them\n",
                double(devcloudTotalBacklogLimitBytes()) / (1024 * 1024));
    std::fflush(stdout);

    bench::RatioReport report(int(args.size()), args.data());
    Runs runs(durationSecs);
    report.add(comparison(runs, "peak memory, bare relay over devcloud (reference / ours)", "runs per GB", 0.0,
                          [](const RunFigures& r) { return r.peakBytes / 1e9; }));
    report.add(comparison(runs, "steady memory, bare relay over devcloud (reference / ours)", "runs per GB", 0.0,
                          [](const RunFigures& r) { return r.steadyBytes / 1e9; }));
    report.add(comparison(
        runs, "CPU per frame delivered, bare relay over devcloud (reference / ours)", "frames per CPU-s", 0.0,
        [](const RunFigures& r) { return r.framesDelivered > 0 ? r.cpuSeconds / double(r.framesDelivered) : 0.0; }));
    const int status = report.run();
    printAgainstGoal(runs);
    return status;
}
