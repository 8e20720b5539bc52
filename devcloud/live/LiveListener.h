#pragma once

#include <QTcpServer>

class LiveBacklog;
class LiveSocket;
class QTimer;

// The live service's listening socket: hands out each accepted connection as a LiveSocket with
// the service's backlog bound, with TCP low delay set (small control messages would otherwise
// wait for Nagle's algorithm). Lives on the live service's thread; the sockets are its children
// until taken.
//
// QTcpServer stops accepting for good at the first accept that fails for want of resources (the
// process is out of descriptors): this one says so once, tells the service (which frees what it can)
// and accepts again after kAcceptRetryMs, as often as it takes. It also says once when an accepted
// descriptor's number comes within kNearLimitPercent of the process's descriptor limit: descriptors
// are handed out lowest first, so all below it are taken.
class LiveListener : public QTcpServer
{
    Q_OBJECT
public:
    explicit LiveListener(QObject* parent);

    // Bytes that may wait unsent on a connection accepted later before it is dropped.
    void setBacklogLimitBytes(qint64 bytes) { m_backlogLimitBytes = bytes; }
    // What waits on all the connections together; not owned, it outlives the listener's sockets.
    void setBacklog(LiveBacklog* backlog) { m_backlog = backlog; }
    // Accepts that failed for want of resources so far.
    quint64 acceptFailures() const { return m_acceptFailures; }

    static constexpr int kAcceptRetryMs = 100;
    static constexpr int kNearLimitPercent = 90;

signals:
    // An accept failed for want of resources; the service may close connections to make room.
    void outOfResources();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onAcceptError(QAbstractSocket::SocketError error);
    void noteDescriptor(qintptr descriptor);

    qint64 m_backlogLimitBytes = 0;
    LiveBacklog* m_backlog = nullptr;
    QTimer* m_retry;
    quint64 m_acceptFailures = 0;
    bool m_failureLogged = false;
    bool m_nearLimitLogged = false;
};
