#include "LiveSocket.h"

#include "LiveLog.h"

#include <QHostAddress>
#include <QTimer>

LiveSocket::LiveSocket(qint64 backlogLimitBytes, QObject* parent)
    : QTcpSocket(parent), m_backlogLimitBytes(backlogLimitBytes)
{
}

bool LiveSocket::adoptDescriptor(qintptr descriptor)
{
    return setSocketDescriptor(descriptor);
}

void LiveSocket::startHandshakeDeadline(int timeoutMs)
{
    auto* deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, deadline] {
        deadline->deleteLater();
        if (m_answered || state() != QAbstractSocket::ConnectedState)
            return;
        qCWarning(lcLive).noquote() << "dropping" << describe() << "- no WebSocket handshake in time";
        abort();
    });
    deadline->start(timeoutMs);
}

qint64 LiveSocket::writeData(const char* data, qint64 size)
{
    // The service writes nothing before its answer to the upgrade request (accepted or not).
    m_answered = true;
    // Dropped: the connection goes as soon as the event loop runs.
    if (m_overBacklog)
        return size;
    const qint64 written = QTcpSocket::writeData(data, size);
    if (bytesToWrite() > m_backlogLimitBytes) {
        m_overBacklog = true;
        qCWarning(lcLive).noquote() << "dropping" << describe() << "- it stopped reading";
        // Not here: the WebSocket layer may be in the middle of answering a frame.
        QMetaObject::invokeMethod(
            this, [this] { abort(); }, Qt::QueuedConnection);
    }
    return written;
}

QString LiveSocket::describe() const
{
    return peerAddress().toString() + QLatin1Char(':') + QString::number(peerPort());
}
