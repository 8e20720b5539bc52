#pragma once

#include "LiveMessage.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

class QWebSocket;

namespace liveproto {
// Names in failure messages of QCOMPARE (found by argument-dependent lookup).
char* toString(Kind kind);
char* toString(const QList<Kind>& kinds);
} // namespace liveproto

// A bare client of the live service for tests: sends and receives liveproto messages over one
// QWebSocket and keeps what arrives, so a test can take messages by kind in arrival order.
class LiveTestClient : public QObject
{
    Q_OBJECT
public:
    explicit LiveTestClient(QObject* parent = nullptr);
    ~LiveTestClient() override;

    // Connects and waits for the handshake. False when it did not complete.
    bool open(const QUrl& url);

    void send(liveproto::Kind kind, const QJsonObject& body, const QByteArray& payload = QByteArray());
    void sendRaw(const QByteArray& bytes);
    void sendText(const QString& text);
    void close();

    // Waits until a message of kind has arrived, then removes and returns the first one; messages of
    // other kinds stay. Kind::Invalid when none came in time.
    liveproto::LiveMessage take(liveproto::Kind kind, int timeoutMs = 5000);
    // Messages of kind received and not taken yet.
    int count(liveproto::Kind kind) const;
    // The kinds received and not taken yet, in arrival order.
    QList<liveproto::Kind> pendingKinds() const;
    void clear() { m_received.clear(); }

    bool waitClosed(int timeoutMs = 5000);
    bool isClosed() const { return m_closed; }
    // Messages that did not decode (the service never sends such).
    int undecodable() const { return m_undecodable; }
    int closeCode() const;

signals:
    // A message arrived or the connection closed.
    void changed();

private:
    // Runs the event loop until predicate holds, waking on every change rather than polling.
    bool waitUntil(const std::function<bool()>& predicate, int timeoutMs);

    QWebSocket* m_socket;
    QList<liveproto::LiveMessage> m_received;
    bool m_closed = false;
    int m_undecodable = 0;
};
