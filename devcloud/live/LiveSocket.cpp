#include "LiveSocket.h"

#include "LiveBacklog.h"
#include "LiveLog.h"

#include "LiveCodec.h"

#include <QHostAddress>
#include <QTimer>

#include <cstring>
#include <limits>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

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
// What the kernel may hold unsent before the outbox stops writing straight to it: past this, the next
// write waits in the socket's buffer, which the kernel takes (TCP_NOTSENT_LOWAT) once what it holds unsent
// is below this again. The kernel's send buffer grows to megabytes on its own, and what it holds can no
// longer be put behind a message that comes later: a receiver that is behind would get its messages
// behind all of it. Not for a whole frame: a message waits behind all of it anyway, and the kernel
// taking it at once lets its buffer go (the frame's receivers share it) instead of holding it here.
constexpr int kKernelUnsentBytes = 32 * 1024;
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
    // Room in the socket's buffer: what waits in the outbox goes on (and reports what waits then).
    connect(this, &QIODevice::bytesWritten, this, &LiveSocket::pumpOutbox);
    // Frames held back for the receiver's pace are tried again when the hold ends, whether or not anything
    // else is sent meanwhile.
    m_paceRetry = new QTimer(this);
    m_paceRetry->setSingleShot(true);
    connect(m_paceRetry, &QTimer::timeout, this, &LiveSocket::pumpOutbox);
    // Whatever waited is discarded with the connection.
    connect(this, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::UnconnectedState)
            return;
        discardOutbox();
        if (m_backlog)
            m_backlog->remove(this);
    });
}

LiveSocket::~LiveSocket()
{
    // QAbstractSocket reports its state as it goes, after this part of the object has.
    QObject::disconnect(this, nullptr, this, nullptr);
    discardOutbox();
    if (m_backlog)
        m_backlog->remove(this);
}

void LiveSocket::sendMessage(const QByteArray& message)
{
    enqueue(QString(), message);
}

void LiveSocket::sendFrom(const QString& sender, const QByteArray& message)
{
    // An empty name would join the messages that keep their place.
    enqueue(sender.isEmpty() ? QStringLiteral("?") : sender, message);
}

void LiveSocket::enqueue(const QString& sender, const QByteArray& message)
{
    if (m_outboxClosed || m_overBacklog)
        return;
    // Nothing waits: it is under way at once, without a queue (a receiver that keeps up never needs one).
    if (m_rounds.empty() && m_currentKind == Current::None && !m_pumping &&
        state() == QAbstractSocket::ConnectedState && QTcpSocket::bytesToWrite() < kOutboxLowWaterBytes) {
        m_current = message;
        m_currentKind = Current::Message;
        m_currentOffset = 0;
        hold(message);
        if (checkBacklogBound())
            return;
        pumpOutbox();
        return;
    }
    const bool keepsPlace = sender.isEmpty();
    if (m_rounds.empty() || m_rounds.back().keepsPlace != keepsPlace) {
        m_rounds.emplace_back();
        m_rounds.back().keepsPlace = keepsPlace;
    }
    Round& round = m_rounds.back();
    auto queue = round.bySender.find(sender);
    if (queue == round.bySender.end()) {
        round.queues.push_back(SenderQueue{sender, {}, 0});
        queue = round.bySender.insert(sender, std::prev(round.queues.end()));
        m_queueBytes += kSenderQueueBytes;
    }
    queue.value()->messages.push_back(message);
    m_queuedBytes += message.size();
    m_queueBytes += kQueuedEntryBytes;
    hold(message);
    if (checkBacklogBound())
        return;
    pumpOutbox();
}

bool LiveSocket::takeMessage(QByteArray* message)
{
    if (m_rounds.empty())
        return false;
    Round& round = m_rounds.front();
    // Deficit round robin: the queue whose turn it is sends while its deficit covers its next message,
    // then goes to the back with kQuantumBytes more. A message larger than the quantum waits a few turns.
    for (;;) {
        SenderQueue& queue = round.queues.front();
        const qint64 size = queue.messages.front().size();
        if (round.keepsPlace || queue.deficitBytes >= size || round.queues.size() == 1) {
            *message = std::move(queue.messages.front());
            queue.messages.pop_front();
            queue.deficitBytes = qMax<qint64>(queue.deficitBytes - size, 0);
            if (queue.messages.empty()) {
                round.bySender.remove(queue.sender);
                round.queues.pop_front();
                m_queueBytes -= kSenderQueueBytes;
            }
            break;
        }
        queue.deficitBytes += kQuantumBytes;
        round.queues.splice(round.queues.end(), round.queues, round.queues.begin());
    }
    if (round.queues.empty())
        m_rounds.pop_front();
    m_queuedBytes -= message->size();
    m_queueBytes -= kQueuedEntryBytes;
    return true;
}

bool LiveSocket::sendLatest(quint64 source, const VideoFrame& frame, qint64 beginLimitBytes)
{
    if (m_outboxClosed || m_overBacklog)
        return false;
    Outgoing& slot = m_latest[source];
    const bool replaced = !slot.bytes.isNull();
    if (replaced)
        release(slot.bytes);
    slot = Outgoing{frame.encoded, m_nextOrder++, beginLimitBytes, frame.body, frame.planesAt};
    // Counted once it is in its slot: a drop for the total discards the slot with the rest.
    hold(frame.encoded);
    pumpOutbox();
    return replaced;
}

void LiveSocket::flushOutbox()
{
    if (m_outboxClosed)
        return;
    // The frames waiting and the rest of a frame sent in parts are dropped; the part under way goes whole.
    dropFrames();
    if (!m_overBacklog && state() == QAbstractSocket::ConnectedState) {
        // All of it, whatever waits in the socket's buffer: the close comes after.
        while (m_currentKind != Current::None || takeNext())
            writeFragment(m_current.size());
    }
    m_outboxClosed = true;
    discardOutbox();
    reportBacklog();
}

qint64 LiveSocket::bytesHeld() const
{
    const qint64 underWay = m_currentKind == Current::Message ? m_current.size() - m_currentOffset : 0;
    return QTcpSocket::bytesToWrite() + m_queuedBytes + m_queueBytes + underWay;
}

qint64 LiveSocket::frameBytesHeld() const
{
    qint64 bytes = 0;
    if (m_currentKind == Current::WholeFrame || m_currentKind == Current::FramePart)
        bytes += m_current.size() - m_currentOffset;
    if (!m_partedFrame.bytes.isNull())
        bytes += m_partedFrame.bytes.size() - m_partedFrame.planesAt - m_partedOffset;
    for (const Outgoing& slot : m_latest)
        bytes += slot.bytes.size();
    return bytes;
}

void LiveSocket::pumpOutbox()
{
    // A write below may report bytes written, which calls this again: the loop goes on instead.
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_outboxClosed && !m_overBacklog && state() == QAbstractSocket::ConnectedState) {
        const qint64 buffered = QTcpSocket::bytesToWrite();
        // The frame timed has left whole: the receiver took it at this pace. Short times tell nothing
        // (the kernel's buffers took it), so the receiver counts as fast.
        if (m_timingFrame && m_timedFrameWritten && buffered == 0) {
            const qint64 elapsedMs = m_frameClock.elapsed();
            m_timingFrame = false;
            const bool holding = m_paceHoldMs > 0;
            const qint64 heldFromBytes = m_frameBytesPerSecond * frameWithinMs() / 1000;
            if (elapsedMs <= frameWithinMs() && holding && m_timedFrameBytes <= heldFromBytes) {
                // A frame the hold let through, taken in time: it says nothing of the larger frames held back
                // (another source's small frames would otherwise end the hold at once).
            } else if (elapsedMs <= frameWithinMs()) {
                // Taken in time: nothing is held back (a short time tells nothing of the pace: the kernel's
                // buffers took it, and the receiver counts as fast).
                m_frameBytesPerSecond = elapsedMs < frameWithinMs() / 4 ? 0 : m_timedFrameBytes * 1000 / elapsedMs;
                m_paceHoldMs = 0;
            } else {
                holdLargeFrames(m_timedFrameBytes * 1000 / elapsedMs);
            }
        }
        if (buffered >= kOutboxLowWaterBytes)
            break;
        if (m_currentKind == Current::None && !takeNext())
            break;
        // A frame or a part of one waits for an empty buffer: a receiver that is behind holds the rest of
        // one at most. What waits there may only wait for the event loop: the kernel takes it now from a
        // receiver that keeps up.
        if (m_currentKind != Current::Message && buffered > 0 && (!flush() || QTcpSocket::bytesToWrite() > 0))
            break;
        writeFragment(kFragmentBytes);
    }
    m_pumping = false;
    reportBacklog();
}

bool LiveSocket::takeNext()
{
    // Messages first: a frame is taken only when none waits.
    if (takeMessage(&m_current)) {
        m_currentKind = Current::Message;
        m_currentOffset = 0;
        return true;
    }
    // A frame under way in parts goes on, unless it would come too late.
    if (!m_partedFrame.bytes.isNull() && !abandonSlowPartedFrame()) {
        takeFramePart();
        return true;
    }
    // The oldest frame that may begin: only while few messages wait behind it, and while the receiver is
    // held back for its pace, only one its pace takes in time.
    auto frame = m_latest.end();
    const qint64 holdLeftMs = m_paceHoldMs > 0 ? m_paceHoldMs - m_paceClock.elapsed() : 0;
    const qint64 largestFrame = holdLeftMs > 0 ? m_frameBytesPerSecond * frameWithinMs() / 1000
                                               : std::numeric_limits<qint64>::max();
    bool heldBack = false;
    for (auto it = m_latest.begin(); it != m_latest.end(); ++it) {
        if (m_queuedBytes > it->beginLimitBytes)
            continue;
        if (it->bytes.size() > largestFrame) {
            heldBack = true;
            continue;
        }
        if (frame == m_latest.end() || it->order < frame->order)
            frame = it;
    }
    if (heldBack && !m_paceRetry->isActive())
        m_paceRetry->start(int(holdLeftMs));
    if (frame == m_latest.end())
        return false;
    // Still held for the backlog: it moves from its slot to under way.
    Outgoing taken = frame.value();
    m_latest.erase(frame);
    if (!m_timingFrame) {
        m_timingFrame = true;
        m_timedFrameWritten = false;
        m_timedFrameBytes = taken.bytes.size();
        m_frameClock.start();
    }
    if (m_frameDelivery == FrameDelivery::InParts) {
        m_partedFrame = std::move(taken);
        m_partedOffset = 0;
        m_partedClock.start();
        takeFramePart();
        return true;
    }
    m_current = std::move(taken.bytes);
    m_currentKind = Current::WholeFrame;
    m_currentOffset = 0;
    return true;
}

qint64 LiveSocket::frameWithinMs() const
{
    return m_frameDelivery == FrameDelivery::InParts ? kFramePartsWithinMs : kFrameWithinMs;
}

void LiveSocket::holdLargeFrames(qint64 bytesPerSecond)
{
    m_frameBytesPerSecond = bytesPerSecond;
    m_paceHoldMs = m_paceHoldMs == 0 ? kPaceHoldMs : qMin(m_paceHoldMs * 2, kMaxPaceHoldMs);
    m_paceClock.start();
}

bool LiveSocket::abandonSlowPartedFrame()
{
    const qint64 elapsedMs = m_partedClock.elapsed();
    const qint64 planesBytes = m_partedFrame.bytes.size() - m_partedFrame.planesAt;
    // Its parts so far left at this pace (they are begun only once the one before has left the socket).
    if (elapsedMs < kPartsProbeMs || m_partedOffset <= 0 || planesBytes * elapsedMs / m_partedOffset <= frameWithinMs())
        return false;
    holdLargeFrames(m_partedOffset * 1000 / elapsedMs);
    release(m_partedFrame.bytes);
    m_partedFrame = Outgoing();
    m_partedOffset = 0;
    m_timingFrame = false;
    return true;
}

void LiveSocket::dropFrames()
{
    for (const Outgoing& slot : qAsConst(m_latest))
        release(slot.bytes);
    m_latest.clear();
    if (!m_partedFrame.bytes.isNull()) {
        release(m_partedFrame.bytes);
        m_partedFrame = Outgoing();
        m_partedOffset = 0;
        m_timingFrame = false;
    }
    reportBacklog();
}

void LiveSocket::takeFramePart()
{
    const qint64 planesBytes = m_partedFrame.bytes.size() - m_partedFrame.planesAt;
    const qint64 size = qMin(kFramePartBytes, planesBytes - m_partedOffset);
    QJsonObject body = m_partedFrame.body;
    body.insert(QStringLiteral("offset"), m_partedOffset);
    body.insert(QStringLiteral("total"), planesBytes);
    m_current = liveproto::LiveCodec::encode(
        liveproto::Kind::RtcVideoFramePart, body,
        QByteArray::fromRawData(m_partedFrame.bytes.constData() + m_partedFrame.planesAt + m_partedOffset, int(size)));
    m_currentKind = Current::FramePart;
    m_currentOffset = 0;
    m_partedOffset += size;
    if (m_partedOffset >= planesBytes) {
        release(m_partedFrame.bytes);
        m_partedFrame = Outgoing();
        m_partedOffset = 0;
    }
}

void LiveSocket::writeFragment(qint64 maxBytes)
{
    const qint64 left = m_current.size() - m_currentOffset;
    const qint64 size = qMin(left, maxBytes);
    const bool first = m_currentOffset == 0;
    const bool last = size == left;
    // A server's frame: FIN and opcode (binary, or a continuation), then the length, unmasked.
    char header[10];
    int headerBytes = 2;
    header[0] = char((last ? 0x80 : 0x00) | (first ? 0x2 : 0x0));
    if (size < 126) {
        header[1] = char(size);
    } else if (size <= 0xffff) {
        header[1] = char(126);
        header[2] = char((size >> 8) & 0xff);
        header[3] = char(size & 0xff);
        headerBytes = 4;
    } else {
        header[1] = char(127);
        for (int i = 0; i < 8; ++i)
            header[2 + i] = char((quint64(size) >> (8 * (7 - i))) & 0xff);
        headerBytes = 10;
    }
    const char* const payload = m_current.constData() + m_currentOffset;
    // A large fragment goes straight to the kernel while nothing waits before it, header and payload in
    // one call and without a copy; what it does not take waits in the socket's buffer. Small ones wait
    // there too, and leave together once per pass of the event loop (see writeData).
    qint64 direct = 0;
    m_writingWholeFrame = m_currentKind == Current::WholeFrame;
    if (size >= kDirectWriteBytes && QTcpSocket::bytesToWrite() == 0 && m_stage != Stage::Refused && !m_overBacklog &&
        state() == QAbstractSocket::ConnectedState && (m_writingWholeFrame || kernelTakesMore())) {
        iovec parts[2] = {{header, size_t(headerBytes)}, {const_cast<char*>(payload), size_t(size)}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t sent = ::sendmsg(int(socketDescriptor()), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            direct = sent;
    }
    const qint64 headerLeft = qMax<qint64>(headerBytes - direct, 0);
    const qint64 payloadSent = qMax<qint64>(direct - headerBytes, 0);
    // Kept alive past the outbox's update below, which may let go of the message.
    const QByteArray kept = m_current;
    m_currentOffset += size;
    if (last) {
        // A part is a copy of the frame's, not held; the frame is released with its last part's taking.
        if (m_currentKind == Current::Message || m_currentKind == Current::WholeFrame)
            release(m_current);
        // A frame in parts is timed from its first part to its last.
        if (m_currentKind == Current::WholeFrame ||
            (m_currentKind == Current::FramePart && m_partedFrame.bytes.isNull()))
            m_timedFrameWritten = true;
        m_current = QByteArray();
        m_currentOffset = 0;
        m_currentKind = Current::None;
    }
    // After the outbox is up to date: a write may drop the connection, which discards it.
    if (headerLeft > 0)
        write(header + direct, headerLeft);
    if (size - payloadSent > 0 && !m_overBacklog)
        write(payload + payloadSent, size - payloadSent);
    m_writingWholeFrame = false;
}

void LiveSocket::discardOutbox()
{
    // What goes with the connection is memory to give back (its own bytes, the queues' entries among them, the
    // backlog counts as it forgets the connection).
    qint64 freed = 0;
    for (const Outgoing& slot : qAsConst(m_latest))
        freed += release(slot.bytes);
    m_latest.clear();
    if (!m_partedFrame.bytes.isNull())
        freed += release(m_partedFrame.bytes);
    m_partedFrame = Outgoing();
    m_partedOffset = 0;
    if (m_currentKind == Current::Message || m_currentKind == Current::WholeFrame)
        freed += release(m_current);
    m_current = QByteArray();
    m_currentOffset = 0;
    m_currentKind = Current::None;
    for (const Round& round : m_rounds) {
        for (const SenderQueue& queue : round.queues) {
            for (const QByteArray& message : queue.messages)
                freed += release(message);
        }
    }
    m_rounds.clear();
    m_queuedBytes = 0;
    m_queueBytes = 0;
    if (m_backlog && freed > 0)
        m_backlog->discarded(freed);
}

bool LiveSocket::checkBacklogBound()
{
    if (m_overBacklog)
        return true;
    if (bytesHeld() <= m_backlogLimitBytes)
        return false;
    m_overBacklog = true;
    discardOutbox();
    if (m_backlog)
        m_backlog->remove(this);
    qCWarning(lcLive).noquote() << "dropping" << describe() << "- it stopped reading";
    // Not here: the WebSocket layer may be in the middle of answering a frame.
    QMetaObject::invokeMethod(
        this, [this] { abort(); }, Qt::QueuedConnection);
    return true;
}

void LiveSocket::hold(const QByteArray& buffer)
{
    if (m_backlog)
        m_backlog->hold(buffer);
}

qint64 LiveSocket::release(const QByteArray& buffer)
{
    return m_backlog ? m_backlog->release(buffer) : 0;
}

void LiveSocket::dropNotReading()
{
    if (m_overBacklog)
        return;
    m_overBacklog = true;
    discardOutbox();
    // LiveBacklog logs the run of drops once; one line per connection would be a line per flooder.
    qCDebug(lcLive).noquote() << "dropping" << describe() << "- it holds the most of what waits unsent";
    QMetaObject::invokeMethod(
        this, [this] { abort(); }, Qt::QueuedConnection);
}

void LiveSocket::reportBacklog()
{
    if (m_overBacklog || !m_backlog)
        return;
    const qint64 waiting = bytesHeld();
    // The queues' entries are this connection's alone, whoever's messages they point to.
    const qint64 own = QTcpSocket::bytesToWrite() + m_queueBytes;
    if (waiting == m_reportedBytes && own == m_reportedOwnBytes)
        return;
    m_reportedBytes = waiting;
    m_reportedOwnBytes = own;
    m_backlog->update(this, waiting, own);
}

bool LiveSocket::adoptDescriptor(qintptr descriptor)
{
    // The socket reports room to write only while the kernel holds less than this unsent.
    const int lowWater = kKernelUnsentBytes;
    ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    return setSocketDescriptor(descriptor);
}

bool LiveSocket::kernelTakesMore() const
{
    int unsent = 0;
    if (::ioctl(int(socketDescriptor()), SIOCOUTQNSD, &unsent) != 0)
        return true;
    return unsent < kKernelUnsentBytes;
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

void LiveSocket::resumeReading()
{
    if (!m_readingHeld)
        return;
    m_readingHeld = false;
    // The WebSocket layer reads on only when told something arrived; what did meanwhile is in the buffer.
    if (QTcpSocket::bytesAvailable() > 0)
        emit readyRead();
}

qint64 LiveSocket::bytesAvailable() const
{
    if (m_readingHeld)
        return 0;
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
    if (large && QTcpSocket::bytesToWrite() == 0 && (m_writingWholeFrame || kernelTakesMore())) {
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
    if (!checkBacklogBound())
        reportBacklog();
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
            // The close follows whole messages, and nothing follows it.
            flushOutbox();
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
