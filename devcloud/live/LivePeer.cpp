#include "LivePeer.h"

#include "LiveErrorCodes.h"
#include "LiveLog.h"
#include "LiveSocket.h"

#include "LiveCodec.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

using liveproto::Kind;

namespace {

// Longest a closing handshake may take before the connection is dropped.
constexpr int kCloseGraceMs = 3000;

bool clientMaySend(LivePeer::Endpoint endpoint, Kind kind)
{
    switch (kind) {
    case Kind::Error: return true;
    case Kind::RtcJoin:
    case Kind::RtcLeave:
    case Kind::RtcMuteState:
    case Kind::RtcStreamMessage:
    case Kind::RtcVideoFrame:
    case Kind::RtcAudioLevel: return endpoint == LivePeer::Endpoint::Rtc;
    case Kind::SigLogin:
    case Kind::SigLogout:
    case Kind::SigChannelJoin:
    case Kind::SigChannelLeave:
    case Kind::SigChannelSend:
    case Kind::SigInstantSend:
    case Kind::SigSetAttr:
    case Kind::SigGetUserAttrAll: return endpoint == LivePeer::Endpoint::Signaling;
    default: return false;
    }
}

bool carriesPayload(Kind kind)
{
    return kind == Kind::RtcStreamMessage || kind == Kind::RtcVideoFrame;
}

} // namespace

LivePeer::LivePeer(QWebSocket* socket, LiveSocket* transport, Endpoint endpoint, qint64 hardBacklogLimitBytes,
                   QObject* parent)
    : QObject(parent), m_socket(socket), m_transport(transport), m_endpoint(endpoint),
      m_hardBacklogLimitBytes(hardBacklogLimitBytes)
{
    m_socket->setParent(this);
    m_description = QStringLiteral("%1 %2:%3")
                        .arg(endpoint == Endpoint::Rtc ? QStringLiteral("/rtc") : QStringLiteral("/signaling"),
                             m_socket->peerAddress().toString())
                        .arg(m_socket->peerPort());

    // The transport closes a connection at the header of a message over these, before holding its payload;
    // the WebSocket layer's own limits count where the transport no longer follows the frames.
    m_socket->setMaxAllowedIncomingMessageSize(quint64(LiveSocket::kMaxMessageBytesBeforeLogin));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(LiveSocket::kMaxMessageBytesBeforeLogin));
    if (m_transport)
        m_transport->setMaxMessageBytes(maxMessageBytes());

    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &LivePeer::onBinaryMessage);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &LivePeer::onTextMessage);
    connect(m_socket, &QWebSocket::disconnected, this, &LivePeer::onDisconnected);
}

LivePeer::~LivePeer()
{
    // The socket is deleted with this object; it must not call back into a half-destroyed peer.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
}

QString LivePeer::describe() const
{
    return m_description;
}

qint64 LivePeer::maxMessageBytes() const
{
    // Signalling messages have no payload; only the media endpoint takes messages up to the codec's limit.
    return m_endpoint == Endpoint::Rtc ? liveproto::LiveCodec::kMaxMessageBytes
                                       : liveproto::LiveCodec::kHeaderBytes + liveproto::LiveCodec::kMaxBodyBytes;
}

void LivePeer::markLoggedIn()
{
    if (m_loginTimer != nullptr) {
        delete m_loginTimer;
        m_loginTimer = nullptr;
    }
    m_socket->setMaxAllowedIncomingMessageSize(quint64(maxMessageBytes()));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(maxMessageBytes()));
    if (m_transport)
        m_transport->markLoggedIn();
    if (!m_loggedIn) {
        m_loggedIn = true;
        emit loggedIn(this);
    }
}

void LivePeer::startLoginDeadline(int timeoutMs)
{
    if (m_loggedIn || !m_open)
        return;
    delete m_loginTimer;
    m_loginTimer = new QTimer(this);
    m_loginTimer->setSingleShot(true);
    connect(m_loginTimer, &QTimer::timeout, this, [this] {
        m_loginTimer->deleteLater();
        m_loginTimer = nullptr;
        if (m_loggedIn || !m_open)
            return;
        emit loginDeadlinePassed(this);
        abort();
    });
    m_loginTimer->start(timeoutMs);
}

void LivePeer::send(Kind kind, const QJsonObject& body, const QByteArray& payload)
{
    if (m_open)
        sendEncoded(liveproto::LiveCodec::encode(kind, body, payload));
}

void LivePeer::sendEncoded(const QByteArray& bytes)
{
    if (!m_open)
        return;
    // Through the transport's outbox, which bounds what waits and counts it as it is.
    if (m_transport) {
        m_transport->sendMessage(bytes);
        return;
    }
    m_socket->sendBinaryMessage(bytes);
    if (m_socket->bytesToWrite() > m_hardBacklogLimitBytes) {
        // Dropped at once: a closing handshake would wait behind everything it is not reading.
        qCWarning(lcLive).noquote() << "dropping" << m_description << "- it stopped reading";
        abort();
    }
}

void LivePeer::sendFrom(const QString& sender, Kind kind, const QJsonObject& body, const QByteArray& payload)
{
    if (m_open)
        sendEncodedFrom(sender, liveproto::LiveCodec::encode(kind, body, payload));
}

void LivePeer::sendEncodedFrom(const QString& sender, const QByteArray& bytes)
{
    if (!m_open)
        return;
    if (m_transport) {
        m_transport->sendFrom(sender, bytes);
        return;
    }
    // Without a transport of the service's (never in the service itself): in order with everything.
    sendEncoded(bytes);
}

void LivePeer::setFrameDelivery(LiveSocket::FrameDelivery delivery)
{
    if (m_transport)
        m_transport->setFrameDelivery(delivery);
}

bool LivePeer::sendLatestFrame(quint64 source, const LiveSocket::VideoFrame& frame, qint64 beginLimitBytes)
{
    if (!m_open)
        return false;
    if (m_transport)
        return m_transport->sendLatest(source, frame, beginLimitBytes);
    // Without a transport of the service's (never in the service itself): whole, skipped while one waits.
    if (m_socket->bytesToWrite() > beginLimitBytes)
        return true;
    sendEncoded(frame.encoded);
    return false;
}

void LivePeer::holdReading()
{
    if (m_transport)
        m_transport->holdReading();
}

void LivePeer::resumeReading()
{
    if (m_transport)
        m_transport->resumeReading();
}

qint64 LivePeer::bytesWaiting() const
{
    return m_transport ? m_transport->bytesHeld() : m_socket->bytesToWrite();
}

void LivePeer::dropFrames()
{
    if (m_transport)
        m_transport->dropFrames();
}

qint64 LivePeer::frameBytesWaiting() const
{
    return m_transport ? m_transport->frameBytesHeld() : 0;
}

void LivePeer::refuse(const QString& reason)
{
    if (!m_open)
        return;
    qCWarning(lcLive).noquote() << "closing" << m_description << "-" << reason;
    emit violated(this, reason);
    endSoon(LiveErrorCodes::ProtocolViolation, reason, true);
}

void LivePeer::closeWith(int code, const QString& message)
{
    if (m_open)
        endSoon(code, message, true);
}

void LivePeer::closeAfterAnswer()
{
    if (m_open)
        endSoon(0, QString(), false);
}

void LivePeer::abort()
{
    m_open = false;
    m_closedByUs = true;
    m_socket->abort();
    QMetaObject::invokeMethod(this, &LivePeer::announceGone, Qt::QueuedConnection);
}

void LivePeer::onBinaryMessage(const QByteArray& bytes)
{
    // A closing socket may still hand over what it had already buffered.
    if (!m_open)
        return;
    liveproto::LiveMessage message;
    QString error;
    if (!liveproto::LiveCodec::decode(bytes, &message, &error)) {
        refuse(error);
        return;
    }
    if (!clientMaySend(m_endpoint, message.kind)) {
        refuse(QStringLiteral("%1 is not a client message of this endpoint")
                   .arg(QLatin1String(liveproto::kindName(message.kind))));
        return;
    }
    if (!message.payload.isEmpty() && !carriesPayload(message.kind)) {
        refuse(QStringLiteral("%1 carries no payload").arg(QLatin1String(liveproto::kindName(message.kind))));
        return;
    }
    if (message.kind == Kind::Error) {
        // Once per connection: it is not answered, but a line for each would let it flood the log.
        if (!m_errorLogged) {
            qCInfo(lcLive).noquote() << m_description << "reports error"
                                     << message.body.value(QLatin1String("code")).toInt();
        }
        m_errorLogged = true;
        return;
    }
    emit messageReceived(this, message);
}

void LivePeer::onTextMessage(const QString&)
{
    if (m_open)
        refuse(QStringLiteral("text frame"));
}

void LivePeer::onDisconnected()
{
    if (m_open && !m_closedByUs && m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData &&
        !(m_transport && m_transport->hasRefused())) {
        // The socket closed itself on an oversized message or frame (the transport reports its own).
        qCWarning(lcLive).noquote() << "closed" << m_description << "- message over the size limit";
        emit violated(this, QStringLiteral("message over the size limit"));
    }
    m_open = false;
    // Announced from the event loop, and before the peer goes, so listeners can still read it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            announceGone();
            deleteLater();
        },
        Qt::QueuedConnection);
}

void LivePeer::endSoon(int errorCode, const QString& message, bool sendError)
{
    if (sendError) {
        sendEncoded(liveproto::LiveCodec::encode(
            Kind::Error, QJsonObject{{QStringLiteral("code"), errorCode}, {QStringLiteral("message"), message}}));
    }
    // What waits goes before the close.
    if (m_transport)
        m_transport->flushOutbox();
    m_open = false;
    m_closedByUs = true;
    m_socket->close(errorCode == LiveErrorCodes::ProtocolViolation ? QWebSocketProtocol::CloseCodeProtocolError
                                                                   : QWebSocketProtocol::CloseCodeNormal,
                    message.left(100));
    if (m_closeTimer == nullptr) {
        m_closeTimer = new QTimer(this);
        m_closeTimer->setSingleShot(true);
        connect(m_closeTimer, &QTimer::timeout, m_socket, &QWebSocket::abort);
        m_closeTimer->start(kCloseGraceMs);
    }
    QMetaObject::invokeMethod(this, &LivePeer::announceGone, Qt::QueuedConnection);
}

void LivePeer::announceGone()
{
    if (m_goneAnnounced)
        return;
    m_goneAnnounced = true;
    emit gone(this);
}
