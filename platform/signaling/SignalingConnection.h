#pragma once

#include "AgoraAPI.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class QThread;
class QWebSocket;

namespace liveproto {
struct LiveMessage;
enum class Kind : quint16;
} // namespace liveproto

// The session of one AgoraAPI with the live service's signalling endpoint. Lives on the instance's
// own thread: every member function runs there, reached through queued calls, and every report goes
// to the owner's callbacks from there. The owner outlives it: it stops this thread before it goes.
class SignalingConnection : public QObject
{
    Q_OBJECT

public:
    enum class Link
    {
        Up,
        Down
    };

    explicit SignalingConnection(AgoraAPI& api);
    ~SignalingConnection() override;

    void login(const QString& appId, const QString& account, const QString& token);
    void logout();
    void channelJoin(const QString& channel);
    void channelLeave(const QString& channel);
    void channelSend(const QString& channel, const QString& message, const QString& messageId);
    void instantSend(const QString& account, quint32 uid, const QString& message, const QString& messageId);
    void setAttr(const QString& name, const QString& value);
    void getUserAttrAll(const QString& account);

    // Ends the session without reports and hands this object to nextThread, so that its owner can
    // delete it once the instance's thread has stopped.
    void shutdown(QThread* nextThread);

    // Test seam. Down drops the connection as the network would and keeps new ones from being made
    // until Up.
    void setLink(Link link);
    // code 0 accepts the call again.
    void refuse(const QString& call, AgoraAPI::ErrorCode code);
    void setAnswerTimeoutMs(int timeoutMs);

    // The process-wide service address: the override when one is set, else TOLVANE_LIVE_SERVICE.
    // An empty override returns to the environment.
    static void setServiceUrlOverride(const QString& url);
    // The signalling endpoint, or an empty URL (and *why) when no usable address is configured.
    static QUrl endpoint(QString* why);
    static bool isValidId(const QString& id);

private:
    enum class State
    {
        Idle,
        LoggingIn,
        LoggedIn,
        LoggingOut
    };

    bool refused(const char* call, AgoraAPI::ErrorCode* code) const;
    bool needLogin(const char* call) const;
    // False (and nothing sent) when the message would be over the service's size limit.
    bool send(liveproto::Kind kind, const QJsonObject& body);

    void onConnected();
    void onSocketGone();
    void onBinaryMessage(const QByteArray& bytes);
    void onAnswerTimeout();
    void handle(const liveproto::LiveMessage& message);

    // Closes the socket without a report and fails whatever still waits for an answer.
    void endSession();

    AgoraAPI& api_;
    QWebSocket* socket_ = nullptr;
    QTimer answerTimer_;
    State state_ = State::Idle;
    Link link_ = Link::Up;
    int logins_ = 0;

    QString appId_;
    QString account_;
    QString token_;
    QSet<QString> channels_;
    QSet<QString> joining_;
    QSet<QString> attributeNames_;
    QStringList pendingSends_;
    QHash<QString, AgoraAPI::ErrorCode> refusals_;
};
