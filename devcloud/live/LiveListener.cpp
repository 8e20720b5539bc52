/*
 * Accepts connections on a loopback port itself: QTcpServer listens with its own accepting paused,
 * and a read notifier on the same descriptor drives acceptWaiting, which takes up to 64
 * connections per wake-up. Each accepted descriptor is checked against the descriptor limit less
 * the reserve, wrapped in a LiveSocket and emitted. When accepting fails for want of resources, or
 * a descriptor falls in the reserve and makeRoom frees nothing, backOff disables the notifier and
 * the single-shot retry timer re-enables it. Warnings are said once per run of failures and once
 * per approach to the limit.
 */
#include "LiveListener.h"

#include "LiveLog.h"
#include "LiveLogBudget.h"
#include "LiveSocket.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections taken at one wake-up, so a flood of them does not hold the event loop.
constexpr int kAcceptsPerWakeup = 64;

} // namespace

LiveListener::LiveListener(QObject* parent) : QTcpServer(parent), m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    // Drains the queue at once rather than waiting for the notifier; after stop() the notifier is
    // null, so a pending retry does nothing.
    connect(m_retry, &QTimer::timeout, this, [this] {
        if (m_notifier != nullptr) {
            m_notifier->setEnabled(true);
            acceptWaiting();
        }
    });
}

LiveListener::~LiveListener()
{
    stop();
}

bool LiveListener::listenLocal(quint16 port)
{
    if (!listen(QHostAddress::LocalHost, port))
        return false;
    // QTcpServer keeps the socket; this object accepts from it.
    pauseAccepting();
    // Made after listen() so socketDescriptor() is valid; with QTcpServer paused, only this
    // notifier takes the waiting connections.
    m_notifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LiveListener::acceptWaiting);
    return true;
}

void LiveListener::stop()
{
    delete m_notifier;
    m_notifier = nullptr;
    m_retry->stop();
    close();
}

void LiveListener::acceptWaiting()
{
    // The notifier is checked on each pass because a receiver of accepted() may call stop()
    // mid-loop.
    for (int i = 0; i < kAcceptsPerWakeup && m_notifier != nullptr; ++i) {
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            take(descriptor);
            continue;
        }
        const int error = errno;
        // These fail only the one connection, so the next in the queue is tried.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO)
            continue;
        // The queue is empty, so the next activation resumes.
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the connections waiting stay in the kernel's queue meanwhile.
        if (m_makeRoom)
            m_makeRoom();
        backOff(QString::fromLocal8Bit(strerror(error)));
        return;
    }
}

void LiveListener::backOff(const QString& why)
{
    ++m_acceptFailures;
    if (!m_failureLogged) {
        const LiveLogBudget::Scope service(LiveLogBudget::Pool::Service);
        qCWarning(lcLive).noquote() << "cannot accept connections:" << why << "; trying again every"
                                    << kAcceptRetryMs << "ms";
        m_failureLogged = true;
    }
    if (m_notifier != nullptr)
        m_notifier->setEnabled(false);
    m_retry->start(kAcceptRetryMs);
}

void LiveListener::take(int descriptor)
{
    noteDescriptor(descriptor);
    // With a soft limit of 1024 and a reserve of 32, descriptor 992 gives 992 + 32 >= 1024, so it
    // is closed unless makeRoom frees one.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        quint64(descriptor) + quint64(reserve()) >= quint64(limit.rlim_cur) && !(m_makeRoom && m_makeRoom())) {
        ::close(descriptor);
        backOff(QStringLiteral("%1 descriptors are open, of a limit of %2, and the last %3 are kept for the rest "
                               "of devcloud")
                    .arg(descriptor + 1)
                    .arg(quint64(limit.rlim_cur))
                    .arg(reserve()));
        return;
    }
    auto* socket = new LiveSocket(m_backlogLimitBytes, m_backlog, this);
    if (!socket->adoptDescriptor(descriptor)) {
        qCWarning(lcLive).noquote() << "cannot take a connection:" << socket->errorString();
        delete socket;
        ::close(descriptor);
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Accepting again after a failure: the next one is said again.
    m_failureLogged = false;
    emit accepted(socket);
}

void LiveListener::noteDescriptor(int descriptor)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur == 0)
        return;
    const auto number = quint64(descriptor) + 1;
    const auto soft = quint64(limit.rlim_cur);
    // Of what the service may take: the reserves are not its own.
    const quint64 usable = soft > quint64(reserve()) ? soft - quint64(reserve()) : soft;
    // With a soft limit of 1024 and a reserve of 32, usable is 992: the warning comes at number
    // 893 (89300 >= 89280) and is rearmed only at number 793 or below, so hovering near the line
    // does not repeat it.
    if (number * 100 >= usable * kNearLimitPercent) {
        if (!m_nearLimitLogged) {
            const LiveLogBudget::Scope service(LiveLogBudget::Pool::Service);
            qCWarning(lcLive).noquote() << "the process has" << number << "descriptors open or more, of its limit of"
                                        << soft << "; connections that have not logged in go first when it is reached";
            m_nearLimitLogged = true;
        }
    } else if (number * 100 < usable * (kNearLimitPercent - 10)) {
        // Well below again: the next approach is said too.
        m_nearLimitLogged = false;
    }
}
