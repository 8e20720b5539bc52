#pragma once

#include "LiveMessage.h"
#include "LiveSocket.h"

#include <QObject>
#include <QPointer>
#include <QString>

class LiveSocket;
class QWebSocket;
class QTimer;

// One client connection of the live service. Decodes what arrives and hands on only well-formed
// messages of the kinds a client may send to this endpoint; anything else closes the connection.
//
// Owns its socket and deletes itself once the socket is gone. gone() is emitted exactly once,
// always from the event loop (never inside send() or refuse()), so an endpoint may call
// send() or refuse() while it walks its own member lists.
class LivePeer : public QObject
{
    Q_OBJECT
public:
    enum class Endpoint
    {
        Rtc,
        Signaling
    };

    // Takes ownership of socket; transport is the connection under it, when the service made it (it
    // goes with socket). hardBacklogLimitBytes: bytes waiting unsent beyond which the peer is closed
    // as not reading.
    LivePeer(QWebSocket* socket, LiveSocket* transport, Endpoint endpoint, qint64 hardBacklogLimitBytes,
             QObject* parent);
    ~LivePeer() override;

    Endpoint endpoint() const { return m_endpoint; }
    // "/rtc 127.0.0.1:40312", for log lines.
    QString describe() const;
    // False once refused, closed or disconnected: sends are dropped and nothing more is received.
    bool isOpen() const { return m_open; }

    // The connection logged in (signalling) or joined a channel (media). Until then the service answers
    // it nothing but its login, and only a few of its pings, and it may send only small messages
    // (LiveSocket::kMaxMessageBytesBeforeLogin); after, messages up to its endpoint's limit.
    void markLoggedIn();
    // Drops the connection, as abort() does, unless it has logged in within timeoutMs from now;
    // loginDeadlinePassed() tells the service first.
    void startLoginDeadline(int timeoutMs);

    // A message of the service's own that keeps its place against everything sent before and after it (an
    // answer that changes what the client is in: login, its own join or leave, an error).
    void send(liveproto::Kind kind, const QJsonObject& body, const QByteArray& payload = QByteArray());
    // An already encoded message, so one encoding can go to many receivers; it keeps its place as send()'s.
    void sendEncoded(const QByteArray& bytes);
    // A message from sender, or about it (a member's name unique in the endpoint): in order with sender's
    // others, served fairly beside other senders' (LiveSocket).
    void sendFrom(const QString& sender, liveproto::Kind kind, const QJsonObject& body,
                  const QByteArray& payload = QByteArray());
    void sendEncodedFrom(const QString& sender, const QByteArray& bytes);
    // How the client takes video frames: whole, or in parts (it said so when it joined).
    void setFrameDelivery(LiveSocket::FrameDelivery delivery);
    // The newest video frame of source: it replaces one of the same source that has not been begun, so a
    // receiver that is behind skips frames (LiveSocket). True when one was replaced. A frame begins only
    // while at most beginLimitBytes of messages wait.
    bool sendLatestFrame(quint64 source, const LiveSocket::VideoFrame& frame, qint64 beginLimitBytes);
    // The client left its media channel: the video frames waiting for it go, and a frame sent in parts stops
    // (LiveSocket::dropFrames).
    void dropFrames();
    // What the client sends is not read until resumeReading() (LiveSocket::holdReading; LiveFanOutBudget).
    void holdReading();
    void resumeReading();
    // Bytes handed to the connection that the client has not taken yet, video frames not included.
    qint64 bytesWaiting() const;
    // Bytes of video frames waiting for the client.
    qint64 frameBytesWaiting() const;

    // The client broke the protocol: log one line, send Error and close. reason never holds a
    // credential.
    void refuse(const QString& reason);
    // Ends the connection for a reason that is not the client's fault (replaced by a newer one):
    // sends Error with code and message, then closes.
    void closeWith(int code, const QString& message);
    // Ends the connection after what was already sent, without an Error: the last answer told why.
    void closeAfterAnswer();
    // Drops the connection at once, without a closing handshake (service shutdown, or a client
    // that stopped reading).
    void abort();

signals:
    void messageReceived(LivePeer* peer, const liveproto::LiveMessage& message);
    void violated(LivePeer* peer, const QString& reason);
    void gone(LivePeer* peer);
    // markLoggedIn() was called, the first time.
    void loggedIn(LivePeer* peer);
    // The connection had not logged in by its deadline and is being dropped.
    void loginDeadlinePassed(LivePeer* peer);

private:
    qint64 maxMessageBytes() const;
    void onBinaryMessage(const QByteArray& bytes);
    void onTextMessage(const QString& text);
    void onDisconnected();
    void endSoon(int errorCode, const QString& message, bool sendError);
    void announceGone();

    QWebSocket* m_socket;
    QPointer<LiveSocket> m_transport;
    Endpoint m_endpoint;
    qint64 m_hardBacklogLimitBytes;
    QString m_description;
    bool m_open = true;
    bool m_goneAnnounced = false;
    bool m_closedByUs = false;
    bool m_loggedIn = false;
    bool m_errorLogged = false;
    QTimer* m_closeTimer = nullptr;
    QTimer* m_loginTimer = nullptr;
};
