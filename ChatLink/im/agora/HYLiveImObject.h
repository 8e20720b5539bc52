#pragma once

#include "ChatLinkExport.h"

#include <QObject>
#include <QString>

// The reports of a messaging engine. They are emitted on the thread the engine lives on (the main
// thread), never inside a call into the engine except where IHYLiveImEngine says so.
class CHATLINK_EXPORT HYLiveImObject : public QObject
{
    Q_OBJECT

public:
    explicit HYLiveImObject(QObject* parent = nullptr);

Q_SIGNALS:
    // A channel join: the own account's once it is in the channel, and every other account's.
    void onLoginSuccess(QString uid);
    // A channel leave, of the own account or of another one.
    void onUserLeave(QString uid);
    // No signalling instance could be made, the login failed, or the channel join failed.
    void onLoginFail();
    // The own logout has completed.
    void onLogout();
    // The account was logged in on another device; this login is over.
    void onForceOffline();
    // The connection to the service was lost; this login is over and is not retried.
    void onNetworkDisconnected();
    // A channel or peer message; account is its sender. The own channel messages come back too. seq: the
    // service's stamp of a channel message, increasing in the order the service relayed the channel's
    // messages of every sender; 0 for a peer message or when the service sent none.
    void onMessage(QString message, QString account, qint64 seq = 0);
    // The service took the message sent with this id.
    void onMessageSend(QString uuid);
    // The answer to getUserAtrr: all attributes of userId as a JSON object text ("{}" for none).
    void onUserAtrr(QString userId, QString atrrJson);
};
