/*
 * Wraps one QWebSocket: each binary message is decoded and queued in arrival order, undecodable
 * ones are only counted, and each arrival or close emits changed(). take and waitClosed spin a
 * local event loop until the queue or the closed flag satisfies them, so messages are queued only
 * while some event loop runs. The toString overloads give QCOMPARE kind names, or the number for a
 * kind kindName leaves empty.
 */
#include "LiveTestClient.h"

#include "LiveCodec.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>
#include <QWebSocket>

namespace liveproto {

char* toString(Kind kind)
{
    const char* name = kindName(kind);
    // qstrdup because QTest frees what toString returns with delete[].
    return qstrdup(*name != '\0' ? name : QByteArray::number(int(kind)).constData());
}

char* toString(const QList<Kind>& kinds)
{
    QByteArray text("(");
    for (int i = 0; i < kinds.size(); ++i) {
        if (i > 0)
            text += ", ";
        const char* name = kindName(kinds.at(i));
        text += *name != '\0' ? QByteArray(name) : QByteArray::number(int(kinds.at(i)));
    }
    return qstrdup((text + ')').constData());
}

} // namespace liveproto

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveMessage;

LiveTestClient::LiveTestClient(QObject* parent)
    : QObject(parent), m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
{
    m_socket->setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
        LiveMessage message;
        if (LiveCodec::decode(bytes, &message, nullptr))
            m_received.append(message);
        else
            ++m_undecodable;
        emit changed();
    });
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        m_closed = true;
        emit changed();
    });
}

LiveTestClient::~LiveTestClient()
{
    // Detached first because m_socket is a child destroyed later in ~QObject, where a disconnected
    // signal would reach lambdas using this half-destroyed client.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
}

bool LiveTestClient::open(const QUrl& url)
{
    QSignalSpy connected(m_socket, &QWebSocket::connected);
    m_socket->open(url);
    // connected may fire before wait starts, which wait would miss, so the spy's count is checked
    // too.
    return connected.wait(5000) || connected.count() > 0;
}

void LiveTestClient::send(Kind kind, const QJsonObject& body, const QByteArray& payload)
{
    m_socket->sendBinaryMessage(LiveCodec::encode(kind, body, payload));
}

void LiveTestClient::sendRaw(const QByteArray& bytes)
{
    m_socket->sendBinaryMessage(bytes);
}

void LiveTestClient::sendText(const QString& text)
{
    m_socket->sendTextMessage(text);
}

void LiveTestClient::close()
{
    m_socket->close();
}

LiveMessage LiveTestClient::take(Kind kind, int timeoutMs)
{
    auto find = [this, kind] {
        for (int i = 0; i < m_received.size(); ++i) {
            if (m_received.at(i).kind == kind)
                return i;
        }
        return -1;
    };
    if (!waitUntil([&] { return find() >= 0; }, timeoutMs))
        return LiveMessage();
    // Searched again after the wait; takeAt removes the earliest match, so messages of one kind
    // come out in arrival order.
    return m_received.takeAt(find());
}

int LiveTestClient::count(Kind kind) const
{
    int n = 0;
    for (const LiveMessage& message : m_received)
        n += message.kind == kind ? 1 : 0;
    return n;
}

QList<Kind> LiveTestClient::pendingKinds() const
{
    QList<Kind> kinds;
    for (const LiveMessage& message : m_received)
        kinds.append(message.kind);
    return kinds;
}

bool LiveTestClient::waitClosed(int timeoutMs)
{
    return waitUntil([this] { return m_closed; }, timeoutMs);
}

bool LiveTestClient::waitUntil(const std::function<bool()>& predicate, int timeoutMs)
{
    if (predicate())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &LiveTestClient::changed, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    // The loop quits on each changed() or on the timer, so the predicate is rechecked after every
    // arrival and unrelated ones just start another pass.
    while (!predicate() && timer.isActive())
        loop.exec();
    return predicate();
}

int LiveTestClient::closeCode() const
{
    return m_socket->closeCode();
}
