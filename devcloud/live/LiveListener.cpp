#include "LiveListener.h"

#include "LiveLog.h"
#include "LiveSocket.h"

LiveListener::LiveListener(QObject* parent) : QTcpServer(parent) {}

void LiveListener::incomingConnection(qintptr descriptor)
{
    auto* socket = new LiveSocket(m_backlogLimitBytes, m_backlog, this);
    if (!socket->adoptDescriptor(descriptor)) {
        qCWarning(lcLive).noquote() << "cannot take a connection:" << socket->errorString();
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    addPendingConnection(socket);
}
