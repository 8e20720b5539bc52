#pragma once

#include <QByteArray>
#include <QObject>

class QTcpSocket;

// A WebSocket client written by hand over QTcpSocket, for what QWebSocket will not do: stop
// reading altogether (so the service sees a receiver that never takes its data), or send frames
// whose header lies about their length.
class RawWebSocket : public QObject
{
    Q_OBJECT
public:
    explicit RawWebSocket(QObject* parent = nullptr);

    // Connects to 127.0.0.1:port, upgrades on path and waits for the service's answer.
    bool open(quint16 port, const QByteArray& path);

    // One masked binary frame holding message.
    void sendBinary(const QByteArray& message);
    // Bytes as they are, e.g. a frame header alone.
    void writeRaw(const QByteArray& bytes);
    // A masked client frame header with this opcode and claimed payload length.
    static QByteArray frameHeader(quint8 opcode, quint64 length, const QByteArray& mask);

    // From now on nothing more is taken from the connection: the kernel buffers fill and then the
    // service's side of the socket backs up.
    void stopReading();

    bool waitDisconnected(int timeoutMs = 5000);

private:
    QTcpSocket* m_socket;
    bool m_disconnected = false;
};
