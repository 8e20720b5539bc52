#include "RawWebSocket.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

RawWebSocket::RawWebSocket(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { m_disconnected = true; });
    // Taken as it comes, unless told to stop reading: a connection reset by the service (it closes with
    // what it refused to read still queued) loses what the socket had not handed over.
    connect(m_socket, &QIODevice::readyRead, this, [this] {
        if (m_upgraded && m_reading && m_socket->isOpen())
            m_received.append(m_socket->readAll());
    });
}

bool RawWebSocket::connectOnly(quint16 port)
{
    // Small kernel buffers on this side make a stalled reader back up the service sooner.
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024);
    if (!m_source.isNull() && !m_socket->bind(m_source, 0))
        return false;
    m_socket->connectToHost(QHostAddress::LocalHost, port);
    return m_socket->waitForConnected(5000);
}

QByteArray RawWebSocket::upgradeRequest(quint16 port, const QByteArray& path)
{
    return "GET " + path +
           " HTTP/1.1\r\n"
           "Host: 127.0.0.1:" +
           QByteArray::number(port) +
           "\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

bool RawWebSocket::open(quint16 port, const QByteArray& path)
{
    if (!connectOnly(port))
        return false;
    m_socket->write(upgradeRequest(port, path));
    QByteArray answer;
    const bool upgraded = QTest::qWaitFor(
        [&] {
            // Read only up to the end of the answer's header: what follows is for the caller's frames.
            while (m_socket->bytesAvailable() > 0 && !answer.endsWith("\r\n\r\n"))
                answer.append(m_socket->read(1));
            return answer.endsWith("\r\n\r\n");
        },
        5000);
    m_upgraded = upgraded && answer.startsWith("HTTP/1.1 101");
    return m_upgraded;
}

QByteArray RawWebSocket::frameHeader(quint8 opcode, quint64 length, const QByteArray& mask, Fragment fragment)
{
    QByteArray header;
    header.append(char((fragment == Fragment::Last ? 0x80 : 0x00) | opcode));
    if (length < 126) {
        header.append(char(0x80 | length));
    } else if (length <= 0xffff) {
        header.append(char(0x80 | 126));
        header.append(char(length >> 8));
        header.append(char(length & 0xff));
    } else {
        header.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((length >> shift) & 0xff));
    }
    header.append(mask);
    return header;
}

void RawWebSocket::sendBinary(const QByteArray& message)
{
    sendFrame(0x2, message, Masking::Masked);
}

void RawWebSocket::sendFrame(quint8 opcode, const QByteArray& payload, Masking masking)
{
    m_socket->write(frame(opcode, payload, masking));
}

QByteArray RawWebSocket::frame(quint8 opcode, const QByteArray& payload, Masking masking, Fragment fragment)
{
    const QByteArray mask("\x12\x34\x56\x78", 4);
    QByteArray bytes = frameHeader(opcode, quint64(payload.size()), mask, fragment);
    if (masking == Masking::Unmasked) {
        bytes.chop(mask.size());
        bytes[1] = char(bytes.at(1) & 0x7f);
        return bytes + payload;
    }
    const int start = bytes.size();
    bytes.append(payload);
    for (int i = 0; i < payload.size(); ++i)
        bytes[start + i] = char(bytes.at(start + i) ^ mask.at(i % 4));
    return bytes;
}

qint64 RawWebSocket::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

QList<RawWebSocket::Frame> RawWebSocket::framesReceived()
{
    if (m_socket->isOpen())
        m_received.append(m_socket->readAll());
    // The service's frames are unmasked: opcode, a 7-bit length or its 16- or 64-bit extension, payload.
    QList<Frame> frames;
    int at = 0;
    while (m_received.size() - at >= 2) {
        const quint8 opcode = quint8(m_received.at(at)) & 0x0f;
        quint64 length = quint8(m_received.at(at + 1)) & 0x7f;
        int header = 2;
        if (length == 126 || length == 127) {
            const int extension = length == 126 ? 2 : 8;
            if (m_received.size() - at < 2 + extension)
                break;
            length = 0;
            for (int i = 0; i < extension; ++i)
                length = (length << 8) | quint8(m_received.at(at + 2 + i));
            header += extension;
        }
        if (quint64(m_received.size() - at - header) < length)
            break;
        frames.append(Frame{opcode, m_received.mid(at + header, int(length))});
        at += header + int(length);
    }
    return frames;
}

bool RawWebSocket::waitForFrames(const std::function<bool(const QList<Frame>&)>& predicate, int timeoutMs)
{
    auto done = [&] {
        const QList<Frame> frames = framesReceived();
        if (predicate(frames))
            return true;
        // Closing or gone, with all it sent read: nothing more will come.
        return (!frames.isEmpty() && frames.last().opcode == 0x8) ||
               (m_disconnected && m_socket->bytesAvailable() == 0);
    };
    const bool finished = QTest::qWaitFor(done, timeoutMs);
    Q_UNUSED(finished) // what the predicate says at the end is the answer
    return predicate(framesReceived());
}

int RawWebSocket::closeCodeReceived()
{
    for (const Frame& frame : framesReceived()) {
        if (frame.opcode == 0x8 && frame.payload.size() >= 2)
            return (quint8(frame.payload.at(0)) << 8) | quint8(frame.payload.at(1));
    }
    return -1;
}

void RawWebSocket::writeRaw(const QByteArray& bytes)
{
    m_socket->write(bytes);
}

void RawWebSocket::stopReading()
{
    // A full read buffer makes Qt stop reading from the kernel.
    m_reading = false;
    m_socket->setReadBufferSize(1);
}

void RawWebSocket::resumeReading()
{
    m_reading = true;
    m_socket->setReadBufferSize(0);
}

bool RawWebSocket::waitDisconnected(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_disconnected; }, timeoutMs);
}
