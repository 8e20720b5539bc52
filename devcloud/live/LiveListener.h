#pragma once

#include <QTcpServer>

class LiveBacklog;
class LiveSocket;

// The live service's listening socket: hands out each accepted connection as a LiveSocket with
// the service's backlog bound, with TCP low delay set (small control messages would otherwise
// wait for Nagle's algorithm). Lives on the live service's thread; the sockets are its children
// until taken.
class LiveListener : public QTcpServer
{
    Q_OBJECT
public:
    explicit LiveListener(QObject* parent);

    // Bytes that may wait unsent on a connection accepted later before it is dropped.
    void setBacklogLimitBytes(qint64 bytes) { m_backlogLimitBytes = bytes; }
    // What waits on all the connections together; not owned, it outlives the listener's sockets.
    void setBacklog(LiveBacklog* backlog) { m_backlog = backlog; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    qint64 m_backlogLimitBytes = 0;
    LiveBacklog* m_backlog = nullptr;
};
