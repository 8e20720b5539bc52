#pragma once

#include <QTcpServer>

#include <functional>

class LiveBacklog;
class LiveSocket;
class QSocketNotifier;
class QTimer;

// The live service's listening socket: hands out each accepted connection as a LiveSocket with
// the service's backlog bound, with TCP low delay set (small control messages would otherwise
// wait for Nagle's algorithm). Lives on the live service's thread; the sockets are its children
// until taken.
//
// It accepts by itself rather than through QTcpServer, which takes a process out of descriptors for a
// passing shortage and tries again at once, for ever, at full speed. The last kReserveDescriptors of the
// process's limit are kept for the rest of devcloud (its files and logs), and before them the descriptors
// that the process's other listeners may hold (setDescriptorsForOthers(): the school's server bounds what
// it holds to that many), so that a flood of the live service never takes what they need: a connection
// accepted into them is kept only when the service makes room (it drops a connection that has not
// logged in); otherwise it is closed, as is any accept that fails for want of descriptors or memory,
// which is said once, and accepting is tried again kAcceptRetryMs later, as often as it takes. It also
// says once when an accepted descriptor's number reaches kNearLimitPercent of the limit less the reserves:
// descriptors are handed out lowest first, so all below it are taken.
class LiveListener : public QTcpServer
{
    Q_OBJECT
public:
    explicit LiveListener(QObject* parent);
    ~LiveListener() override;

    // On 127.0.0.1 port (0: any free one); false when it cannot.
    bool listenLocal(quint16 port);
    // Stops listening; connections already taken are not touched.
    void stop();

    // Bytes that may wait unsent on a connection accepted later before it is dropped.
    void setBacklogLimitBytes(qint64 bytes) { m_backlogLimitBytes = bytes; }
    // What waits on all the connections together; not owned, it outlives the listener's sockets.
    void setBacklog(LiveBacklog* backlog) { m_backlog = backlog; }
    // Asked when descriptors run short: true when it closed a connection to make room.
    void setMakeRoom(std::function<bool()> makeRoom) { m_makeRoom = std::move(makeRoom); }
    // Descriptors that other listeners of the process may hold, kept free beside kReserveDescriptors.
    void setDescriptorsForOthers(int descriptors) { m_descriptorsForOthers = descriptors > 0 ? descriptors : 0; }
    // Accepts that failed for want of resources so far.
    quint64 acceptFailures() const { return m_acceptFailures; }

    static constexpr int kAcceptRetryMs = 100;
    static constexpr int kNearLimitPercent = 90;
    static constexpr int kReserveDescriptors = 32;

signals:
    // A connection was accepted; the receiver takes the socket (it is the listener's child until then).
    void accepted(LiveSocket* socket);

private:
    void acceptWaiting();
    // Stops accepting for kAcceptRetryMs, saying why once.
    void backOff(const QString& why);
    void take(int descriptor);
    void noteDescriptor(int descriptor);
    int reserve() const { return kReserveDescriptors + m_descriptorsForOthers; }

    std::function<bool()> m_makeRoom;
    qint64 m_backlogLimitBytes = 0;
    LiveBacklog* m_backlog = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_retry;
    quint64 m_acceptFailures = 0;
    int m_descriptorsForOthers = 0;
    bool m_failureLogged = false;
    bool m_nearLimitLogged = false;
};
