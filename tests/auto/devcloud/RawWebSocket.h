#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <functional>

class QTcpSocket;

// A WebSocket client written by hand over QTcpSocket, for what QWebSocket will not do: stop
// reading altogether (so the service sees a receiver that never takes its data), send frames
// whose header lies about their length or that are not masked, or never finish the handshake.
class RawWebSocket : public QObject
{
    Q_OBJECT
public:
    enum class Masking
    {
        Masked,
        Unmasked
    };
    // Whether a frame is its message's last (the FIN bit): a message sent in fragments has frames of
    // More, the first with the message's opcode and the others with 0x0 (continuation), and a last one.
    enum class Fragment
    {
        Last,
        More
    };

    explicit RawWebSocket(QObject* parent = nullptr);

    // Connections made later come from this loopback address (127.0.0.2, ...) instead of 127.0.0.1.
    void setSourceAddress(const QHostAddress& address) { m_source = address; }

    // Connects to 127.0.0.1:port and sends nothing.
    bool connectOnly(quint16 port);
    // Connects to 127.0.0.1:port, upgrades on path and waits for the service's answer.
    bool open(quint16 port, const QByteArray& path);
    // The upgrade request open() sends.
    static QByteArray upgradeRequest(quint16 port, const QByteArray& path);

    // One masked binary frame holding message.
    void sendBinary(const QByteArray& message);
    // One frame of opcode holding payload (ping 0x9, binary 0x2, ...).
    void sendFrame(quint8 opcode, const QByteArray& payload, Masking masking = Masking::Masked);
    // The bytes of such a frame.
    static QByteArray frame(quint8 opcode, const QByteArray& payload, Masking masking = Masking::Masked,
                            Fragment fragment = Fragment::Last);
    // Bytes as they are, e.g. a frame header alone.
    void writeRaw(const QByteArray& bytes);
    // A masked client frame header with this opcode and claimed payload length.
    static QByteArray frameHeader(quint8 opcode, quint64 length, const QByteArray& mask,
                                  Fragment fragment = Fragment::Last);
    // Bytes not yet sent to the service.
    qint64 bytesToWrite() const;

    // From now on nothing more is taken from the connection: the kernel buffers fill and then the
    // service's side of the socket backs up.
    void stopReading();
    // Takes from the connection again.
    void resumeReading();

    // One frame the service sent.
    struct Frame
    {
        quint8 opcode = 0; // 0x2 binary, 0x8 close, 0xA pong, ...
        QByteArray payload;
    };
    // Reads what the service sent so far; every whole frame since the handshake answer, in order.
    QList<Frame> framesReceived();
    // Runs the event loop until predicate(framesReceived()) holds or nothing more is to come (the
    // service's close frame came, or the connection is gone); whether it held.
    bool waitForFrames(const std::function<bool(const QList<Frame>&)>& predicate, int timeoutMs = 5000);

    bool waitDisconnected(int timeoutMs = 5000);
    bool isDisconnected() const { return m_disconnected; }
    // Reads what the service sent so far; the status code of its close frame, or -1 when none came.
    int closeCodeReceived();

private:
    QTcpSocket* m_socket;
    QHostAddress m_source;
    bool m_disconnected = false;
    bool m_reading = true;
    bool m_upgraded = false; // the handshake's answer was read; what comes now is frames
    QByteArray m_received;   // service frames after the handshake answer
};
