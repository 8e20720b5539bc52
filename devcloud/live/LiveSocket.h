#pragma once

#include <QTcpSocket>

// One accepted TCP connection of the live service, as the WebSocket server gets it. It bounds
// what QtWebSockets leaves unbounded:
// - Bytes waiting unsent, whoever queued them. QWebSocket answers every ping with a pong on its
//   own, so a client that pings and never reads would otherwise grow the service without bound.
//   Past the bound the connection is dropped.
// - The handshake's duration. A connection that has not been answered its upgrade request by the
//   deadline (it sent nothing, or half a request) is dropped.
//
// Lives on the live service's thread. The dropping happens from the event loop, never inside a
// write of the WebSocket layer.
class LiveSocket : public QTcpSocket
{
    Q_OBJECT
public:
    // backlogLimitBytes: bytes that may wait unsent before the connection is dropped.
    LiveSocket(qint64 backlogLimitBytes, QObject* parent);

    // Takes over an accepted descriptor; false when the system refuses it.
    bool adoptDescriptor(qintptr descriptor);
    // Drops the connection unless the service has answered its upgrade request within timeoutMs.
    void startHandshakeDeadline(int timeoutMs);

protected:
    qint64 writeData(const char* data, qint64 size) override;

private:
    QString describe() const;

    qint64 m_backlogLimitBytes;
    bool m_overBacklog = false;
    bool m_answered = false; // the service wrote its answer to the upgrade request
};
