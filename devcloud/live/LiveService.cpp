#include "LiveService.h"

#include "LiveBacklog.h"
#include "LiveContext.h"
#include "LiveErrorCodes.h"
#include "LiveListener.h"
#include "LiveLog.h"
#include "LiveLogBudget.h"
#include "LivePeer.h"
#include "LiveSocket.h"
#include "RtcEndpoint.h"
#include "SignalingEndpoint.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <memory>
#include <utility>

#include <malloc.h>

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
    // Counts an accepted connection among those that have not logged in, making room first.
    void awaitLogin(LiveSocket* socket);
    void loggedIn(LiveSocket* socket);
    // Drops the oldest connection that has not logged in; false when there is none.
    bool dropOldestBeforeLogin();
    void noteLoginDeadline();
    void noteGoneBeforeLogin();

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
    // An honest client logs in within milliseconds; 10 s leaves room for a machine under load.
    int loginTimeoutMs = 10000;
    // At about 25 KB each (sockets, their buffers, the WebSocket layer), 1,000 of them cost the
    // service about 25 MB, and fit under the descriptor limit devcloud sets itself.
    int maxConnectionsBeforeLogin = 1000;
    // Connections that have not logged in, oldest first, by the order they were accepted in.
    QMap<quint64, QPointer<LiveSocket>> beforeLogin;
    QHash<LiveSocket*, quint64> beforeLoginOrder;
    quint64 nextOrder = 0;
    quint64 deadlinesPassed = 0;
    quint64 droppedBeforeLogin = 0;
    // Logged once a run, with a count at its end, rather than one line per idle connection.
    QElapsedTimer deadlineLogged;
    quint64 deadlinesPassedLogged = 0;
    QElapsedTimer boundLogged;
    quint64 droppedBeforeLoginLogged = 0;
    // Connections that had not logged in and went since memory was last given back: the allocator keeps
    // what a crowd of them held (about 25 KB each) unless told, and the next crowd would add to it.
    int goneBeforeLogin = 0;
    QTimer* trim = nullptr;
};

void LiveService::Private::awaitLogin(LiveSocket* socket)
{
    while (beforeLogin.size() >= std::max(maxConnectionsBeforeLogin, 1) && dropOldestBeforeLogin()) {
    }
    const quint64 order = nextOrder++;
    beforeLogin.insert(order, socket);
    beforeLoginOrder.insert(socket, order);
    // The socket goes with its connection, logged in or not.
    QObject::connect(socket, &QObject::destroyed, listener, [this, socket] { loggedIn(socket); });
    QObject::connect(socket, &QAbstractSocket::disconnected, listener, [this, socket] { loggedIn(socket); });
}

void LiveService::Private::loggedIn(LiveSocket* socket)
{
    const auto it = beforeLoginOrder.find(socket);
    if (it == beforeLoginOrder.end())
        return;
    beforeLogin.remove(it.value());
    beforeLoginOrder.erase(it);
    noteGoneBeforeLogin();
}

void LiveService::Private::noteGoneBeforeLogin()
{
    // Once a second at most, after a few hundred have gone: a trim walks the whole heap.
    if (++goneBeforeLogin >= 256 && !trim->isActive())
        trim->start();
}

bool LiveService::Private::dropOldestBeforeLogin()
{
    if (beforeLogin.isEmpty())
        return false;
    const QPointer<LiveSocket> oldest = beforeLogin.first();
    beforeLogin.erase(beforeLogin.begin());
    if (!oldest)
        return true;
    beforeLoginOrder.remove(oldest.data());
    ++droppedBeforeLogin;
    noteGoneBeforeLogin();
    if (!boundLogged.isValid() || boundLogged.elapsed() >= 10000) {
        const LiveLogBudget::Scope service(LiveLogBudget::Pool::Service);
        qCWarning(lcLive).noquote() << "dropping the oldest connections that have not logged in, to stay at"
                                    << maxConnectionsBeforeLogin << "of them;"
                                    << (droppedBeforeLogin - droppedBeforeLoginLogged) << "dropped since the last note";
        boundLogged.start();
        droppedBeforeLoginLogged = droppedBeforeLogin;
    }
    // From the event loop, as the backlog drops a connection: not inside the WebSocket layer's calls.
    // The WebSocket server is told nothing more of it: it would read the handshake of a closed socket.
    QObject::disconnect(oldest.data(), nullptr, server, nullptr);
    QMetaObject::invokeMethod(
        oldest.data(),
        [this, socket = oldest] {
            if (!socket)
                return;
            socket->abort();
            // Still in its handshake, it is nobody else's to delete.
            if (socket->parent() == listener)
                socket->deleteLater();
        },
        Qt::QueuedConnection);
    return true;
}

void LiveService::Private::noteLoginDeadline()
{
    ++deadlinesPassed;
    if (!deadlineLogged.isValid() || deadlineLogged.elapsed() >= 10000) {
        const LiveLogBudget::Scope service(LiveLogBudget::Pool::Service);
        qCInfo(lcLive).noquote() << "dropping connections that did not log in within" << loginTimeoutMs << "ms;"
                                 << (deadlinesPassed - deadlinesPassedLogged) << "since the last note";
        deadlineLogged.start();
        deadlinesPassedLogged = deadlinesPassed;
    }
}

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
    d->trim = new QTimer(this);
    d->trim->setSingleShot(true);
    d->trim->setInterval(1000);
    connect(d->trim, &QTimer::timeout, this, [this] {
        d->goneBeforeLogin = 0;
        malloc_trim(0);
    });
    d->listener = new LiveListener(this);
    d->listener->setBacklogLimitBytes(d->context.hardBacklogLimitBytes);
    d->listener->setBacklog(d->backlog);
    d->server = new QWebSocketServer(QStringLiteral("tolvane-devcloud"), QWebSocketServer::NonSecureMode, this);
    d->rtc = new RtcEndpoint(d->context, this);
    d->signaling = new SignalingEndpoint(d->context, this);

    connect(d->listener, &LiveListener::accepted, this, [this](LiveSocket* socket) {
        if (!d->admit(socket))
            return;
        d->awaitLogin(socket);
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
    });
    // Out of descriptors: what has not logged in makes room for what may.
    d->listener->setMakeRoom([this] { return d->dropOldestBeforeLogin(); });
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
    if (!d->listener->listenLocal(port)) {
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
    d->listener->stop();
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

void LiveService::setLoginTimeoutMs(int ms)
{
    d->loginTimeoutMs = ms;
}

int LiveService::loginTimeoutMs() const
{
    return d->loginTimeoutMs;
}

void LiveService::setMaxConnectionsBeforeLogin(int count)
{
    d->maxConnectionsBeforeLogin = count;
}

int LiveService::maxConnectionsBeforeLogin() const
{
    return d->maxConnectionsBeforeLogin;
}

int LiveService::connectionsBeforeLogin() const
{
    return d->beforeLogin.size();
}

quint64 LiveService::loginDeadlinesPassed() const
{
    return d->deadlinesPassed;
}

quint64 LiveService::droppedBeforeLogin() const
{
    return d->droppedBeforeLogin;
}

quint64 LiveService::acceptFailures() const
{
    return d->listener->acceptFailures();
}

void LiveService::setDescriptorsForOthers(int descriptors)
{
    d->listener->setDescriptorsForOthers(descriptors);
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

qint64 LiveService::peakChannelRelaysPerPass() const
{
    return d->context.fanOut.peakSpentPerPass();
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
    connect(peer, &LivePeer::loggedIn, this, [this, transport = QPointer<LiveSocket>(transport)] {
        if (transport)
            d->loggedIn(transport.data());
    });
    connect(peer, &LivePeer::loginDeadlinePassed, this, [this] { d->noteLoginDeadline(); });
    peer->startLoginDeadline(d->loginTimeoutMs);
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
