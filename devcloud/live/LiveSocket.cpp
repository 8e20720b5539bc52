#include "LiveSocket.h"

#include "LiveBacklog.h"
#include "LiveLog.h"

#include "LiveCodec.h"

#include <QHostAddress>
#include <QTimer>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// Longest the closing of a refused connection may take before it is dropped.
constexpr int kCloseGraceMs = 3000;
// What the socket reads ahead of the WebSocket layer beyond the frame it is receiving: a service that
// falls behind its clients leaves the rest in the kernel, which then slows the clients down, instead of
// holding everything they send.
constexpr qint64 kReadAheadBytes = 64 * 1024;
// The same for a connection that has not logged in: it has nothing to send but its login, and each of the
// connections an address may open holds this much.
constexpr qint64 kReadAheadBytesBeforeLogin = 4 * 1024;
// Writes of at least this size go straight to the kernel when nothing waits before them: a video
// frame, even a small one, is several kilobytes; a channel or stream message's body a few hundred bytes,
// a frame header a few.
constexpr qint64 kDirectWriteBytes = 2 * 1024;
// Linux TCP states (tcp_info.tcpi_state) after the peer's FIN.
constexpr quint8 kTcpTimeWait = 6;
constexpr quint8 kTcpCloseWait = 8;
constexpr quint8 kTcpLastAck = 9;
constexpr quint8 kTcpClosing = 11;

} // namespace

LiveSocket::LiveSocket(qint64 backlogLimitBytes, LiveBacklog* backlog, QObject* parent)
    : QTcpSocket(parent), m_backlogLimitBytes(backlogLimitBytes), m_backlog(backlog),
      m_maxMessageBytes(liveproto::LiveCodec::kMaxMessageBytes)
{
    // The upgrade request fits, and no more; frames raise it as they come.
    setReadBufferSize(kMaxRequestBytes);
    // Connected first and directly, so it sees every arrival before anyone reads it.
    connect(this, &QIODevice::readyRead, this, &LiveSocket::inspectArrivals);
    connect(this, &QIODevice::bytesWritten, this, &LiveSocket::reportBacklog);
    // Whatever waited is discarded with the connection.
    connect(this, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState && m_backlog)
            m_backlog->remove(this);
    });
}

LiveSocket::~LiveSocket()
{
    // QAbstractSocket's destructor closes a connection still open and says so, after this object's
    // members are gone.
    disconnect(this, &QAbstractSocket::stateChanged, this, nullptr);
    if (m_backlog)
        m_backlog->remove(this);
}

void LiveSocket::dropNotReading()
{
    if (m_overBacklog)
        return;
    m_overBacklog = true;
    // LiveBacklog logs the run of drops once; one line per connection would be a line per flooder.
    qCDebug(lcLive).noquote() << "dropping" << describe() << "- it holds the most of what waits unsent";
    QMetaObject::invokeMethod(
        this, [this] { abort(); }, Qt::QueuedConnection);
}

void LiveSocket::reportBacklog()
{
    if (m_overBacklog || !m_backlog)
        return;
    const qint64 waiting = QTcpSocket::bytesToWrite();
    if (waiting == m_reportedBytes)
        return;
    m_reportedBytes = waiting;
    m_backlog->update(this, waiting);
}

bool LiveSocket::adoptDescriptor(qintptr descriptor)
{
    return setSocketDescriptor(descriptor);
}

void LiveSocket::startHandshakeDeadline(int timeoutMs)
{
    auto* deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, deadline] {
        deadline->deleteLater();
        if (m_answered || state() != QAbstractSocket::ConnectedState)
            return;
        qCWarning(lcLive).noquote() << "dropping" << describe() << "- no WebSocket handshake in time";
        abort();
    });
    deadline->start(timeoutMs);
}

qint64 LiveSocket::bytesAvailable() const
{
    const qint64 buffered = QTcpSocket::bytesAvailable();
    const qint64 bound = readBufferSize();
    // A socket stops reading when its buffer reaches the bound and starts again only when the bound
    // changes; the WebSocket layer takes a frame only once it has come whole. Setting the bound again
    // lets the socket read on whenever there is room.
    if (bound > 0 && buffered < bound && state() == QAbstractSocket::ConnectedState) {
        auto* self = const_cast<LiveSocket*>(this);
        self->setReadBufferSize(bound + 1);
        self->setReadBufferSize(bound);
    }
    return buffered;
}

qint64 LiveSocket::writeData(const char* data, qint64 size)
{
    // The service writes nothing before its answer to the upgrade request (accepted or not).
    m_answered = true;
    // Dropped: the connection goes as soon as the event loop runs.
    if (m_overBacklog)
        return size;
    // Large writes (video frames) go straight to the kernel while nothing waits before them. The
    // socket's own buffer takes a block of the write's size for every write it holds, so a video frame
    // relayed to a dozen receivers would otherwise cost a dozen frame-sized blocks, each freed once
    // sent: what a receiver that keeps up is sent never waits here. Small writes (a message's frame
    // header, channel messages) wait in the buffer, which the event loop sends once per pass: written
    // one by one, each was a system call and a packet of its own, two per message and receiver, which
    // made the relay of channel messages many times slower than the messages' own work. Not on a
    // refused connection: its closing frame has to wait in the buffer, so the close waits for it while
    // the frames before the broken one are still served.
    const bool large =
        size >= kDirectWriteBytes && m_stage != Stage::Refused && state() == QAbstractSocket::ConnectedState;
    // What waits before a large write (its frame header, just written) is sent first, if the kernel
    // takes it, so the frame itself can follow straight on.
    if (large && QTcpSocket::bytesToWrite() > 0)
        flush();
    qint64 direct = 0;
    if (large && QTcpSocket::bytesToWrite() == 0) {
        const ssize_t sent = ::send(int(socketDescriptor()), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            direct = sent;
        if (direct == size)
            return size;
    }
    // The rest (or, on an error, all of it) waits, and the socket reports the error as it would.
    const qint64 written = QTcpSocket::writeData(data + direct, size - direct);
    if (written < 0)
        return direct > 0 ? direct : written;
    if (bytesToWrite() > m_backlogLimitBytes) {
        m_overBacklog = true;
        if (m_backlog)
            m_backlog->remove(this);
        qCWarning(lcLive).noquote() << "dropping" << describe() << "- it stopped reading";
        // Not here: the WebSocket layer may be in the middle of answering a frame.
        QMetaObject::invokeMethod(
            this, [this] { abort(); }, Qt::QueuedConnection);
    } else {
        reportBacklog();
    }
    return direct + written;
}

QString LiveSocket::describe() const
{
    return peerAddress().toString() + QLatin1Char(':') + QString::number(peerPort());
}

qint64 LiveSocket::receivedBytes() const
{
    // What the kernel received in order, less what still waits in its queue. Asked twice around
    // the queue's length, so a segment arriving in between is not miscounted.
    const int descriptor = int(socketDescriptor());
    for (int attempt = 0; attempt < 8; ++attempt) {
        tcp_info before{};
        tcp_info after{};
        socklen_t beforeLength = sizeof before;
        socklen_t afterLength = sizeof after;
        int queued = 0;
        if (getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &before, &beforeLength) != 0 ||
            ioctl(descriptor, SIOCINQ, &queued) != 0 ||
            getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &after, &afterLength) != 0 ||
            beforeLength < socklen_t(offsetof(tcp_info, tcpi_bytes_received) + sizeof before.tcpi_bytes_received)) {
            return -1;
        }
        if (before.tcpi_bytes_received != after.tcpi_bytes_received || before.tcpi_state != after.tcpi_state)
            continue;
        // The kernel counts the peer's FIN as one byte received, though it is none to read.
        const bool finReceived = after.tcpi_state == kTcpCloseWait || after.tcpi_state == kTcpLastAck ||
                                 after.tcpi_state == kTcpClosing || after.tcpi_state == kTcpTimeWait;
        return qint64(after.tcpi_bytes_received) - queued - (finReceived ? 1 : 0);
    }
    return -1;
}

void LiveSocket::inspectArrivals()
{
    if (m_stage == Stage::Refused || m_stage == Stage::Dropped || m_stage == Stage::Blind)
        return;
    const qint64 received = receivedBytes();
    const qint64 buffered = QTcpSocket::bytesAvailable();
    const qint64 consumed = received - buffered; // stream offset of the buffer's first byte
    if (received < 0 || consumed < 0 || consumed > m_inspectedBytes) {
        // Seen only as a connection ends, when the kernel counts its FIN in ways not foreseen here.
        qCInfo(lcLive).noquote() << "no longer following the frames of" << describe();
        m_stage = Stage::Blind;
        // Frames of any size must still get through whole.
        setReadBufferSize(0);
        return;
    }
    const qint64 fresh = received - m_inspectedBytes;
    if (fresh <= 0)
        return;
    // Inside a payload that goes on past what arrived: nothing to look at.
    if (m_stage == Stage::Payload && m_payloadLeftBytes >= quint64(fresh)) {
        m_payloadLeftBytes -= quint64(fresh);
        m_inspectedBytes = received;
        if (m_payloadLeftBytes == 0)
            frameEnded();
        noteHeld(received, consumed);
        return;
    }
    const QByteArray bytes = peek(buffered);
    const qint64 freshAt = m_inspectedBytes - consumed;
    const qint64 good = inspect(bytes.constData() + freshAt, fresh);
    m_inspectedBytes += good;
    noteHeld(received, consumed);
    if (m_stage == Stage::Refused)
        refuse(freshAt + good, m_refusal, m_refusalReason);
}

qint64 LiveSocket::inspect(const char* data, qint64 size)
{
    qint64 at = 0;
    while (at < size) {
        switch (m_stage) {
        case Stage::Request:
            // Byte by byte up to the blank line: the request is short and read once.
            m_pending.append(data[at++]);
            if (m_pending.endsWith("\r\n\r\n")) {
                // "GET <path> HTTP/1.1"
                const QList<QByteArray> words = m_pending.left(m_pending.indexOf("\r\n")).split(' ');
                m_requestPath = QString::fromLatin1(words.value(1).left(64));
                m_pending.clear();
                m_stage = Stage::FrameHeader;
                setReadBufferSize(kReadAheadBytesBeforeLogin);
            } else if (m_pending.size() >= kMaxRequestBytes) {
                // The read buffer holds no more, and QWebSocketServer would wait for the rest until the
                // handshake's deadline.
                m_pending.clear();
                m_stage = Stage::Dropped;
                qCWarning(lcLive).noquote()
                    << "dropping" << describe() << "- its upgrade request runs past" << kMaxRequestBytes << "bytes";
                // After QWebSocketServer's look at the request, queued behind this arrival: it reads a
                // closed socket with a warning of its own.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        QMetaObject::invokeMethod(
                            this, [this] { abort(); }, Qt::QueuedConnection);
                    },
                    Qt::QueuedConnection);
                return size;
            }
            break;
        case Stage::FrameHeader: {
            m_pending.append(data[at++]);
            if (m_pending.size() < 2)
                break;
            const auto second = quint8(m_pending.at(1));
            // The frame began where its header did, perhaps in an earlier arrival.
            const qint64 frameStart = at - m_pending.size();
            // Refused frames and all after them are taken out before the WebSocket layer reads them.
            auto refuseFrame = [&](Refusal refusal, const QString& reason) {
                m_pending.clear();
                m_stage = Stage::Refused;
                m_refusal = refusal;
                m_refusalReason = reason;
                return qMax<qint64>(frameStart, 0);
            };
            if ((second & 0x80) == 0)
                return refuseFrame(Refusal::ProtocolViolation, QStringLiteral("unmasked client frame"));
            const quint8 shortLength = second & 0x7f;
            const int extensionBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
            if (m_pending.size() < 2 + extensionBytes + 4)
                break;
            quint64 length = shortLength;
            if (extensionBytes > 0) {
                length = 0;
                for (int i = 0; i < extensionBytes; ++i)
                    length = (length << 8) | quint8(m_pending.at(2 + i));
            }
            const quint8 first = quint8(m_pending.at(0));
            const quint8 opcode = first & 0x0f;
            const bool control = (opcode & 0x08) != 0;
            if (control && length > quint64(kMaxControlFrameBytes)) {
                return refuseFrame(Refusal::ProtocolViolation,
                                   QStringLiteral("control frame of %1 bytes").arg(qMin<quint64>(length, 1ULL << 62)));
            }
            constexpr quint8 kPingOpcode = 0x9;
            if (opcode == kPingOpcode && !m_loggedIn && ++m_pingsBeforeLogin > kMaxPingsBeforeLogin) {
                // The WebSocket layer would answer them.
                return refuseFrame(Refusal::Policy,
                                   QStringLiteral("more than %1 pings before login").arg(kMaxPingsBeforeLogin));
            }
            if (!control) {
                constexpr quint8 kContinuationOpcode = 0x0;
                const bool continuation = opcode == kContinuationOpcode && m_messageUnderWay;
                if (!continuation) {
                    m_messageBytes = 0;
                    m_messageTakenBytes = 0;
                    m_messageUnderWay = true;
                }
                // Under the limit before this frame, so adding its length (64 bits at most) does not wrap.
                m_messageBytes += length;
                const qint64 limit =
                    m_loggedIn ? m_maxMessageBytes : qMin(kMaxMessageBytesBeforeLogin, m_maxMessageBytes);
                if (m_messageBytes > quint64(limit)) {
                    return refuseFrame(
                        Refusal::TooBig,
                        QStringLiteral("message of %1 bytes%2, over %3")
                            .arg(qMin<quint64>(m_messageBytes, 1ULL << 62))
                            .arg(continuation ? QStringLiteral(" so far") : QString(),
                                 m_loggedIn ? QString::number(limit) : QStringLiteral("%1 before login").arg(limit)));
                }
                m_frameIsData = true;
                m_frameIsFinal = (first & 0x80) != 0;
            } else {
                m_frameIsData = false;
            }
            m_pending.clear();
            m_payloadLeftBytes = length;
            allowFrame(2 + extensionBytes + 4 + qint64(length));
            if (length > 0)
                m_stage = Stage::Payload;
            else
                frameEnded();
            break;
        }
        case Stage::Payload: {
            const quint64 take = qMin<quint64>(m_payloadLeftBytes, quint64(size - at));
            at += qint64(take);
            m_payloadLeftBytes -= take;
            if (m_payloadLeftBytes == 0)
                frameEnded();
            break;
        }
        case Stage::Refused:
        case Stage::Dropped:
        case Stage::Blind: return at;
        }
    }
    return at;
}

void LiveSocket::noteHeld(qint64 receivedBytes, qint64 consumedBytes)
{
    if (m_loggedIn || !m_backlog)
        return;
    // What waits in the buffer, and the frames of a fragmented message that came whole: the WebSocket
    // layer keeps their payloads until the last one (those it has not taken yet count twice).
    const qint64 taken = m_messageUnderWay ? qint64(qMin<quint64>(m_messageTakenBytes, 1ULL << 62)) : 0;
    m_backlog->noteHeldBeforeLogin(receivedBytes - consumedBytes + taken);
}

void LiveSocket::allowFrame(qint64 frameBytes)
{
    // The WebSocket layer takes a frame only once all of it is here: room for this one whole, and a
    // little of the next.
    const qint64 bound = frameBytes + (m_loggedIn ? kReadAheadBytes : kReadAheadBytesBeforeLogin);
    if (readBufferSize() != bound)
        setReadBufferSize(bound);
}

void LiveSocket::frameEnded()
{
    m_stage = Stage::FrameHeader;
    // The WebSocket layer hands the message on and forgets it.
    if (!m_frameIsData)
        return;
    if (m_frameIsFinal) {
        m_messageUnderWay = false;
        m_messageBytes = 0;
        m_messageTakenBytes = 0;
    } else {
        m_messageTakenBytes = m_messageBytes;
    }
}

void LiveSocket::refuse(qint64 goodBytes, Refusal refusal, const QString& reason)
{
    // Takes the broken frame and all after it out of the read buffer before the WebSocket layer
    // reads it: everything is read, and the well-formed part put back in front.
    const QByteArray all = readAll();
    for (qint64 i = qMin<qint64>(goodBytes, all.size()) - 1; i >= 0; --i)
        ungetChar(all.at(int(i)));
    // No more reading from the kernel once the buffer holds anything.
    setReadBufferSize(1);
    QMetaObject::invokeMethod(
        this,
        [this, refusal, reason] {
            qCWarning(lcLive).noquote() << "closing" << describe() << "-" << reason;
            // A close frame with status 1002, 1009 or 1008, as a server sends it: unmasked.
            static const char kProtocolError[] = {'\x88', '\x02', '\x03', '\xea'};
            static const char kTooBig[] = {'\x88', '\x02', '\x03', '\xf1'};
            static const char kPolicyViolated[] = {'\x88', '\x02', '\x03', '\xf0'};
            switch (refusal) {
            case Refusal::ProtocolViolation:
                write(kProtocolError, sizeof kProtocolError);
                emit protocolViolation(reason);
                break;
            case Refusal::TooBig:
                write(kTooBig, sizeof kTooBig);
                emit protocolViolation(reason);
                break;
            case Refusal::Policy: write(kPolicyViolated, sizeof kPolicyViolated); break;
            }
            auto* grace = new QTimer(this);
            grace->setSingleShot(true);
            connect(grace, &QTimer::timeout, this, [this] { abort(); });
            grace->start(kCloseGraceMs);
            disconnectFromHost();
        },
        Qt::QueuedConnection);
}
