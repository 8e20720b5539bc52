#include "RawWebSocket.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

RawWebSocket::RawWebSocket(QObject* parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { m_disconnected = true; });
}

bool RawWebSocket::open(quint16 port, const QByteArray& path)
{
    // Small kernel buffers on this side make a stalled reader back up the service sooner.
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    m_socket->connectToHost(QHostAddress::LocalHost, port);
    if (!m_socket->waitForConnected(5000))
        return false;
    m_socket->write("GET " + path +
                    " HTTP/1.1\r\n"
                    "Host: 127.0.0.1:" +
                    QByteArray::number(port) +
                    "\r\n"
                    "Upgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
    QByteArray answer;
    const bool upgraded = QTest::qWaitFor(
        [&] {
            // Read only up to the end of the answer's header: what follows is for the caller's frames.
            while (m_socket->bytesAvailable() > 0 && !answer.endsWith("\r\n\r\n"))
                answer.append(m_socket->read(1));
            return answer.endsWith("\r\n\r\n");
        },
        5000);
    return upgraded && answer.startsWith("HTTP/1.1 101");
}

QByteArray RawWebSocket::frameHeader(quint8 opcode, quint64 length, const QByteArray& mask)
{
    QByteArray header;
    header.append(char(0x80 | opcode));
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
    const QByteArray mask("\x12\x34\x56\x78", 4);
    QByteArray frame = frameHeader(0x2, quint64(message.size()), mask);
    const int start = frame.size();
    frame.append(message);
    for (int i = 0; i < message.size(); ++i)
        frame[start + i] = char(frame.at(start + i) ^ mask.at(i % 4));
    m_socket->write(frame);
}

void RawWebSocket::writeRaw(const QByteArray& bytes)
{
    m_socket->write(bytes);
}

void RawWebSocket::stopReading()
{
    // A full read buffer makes Qt stop reading from the kernel.
    m_socket->setReadBufferSize(1);
}

bool RawWebSocket::waitDisconnected(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_disconnected; }, timeoutMs);
}
