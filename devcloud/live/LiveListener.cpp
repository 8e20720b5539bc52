#include "LiveListener.h"

#include "LiveLog.h"
#include "LiveSocket.h"

#include <QTimer>

#include <sys/resource.h>

LiveListener::LiveListener(QObject* parent) : QTcpServer(parent), m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, [this] {
        if (isListening())
            resumeAccepting();
    });
    connect(this, &QTcpServer::acceptError, this, &LiveListener::onAcceptError);
}

void LiveListener::incomingConnection(qintptr descriptor)
{
    // Accepting again after a failure: the next one is logged again.
    m_failureLogged = false;
    noteDescriptor(descriptor);
    auto* socket = new LiveSocket(m_backlogLimitBytes, m_backlog, this);
    if (!socket->adoptDescriptor(descriptor)) {
        qCWarning(lcLive).noquote() << "cannot take a connection:" << socket->errorString();
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    addPendingConnection(socket);
}

void LiveListener::onAcceptError(QAbstractSocket::SocketError error)
{
    // QTcpServer has paused accepting; the connections waiting stay in the kernel's queue meanwhile.
    ++m_acceptFailures;
    if (!m_failureLogged) {
        qCWarning(lcLive).noquote() << "cannot accept connections:" << errorString() << "(error" << int(error)
                                    << "); trying again every" << kAcceptRetryMs << "ms";
        m_failureLogged = true;
    }
    emit outOfResources();
    if (!m_retry->isActive())
        m_retry->start(kAcceptRetryMs);
}

void LiveListener::noteDescriptor(qintptr descriptor)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur == 0)
        return;
    const auto number = quint64(descriptor) + 1;
    const auto soft = quint64(limit.rlim_cur);
    if (number * 100 >= soft * kNearLimitPercent) {
        if (!m_nearLimitLogged) {
            qCWarning(lcLive).noquote() << "the process has" << number << "descriptors open or more, of its limit of"
                                        << soft << "; connections that have not logged in go first when it is reached";
            m_nearLimitLogged = true;
        }
    } else if (number * 100 < soft * (kNearLimitPercent - 10)) {
        // Well below again: the next approach is logged too.
        m_nearLimitLogged = false;
    }
}
