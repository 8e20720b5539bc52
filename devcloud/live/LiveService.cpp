#include "LiveService.h"

#include "LiveBacklog.h"
#include "LiveContext.h"
#include "LiveErrorCodes.h"
#include "LiveListener.h"
#include "LiveLog.h"
#include "LivePeer.h"
#include "LiveSocket.h"
#include "RtcEndpoint.h"
#include "SignalingEndpoint.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <utility>

class LiveService::Private
{
public:
    explicit Private(const QByteArray& secret) : context(secret)
    {
        context.nowSecs = [] { return QDateTime::currentSecsSinceEpoch(); };
        monotonic.start();
        context.nowMs = [this] { return monotonic.elapsed(); };
    }

    // Takes on an accepted connection unless its address has as many open already.
    bool admit(LiveSocket* socket);

    LiveContext context;
    QElapsedTimer monotonic;
    LiveBacklog* backlog = nullptr;
    // Connections in their handshake by "address port", so the peer made of one finds its socket.
    QHash<QString, QPointer<LiveSocket>> handshaking;
    // Accepts the connections, so each gets its bounds before the WebSocket handshake.
    LiveListener* listener = nullptr;
    QWebSocketServer* server = nullptr;
    RtcEndpoint* rtc = nullptr;
    SignalingEndpoint* signaling = nullptr;
    QList<QPointer<LivePeer>> peers;
    quint64 violations = 0;
    // A connection that never finishes its handshake would hold a descriptor for good.
    int handshakeTimeoutMs = 5000;
    int maxConnectionsPerAddress = 128;
    QHash<QString, int> connectionsPerAddress; // open sockets, handshakes under way included
    bool capLogged = false;
};

bool LiveService::Private::admit(LiveSocket* socket)
{
    const QString address = socket->peerAddress().toString();
    int& count = connectionsPerAddress[address];
    if (count >= maxConnectionsPerAddress) {
        // Logged once per run of refusals, not once per connection of a flood.
        if (!capLogged)
            qCWarning(lcLive).noquote() << "refusing connections from" << address << "- it has" << count << "open";
        capLogged = true;
        socket->abort();
        socket->deleteLater();
        return false;
    }
    ++count;
    // Freed once, when the connection ends or its socket goes, whichever comes first.
    auto release = [this, address, released = std::make_shared<bool>(false)] {
        if (*released)
            return;
        *released = true;
        capLogged = false;
        if (--connectionsPerAddress[address] <= 0)
            connectionsPerAddress.remove(address);
    };
    QObject::connect(socket, &QAbstractSocket::disconnected, listener, release);
    QObject::connect(socket, &QObject::destroyed, listener, release);
    return true;
}

namespace {

QString peerName(const QString& address, quint16 port)
{
    return address + QLatin1Char(' ') + QString::number(port);
}

} // namespace

LiveService::LiveService(const QByteArray& secret, QObject* parent) : QObject(parent), d(new Private(secret))
{
    d->backlog = new LiveBacklog(this);
    d->backlog->setLimitBytes(d->context.totalBacklogLimitBytes);
    d->listener = new LiveListener(this);
    d->listener->setBacklogLimitBytes(d->context.hardBacklogLimitBytes);
    d->listener->setBacklog(d->backlog);
    d->server = new QWebSocketServer(QStringLiteral("tolvane-devcloud"), QWebSocketServer::NonSecureMode, this);
    d->rtc = new RtcEndpoint(d->context, this);
    d->signaling = new SignalingEndpoint(d->context, this);

    connect(d->listener, &QTcpServer::newConnection, this, [this] {
        while (auto* socket = static_cast<LiveSocket*>(d->listener->nextPendingConnection())) {
            if (!d->admit(socket))
                continue;
            // QWebSocketServer's own handshake timeout does not cover connections handed to it.
            socket->startHandshakeDeadline(d->handshakeTimeoutMs);
            connect(socket, &LiveSocket::protocolViolation, this, [this, socket](const QString& reason) {
                ++d->violations;
                emit protocolViolation(socket->requestPath(), reason);
            });
            const QString endpoint = peerName(socket->peerAddress().toString(), socket->peerPort());
            d->handshaking.insert(endpoint, socket);
            connect(socket, &QObject::destroyed, this, [this, endpoint] { d->handshaking.remove(endpoint); });
            d->server->handleConnection(socket); // the WebSocket server owns it from here
        }
    });
    connect(d->server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = d->server->nextPendingConnection())
            adopt(socket);
    });
    connect(d->server, &QWebSocketServer::serverError, this,
            [](QWebSocketProtocol::CloseCode code) { qCWarning(lcLive) << "handshake failed, close code" << code; });
}

LiveService::~LiveService()
{
    // Endpoints first, so no one reacts to the connections going away below.
    delete d->rtc;
    delete d->signaling;
    d->rtc = nullptr;
    d->signaling = nullptr;
    for (const QPointer<LivePeer>& peer : qAsConst(d->peers))
        delete peer.data();
    d->peers.clear();
}

bool LiveService::listen(quint16 port)
{
    if (!d->listener->listen(QHostAddress::LocalHost, port)) {
        qCWarning(lcLive).noquote() << "cannot listen on 127.0.0.1 port" << port << ":" << d->listener->errorString();
        return false;
    }
    return true;
}

quint16 LiveService::port() const
{
    return d->listener->serverPort();
}

QUrl LiveService::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port()));
}

const LiveTokens& LiveService::tokens() const
{
    return d->context.tokens;
}

void LiveService::close()
{
    d->listener->close();
    d->server->close(); // and the connections still in their handshake
    for (const QPointer<LivePeer>& peer : qAsConst(d->peers)) {
        if (peer)
            peer->abort();
    }
}

quint64 LiveService::framesDropped() const
{
    return d->context.framesDropped;
}

qint64 LiveService::peakBacklogBytes() const
{
    return d->context.peakBacklogBytes;
}

quint64 LiveService::protocolViolations() const
{
    return d->violations;
}

int LiveService::dropSignalingAccount(const QString& account)
{
    return d->signaling->dropAccount(account);
}

int LiveService::connectionCount() const
{
    int count = 0;
    for (const QPointer<LivePeer>& peer : qAsConst(d->peers)) {
        if (peer && peer->isOpen())
            ++count;
    }
    return count;
}

void LiveService::setVideoBacklogLimitBytes(qint64 bytes)
{
    d->context.videoBacklogLimitBytes = bytes;
}

qint64 LiveService::videoBacklogLimitBytes() const
{
    return d->context.videoBacklogLimitBytes;
}

void LiveService::setBacklogCloseLimitBytes(qint64 bytes)
{
    d->context.hardBacklogLimitBytes = bytes;
    d->listener->setBacklogLimitBytes(bytes);
}

qint64 LiveService::backlogCloseLimitBytes() const
{
    return d->context.hardBacklogLimitBytes;
}

void LiveService::setTotalBacklogLimitBytes(qint64 bytes)
{
    d->context.totalBacklogLimitBytes = bytes;
    d->backlog->setLimitBytes(bytes);
}

qint64 LiveService::totalBacklogLimitBytes() const
{
    return d->context.totalBacklogLimitBytes;
}

qint64 LiveService::bytesWaiting() const
{
    return d->backlog->totalBytes();
}

qint64 LiveService::peakBytesWaiting() const
{
    return d->backlog->peakTotalBytes();
}

quint64 LiveService::connectionsDroppedForTotalBacklog() const
{
    return d->backlog->droppedCount();
}

quint64 LiveService::memoryTrims() const
{
    return d->backlog->trimCount();
}

qint64 LiveService::peakBytesHeldBeforeLogin() const
{
    return d->backlog->peakHeldBeforeLoginBytes();
}

void LiveService::setHandshakeTimeoutMs(int ms)
{
    d->handshakeTimeoutMs = ms;
}

int LiveService::handshakeTimeoutMs() const
{
    return d->handshakeTimeoutMs;
}

void LiveService::setMaxConnectionsPerAddress(int count)
{
    d->maxConnectionsPerAddress = count;
}

int LiveService::maxConnectionsPerAddress() const
{
    return d->maxConnectionsPerAddress;
}

void LiveService::setMembershipCheck(MembershipCheck check)
{
    d->context.admits = std::move(check);
}

void LiveService::setSendLimit(int perSecond, int burst)
{
    d->context.sendPerSecond = perSecond;
    d->context.sendBurst = burst;
}

void LiveService::setSendByteLimit(int bytesPerSecond, int burst)
{
    d->context.sendBytesPerSecond = bytesPerSecond;
    d->context.sendByteBurst = burst;
}

int LiveService::sendBytesPerSecond() const
{
    return d->context.sendBytesPerSecond;
}

int LiveService::sendByteBurst() const
{
    return d->context.sendByteBurst;
}

quint64 LiveService::messagesOverByteLimit() const
{
    return d->context.messagesOverByteLimit;
}

int LiveService::sendPerSecond() const
{
    return d->context.sendPerSecond;
}

int LiveService::sendBurst() const
{
    return d->context.sendBurst;
}

quint64 LiveService::messagesOverLimit() const
{
    return d->context.messagesOverLimit;
}

namespace {

std::pair<int*, int*> eventLimitOf(LiveContext& context, LiveService::EventKind kind)
{
    switch (kind) {
    case LiveService::EventKind::Presence: return {&context.presencePerSecond, &context.presenceBurst};
    case LiveService::EventKind::Mutes: return {&context.mutePerSecond, &context.muteBurst};
    case LiveService::EventKind::AudioLevel: return {&context.levelPerSecond, &context.levelBurst};
    case LiveService::EventKind::VideoFrame: break;
    }
    return {&context.framePerSecond, &context.frameBurst};
}

} // namespace

void LiveService::setEventLimit(EventKind kind, int perSecond, int burst)
{
    const auto limit = eventLimitOf(d->context, kind);
    *limit.first = perSecond;
    *limit.second = burst;
}

int LiveService::eventPerSecond(EventKind kind) const
{
    return *eventLimitOf(d->context, kind).first;
}

int LiveService::eventBurst(EventKind kind) const
{
    return *eventLimitOf(d->context, kind).second;
}

quint64 LiveService::eventsHeld() const
{
    return d->context.eventsHeld;
}

quint64 LiveService::framesOverLimit() const
{
    return d->context.framesOverLimit;
}

void LiveService::setSendLimitClock(std::function<qint64()> nowMs)
{
    d->context.nowMs = std::move(nowMs);
}

void LiveService::setClock(std::function<qint64()> nowSecs)
{
    d->context.nowSecs = std::move(nowSecs);
}

void LiveService::adopt(QWebSocket* socket)
{
    const QString path = socket->requestUrl().path();
    LivePeer::Endpoint endpoint;
    if (path == QLatin1String("/rtc")) {
        endpoint = LivePeer::Endpoint::Rtc;
    } else if (path == QLatin1String("/signaling")) {
        endpoint = LivePeer::Endpoint::Signaling;
    } else {
        qCWarning(lcLive).noquote() << "closing a connection to the unknown path" << path.left(64);
        ++d->violations;
        // Owned by the service until it has gone, so a client that never answers the close is not leaked.
        socket->setParent(this);
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown endpoint"));
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }

    LiveSocket* transport = d->handshaking.take(peerName(socket->peerAddress().toString(), socket->peerPort())).data();
    auto* peer = new LivePeer(socket, transport, endpoint, d->context.hardBacklogLimitBytes, this);
    // Forget peers that are already gone, so the list does not grow with every connection made.
    d->peers.removeAll(QPointer<LivePeer>());
    d->peers.append(peer);
    connect(peer, &LivePeer::violated, this, [this, endpoint](LivePeer*, const QString& reason) {
        ++d->violations;
        emit protocolViolation(
            endpoint == LivePeer::Endpoint::Rtc ? QStringLiteral("/rtc") : QStringLiteral("/signaling"), reason);
    });
    if (endpoint == LivePeer::Endpoint::Rtc)
        d->rtc->adopt(peer);
    else
        d->signaling->adopt(peer);
}
