// A class of one teacher and twelve students through the live service, against a bare
// QtWebSockets server on the same loopback that only passes each message on to the same
// connections: channel messages (rate, and p50/p99 latency until all twelve students have one)
// and 640x360 video frames relayed to the twelve students.
//
// Then a class where a thirteenth member floods the channel with hand-ups at 20 times the service's
// limit of one sender's messages: the teacher's page turns to the twelve others (worst and median latency) against the
// same class without the flood, with a goal of one second; and what a member's log grows by in a
// minute of that flood, read through the program's own receive path, against a line per message,
// with a goal of under 1 MB a minute.
//
// Then the same class where the thirteenth member sends one kind as fast as its connection takes
// it, each kind in a row of its own: channel messages, channel joins and leaves, logouts and logins,
// attribute sets and queries, media joins and leaves, mute states, audio levels and tiny video frames,
// with the service's own limits. Each row gives the teacher's page turns during and right after the
// flood against the quiet class (goal: within a second), and the peak resident memory of this
// process (the service and its members) during the flood. And for each kind a member's log takes a
// line for, what its log grows by in a minute of what a student got of the flood, against all the
// flooder sent. A flooder that does not read what the service sends it back is closed by the service;
// its flood ends there, the round says so, and the flooder joins again before the next round.
//
// Then readers that never read: 256 connections from 127.0.0.2 and 127.0.0.3 that never log in, each
// with a 4 KB receive buffer, send pings (or, in a second variant, media leaves before any join) as fast
// as the service reads them, up to 17 MB each, and read nothing (one the service closes, as it closes one
// that pings past its allowance before login, is opened again at once, so all 256 are there for the
// whole round), while the teacher sends a student a channel message every 100 ms for 10 s: the worst delay and
// devcloud's peak resident memory, against the same class without them (goals: within a second, at most 100 MB).
// devcloud is a process of its own there, started for each run; it is held under 3 GB on this machine (the readers are
// closed there).
//
// Then a crowd: 200 logged-in members in a channel of their own, each sending 50 channel messages of 40 bytes
// a second (within every limit of the service) and reading all, for 15 s, beside the class: the teacher's worst
// page-turn delay and devcloud's peak resident memory, against the same class without the crowd (goals: within
// a second, at most 100 MB), devcloud a process of its own.
//
// Then a camera's 640x360 frames in parts at 15 a second for 20 s, to a reader that stalls 3 s and then
// reads at full speed (the time from the stall's end until it has the third frame sent after it; goal within
// 2 s) against one that never stalled, and to a reader at 100 KB/s (the frames it gets) against one at full
// speed, all in one run of a devcloud of their own.
//
// Then devcloud under 1,024 descriptors with one listener flooded (the school API's workers held by slow
// login bodies and whole heads behind them, downloads never read, storage uploads whose bodies never
// come, ClientHellos whose handshakes never finish (50 new ones every 50 ms for as long as the row
// runs), live connections that never log in, live members until it takes no more): a new member's login
// on another listener (the live service's for an HTTPS flood, the school API's for a live one), against
// the same login on a quiet devcloud under the same limit (goal: within a second).
//
// The relay rows (messages, frames) measure each round for at least 3 s.
//
// Every member has a thread of its own, as the members of a real class are processes of their
// own; the servers have theirs. The main thread only drives and waits.
#include "HYLiveMacImAgoraClient.h"
#include "KLAgoraEnvelope.h"
#include "KLAgoraLogText.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "ListenerFlood.h"
#include "LiveCodec.h"
#include "LiveServerProcess.h"
#include "LiveService.h"
#include "LiveTokens.h"
#include "RatioReport.h"
#include "RtcEngine.h"
#include "RtcEventHandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using liveproto::Kind;
using liveproto::LiveCodec;

namespace {

constexpr int kStudents = 12;
constexpr int kMessagesPerBurst = 50;
constexpr int kBurstsPerRound = 40;
constexpr int kFramesPerRound = 100;
constexpr int kFramesInFlight = 2;
// Each round of the relay rows (messages, frames) lasts at least this long, so a round is measured over
// seconds rather than the tenths of one that its fixed count of messages or frames takes.
constexpr double kRelayRoundSeconds = 3.0;
constexpr int kLatencyWarmUp = 200;
// Enough for a 99th percentile that is not the tail of a handful of samples.
constexpr int kLatencySamples = 10000;
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 360;
// No single wait of the benchmark may take longer; a stall is reported, not waited out.
constexpr auto kStepTimeout = std::chrono::seconds(20);

// The flood: page turns measured per round, one every kPageTurnGapMs (the teacher stays within the
// service's limit, as a teacher does), after kFloodWarmUpMs of flood in which the flooder's burst
// has been relayed.
constexpr int kPageTurnsPerRound = 20;
constexpr int kPageTurnGapMs = 50;
constexpr int kFloodWarmUpMs = 300;
// The flooder sends hand-ups at 20 times the service's limit of 50 a second, in batches every
// kFloodTickMs, so every member receives what the limit lets through and the service drops the rest.
constexpr int kFloodPerSecond = 1000;
constexpr int kFloodTickMs = 10;
// What the flooder may have waiting on its own connection before it skips a batch.
constexpr qint64 kFloodBacklogBytes = 256 * 1024;
// The throughput rows measure the relay, not the limit of one sender's messages a second.
constexpr int kUnlimited = 1000000;
constexpr int kUnlimitedBytes = 1 << 30;
// Messages of at least this size the live service writes straight to the kernel (LiveSocket), and the
// reference flushes at once.
constexpr int kDirectWriteBytes = 2 * 1024;
const QByteArray kPageTurnMarker("pptcontrol");

// The readers that never read: connections that have not logged in, kReadersPerAddress from each of
// kReaderAddresses (the service takes at most 128 at a time from one address; the class comes from
// 127.0.0.1), each with a receive buffer of kReaderReceiveBufferBytes, send as fast as the service
// reads, up to kReaderFloodCapBytes each (a little over the 16 MB the service lets wait for one
// connection), and read nothing. A round lasts kReadersRoundMs; the teacher sends a message every
// kReadersMessageGapMs meanwhile. The service's process is stopped from growing past
// kReadersMemoryCapBytes on this machine: the readers are closed there.
constexpr int kReadersPerAddress = 128;
const char* const kReaderAddresses[] = {"127.0.0.2", "127.0.0.3"};
constexpr int kReaderReceiveBufferBytes = 4096;
constexpr qint64 kReaderFloodCapBytes = 17 * 1024 * 1024;
constexpr int kReadersRoundMs = 10000;
constexpr int kReadersMessageGapMs = 100;
constexpr double kReadersMemoryCapBytes = 3e9;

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
// As well as a plain QtWebSockets relay can: its sockets send without delay (TCP_NODELAY, as the live
// service's do; without it a frame's last segment waited for the receiver's acknowledgement of the one
// before), and a large message it relays (a frame) is handed to the kernel before the next message is
// read (flushed) rather than on a later pass of the event loop, as the live service writes large
// messages straight away; small ones leave together once per pass, as the live service's do.
class BareServer : public QObject
{
public:
    explicit BareServer(bool backToSender)
        : m_server(QStringLiteral("bare"), QWebSocketServer::NonSecureMode), m_backToSender(backToSender)
    {
        // Accepted here, so each socket gets its options before the WebSocket handshake.
        connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_listener.nextPendingConnection()) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                m_server.handleConnection(socket);
            }
        });
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                socket->setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
                m_clients.push_back(socket);
                connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& bytes) {
                    for (QWebSocket* client : m_clients) {
                        if (client != socket || m_backToSender) {
                            client->sendBinaryMessage(bytes);
                            // Small ones leave together once per pass, as the live service's do.
                            if (bytes.size() >= kDirectWriteBytes)
                                client->flush();
                        }
                    }
                });
            }
        });
        m_listener.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_listener.serverPort(); }

private:
    QTcpServer m_listener;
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
    Member(const QUrl& url, Arrivals* arrivals) : m_arrivals(arrivals), m_url(url)
    {
        for (auto& count : m_counts)
            count = 0;
        m_socket.setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
        connect(&m_socket, &QWebSocket::connected, this, [this] {
            m_connected = true;
            m_arrivals->noteArrival();
        });
        // The service closes a member that does not read what it is sent, a flooder among them: its flood
        // ends there, and the row says so.
        connect(&m_socket, &QWebSocket::disconnected, this, [this] {
            m_connected = false;
            m_floodTimer.stop();
            m_closedByService = true;
            m_closeCode = int(m_socket.closeCode());
            m_closedAtMs = QDateTime::currentMSecsSinceEpoch();
            m_arrivals->noteArrival();
        });
        connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
            if (bytes.size() >= LiveCodec::kHeaderBytes) {
                const quint16 kind = quint16((quint8(bytes[1]) << 8) | quint8(bytes[2]));
                // The teacher's page turns among the flood's hand-ups: a channel message's text, read
                // only in the flood rows.
                if (m_watchMarker.load(std::memory_order_relaxed) && kind == quint16(Kind::SigChannelMessage) &&
                    bytes.contains(kPageTurnMarker)) {
                    m_marked.fetch_add(1, std::memory_order_release);
                }
                m_counts[kind & 0xff].fetch_add(1, std::memory_order_release);
            }
            m_arrivals->noteArrival();
        });
        m_floodTimer.setTimerType(Qt::PreciseTimer);
        connect(&m_floodTimer, &QTimer::timeout, this, [this] {
            // At the flood's rate, or as fast as the connection takes them, without piling up more than
            // the connection can send.
            // A closed socket takes nothing and has nothing waiting: flooding it would never fill it.
            if (m_socket.state() != QAbstractSocket::ConnectedState) {
                m_floodTimer.stop();
                return;
            }
            if (m_fullSpeed) {
                while (m_socket.state() == QAbstractSocket::ConnectedState &&
                       m_socket.bytesToWrite() < kFloodBacklogBytes) {
                    qint64 taken = 0;
                    for (const QByteArray& message : qAsConst(m_flood))
                        taken += m_socket.sendBinaryMessage(message);
                    if (taken == 0)
                        return;
                    m_floodSent.fetch_add(m_flood.size(), std::memory_order_relaxed);
                }
                return;
            }
            if (m_socket.bytesToWrite() >= kFloodBacklogBytes)
                return;
            for (int i = 0; i < kFloodPerSecond * kFloodTickMs / 1000; ++i)
                m_socket.sendBinaryMessage(m_flood.at(i % m_flood.size()));
            m_floodSent.fetch_add(kFloodPerSecond * kFloodTickMs / 1000, std::memory_order_relaxed);
        });
        m_socket.open(url);
    }
    // The socket closes as it goes, after the flood's timer: what it tells of its closing is not wanted then.
    ~Member() override { m_socket.disconnect(this); }
    bool isConnected() const { return m_connected; }
    // Whether the service closed the connection since it was last opened, and how and when.
    bool closedByService() const { return m_closedByService; }
    int closeCode() const { return m_closeCode; }
    qint64 closedAtMs() const { return m_closedAtMs; } // since the epoch
    // Any thread: opens the connection again after the service closed it.
    void reopen()
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_closedByService = false;
                m_socket.open(m_url);
            },
            Qt::QueuedConnection);
    }
    int count(Kind kind) const { return m_counts[quint16(kind) & 0xff].load(std::memory_order_acquire); }
    int marked() const { return m_marked.load(std::memory_order_acquire); }
    void watchMarker(bool watch) { m_watchMarker.store(watch, std::memory_order_relaxed); }
    qint64 floodSent() const { return m_floodSent.load(std::memory_order_relaxed); }
    // Any thread: sends the messages of cycle in turn, over and over, from the member's own thread
    // until stopFlood(): at kFloodPerSecond, or as fast as its connection takes them (whole cycles).
    enum class Pace
    {
        Rate,
        FullSpeed
    };
    void startFlood(const QList<QByteArray>& cycle, Pace pace = Pace::Rate)
    {
        QMetaObject::invokeMethod(
            this,
            [this, cycle, pace] {
                m_flood = cycle;
                m_fullSpeed = pace == Pace::FullSpeed;
                m_floodTimer.start(m_fullSpeed ? 0 : kFloodTickMs);
            },
            Qt::QueuedConnection);
    }
    void stopFlood()
    {
        QMetaObject::invokeMethod(
            this, [this] { m_floodTimer.stop(); }, Qt::BlockingQueuedConnection);
    }
    // Any thread: whether the member's connection has sent everything given to it, or is closed.
    bool drained()
    {
        bool empty = false;
        QMetaObject::invokeMethod(
            this,
            [this, &empty] {
                empty = m_socket.bytesToWrite() == 0 || m_socket.state() != QAbstractSocket::ConnectedState;
            },
            Qt::BlockingQueuedConnection);
        return empty;
    }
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
    QUrl m_url;
    QWebSocket m_socket;
    std::array<std::atomic<int>, 256> m_counts;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closedByService{false};
    std::atomic<int> m_closeCode{0};
    std::atomic<qint64> m_closedAtMs{0};
    std::atomic<int> m_marked{0};
    std::atomic<bool> m_watchMarker{false};
    std::atomic<qint64> m_floodSent{0};
    QTimer m_floodTimer;
    QList<QByteArray> m_flood;
    bool m_fullSpeed = false;
};

class Classroom
{
public:
    // extra: members beyond the teacher and the twelve students (member(kStudents + 1) on).
    bool connect(const QUrl& url, int extra = 0)
    {
        for (int i = 0; i <= kStudents + extra; ++i)
            m_members.push_back(std::make_unique<OwnThread>([&] { return new Member(url, &m_arrivals); }));
        return m_arrivals.waitUntil([this] {
            return std::all_of(m_members.begin(), m_members.end(),
                               [](const auto& m) { return static_cast<Member*>(m->object())->isConnected(); });
        });
    }
    Member& teacher() const { return member(0); }
    Member& student(int i) const { return member(i + 1); }
    Member& extra(int i) const { return member(kStudents + 1 + i); }
    int leastMarkedAmongStudents() const
    {
        int least = INT_MAX;
        for (int i = 0; i < kStudents; ++i)
            least = std::min(least, student(i).marked());
        return least;
    }
    void watchMarker(bool watch)
    {
        for (int i = 0; i < kStudents; ++i)
            student(i).watchMarker(watch);
    }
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

// One kind of flood: what the flooder sends in turn, by which endpoint, and what of it reaches the others.
struct Flood
{
    const char* name;
    bool media; // from the flooder of the media class, else of the signalling class
    QList<QByteArray> cycle;
    std::vector<Kind> arriving;
};

struct Setup
{
    std::unique_ptr<OwnThread> live;
    std::unique_ptr<OwnThread> bareToAll;
    std::unique_ptr<OwnThread> bareToOthers;
    Classroom liveSignaling;
    Classroom floodedSignaling;
    // The same class on the media endpoint, its flooder in last too.
    Classroom floodedMedia;
    Classroom liveMedia;
    Classroom bareMessages;
    Classroom bareFrames;
    QByteArray channelSend;
    QByteArray frame;
    QByteArray pageTurn;
    QByteArray handUp;
    // What the flooder sends over and over in each flood row, and what the others get of it.
    std::vector<Flood> floods;
    // What brings the flooder back into the flooded class, on the signalling and the media endpoint,
    // once the service closed it.
    QList<QByteArray> flooderSignalingEntry;
    QList<QByteArray> flooderMediaEntry;
    // The service's own limit of one sender's messages, for the flood rows.
    int sendPerSecond = 0;
    int sendBurst = 0;
    int sendBytesPerSecond = 0;
    int sendByteBurst = 0;
    struct EventLimit
    {
        LiveService::EventKind kind;
        int perSecond;
        int burst;
    };
    std::vector<EventLimit> eventLimits;
};

LiveService& serviceOf(Setup& s)
{
    return *static_cast<LiveService*>(s.live->object());
}

// On the service's thread: the limit of one sender's messages a second, and of their bytes.
void setSendLimit(Setup& s, int perSecond, int burst, int bytesPerSecond, int byteBurst)
{
    LiveService& service = serviceOf(s);
    QMetaObject::invokeMethod(
        &service,
        [&] {
            service.setSendLimit(perSecond, burst);
            service.setSendByteLimit(bytesPerSecond, byteBurst);
        },
        Qt::BlockingQueuedConnection);
}

bool setUp(Setup& s)
{
    quint16 livePort = 0;
    s.live = std::make_unique<OwnThread>([&] {
        auto* service = new LiveService(kSecret);
        service->listen(0);
        livePort = service->port();
        s.sendPerSecond = service->sendPerSecond();
        s.sendBurst = service->sendBurst();
        s.sendBytesPerSecond = service->sendBytesPerSecond();
        s.sendByteBurst = service->sendByteBurst();
        // The throughput rows measure the relay; the flood rows set the service's limits again.
        service->setSendLimit(kUnlimited, kUnlimited);
        service->setSendByteLimit(kUnlimitedBytes, kUnlimitedBytes);
        for (auto kind : {LiveService::EventKind::Presence, LiveService::EventKind::Mutes,
                          LiveService::EventKind::AudioLevel, LiveService::EventKind::VideoFrame}) {
            s.eventLimits.push_back({kind, service->eventPerSecond(kind), service->eventBurst(kind)});
            service->setEventLimit(kind, kUnlimited, kUnlimited);
        }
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
        !s.floodedSignaling.connect(QUrl(base.arg(livePort) + QStringLiteral("/signaling")), 1) ||
        !s.liveMedia.connect(QUrl(base.arg(livePort) + QStringLiteral("/rtc"))) ||
        !s.floodedMedia.connect(QUrl(base.arg(livePort) + QStringLiteral("/rtc")), 1) ||
        !s.bareMessages.connect(QUrl(base.arg(toAllPort))) || !s.bareFrames.connect(QUrl(base.arg(toOthersPort)))) {
        return false;
    }

    auto login = [&](Member& member, quint32 uid, const QString& channel = kChannel) {
        const QString account = QString::number(uid);
        member.send(LiveCodec::encode(
            Kind::SigLogin, QJsonObject{{QStringLiteral("appId"), kAppId},
                                        {QStringLiteral("account"), account},
                                        {QStringLiteral("token"), tokens.signalingToken(kAppId, account, expires)}}));
        member.send(LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), channel}}));
    };
    auto joinMessage = [&](quint32 uid, const QString& channel) {
        return LiveCodec::encode(Kind::RtcJoin,
                                 QJsonObject{{QStringLiteral("appId"), kAppId},
                                             {QStringLiteral("channel"), channel},
                                             {QStringLiteral("key"), tokens.channelKey(kAppId, channel, uid, expires)},
                                             {QStringLiteral("uid"), qint64(uid)},
                                             {QStringLiteral("audioMuted"), false},
                                             {QStringLiteral("videoMuted"), false},
                                             {QStringLiteral("rejoin"), false}});
    };
    auto join = [&](Member& member, quint32 uid, const QString& channel = kChannel) {
        member.send(joinMessage(uid, channel));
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
    // The flooded class: its own channel and accounts, the flooder in last.
    const QString flooded = QStringLiteral("flooded lesson");
    login(s.floodedSignaling.teacher(), 3000, flooded);
    ready = ready && s.floodedSignaling.waitUntil(
                         [&] { return s.floodedSignaling.teacher().count(Kind::SigChannelJoinResult); });
    for (int i = 0; i < kStudents; ++i)
        login(s.floodedSignaling.student(i), quint32(4001 + i), flooded);
    login(s.floodedSignaling.extra(0), 4999, flooded);
    s.flooderSignalingEntry = {
        LiveCodec::encode(
            Kind::SigLogin,
            QJsonObject{{QStringLiteral("appId"), kAppId},
                        {QStringLiteral("account"), QStringLiteral("4999")},
                        {QStringLiteral("token"), tokens.signalingToken(kAppId, QStringLiteral("4999"), expires)}}),
        LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), flooded}})};
    s.flooderMediaEntry = {joinMessage(4999, flooded)};
    ready = ready && s.floodedSignaling.waitUntil([&] {
        return s.floodedSignaling.teacher().count(Kind::SigChannelUserJoined) == kStudents + 1;
    });
    join(s.floodedMedia.teacher(), 3000, flooded);
    ready = ready && s.floodedMedia.waitUntil([&] { return s.floodedMedia.teacher().count(Kind::RtcJoined); });
    for (int i = 0; i < kStudents; ++i)
        join(s.floodedMedia.student(i), quint32(4001 + i), flooded);
    join(s.floodedMedia.extra(0), 4999, flooded);
    ready = ready && s.floodedMedia.waitUntil(
                         [&] { return s.floodedMedia.teacher().count(Kind::RtcUserJoined) == kStudents + 1; });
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
    auto classMessage = [&](const QString& type, const QString& content, int sender) {
        const QString id = KLAgoraEnvelope::newMessageId();
        return LiveCodec::encode(Kind::SigChannelSend,
                                 QJsonObject{{QStringLiteral("channel"), flooded},
                                             {QStringLiteral("messageId"), id},
                                             {QStringLiteral("message"), QString::fromUtf8(KLAgoraEnvelope::build(
                                                                             type, content, 0, id, sender))}});
    };
    s.pageTurn = classMessage(
        QStringLiteral("pptcontrol"),
        QStringLiteral(R"({"actionType":0,"pageId":3,"step":1,"content":"Presentation.JumpToAnim(1,3,1);"})"), 3000);
    s.handUp = classMessage(QStringLiteral("classcontrol"),
                            QStringLiteral(R"({"contentType":"HandUp","userId":4999,"open":1})"), 4999);

    // Each cycle leaves the flooder as it began: in the class, unmuted.
    const QString flooder = QStringLiteral("4999");
    const QJsonObject inFlooded{{QStringLiteral("channel"), flooded}};
    auto mutes = [](bool muted) {
        return LiveCodec::encode(Kind::RtcMuteState, QJsonObject{{QStringLiteral("audioMuted"), muted},
                                                                 {QStringLiteral("videoMuted"), muted}});
    };
    auto level = [](int value) {
        return LiveCodec::encode(Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), value}});
    };
    constexpr int kTinySide = 16;
    const int tinyChroma = (kTinySide / 2) * (kTinySide / 2);
    s.floods = {
        {"channel messages", false, {s.handUp}, {Kind::SigChannelMessage}},
        {"channel joins and leaves",
         false,
         {LiveCodec::encode(Kind::SigChannelLeave, inFlooded), LiveCodec::encode(Kind::SigChannelJoin, inFlooded)},
         {Kind::SigChannelUserJoined, Kind::SigChannelUserLeaved}},
        {"logouts and logins",
         false,
         {LiveCodec::encode(Kind::SigLogout, QJsonObject()),
          LiveCodec::encode(Kind::SigLogin,
                            QJsonObject{{QStringLiteral("appId"), kAppId},
                                        {QStringLiteral("account"), flooder},
                                        {QStringLiteral("token"), tokens.signalingToken(kAppId, flooder, expires)}}),
          LiveCodec::encode(Kind::SigChannelJoin, inFlooded)},
         {Kind::SigChannelUserJoined, Kind::SigChannelUserLeaved}},
        {"attribute sets and queries",
         false,
         {LiveCodec::encode(Kind::SigSetAttr, QJsonObject{{QStringLiteral("name"), QStringLiteral("device")},
                                                          {QStringLiteral("value"), QStringLiteral("flooding")}}),
          LiveCodec::encode(Kind::SigGetUserAttrAll, QJsonObject{{QStringLiteral("account"), QStringLiteral("3000")}})},
         {}},
        {"media joins and leaves",
         true,
         {LiveCodec::encode(Kind::RtcLeave, QJsonObject()), joinMessage(4999, flooded)},
         {Kind::RtcUserJoined, Kind::RtcUserOffline}},
        {"mute states", true, {mutes(true), mutes(false)}, {Kind::RtcUserMuteState}},
        {"audio levels", true, {level(200), level(10)}, {Kind::RtcAudioLevel}},
        {"16x16 video frames",
         true,
         {LiveCodec::encode(Kind::RtcVideoFrame,
                            QJsonObject{{QStringLiteral("width"), kTinySide},
                                        {QStringLiteral("height"), kTinySide},
                                        {QStringLiteral("rotation"), 0},
                                        {QStringLiteral("yStride"), kTinySide},
                                        {QStringLiteral("uStride"), kTinySide / 2},
                                        {QStringLiteral("vStride"), kTinySide / 2}},
                            QByteArray(kTinySide * kTinySide + 2 * tinyChroma, '\x33'))},
         {Kind::RtcVideoFrame}},
    };
    return ready;
}

// Brings the flooder back into the flooded class once the service has closed its connection; false when
// it is not back within the step timeout.
bool rejoinFlooder(Setup& s, bool media)
{
    Classroom& room = media ? s.floodedMedia : s.floodedSignaling;
    Member& flooder = room.extra(0);
    if (flooder.isConnected())
        return true;
    const Kind joined = media ? Kind::RtcJoined : Kind::SigChannelJoinResult;
    const int before = flooder.count(joined);
    flooder.reopen();
    if (!room.waitUntil([&] { return flooder.isConnected(); }))
        return false;
    for (const QByteArray& message : media ? s.flooderMediaEntry : s.flooderSignalingEntry)
        flooder.send(message);
    return room.waitUntil([&] { return flooder.count(joined) > before; });
}

// The teacher sends bursts of messages; a burst is over when every student has all of it. A round
// lasts at least kBurstsPerRound bursts and kRelayRoundSeconds. Units: messages delivered to students.
bench::Sample messages(Classroom& room, Kind arrives, const QByteArray& message)
{
    bench::WallTimer timer;
    int bursts = 0;
    for (; bursts < kBurstsPerRound || timer.seconds() < kRelayRoundSeconds; ++bursts) {
        const int target = room.leastAmongStudents(arrives) + kMessagesPerBurst;
        room.teacher().send(message, kMessagesPerBurst);
        if (!room.waitForStudents(arrives, target))
            return {};
    }
    return {double(bursts * kMessagesPerBurst * kStudents), timer.seconds()};
}

// The teacher sends frames, at most a few ahead of the slowest student, for at least kFramesPerRound
// frames and kRelayRoundSeconds. Units: frames delivered.
bench::Sample frames(Classroom& room, Kind arrives, const QByteArray& frame)
{
    bench::WallTimer timer;
    const int start = room.leastAmongStudents(arrives);
    int sent = 0;
    for (; sent < kFramesPerRound || timer.seconds() < kRelayRoundSeconds; ++sent) {
        if (!room.waitUntil([&] { return start + sent - room.leastAmongStudents(arrives) < kFramesInFlight; }))
            return {};
        room.teacher().send(frame);
    }
    if (!room.waitForStudents(arrives, start + sent))
        return {};
    return {double(sent * kStudents), timer.seconds()};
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

// Resident memory of this process in megabytes: "VmRSS" now, or "VmHWM", its peak since resetPeak().
double residentMegabytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0.0;
}

void resetPeak()
{
    // "5" resets the peak resident size the kernel keeps for the process.
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// What one flood row found, kept for the log rows.
struct FloodFigures
{
    double sentPerSecond = 0.0;     // by the flooder
    double arrivingPerSecond = 0.0; // of the flood, at one student
    int roundsDropped = 0;          // rounds in which the service closed the flooder's connection
    int rounds = 0;
};
std::map<std::string, FloodFigures> g_floodFigures;

// The teacher's page turns in the flooded class, one every kPageTurnGapMs, each timed until all
// twelve students have it; with a flood, the thirteenth member floods meanwhile (hand-ups at 20
// times the service's limit, or a kind as fast as its connection takes it), and page turns go on
// right after the flood stops, before what it left has drained. The round's sample is its worst page
// turn, during or after, as a rate (one over the latency), so the goal reads "at least one a second".
// A page turn that does not come within the step timeout ends the round with that wait as its worst.
class PageTurnRounds
{
public:
    PageTurnRounds(Setup& setup, const Flood* flood, Member::Pace pace = Member::Pace::Rate)
        : m_setup(setup), m_flood(flood), m_pace(pace)
    {
    }
    bench::Sample operator()()
    {
        constexpr int kPageTurnsAfter = 5;
        Classroom& room = m_setup.floodedSignaling;
        Classroom& floodRoom = m_flood != nullptr && m_flood->media ? m_setup.floodedMedia : m_setup.floodedSignaling;
        Member& flooder = floodRoom.extra(0);
        LiveService& service = serviceOf(m_setup);
        // A row before may have had the flooder closed by the service.
        if (m_flood != nullptr && !rejoinFlooder(m_setup, m_flood->media)) {
            std::printf("    %s: the flooder could not join the class again\n", m_flood->name);
            return {};
        }
        setSendLimit(m_setup, m_setup.sendPerSecond, m_setup.sendBurst, m_setup.sendBytesPerSecond,
                     m_setup.sendByteBurst);
        setEventLimits(true);
        quint64 droppedBefore = 0;
        QMetaObject::invokeMethod(
            &service, [&] { droppedBefore = service.messagesOverLimit(); }, Qt::BlockingQueuedConnection);
        const int arrivingBefore = arriving(floodRoom);
        const qint64 sentBefore = flooder.floodSent();
        const double residentBefore = residentMegabytes("VmRSS");
        resetPeak();
        bench::WallTimer roundTimer;
        const qint64 floodStartMs = QDateTime::currentMSecsSinceEpoch();
        room.watchMarker(true);
        if (m_flood != nullptr) {
            flooder.startFlood(m_flood->cycle, m_pace);
            QThread::msleep(kFloodWarmUpMs);
        }
        std::vector<double> during;
        std::vector<double> after;
        bool late = false;
        auto pageTurn = [&](std::vector<double>& samples) {
            const int target = room.leastMarkedAmongStudents() + 1;
            bench::WallTimer timer;
            room.teacher().send(m_setup.pageTurn);
            late = !room.waitUntil([&] { return room.leastMarkedAmongStudents() >= target; });
            samples.push_back(timer.seconds());
        };
        for (int i = 0; i < kPageTurnsPerRound && !late; ++i) {
            pageTurn(during);
            QThread::msleep(kPageTurnGapMs);
        }
        const double floodSeconds = roundTimer.seconds();
        const int arrived = arriving(floodRoom) - arrivingBefore;
        if (m_flood != nullptr)
            flooder.stopFlood();
        for (int i = 0; i < kPageTurnsAfter && !late; ++i)
            pageTurn(after);
        const double peak = residentMegabytes("VmHWM");
        if (m_flood != nullptr) {
            // What the flooder had queued goes before the next round starts; a connection that does not
            // drain within the step timeout is left to the next round's own checks.
            bench::WallTimer drainTimer;
            while (!flooder.drained() && drainTimer.seconds() < double(kStepTimeout.count()))
                QThread::msleep(10);
        }
        room.watchMarker(false);
        setSendLimit(m_setup, kUnlimited, kUnlimited, kUnlimitedBytes, kUnlimitedBytes);
        setEventLimits(false);
        quint64 droppedAfter = 0;
        QMetaObject::invokeMethod(
            &service, [&] { droppedAfter = service.messagesOverLimit(); }, Qt::BlockingQueuedConnection);
        const double worstDuring = during.empty() ? 0.0 : *std::max_element(during.begin(), during.end());
        const double worstAfter = after.empty() ? 0.0 : *std::max_element(after.begin(), after.end());
        const double sent = double(flooder.floodSent() - sentBefore) / floodSeconds;
        // The service closes a flooder that does not read what it is sent back (answers to its requests):
        // its flood ended there, and the figures of the round say so.
        const bool dropped = m_flood != nullptr && flooder.closedByService();
        char droppedNote[200] = "";
        if (dropped) {
            const double closedAfter = double(flooder.closedAtMs() - floodStartMs) / 1e3;
            std::snprintf(droppedNote, sizeof droppedNote,
                          "; the flooder's connection closed %.1f s after the flood began (close code "
                          "%d)%s",
                          closedAfter, flooder.closeCode(),
                          closedAfter < floodSeconds ? ", which ended the flood" : ", after the flood");
        }
        if (m_flood != nullptr) {
            FloodFigures& figures = g_floodFigures[m_flood->name];
            figures.sentPerSecond = sent;
            figures.arrivingPerSecond = double(arrived) / floodSeconds;
            figures.roundsDropped += dropped ? 1 : 0;
            ++figures.rounds;
        }
        std::sort(during.begin(), during.end());
        std::printf("    %s: page turn worst %.1f ms during the flood (median %.1f ms over %zu), worst %.1f ms right "
                    "after it (%zu)%s; the flooder sent %.0f messages/s, a student got %.1f of the flood/s, the "
                    "service dropped %.0f messages/s; process peak resident %.1f MB, %.1f MB above its size before%s\n",
                    m_flood != nullptr ? m_flood->name : "quiet", worstDuring * 1e3,
                    during.empty() ? 0.0 : percentile(during, 0.5) * 1e3, during.size(), worstAfter * 1e3, after.size(),
                    late ? " (one did not come within the step timeout)" : "", sent, double(arrived) / floodSeconds,
                    double(droppedAfter - droppedBefore) / floodSeconds, peak, peak - residentBefore, droppedNote);
        return {1.0, std::max(worstDuring, worstAfter)};
    }

private:
    int arriving(Classroom& floodRoom) const
    {
        if (m_flood == nullptr)
            return 0;
        int count = 0;
        for (Kind kind : m_flood->arriving)
            count += floodRoom.student(0).count(kind);
        // The page turns travel as channel messages too.
        if (!m_flood->media && std::find(m_flood->arriving.begin(), m_flood->arriving.end(), Kind::SigChannelMessage) !=
                                   m_flood->arriving.end())
            count -= floodRoom.student(0).marked();
        return count;
    }
    // The service's own limits of presence, mutes, levels and frames in the flood rows; lifted for the
    // throughput rows, which measure the relay.
    void setEventLimits(bool own)
    {
        LiveService& service = serviceOf(m_setup);
        QMetaObject::invokeMethod(
            &service,
            [&] {
                for (const auto& limit : m_setup.eventLimits)
                    service.setEventLimit(limit.kind, own ? limit.perSecond : kUnlimited,
                                          own ? limit.burst : kUnlimited);
            },
            Qt::BlockingQueuedConnection);
    }

    Setup& m_setup;
    const Flood* m_flood;
    Member::Pace m_pace;
};

// Bytes a log line takes in the program's log besides its text: time, level, function and line.
constexpr qint64 kLogLinePrefixBytes = 64;
std::atomic<qint64> g_logBytes{0};
void countLogBytes(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_logBytes.fetch_add(message.toUtf8().size() + kLogLinePrefixBytes + 1, std::memory_order_relaxed);
}

// A student's log over a simulated minute while one member floods the class: what arrives of the
// flood at rate messages a second on each path (the service passes 50 on each), and the teacher's
// page turn every second, through the program's receive path on a clock of its own. Returns the
// megabytes written. Reference: a line per message received on signalling as the client wrote it
// before, with its type, sender, id, size and an excerpt of the text, and nothing else done.
// event: when set, what arrives of the flood is event(n) for the n-th one instead of hand-ups, on both
// sides, and the page turns go through the program on both.
using FloodEvent = std::function<void(qint64 n)>;
double floodLogMegabytes(int rate, bool reference, const FloodEvent& event = nullptr)
{
    constexpr qint64 kStartMs = 1000000;
    qint64 nowMs = kStartMs;
    KLAppConfig::instance()->getSelfInfo().uid = 4001;
    KLAppRoomInfo room;
    for (int uid : {3000, 4001, 4002, 4999}) {
        KLAppUserInfo member;
        member.uid = uid;
        member.role = uid % 8;
        member.id = uid / 8;
        room.users.append(member);
    }
    KLAppConfig::instance()->setRoomInfo(room);
    KLAgoraMessageManager manager;
    manager.setMediaEngineSource([] { return nullptr; });
    manager.setClock([&nowMs] { return nowMs; });
    KLAgoraTrafficLog::instance().setClock([&nowMs] { return nowMs; });
    KLAgoraTrafficLog::instance().discard();

    // A minute of distinct hand-ups at the service's limit, sent again in turn at higher rates.
    std::vector<QString> handUps;
    for (int i = 0; i < 60 * 50; ++i) {
        handUps.push_back(QString::fromUtf8(KLAgoraEnvelope::build(
            QStringLiteral("classcontrol"), QStringLiteral(R"({"contentType":"HandUp","userId":4999,"open":1})"), 0,
            QStringLiteral("h%1").arg(i), 4999)));
    }
    const QString flooder = QStringLiteral("4999");
    const QString teacher = QStringLiteral("3000");
    const QtMessageHandler previous = qInstallMessageHandler(countLogBytes);
    g_logBytes = 0;
    size_t next = 0;
    for (int second = 0; second < 60; ++second) {
        for (int i = 0; i < rate; ++i) {
            nowMs = kStartMs + second * 1000 + qint64(i) * 1000 / rate;
            if (event) {
                event(qint64(second) * rate + i);
                continue;
            }
            const QString& text = handUps[next++ % handUps.size()];
            if (reference) {
                const QString id = QStringLiteral("h%1").arg((next - 1) % handUps.size());
                qInfo().noquote() << QStringLiteral("message rcv : type %1, sender %2, id %3, %4 bytes: %5")
                                         .arg(QStringLiteral("classcontrol"), flooder, id,
                                              QString::number(text.toUtf8().size()),
                                              KLAgoraLogText::escaped(text, KLAgoraLogText::kMessageChars));
            } else {
                manager.onMessage(text, flooder);
                manager.onChannelMessage(text, flooder);
            }
        }
        const QString page = QString::fromUtf8(KLAgoraEnvelope::build(
            QStringLiteral("pptcontrol"), QStringLiteral(R"({"actionType":0,"pageId":3,"step":1})"), 0,
            QStringLiteral("p%1").arg(second), 3000));
        if (!reference || event) {
            manager.onMessage(page, teacher);
            manager.onChannelMessage(page, teacher);
        }
    }
    nowMs = kStartMs + 60 * 1000;
    KLAgoraTrafficLog::instance().flush();
    qInstallMessageHandler(previous);
    KLAgoraTrafficLog::instance().setClock(nullptr);
    return double(g_logBytes.load()) / 1e6;
}

// ---- readers that never read ----

// A WebSocket frame as a client sends it: final, masked.
QByteArray maskedFrame(quint8 opcode, const QByteArray& payload)
{
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    if (payload.size() < 126) {
        frame.append(char(0x80 | payload.size()));
    } else {
        frame.append(char(0x80 | 126));
        frame.append(char((payload.size() >> 8) & 0xff));
        frame.append(char(payload.size() & 0xff));
    }
    const char mask[4] = {'\x3a', '\x5c', '\x91', '\x07'};
    frame.append(mask, 4);
    for (int i = 0; i < payload.size(); ++i)
        frame.append(char(payload.at(i) ^ mask[i % 4]));
    return frame;
}

// Connections that send and never read, on plain sockets with a small receive buffer, from
// kReaderAddresses (kReadersPerAddress each) to the live service at port: each opens its WebSocket on
// path and then sends frame over and over, as fast as the service reads it, up to kReaderFloodCapBytes,
// and stays open reading nothing until stop(). All of it from a thread of its own. The service's process
// (servicePid) is looked at every 100 ms meanwhile: once it holds more than kReadersMemoryCapBytes, every
// connection is closed, so the benchmark stays within what this machine has whatever the service does.
class NonReaders
{
public:
    struct Figures
    {
        int connections = 0; // opened by the system
        int answered = 0;    // whose upgrade the service answered
        int closed = 0;      // closed by the service
        int reopened = 0;    // opened again in place of one the service closed
        int full = 0;        // that sent all of kReaderFloodCapBytes
        qint64 bytesWritten = 0;
        bool cappedAtMemory = false;
    };

    NonReaders(quint16 port, const QByteArray& path, const QByteArray& frame, qint64 servicePid)
        : m_port(port), m_path(path), m_frame(frame), m_servicePid(servicePid)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~NonReaders() { stop(); }
    NonReaders(const NonReaders&) = delete;
    NonReaders& operator=(const NonReaders&) = delete;

    // Closes every connection; what they did stays in figures().
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    Figures figures() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_figures;
    }

private:
    enum class Stage
    {
        Connecting,
        Answer, // the upgrade request went; the answer's status line is looked at without reading it
        Sending,
        Full, // sent all it may, reads nothing
        Closed,
    };
    struct Connection
    {
        int fd = -1;
        Stage stage = Stage::Closed;
        qint64 written = 0;
        int offset = 0; // in the batch
        const char* address = nullptr;
    };

    void run()
    {
        // Whole frames in a batch, and whole frames up to the cap, so the stream stays well formed.
        QByteArray batch;
        while (batch.size() < 16 * 1024)
            batch.append(m_frame);
        const qint64 cap = kReaderFloodCapBytes / m_frame.size() * m_frame.size();
        const QByteArray request = "GET " + m_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) +
                                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        std::vector<Connection> connections;
        for (const char* address : kReaderAddresses) {
            for (int i = 0; i < kReadersPerAddress && !m_stop; ++i)
                connections.push_back(open(address));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_figures.connections = int(std::count_if(connections.begin(), connections.end(),
                                                      [](const Connection& c) { return c.stage != Stage::Closed; }));
        }
        // One the service closes is opened again in its place at once, so the round holds all of them
        // from its start to its end (the service closes one that has not logged in at its ninth ping).
        auto close = [this](Connection& c, bool byService) {
            ::close(c.fd);
            c.fd = -1;
            c.stage = Stage::Closed;
            if (byService) {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_figures.closed;
            }
            if (byService && !m_stop) {
                c = open(c.address);
                if (c.stage != Stage::Closed) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_figures.reopened;
                }
            }
        };
        bench::WallTimer sinceLook;
        std::vector<pollfd> polled;
        std::vector<Connection*> owners;
        while (!m_stop) {
            if (sinceLook.seconds() >= 0.1) {
                sinceLook = bench::WallTimer();
                if (bench::processFigures(m_servicePid).residentBytes > kReadersMemoryCapBytes) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_figures.cappedAtMemory = true;
                    break;
                }
            }
            polled.clear();
            owners.clear();
            for (Connection& c : connections) {
                short events = 0;
                if (c.stage == Stage::Connecting || c.stage == Stage::Sending)
                    events = POLLOUT;
                else if (c.stage == Stage::Answer)
                    events = POLLIN;
                else if (c.stage != Stage::Full)
                    continue;
                // A full one is only watched for the service closing it (POLLHUP, POLLERR).
                polled.push_back({c.fd, events, 0});
                owners.push_back(&c);
            }
            if (::poll(polled.data(), nfds_t(polled.size()), 50) <= 0)
                continue;
            qint64 written = 0;
            int answered = 0;
            int full = 0;
            for (size_t i = 0; i < polled.size(); ++i) {
                Connection& c = *owners[i];
                const short got = polled[i].revents;
                if (got == 0)
                    continue;
                if (c.stage == Stage::Connecting) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0 || ::send(c.fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) !=
                                          ssize_t(request.size())) {
                        close(c, true);
                        continue;
                    }
                    c.stage = Stage::Answer;
                } else if (c.stage == Stage::Answer) {
                    char status[12];
                    const ssize_t peeked = ::recv(c.fd, status, sizeof status, MSG_PEEK | MSG_DONTWAIT);
                    if (peeked == ssize_t(sizeof status) && std::memcmp(status, "HTTP/1.1 101", sizeof status) == 0) {
                        c.stage = Stage::Sending;
                        ++answered;
                    } else if (peeked == ssize_t(sizeof status) || peeked == 0 || (got & (POLLHUP | POLLERR))) {
                        close(c, true);
                    }
                } else if (got & (POLLHUP | POLLERR)) {
                    close(c, true);
                } else if (c.stage == Stage::Sending) {
                    while (c.written < cap) {
                        const size_t size = size_t(std::min<qint64>(batch.size() - c.offset, cap - c.written));
                        const ssize_t sent =
                            ::send(c.fd, batch.constData() + c.offset, size, MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (sent > 0) {
                            c.written += sent;
                            written += sent;
                            c.offset = int((c.offset + sent) % batch.size());
                            continue;
                        }
                        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                            break;
                        close(c, true);
                        break;
                    }
                    if (c.stage == Stage::Sending && c.written >= cap) {
                        c.stage = Stage::Full;
                        ++full;
                    }
                }
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_figures.bytesWritten += written;
            m_figures.answered += answered;
            m_figures.full += full;
        }
        for (Connection& c : connections) {
            if (c.fd >= 0)
                close(c, false);
        }
    }

    // A socket from address to the service, its receive buffer made small before it connects.
    Connection open(const char* address) const
    {
        Connection c;
        c.address = address;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
            return c;
        const int receiveBytes = kReaderReceiveBufferBytes;
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(c.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            (::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(c.fd);
            c.fd = -1;
            return c;
        }
        c.stage = Stage::Connecting;
        return c;
    }

    const quint16 m_port;
    const QByteArray m_path;
    const QByteArray m_frame;
    const qint64 m_servicePid;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    Figures m_figures;
    std::thread m_thread;
};

// A crowd of logged-in members in one channel of their own, from kCrowdAddresses (kCrowdMembers over them):
// each logs in, joins, sends a channel message of 40 bytes every kCrowdSendGapMs (50 a second, within every
// limit of the service) and reads (and drops) all the service sends it, from one thread.
constexpr int kCrowdMembers = 200;
const char* const kCrowdAddresses[] = {"127.0.0.2", "127.0.0.3"};
constexpr int kCrowdSendGapMs = 20;
constexpr int kCrowdRoundMs = 15000;

class CrowdMembers
{
public:
    CrowdMembers(quint16 port, std::vector<QByteArray> logins, const QString& channel)
        : m_port(port), m_logins(std::move(logins)), m_channel(channel)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~CrowdMembers() { stop(); }
    CrowdMembers(const CrowdMembers&) = delete;
    CrowdMembers& operator=(const CrowdMembers&) = delete;

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int closed() const { return m_closed.load(); }
    qint64 sent() const { return m_sent.load(); }
    qint64 bytesRead() const { return m_read.load(); }

private:
    struct Member
    {
        int fd = -1;
        QByteArray out;
    };

    void run()
    {
        std::vector<Member> members(m_logins.size());
        for (size_t i = 0; i < members.size(); ++i) {
            members[i].fd = connectFrom(kCrowdAddresses[i % std::size(kCrowdAddresses)]);
            if (members[i].fd < 0) {
                ++m_closed;
                continue;
            }
            members[i].out = "GET /signaling HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                             maskedFrame(0x2, m_logins[i]) +
                             maskedFrame(0x2, LiveCodec::encode(Kind::SigChannelJoin,
                                                                QJsonObject{{QStringLiteral("channel"), m_channel}}));
        }
        std::vector<char> buffer(256 * 1024);
        bench::WallTimer sendTick;
        qint64 n = 0;
        while (!m_stop) {
            const bool sendTurn = sendTick.seconds() * 1000 >= kCrowdSendGapMs;
            if (sendTurn)
                sendTick = bench::WallTimer();
            for (Member& m : members) {
                if (m.fd < 0)
                    continue;
                // A member whose messages the service does not take yet sends no more meanwhile.
                if (sendTurn && m.out.size() < 64 * 1024) {
                    const QString text = QString::number(n++).rightJustified(40, QLatin1Char('m'));
                    m.out += maskedFrame(0x2, LiveCodec::encode(Kind::SigChannelSend,
                                                                QJsonObject{{QStringLiteral("channel"), m_channel},
                                                                            {QStringLiteral("messageId"), text},
                                                                            {QStringLiteral("message"), text}}));
                    ++m_sent;
                }
                if (!m.out.isEmpty()) {
                    const ssize_t put =
                        ::send(m.fd, m.out.constData(), size_t(m.out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (put > 0)
                        m.out.remove(0, int(put));
                }
                for (;;) {
                    const ssize_t got = ::recv(m.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got > 0) {
                        m_read += got;
                        continue;
                    }
                    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ::close(m.fd);
                        m.fd = -1;
                        ++m_closed;
                    }
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (const Member& m : members) {
            if (m.fd >= 0)
                ::close(m.fd);
        }
    }

    int connectFrom(const char* address) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    const quint16 m_port;
    const std::vector<QByteArray> m_logins;
    const QString m_channel;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_closed{0};
    std::atomic<qint64> m_sent{0};
    std::atomic<qint64> m_read{0};
    std::thread m_thread;
};

// What the hostile readers send in each of the row's variants, and on which endpoint.
struct ReaderFlood
{
    const char* name;
    QByteArray path;
    QByteArray frame;
    // Instead of the readers: kCrowdMembers logged-in members in a channel of their own (CrowdMembers),
    // for kCrowdRoundMs.
    bool crowd = false;
};

// One run of the readers row: a devcloud of its own, a teacher and a student in a channel on its
// signalling endpoint, and (on our side) the readers that never read; the teacher sends the student a
// channel message every kReadersMessageGapMs for kReadersRoundMs, each timed until the student has it.
struct ReaderRun
{
    bool measured = false;
    double worstDelaySeconds = 0;
    double peakBytes = 0;
};

// Starts a devcloud of the run's own (live service on a free port, its own data folder); false, said on
// stderr, when it did not become ready.
bool startOwnDevcloud(bench::LiveServerProcess& server)
{
    server.start(QStringLiteral(TOLVANE_DEVCLOUD_EXE),
                 {"--live-port", "0", "--data-dir", server.dataDir(), "--control-stdin"});
    if (server.waitReady())
        return true;
    std::fprintf(stderr, "bench_live: devcloud did not start\n");
    return false;
}

ReaderRun readerRun(const ReaderFlood* flood)
{
    ReaderRun run;
    bench::LiveServerProcess server;
    if (!startOwnDevcloud(server))
        return run;
    const QUrl url(server.url());
    const LiveTokens tokens(server.secret());
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString channel = QStringLiteral("readers lesson");
    Arrivals arrivals;
    std::vector<std::unique_ptr<OwnThread>> members;
    for (int i = 0; i < 2; ++i) {
        members.push_back(std::make_unique<OwnThread>(
            [&] { return new Member(QUrl(url.toString() + QStringLiteral("/signaling")), &arrivals); }));
    }
    Member& teacher = *static_cast<Member*>(members[0]->object());
    Member& student = *static_cast<Member*>(members[1]->object());
    if (!arrivals.waitUntil([&] { return teacher.isConnected() && student.isConnected(); }))
        return run;
    for (const auto& member : {std::make_pair(&teacher, 1000), std::make_pair(&student, 2001)}) {
        const QString account = QString::number(member.second);
        member.first->send(LiveCodec::encode(
            Kind::SigLogin, QJsonObject{{QStringLiteral("appId"), kAppId},
                                        {QStringLiteral("account"), account},
                                        {QStringLiteral("token"), tokens.signalingToken(kAppId, account, expires)}}));
        member.first->send(LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), channel}}));
    }
    if (!arrivals.waitUntil([&] {
            return teacher.count(Kind::SigChannelJoinResult) > 0 && student.count(Kind::SigChannelJoinResult) > 0;
        })) {
        return run;
    }
    const QString id = KLAgoraEnvelope::newMessageId();
    const QByteArray message =
        LiveCodec::encode(Kind::SigChannelSend,
                          QJsonObject{{QStringLiteral("channel"), channel},
                                      {QStringLiteral("messageId"), id},
                                      {QStringLiteral("message"),
                                       QString::fromUtf8(KLAgoraEnvelope::build(
                                           QStringLiteral("pptcontrol"),
                                           QStringLiteral(R"({"actionType":0,"pageId":3,"step":1})"), 0, id, 1000))}});
    student.watchMarker(true);
    // One message that is not timed: the path is warm before the readers come.
    int target = student.marked() + 1;
    teacher.send(message);
    if (!arrivals.waitUntil([&] { return student.marked() >= target; }))
        return run;

    const double residentBefore = bench::processFigures(server.pid()).residentBytes;
    std::unique_ptr<NonReaders> readers;
    std::unique_ptr<CrowdMembers> crowd;
    if (flood != nullptr && flood->crowd) {
        std::vector<QByteArray> logins;
        for (int i = 0; i < kCrowdMembers; ++i) {
            const QString account = QString::number(5000 + i);
            logins.push_back(LiveCodec::encode(
                Kind::SigLogin,
                QJsonObject{{QStringLiteral("appId"), kAppId},
                            {QStringLiteral("account"), account},
                            {QStringLiteral("token"), tokens.signalingToken(kAppId, account, expires)}}));
        }
        crowd = std::make_unique<CrowdMembers>(quint16(url.port()), std::move(logins), QStringLiteral("crowd"));
    } else if (flood != nullptr) {
        readers = std::make_unique<NonReaders>(quint16(url.port()), flood->path, flood->frame, server.pid());
    }
    const int roundMs = crowd ? kCrowdRoundMs : kReadersRoundMs;
    bench::WallTimer roundTimer;
    std::vector<double> delays;
    bool late = false;
    // When the worst delay began, seconds into the round: a crowd's arrival (its logins and joins) or its traffic.
    double worstAt = 0;
    while (roundTimer.seconds() * 1000 < roundMs && !late) {
        target = student.marked() + 1;
        const double sentAt = roundTimer.seconds();
        bench::WallTimer timer;
        teacher.send(message);
        late = !arrivals.waitUntil([&] { return student.marked() >= target; });
        delays.push_back(timer.seconds());
        if (delays.back() >= *std::max_element(delays.begin(), delays.end()))
            worstAt = sentAt;
        QThread::msleep(kReadersMessageGapMs);
    }
    NonReaders::Figures figures;
    if (readers) {
        readers->stop();
        figures = readers->figures();
    }
    run.peakBytes = bench::processFigures(server.pid()).peakBytes;
    std::sort(delays.begin(), delays.end());
    run.worstDelaySeconds = delays.back();
    run.measured = run.peakBytes > 0;
    std::printf("    %s: the teacher's message worst %.1f ms (sent %.1f s into the round; median %.1f ms over %zu)%s; "
                "devcloud peak resident %.1f MB (%.1f MB before)",
                flood != nullptr ? flood->name : "quiet class", run.worstDelaySeconds * 1e3, worstAt,
                percentile(delays, 0.5) * 1e3, delays.size(),
                late ? " (the last did not come within the step timeout)" : "", run.peakBytes / 1e6,
                residentBefore / 1e6);
    if (crowd) {
        crowd->stop();
        std::printf("; the crowd of %d sent %lld messages and read %.1f MB, %d of them closed", kCrowdMembers,
                    static_cast<long long>(crowd->sent()), double(crowd->bytesRead()) / 1e6, crowd->closed());
    } else if (flood != nullptr) {
        std::printf("; %d readers connected, %d answered, %d closed by the service and as many reopened (%d), "
                    "%d sent their %.0f MB, %.1f MB sent in all%s",
                    figures.connections, figures.answered, figures.closed, figures.reopened, figures.full,
                    double(kReaderFloodCapBytes) / (1024 * 1024), double(figures.bytesWritten) / 1e6,
                    figures.cappedAtMemory ? ", stopped at the benchmark's memory cap for devcloud" : "");
    }
    std::printf("\n");
    std::fflush(stdout);
    return run;
}

// ---- honest slow readers beside a heavy legitimate sender ----

// Members on a slow link: kSlowReaders connections that log in (or join) and then read what the service
// sends them at kSlowReadBytesPerSecond, through a receive buffer of kReaderReceiveBufferBytes, from a
// thread of their own. Each notes the teacher's probes (a channel or stream message holding kProbeMarker
// and its number) as they come, in the order the service sends; a probe's arrival is when the last of
// them has it.
constexpr int kSlowReaders = 11;
constexpr int kSlowReadBytesPerSecond = 100 * 1000;
constexpr int kSlowReadEveryMs = 10;
constexpr int kSlowRoundMs = 10000;
constexpr int kProbeGapMs = 100;
const QByteArray kProbeMarker("delay-probe-");

class SlowReaders
{
public:
    SlowReaders(quint16 port, const QByteArray& path, const std::vector<QList<QByteArray>>& logins, int probes)
        : m_port(port), m_path(path), m_logins(logins), m_arrivals(size_t(probes)), m_got(size_t(probes), 0)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~SlowReaders()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    SlowReaders(const SlowReaders&) = delete;
    SlowReaders& operator=(const SlowReaders&) = delete;

    // How many are in (their login answered), and how many the service closed.
    int loggedIn() const { return m_loggedIn.load(); }
    int closed() const { return m_closed.load(); }
    // Seconds since the readers started when every open reader had probe n; negative while one has not.
    double arrival(int n) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals[size_t(n)];
    }
    double secondsSinceStart() const { return m_started.seconds(); }

private:
    struct Reader
    {
        int fd = -1;
        bool upgraded = false;
        bool in = false;
        bool closed = false;
        QByteArray bytes;
        QByteArray message;
    };

    void run()
    {
        std::vector<Reader> readers(m_logins.size());
        for (size_t i = 0; i < readers.size(); ++i)
            readers[i].fd = connectTo(m_logins[i]);
        char buffer[kSlowReadBytesPerSecond * kSlowReadEveryMs / 1000];
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kSlowReadEveryMs));
            for (Reader& r : readers) {
                if (r.closed || r.fd < 0)
                    continue;
                const ssize_t got = ::recv(r.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    r.closed = true;
                    ++m_closed;
                    continue;
                }
                if (got > 0) {
                    r.bytes.append(buffer, int(got));
                    take(r, int(readers.size()));
                }
            }
        }
        for (Reader& r : readers) {
            if (r.fd >= 0)
                ::close(r.fd);
        }
    }

    int connectTo(const QList<QByteArray>& login) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        const int receiveBytes = kReaderReceiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        QByteArray out = "GET " + m_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        for (const QByteArray& message : login)
            out += maskedFrame(0x2, message);
        ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
        return fd;
    }

    // Whole frames of what came; whole messages of those.
    void take(Reader& r, int readers)
    {
        if (!r.upgraded) {
            const int end = r.bytes.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            r.bytes.remove(0, end + 4);
            r.upgraded = true;
        }
        int at = 0;
        while (r.bytes.size() - at >= 2) {
            const quint8 first = quint8(r.bytes.at(at));
            quint64 length = quint8(r.bytes.at(at + 1)) & 0x7f;
            int header = 2;
            if (length >= 126) {
                const int extension = length == 126 ? 2 : 8;
                if (r.bytes.size() - at < 2 + extension)
                    break;
                length = 0;
                for (int i = 0; i < extension; ++i)
                    length = (length << 8) | quint8(r.bytes.at(at + 2 + i));
                header += extension;
            }
            if (quint64(r.bytes.size() - at - header) < length)
                break;
            const quint8 opcode = first & 0x0f;
            if (opcode == 0x2 || opcode == 0x0)
                r.message.append(r.bytes.constData() + at + header, int(length));
            at += header + int(length);
            if ((opcode == 0x2 || opcode == 0x0) && (first & 0x80) != 0) {
                message(r, readers);
                r.message.clear();
            }
        }
        r.bytes.remove(0, at);
    }

    void message(Reader& r, int readers)
    {
        if (r.message.size() < LiveCodec::kHeaderBytes)
            return;
        const auto kind = Kind(quint16((quint8(r.message[1]) << 8) | quint8(r.message[2])));
        if (!r.in && (kind == Kind::RtcJoined || kind == Kind::SigChannelJoinResult)) {
            r.in = true;
            ++m_loggedIn;
        }
        if (kind != Kind::RtcStreamMessage && kind != Kind::SigChannelMessage)
            return;
        // Frames are not searched: only the small messages hold probes.
        const int marker = r.message.size() < 4096 ? r.message.indexOf(kProbeMarker) : -1;
        if (marker < 0)
            return;
        const int n = atoi(r.message.constData() + marker + kProbeMarker.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n < 0 || size_t(n) >= m_got.size())
            return;
        if (++m_got[size_t(n)] == readers - m_closed.load())
            m_arrivals[size_t(n)] = m_started.seconds();
    }

    const quint16 m_port;
    const QByteArray m_path;
    const std::vector<QList<QByteArray>> m_logins;
    bench::WallTimer m_started;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_loggedIn{0};
    std::atomic<int> m_closed{0};
    mutable std::mutex m_mutex;
    std::vector<double> m_arrivals; // 0: not yet
    std::vector<int> m_got;
    std::thread m_thread;
};

// What the heavy sender sends in each variant of the slow readers' row, and on which endpoint.
struct HeavySender
{
    const char* name;
    bool media;
};

struct SlowRun
{
    bool measured = false;
    int open = 0; // readers still open at the end
    double worstDelaySeconds = 0;
    double peakBytes = 0;
};

// One run of the slow readers' row: a devcloud of its own, kSlowReaders members reading at 100 KB/s on the
// variant's endpoint, a teacher sending them a probe every kProbeGapMs for kSlowRoundMs, and (on our side)
// the heavy sender, within every limit of the service; each probe timed until the last reader has it.
SlowRun slowRun(const HeavySender& heavy, bool withHeavy)
{
    SlowRun run;
    bench::LiveServerProcess server;
    if (!startOwnDevcloud(server))
        return run;
    const QUrl url(server.url());
    const LiveTokens tokens(server.secret());
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString channel = QStringLiteral("slow lesson");
    const QByteArray path = heavy.media ? QByteArrayLiteral("/rtc") : QByteArrayLiteral("/signaling");
    auto entry = [&](quint32 uid) {
        const QString account = QString::number(uid);
        if (heavy.media) {
            return QList<QByteArray>{LiveCodec::encode(
                Kind::RtcJoin, QJsonObject{{QStringLiteral("appId"), kAppId},
                                           {QStringLiteral("channel"), channel},
                                           {QStringLiteral("key"), tokens.channelKey(kAppId, channel, uid, expires)},
                                           {QStringLiteral("uid"), qint64(uid)},
                                           {QStringLiteral("audioMuted"), false},
                                           {QStringLiteral("videoMuted"), false},
                                           {QStringLiteral("rejoin"), false},
                                           // As the media stand-in joins: frames in parts.
                                           {QStringLiteral("frameParts"), true}})};
        }
        return QList<QByteArray>{
            LiveCodec::encode(Kind::SigLogin,
                              QJsonObject{{QStringLiteral("appId"), kAppId},
                                          {QStringLiteral("account"), account},
                                          {QStringLiteral("token"), tokens.signalingToken(kAppId, account, expires)}}),
            LiveCodec::encode(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), channel}})};
    };
    Arrivals arrivals;
    std::vector<std::unique_ptr<OwnThread>> members;
    for (int i = 0; i < 2; ++i) {
        members.push_back(std::make_unique<OwnThread>(
            [&] { return new Member(QUrl(url.toString() + QString::fromLatin1(path)), &arrivals); }));
    }
    Member& teacher = *static_cast<Member*>(members[0]->object());
    Member& sender = *static_cast<Member*>(members[1]->object());
    if (!arrivals.waitUntil([&] { return teacher.isConnected() && sender.isConnected(); }))
        return run;
    for (const auto& member : {std::make_pair(&teacher, 1000u), std::make_pair(&sender, 1008u)}) {
        for (const QByteArray& message : entry(member.second))
            member.first->send(message);
    }
    const Kind in = heavy.media ? Kind::RtcJoined : Kind::SigChannelJoinResult;
    if (!arrivals.waitUntil([&] { return teacher.count(in) > 0 && sender.count(in) > 0; }))
        return run;
    std::vector<QList<QByteArray>> logins;
    for (int i = 0; i < kSlowReaders; ++i)
        logins.push_back(entry(quint32(2001 + i)));
    const int probes = kSlowRoundMs / kProbeGapMs;
    SlowReaders readers(quint16(url.port()), path, logins, probes);
    bench::WallTimer wait;
    while (readers.loggedIn() < kSlowReaders && wait.seconds() < 20)
        QThread::msleep(10);
    if (readers.loggedIn() < kSlowReaders)
        return run;

    auto probe = [&](int n) {
        const QByteArray text = kProbeMarker + QByteArray::number(n);
        if (heavy.media)
            return LiveCodec::encode(Kind::RtcStreamMessage, QJsonObject{{QStringLiteral("streamId"), 1}}, text);
        return LiveCodec::encode(Kind::SigChannelSend,
                                 QJsonObject{{QStringLiteral("channel"), channel},
                                             {QStringLiteral("messageId"), QString::number(n)},
                                             {QStringLiteral("message"), QString::fromLatin1(text)}});
    };
    // The heavy sender's message: a 60 KB channel message, or a 1920x1080 camera frame.
    QByteArray load;
    if (heavy.media) {
        load = LiveCodec::encode(Kind::RtcVideoFrame,
                                 QJsonObject{{QStringLiteral("width"), 1920},
                                             {QStringLiteral("height"), 1080},
                                             {QStringLiteral("rotation"), 0},
                                             {QStringLiteral("yStride"), 1920},
                                             {QStringLiteral("uStride"), 960},
                                             {QStringLiteral("vStride"), 960}},
                                 QByteArray(1920 * 1080 * 3 / 2, '\x44'));
    } else {
        load = LiveCodec::encode(Kind::SigChannelSend,
                                 QJsonObject{{QStringLiteral("channel"), channel},
                                             {QStringLiteral("messageId"), QStringLiteral("load")},
                                             {QStringLiteral("message"), QString(60000, QLatin1Char('l'))}});
    }
    std::vector<double> sentAt(size_t(probes), 0);
    int loads = 0;
    if (withHeavy && !heavy.media) {
        // The burst a sender may send at once.
        sender.send(load, 500);
        loads = 500;
    }
    bench::WallTimer round;
    for (int n = 0; n < probes;) {
        const double ms = round.seconds() * 1000;
        if (ms >= n * kProbeGapMs) {
            sentAt[size_t(n)] = readers.secondsSinceStart();
            teacher.send(probe(n));
            ++n;
        }
        // Then 50 messages a second, or a camera's 15 frames.
        const int loadGapMs = heavy.media ? 66 : 20;
        const int loadsDue = (heavy.media ? 0 : 500) + int(ms / loadGapMs);
        if (withHeavy && loads < loadsDue) {
            sender.send(load);
            ++loads;
        }
        QThread::msleep(2);
    }
    // Each probe until the last reader has it, within the step timeout past the round.
    bench::WallTimer drain;
    while (readers.arrival(probes - 1) <= 0 && readers.closed() < kSlowReaders &&
           drain.seconds() < std::chrono::duration<double>(kStepTimeout).count())
        QThread::msleep(10);
    std::vector<double> delays;
    bool late = false;
    for (int n = 0; n < probes; ++n) {
        const double at = readers.arrival(n);
        late = late || at <= 0;
        delays.push_back(at > 0 ? at - sentAt[size_t(n)] : readers.secondsSinceStart() - sentAt[size_t(n)]);
    }
    run.open = kSlowReaders - readers.closed();
    run.peakBytes = bench::processFigures(server.pid()).peakBytes;
    std::sort(delays.begin(), delays.end());
    run.worstDelaySeconds = delays.back();
    run.measured = run.peakBytes > 0;
    std::printf(
        "    %s: the teacher's message to the last of %d readers at 100 KB/s worst %.1f ms (median %.1f ms over "
        "%d)%s; %d of them closed by the service; devcloud peak resident %.1f MB\n",
        withHeavy ? heavy.name : "without the heavy sender", kSlowReaders, run.worstDelaySeconds * 1e3,
        percentile(delays, 0.5) * 1e3, probes, late ? " (some had not come by the step timeout)" : "",
        kSlowReaders - run.open, run.peakBytes / 1e6);
    std::fflush(stdout);
    return run;
}

// ---- video after a stall, and to a slow reader ----

// Readers of a camera's frames in parts, as the program takes them, each on this one thread of their own:
// one that stops reading for kStallMs from kStallFromMs and then reads at full speed, one at full speed
// throughout (the reference of the first), one at 100 KB/s through a 4 KB receive buffer and one at full
// speed beside it (its reference: the same frames to a reader the bandwidth does not limit). Each frame
// carries its number in the first four bytes of its planes; each reader notes the number and arrival of
// every frame it got whole.
constexpr int kStallFromMs = 4000;
constexpr int kStallMs = 3000;
constexpr int kFrameRoundMs = 20000;
constexpr int kCameraGapMs = 66;

class FrameReaders
{
public:
    enum Which
    {
        Stalling,
        NeverStalled,
        Slow,
        Fast,
        Count
    };
    FrameReaders(quint16 port, const std::vector<QByteArray>& joins) : m_port(port), m_joins(joins)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~FrameReaders()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    FrameReaders(const FrameReaders&) = delete;
    FrameReaders& operator=(const FrameReaders&) = delete;

    int joined() const { return m_joined.load(); }
    double secondsSinceStart() const { return m_started.seconds(); }
    // The frames reader got: number and arrival (seconds since the start).
    std::vector<std::pair<int, double>> frames(Which reader) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames[reader];
    }
    bool closed(Which reader) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed[reader];
    }

private:
    struct Reader
    {
        int fd = -1;
        bool upgraded = false;
        bool in = false;
        QByteArray bytes;
        QByteArray message;
    };

    void run()
    {
        std::array<Reader, Count> readers;
        for (int i = 0; i < Count; ++i)
            readers[size_t(i)].fd = connectTo(m_joins[size_t(i)], i == Slow);
        std::vector<char> buffer(1 << 20);
        // The slow reader's pace is kept by the clock, not by the ticks, which a loaded machine makes late:
        // each tick takes what the time since the start allows, banking unused allowance up to its receive
        // buffer's size only, so it never bursts past its pace either.
        qint64 slowBytesRead = 0;
        bench::WallTimer slowTick;
        while (!m_stop) {
            std::array<pollfd, Count> waits{};
            for (int i = 0; i < Count; ++i)
                waits[size_t(i)] = {readers[size_t(i)].fd, POLLIN, 0};
            ::poll(waits.data(), Count, 2);
            const double ms = m_started.seconds() * 1000;
            const bool slowTurn = slowTick.seconds() * 1000 >= kSlowReadEveryMs;
            if (slowTurn)
                slowTick = bench::WallTimer();
            for (int i = 0; i < Count; ++i) {
                Reader& r = readers[size_t(i)];
                if (r.fd < 0 || closed(Which(i)))
                    continue;
                if (i == Stalling && ms >= kStallFromMs && ms < kStallFromMs + kStallMs)
                    continue;
                if (i == Slow && !slowTurn)
                    continue;
                size_t most = buffer.size();
                if (i == Slow) {
                    const qint64 allowed = qint64(m_started.seconds() * kSlowReadBytesPerSecond);
                    slowBytesRead = std::max(slowBytesRead, allowed - kReaderReceiveBufferBytes);
                    if (allowed <= slowBytesRead)
                        continue;
                    most = size_t(std::min<qint64>(allowed - slowBytesRead, qint64(buffer.size())));
                }
                for (;;) {
                    const ssize_t got = ::recv(r.fd, buffer.data(), most, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_closed[size_t(i)] = true;
                        break;
                    }
                    if (got < 0)
                        break;
                    r.bytes.append(buffer.data(), int(got));
                    take(r, Which(i));
                    if (i == Slow) {
                        slowBytesRead += got;
                        break;
                    }
                }
            }
        }
        for (Reader& r : readers) {
            if (r.fd >= 0)
                ::close(r.fd);
        }
    }

    int connectTo(const QByteArray& join, bool slow) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (slow) {
            const int receiveBytes = kReaderReceiveBufferBytes;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        QByteArray out = "GET /rtc HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        out += maskedFrame(0x2, join);
        ::send(fd, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
        return fd;
    }

    void take(Reader& r, Which which)
    {
        if (!r.upgraded) {
            const int end = r.bytes.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            r.bytes.remove(0, end + 4);
            r.upgraded = true;
        }
        int at = 0;
        while (r.bytes.size() - at >= 2) {
            const quint8 first = quint8(r.bytes.at(at));
            quint64 length = quint8(r.bytes.at(at + 1)) & 0x7f;
            int header = 2;
            if (length >= 126) {
                const int extension = length == 126 ? 2 : 8;
                if (r.bytes.size() - at < 2 + extension)
                    break;
                length = 0;
                for (int i = 0; i < extension; ++i)
                    length = (length << 8) | quint8(r.bytes.at(at + 2 + i));
                header += extension;
            }
            if (quint64(r.bytes.size() - at - header) < length)
                break;
            const quint8 opcode = first & 0x0f;
            if (opcode == 0x2 || opcode == 0x0)
                r.message.append(r.bytes.constData() + at + header, int(length));
            at += header + int(length);
            if ((opcode == 0x2 || opcode == 0x0) && (first & 0x80) != 0) {
                message(r, which);
                r.message.clear();
            }
        }
        r.bytes.remove(0, at);
    }

    void message(Reader& r, Which which)
    {
        liveproto::LiveMessage message;
        if (!LiveCodec::decode(r.message, &message, nullptr))
            return;
        if (message.kind == Kind::RtcJoined && !r.in) {
            r.in = true;
            ++m_joined;
        }
        if (message.kind != Kind::RtcVideoFramePart)
            return;
        const qint64 offset = qint64(message.body.value(QStringLiteral("offset")).toDouble());
        const qint64 total = qint64(message.body.value(QStringLiteral("total")).toDouble());
        // Its first part holds the number; its last makes it whole.
        if (offset == 0 && message.payload.size() >= 4)
            m_partedNumber[which] = qFromBigEndian<qint32>(message.payload.constData());
        if (offset + message.payload.size() == total) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames[which].emplace_back(m_partedNumber[which], m_started.seconds());
        }
    }

    const quint16 m_port;
    const std::vector<QByteArray> m_joins;
    bench::WallTimer m_started;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_joined{0};
    mutable std::mutex m_mutex;
    std::array<std::vector<std::pair<int, double>>, Count> m_frames;
    std::array<bool, Count> m_closed{};
    std::array<int, Count> m_partedNumber{};
    std::thread m_thread;
};

struct FrameRun
{
    bool measured = false;
    // From the stall's end until the third frame sent after it arrived, at the reader that stalled and at
    // the one that never did.
    double recoverySeconds = 0;
    double neverStalledSeconds = 0;
    // Frames the reader at 100 KB/s and the one at full speed beside it got over the round.
    int slowFrames = 0;
    int fastFrames = 0;
};

// One run: a devcloud of its own, a camera sending 640x360 frames at 15 a second for kFrameRoundMs, and the
// four FrameReaders.
FrameRun frameRun()
{
    FrameRun run;
    bench::LiveServerProcess server;
    if (!startOwnDevcloud(server))
        return run;
    const QUrl url(server.url());
    const LiveTokens tokens(server.secret());
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString channel = QStringLiteral("camera lesson");
    auto join = [&](quint32 uid) {
        return LiveCodec::encode(Kind::RtcJoin,
                                 QJsonObject{{QStringLiteral("appId"), kAppId},
                                             {QStringLiteral("channel"), channel},
                                             {QStringLiteral("key"), tokens.channelKey(kAppId, channel, uid, expires)},
                                             {QStringLiteral("uid"), qint64(uid)},
                                             {QStringLiteral("audioMuted"), false},
                                             {QStringLiteral("videoMuted"), false},
                                             {QStringLiteral("rejoin"), false},
                                             {QStringLiteral("frameParts"), true}});
    };
    Arrivals arrivals;
    OwnThread cameraThread([&] { return new Member(QUrl(url.toString() + QStringLiteral("/rtc")), &arrivals); });
    Member& camera = *static_cast<Member*>(cameraThread.object());
    if (!arrivals.waitUntil([&] { return camera.isConnected(); }))
        return run;
    camera.send(join(1008));
    if (!arrivals.waitUntil([&] { return camera.count(Kind::RtcJoined) > 0; }))
        return run;
    FrameReaders readers(quint16(url.port()), {join(2001), join(2002), join(2003), join(2004)});
    bench::WallTimer wait;
    while (readers.joined() < FrameReaders::Count && wait.seconds() < 20)
        QThread::msleep(10);
    if (readers.joined() < FrameReaders::Count)
        return run;

    const QJsonObject body{{QStringLiteral("width"), kFrameWidth},    {QStringLiteral("height"), kFrameHeight},
                           {QStringLiteral("rotation"), 0},           {QStringLiteral("yStride"), kFrameWidth},
                           {QStringLiteral("uStride"), kFrameWidth / 2}, {QStringLiteral("vStride"), kFrameWidth / 2}};
    QByteArray planes(kFrameWidth * kFrameHeight * 3 / 2, '\x44');
    const double start = readers.secondsSinceStart();
    const double stallEnd = double(kStallFromMs + kStallMs) / 1000;
    int firstAfterStall = -1;
    for (int n = 0;; ++n) {
        const double now = readers.secondsSinceStart();
        if (now - start >= double(kFrameRoundMs) / 1000)
            break;
        if (firstAfterStall < 0 && now >= stallEnd)
            firstAfterStall = n;
        qToBigEndian<qint32>(n, planes.data());
        camera.send(LiveCodec::encode(Kind::RtcVideoFrame, body, planes));
        const double next = start + double((n + 1) * kCameraGapMs) / 1000;
        while (readers.secondsSinceStart() < next)
            QThread::msleep(1);
    }
    auto thirdAfter = [&](FrameReaders::Which which) {
        int seen = 0;
        for (const auto& frame : readers.frames(which)) {
            if (frame.first >= firstAfterStall && ++seen == 3)
                return frame.second - stallEnd;
        }
        return readers.secondsSinceStart() - stallEnd; // not recovered by the end of the round
    };
    run.recoverySeconds = thirdAfter(FrameReaders::Stalling);
    run.neverStalledSeconds = thirdAfter(FrameReaders::NeverStalled);
    run.slowFrames = int(readers.frames(FrameReaders::Slow).size());
    run.fastFrames = int(readers.frames(FrameReaders::Fast).size());
    run.measured = firstAfterStall >= 0 && !readers.closed(FrameReaders::Stalling) && !readers.closed(FrameReaders::Slow);
    std::printf("    640x360 frames at 15 a second in parts for %d s: the reader that stalled %.1f s has the third frame "
                "sent after the stall %.2f s after it (one that never stalled: %.2f s); a reader at 100 KB/s got %d "
                "frames (one at full speed: %d)\n",
                kFrameRoundMs / 1000, double(kStallMs) / 1000, run.recoverySeconds, run.neverStalledSeconds,
                run.slowFrames, run.fastFrames);
    std::fflush(stdout);
    return run;
}

// The frame runs, shared by their rows: both sides of a row read the same run, the n-th call the n-th run.
class FrameRuns
{
public:
    bench::Comparison comparison(const std::string& name, const std::string& unit, double oursAtLeast,
                                 std::function<bench::Sample(const FrameRun&, bool ours)> sample)
    {
        auto calls = std::make_shared<std::array<int, 2>>();
        auto side = [this, calls, sample](bool ours) {
            const int call = (*calls)[ours ? 0 : 1]++;
            while (int(m_runs.size()) <= call)
                m_runs.push_back(frameRun());
            const FrameRun& run = m_runs[size_t(call)];
            return run.measured ? sample(run, ours) : bench::Sample{};
        };
        return {name, unit, 0.0, [side] { return side(true); }, [side] { return side(false); }, oursAtLeast};
    }

private:
    std::vector<FrameRun> m_runs;
};

// The runs of one slow readers' variant, shared by its rows, as ReaderRuns.
class SlowRuns
{
public:
    explicit SlowRuns(const HeavySender& heavy) : m_heavy(heavy) {}
    bench::Comparison comparison(const std::string& name, const std::string& unit, double oursAtLeast,
                                 std::function<bench::Sample(const SlowRun&)> sample)
    {
        auto calls = std::make_shared<std::array<int, 2>>();
        auto side = [this, calls, sample](bool ours) {
            std::vector<SlowRun>& runs = m_runs[ours ? 0 : 1];
            const int call = (*calls)[ours ? 0 : 1]++;
            while (int(runs.size()) <= call)
                runs.push_back(slowRun(m_heavy, ours));
            const SlowRun& run = runs[size_t(call)];
            return run.measured ? sample(run) : bench::Sample{};
        };
        return {name, unit, 0.0, [side] { return side(true); }, [side] { return side(false); }, oursAtLeast};
    }

private:
    const HeavySender& m_heavy;
    std::array<std::vector<SlowRun>, 2> m_runs;
};

// The runs of one variant, shared by its delay and memory rows: the n-th call of a row's side reads
// the n-th run of that side.
class ReaderRuns
{
public:
    explicit ReaderRuns(const ReaderFlood& flood) : m_flood(flood) {}
    const ReaderRun& run(bool ours, int call)
    {
        std::vector<ReaderRun>& runs = m_runs[ours ? 0 : 1];
        while (int(runs.size()) <= call)
            runs.push_back(readerRun(ours ? &m_flood : nullptr));
        return runs[size_t(call)];
    }
    bench::Comparison comparison(const std::string& name, const std::string& unit, double oursAtLeast,
                                 std::function<double(const ReaderRun&)> cost)
    {
        auto calls = std::make_shared<std::array<int, 2>>();
        auto side = [this, calls, cost](bool ours) {
            const ReaderRun& run = this->run(ours, (*calls)[ours ? 0 : 1]++);
            return run.measured ? bench::Sample{1.0, cost(run)} : bench::Sample{};
        };
        return {name, unit, 0.0, [side] { return side(true); }, [side] { return side(false); }, oursAtLeast};
    }

private:
    const ReaderFlood& m_flood;
    std::array<std::vector<ReaderRun>, 2> m_runs;
};

} // namespace

// A devcloud under 1,024 descriptors with one listener flooded (or none), started at its first round;
// each round times one new login on the other listener.
class FloodedLogins
{
public:
    explicit FloodedLogins(const listenerflood::Flood* flood, bool liveLogin) : m_flood(flood), m_liveLogin(liveLogin)
    {
    }

    bench::Sample operator()()
    {
        if (!m_devcloud && !startUp())
            return bench::Sample{};
        // A login that does not come in 30 s counts as 30 s.
        constexpr int kGiveUpMs = 30000;
        const qint64 ms = m_liveLogin ? m_devcloud->liveLoginMs(QString::number(4000 + m_rounds++), kGiveUpMs)
                                      : m_devcloud->schoolLoginMs(kGiveUpMs);
        const double seconds = (ms < 0 ? kGiveUpMs : ms) / 1000.0;
        std::printf("    %s: a new %s login in %.3f s%s\n", m_flood ? "flooded" : "quiet",
                    m_liveLogin ? "live" : "school API", seconds, ms < 0 ? " (none came)" : "");
        return bench::Sample{1.0, seconds};
    }

private:
    bool startUp()
    {
        if (!m_dir.isValid() || !listenerflood::Flooder::writeLargeFile(m_dir.path()))
            return false;
        m_devcloud = std::make_unique<listenerflood::DevcloudUnderLimit>();
        if (!m_devcloud->start(QStringLiteral(TOLVANE_DEVCLOUD_EXE), m_dir.path(), 1024)) {
            std::fprintf(stderr, "bench_live: devcloud did not start under 1,024 descriptors\n");
            return false;
        }
        if (m_flood) {
            m_flooder = std::make_unique<listenerflood::Flooder>(*m_devcloud);
            std::printf("    flood: %d connections\n", m_flooder->flood(*m_flood));
        }
        return true;
    }

    const listenerflood::Flood* m_flood;
    const bool m_liveLogin;
    QTemporaryDir m_dir;
    std::unique_ptr<listenerflood::DevcloudUnderLimit> m_devcloud;
    std::unique_ptr<listenerflood::Flooder> m_flooder;
    int m_rounds = 0;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);

    Setup setup;
    if (!setUp(setup)) {
        std::fprintf(stderr, "bench_live: the classes could not be set up\n");
        return 1;
    }

    // What the bare relay leaves out of each message: decoding and checking it, the sender's limit,
    // encoding the relayed message with the sender's account, and the answer to the sender (a
    // SigSendResult). The service's sockets send small messages through their buffer, once per pass
    // of the event loop, as the bare relay's do; they used to send each message's header and body
    // with a system call each, to each member, which held this row at a twentieth of the reference.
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
    // The flooded class, with the service's own limit of one sender's messages a second.
    PageTurnRounds flooded(setup, &setup.floods.front());
    PageTurnRounds quiet(setup, nullptr);
    report.add({"page turn to 12 students while a 13th floods the channel, worst of 20 (quiet class / flooded)",
                "1/s (one over the latency)", 0.0, [&] { return flooded(); }, [&] { return quiet(); }, 1.0});
    // Each kind a member can make the service send to others, as fast as its connection takes it, with
    // the service's own limits: the teacher's page turns during and right after the flood.
    std::vector<std::unique_ptr<PageTurnRounds>> floodRounds;
    for (const Flood& flood : setup.floods) {
        floodRounds.push_back(std::make_unique<PageTurnRounds>(setup, &flood, Member::Pace::FullSpeed));
        PageTurnRounds* rounds = floodRounds.back().get();
        report.add({std::string("page turn to 12 students while a 13th sends ") + flood.name +
                        " at full speed, worst of 25 during and after (quiet class / flooded)",
                    "1/s (one over the latency)", 0.0, [rounds] { return (*rounds)(); }, [&] { return quiet(); }, 1.0});
    }
    // A minute of the flood as it reaches a member, through the program's receive path; the log's
    // goal is under 1 MB a minute, so at least one flood-minute per megabyte.
    report.add({"a member's log while one member floods at the service's limit (line per message / counts)",
                "flood-minutes per MB of log", 0.0,
                [] {
                    const double megabytes = floodLogMegabytes(50, false);
                    std::printf("    counts: %.4f MB a minute\n", megabytes);
                    return bench::Sample{1.0, megabytes};
                },
                [] {
                    const double megabytes = floodLogMegabytes(50, true);
                    std::printf("    line per message: %.4f MB a minute\n", megabytes);
                    return bench::Sample{1.0, megabytes};
                },
                1.0});
    // A member's log while one member floods a kind at full speed: what a student got of it in the flood
    // row above, through the media and signalling libraries' callbacks and the program's receive path,
    // against all the flooder sent (what the student would get without the service's limit).
    RtcEngine rtcEngine;
    RtcEventHandler& rtc = *rtcEngine.eventHandler();
    const std::unique_ptr<HYLiveMacImAgoraClient> im = HYLiveMacImAgoraClient::makeSeparateForTest();
    constexpr unsigned int kFlooderUid = 4999;
    const QString flooderAccount = QString::number(kFlooderUid);
    const FloodEvent presence = [&](qint64 n) {
        if (n % 2 == 0)
            im->onChannelUserLeaved(flooderAccount, kFlooderUid);
        else
            im->onChannelUserJoined(flooderAccount, kFlooderUid);
    };
    const std::vector<std::pair<const char*, FloodEvent>> logFeeds = {
        {"channel joins and leaves", presence},
        {"logouts and logins", presence},
        {"media joins and leaves",
         [&](qint64 n) {
             if (n % 2 == 0)
                 rtc.onUserOffline(kFlooderUid, agora::rtc::kOfflineLeft);
             else
                 rtc.onUserJoined(kFlooderUid, 0);
         }},
        {"mute states",
         [&](qint64 n) {
             rtc.onUserMuteAudio(kFlooderUid, n % 2 == 0);
             rtc.onUserMuteVideo(kFlooderUid, n % 2 == 0);
         }},
        {"audio levels",
         [&](qint64 n) {
             const agora::rtc::SpeakerVolume speaker{kFlooderUid, n % 2 == 0 ? 200u : 10u};
             rtc.onAudioVolumeIndication(&speaker, 1, int(speaker.volume));
         }},
    };
    for (const auto& feed : logFeeds) {
        const std::string name = feed.first;
        const FloodEvent event = feed.second;
        report.add(
            {"a member's log while one member sends " + name + " at full speed (all it sent / what the service passed)",
             "flood-minutes per MB of log", 0.0,
             [name, event] {
                 const double rate = g_floodFigures[name].arrivingPerSecond;
                 const double megabytes = floodLogMegabytes(std::max(1, int(rate + 0.5)), false, event);
                 std::printf("    %.1f a second: %.4f MB a minute\n", rate, megabytes);
                 return bench::Sample{1.0, megabytes};
             },
             [name, event] {
                 const double rate = g_floodFigures[name].sentPerSecond;
                 const double megabytes = floodLogMegabytes(std::max(1, int(rate + 0.5)), true, event);
                 std::printf("    all sent, %.1f a second: %.4f MB a minute\n", rate, megabytes);
                 return bench::Sample{1.0, megabytes};
             },
             1.0});
    }
    // Connections that never log in and never read, sending what the service answers (pings, and media
    // leaves before any join), against the same class without them: the teacher's message to a student
    // (goal: within a second) and the service's peak memory (goal: at most 100 MB), devcloud as a process
    // of its own for every run.
    const std::vector<ReaderFlood> readerFloods = {
        {"pings", QByteArrayLiteral("/signaling"), maskedFrame(0x9, QByteArray(125, 'p'))},
        {"media leaves before any join", QByteArrayLiteral("/rtc"),
         maskedFrame(0x2, LiveCodec::encode(Kind::RtcLeave, QJsonObject()))},
    };
    // A crowd of logged-in members in a channel of their own, each within every limit of the service
    // (50 messages of 40 bytes a second), against the same class without it: the class's page turns
    // (goal: within a second, whatever the crowd's size) and devcloud's peak memory (goal: at most 100 MB).
    static const ReaderFlood crowdFlood{"a crowd in another channel", QByteArray(), QByteArray(), true};
    std::vector<std::unique_ptr<ReaderRuns>> crowdRuns;
    {
        crowdRuns.push_back(std::make_unique<ReaderRuns>(crowdFlood));
        const std::string crowd = "a crowd of " + std::to_string(kCrowdMembers) +
                                  " logged-in members in another channel, each sending 50 channel messages of 40 "
                                  "bytes a second";
        report.add(crowdRuns.back()->comparison("a teacher's page turn to a student beside " + crowd +
                                                    ", worst delay (quiet class / with the crowd)",
                                                "1/s (one over the delay)", 1.0,
                                                [](const ReaderRun& run) { return run.worstDelaySeconds; }));
        report.add(crowdRuns.back()->comparison("devcloud's peak memory beside " + crowd +
                                                    " (quiet class / with the crowd)",
                                                "runs per GB", 10.0,
                                                [](const ReaderRun& run) { return run.peakBytes / 1e9; }));
    }
    std::vector<std::unique_ptr<ReaderRuns>> readerRuns;
    const std::string readers =
        std::to_string(kReadersPerAddress * int(std::size(kReaderAddresses))) + " readers that never read";
    for (const ReaderFlood& flood : readerFloods) {
        readerRuns.push_back(std::make_unique<ReaderRuns>(flood));
        report.add(readerRuns.back()->comparison(
            "a teacher's message to a student while " + readers + " send " + flood.name +
                ", not logged in, all held through the round (one the service closes is reopened at once), worst "
                "delay (quiet class / with the readers)",
            "1/s (one over the delay)", 1.0, [](const ReaderRun& run) { return run.worstDelaySeconds; }));
        report.add(readerRuns.back()->comparison("devcloud's peak memory while " + readers + " send " + flood.name +
                                                     ", not logged in, all held through the round (quiet class / "
                                                     "with the readers)",
                                                 "runs per GB", 10.0,
                                                 [](const ReaderRun& run) { return run.peakBytes / 1e9; }));
    }
    // Members that read, but slowly (100 KB/s through 4 KB receive buffers), beside one member that sends
    // much within every limit of the service, against the same class without it: none of the readers may
    // be closed (goal: all 11 open), the teacher's messages reach them all, late by what waits before them,
    // and devcloud's memory stays bounded (goal: at most 100 MB). devcloud is a process of its own.
    static const std::vector<HeavySender> heavySenders = {
        {"60 KB channel messages, a burst of 500 then 50 a second", false},
        {"1920x1080 frames at 15 a second", true},
    };
    std::vector<std::unique_ptr<SlowRuns>> slowRuns;
    for (const HeavySender& heavy : heavySenders) {
        slowRuns.push_back(std::make_unique<SlowRuns>(heavy));
        const std::string beside = std::string("11 readers at 100 KB/s beside a member sending ") + heavy.name;
        report.add(slowRuns.back()->comparison(beside + ": readers left open (without the sender / with it)", "readers",
                                               double(kSlowReaders), [](const SlowRun& run) {
                                                   return bench::Sample{double(run.open), 1.0};
                                               }));
        report.add(slowRuns.back()->comparison(
            beside + ": the teacher's message to the last reader, worst delay (without the sender / with it)",
            "1/s (one over the delay)", 0.0, [](const SlowRun& run) {
                return bench::Sample{1.0, run.worstDelaySeconds};
            }));
        report.add(slowRuns.back()->comparison(beside + ": devcloud's peak memory (without the sender / with it)",
                                               "runs per GB", 10.0, [](const SlowRun& run) {
                                                   return bench::Sample{1.0, run.peakBytes / 1e9};
                                               }));
    }
    // Video after a stall and at 100 KB/s, in parts as the program takes it: the reader that stalled 3 s has
    // frames at the camera's pace again within 2 s of the stall's end (goal), against one that never stalled;
    // the reader at 100 KB/s gets the newest frames its bandwidth takes (346 KB each: about 0.29 a second, goal
    // at least half of that), against one at full speed.
    static FrameRuns frameRuns;
    report.add(frameRuns.comparison(
        "a reader that stalls 3 s then reads at full speed: the third 640x360 frame after the stall (never stalled "
        "/ stalled; goal within 2 s)",
        "1/s (one over the time)", 0.5, [](const FrameRun& run, bool ours) {
            return bench::Sample{1.0, ours ? run.recoverySeconds : run.neverStalledSeconds};
        }));
    report.add(frameRuns.comparison(
        "640x360 frames in parts at 15 a second to a reader at 100 KB/s (at 100 KB/s / at full speed; goal at "
        "least 0.15 a second)",
        "frames/s", 0.15, [](const FrameRun& run, bool ours) {
            return bench::Sample{double(ours ? run.slowFrames : run.fastFrames), double(kFrameRoundMs) / 1000};
        }));
    // One listener flooded under 1,024 descriptors: a new login on another, against a quiet devcloud.
    {
        // This process holds one end of every connection it makes devcloud take.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    using listenerflood::Flood;
    static const std::vector<std::pair<Flood, const char*>> listenerFloods = {
        {Flood::SchoolApi, "the school API's workers held by slow login bodies, heads behind them"},
        {Flood::Downloads, "downloads never read"},
        {Flood::Storage, "storage uploads whose bodies never come"},
        {Flood::LiveBeforeLogin, "live connections that never log in"},
        {Flood::LiveMembers, "live members until it takes no more"},
        {Flood::TlsHandshakes, "new ClientHellos, 50 every 50 ms, whose handshakes never finish"}};
    FloodedLogins quietLive(nullptr, true);
    FloodedLogins quietSchool(nullptr, false);
    std::vector<std::unique_ptr<FloodedLogins>> floodedLogins;
    for (const auto& flood : listenerFloods) {
        const bool liveLogin = !listenerflood::isLive(flood.first);
        floodedLogins.push_back(std::make_unique<FloodedLogins>(&flood.first, liveLogin));
        FloodedLogins* flooded = floodedLogins.back().get();
        FloodedLogins* quiet = liveLogin ? &quietLive : &quietSchool;
        report.add({std::string("a new ") + (liveLogin ? "live" : "school API") +
                        " login under 1,024 descriptors beside " + flood.second + " (quiet devcloud / flooded)",
                    "1/s (one over the login's time)", 0.0, [flooded] { return (*flooded)(); },
                    [quiet] { return (*quiet)(); }, 1.0});
    }
    const int status = report.run();
    for (const auto& figures : g_floodFigures) {
        if (figures.second.roundsDropped > 0) {
            std::printf("  the flooder's connection closed (the service closes a member that does not read what it is "
                        "sent) in %d of %d "
                        "rounds of the flood of %s\n",
                        figures.second.roundsDropped, figures.second.rounds, figures.first.c_str());
        }
    }
    // Without the service's limit, at the rate one member sent in class (12,500 a second): the client's
    // own budget drops the rest unread, and the log stays within its bound.
    if (report.rounds() > 0) {
        const double megabytes = floodLogMegabytes(12500, false);
        std::printf("  a member's log while one member floods at 12500 messages/s on each path, past any limit of "
                    "the service: %.4f MB a minute (goal under 1 MB)\n",
                    megabytes);
    }

    quint64 dropped = 0;
    auto* service = static_cast<LiveService*>(setup.live->object());
    QMetaObject::invokeMethod(
        service, [&] { dropped = service->framesDropped(); }, Qt::BlockingQueuedConnection);
    std::printf("  frames dropped by the service: %llu\n", static_cast<unsigned long long>(dropped));
    return status;
}
