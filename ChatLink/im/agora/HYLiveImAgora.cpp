#include "HYLiveImAgora.h"

#include "HYLiveMacImAgoraClient.h"
#include "IHYLiveImAgoraClient.h"

HYLiveImAgora::HYLiveImAgora() : client(HYLiveMacImAgoraClient::instance())
{
    connect(client, &HYLiveImClientObject::onAgoraInited, this, &HYLiveImAgora::onAgoraInited);
    connect(client, &HYLiveImClientObject::onAgoraLogined, this, &HYLiveImAgora::onAgoraLogined);
    connect(client, &HYLiveImClientObject::onAgoraLoginFail, this, &HYLiveImAgora::onAgoraLoginFail);
    connect(client, &HYLiveImClientObject::onAgoraJoined, this, &HYLiveImAgora::onAgoraJoined);
    connect(client, &HYLiveImClientObject::onAgoraJoinFail, this, &HYLiveImAgora::onAgoraJoinFail);
    connect(client, &HYLiveImClientObject::onAgoraLeaved, this, &HYLiveImAgora::onAgoraLeaved);
    connect(client, &HYLiveImClientObject::onAgoraMessage, this, &HYLiveImAgora::onAgoraMessage);
    connect(client, &HYLiveImClientObject::onAgoraLogout, this, &HYLiveImAgora::onAgoraLogout);
    connect(client, &HYLiveImClientObject::onAgoraMessageSendSuccess, this, &HYLiveImAgora::onAgoraMessageSendSuccess);
    connect(client, &HYLiveImClientObject::onAgoraUserAtrr, this, &HYLiveImObject::onUserAtrr);
    connect(client, &HYLiveImClientObject::onAgoraDisconnected, this, &HYLiveImAgora::onAgoraDisconnected);
}

// The connections to the client go with the QObject; reports already queued to this engine are
// dropped with it.
HYLiveImAgora::~HYLiveImAgora() = default;

void HYLiveImAgora::setParams(const HYLiveImParams& params)
{
    this->params = params;
}

void HYLiveImAgora::setSelfAtrr(const QString& name, const QString& value)
{
    client->setSelfAtrr(name, value);
}

void HYLiveImAgora::getUserAtrr(const QString& account)
{
    client->getUserAtrr(account);
}

void HYLiveImAgora::login()
{
    state = LoginRequested;
    // A copy: when no instance can be made, onLoginFail comes within this call, and its receiver
    // may delete this engine. Nothing of the engine is touched after the call.
    const QString appId = params.appId;
    client->initAgora(appId);
}

void HYLiveImAgora::logout()
{
    client->logoutAgora();
}

void HYLiveImAgora::sendMessage(const QString& message, const QString& messageId)
{
    client->sendMessage(message, messageId);
}

void HYLiveImAgora::sendC2CMessage(const QString& message, const QString& account, const QString& messageId)
{
    client->sendC2CMessage(message, account, messageId);
}

bool HYLiveImAgora::isConnected()
{
    return state == InChannel;
}

void HYLiveImAgora::onAgoraInited()
{
    client->loginAgora(params);
}

void HYLiveImAgora::onAgoraLogined(QString uid)
{
    if (uid != params.account) {
        return;
    }
    state = LoggedIn;
    // QVariantMap iterates in ascending key order, the order the attributes are published in.
    const QVariantMap attributes = params.attributes;
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        setSelfAtrr(it.key(), it.value().toString());
    }
    client->joinChannel();
}

void HYLiveImAgora::onAgoraLoginFail()
{
    state = LoginFailed;
    emit onLoginFail();
}

void HYLiveImAgora::onAgoraJoined(QString uid)
{
    if (uid == params.account) {
        state = InChannel;
    }
    emit onLoginSuccess(uid);
}

void HYLiveImAgora::onAgoraJoinFail()
{
    state = ChannelJoinFailed;
    emit onLoginFail();
}

void HYLiveImAgora::onAgoraLeaved(QString uid)
{
    if (uid == params.account) {
        client->logoutAgora();
    }
    emit onUserLeave(uid);
}

void HYLiveImAgora::onAgoraMessage(QString targetUid, QString message, qint64 seq)
{
    // The client names the sender first; the engine's signal has the message first.
    emit onMessage(message, targetUid, seq);
}

void HYLiveImAgora::onAgoraLogout(bool isKicked)
{
    state = LoggedOut;
    if (isKicked) {
        emit onForceOffline();
    } else {
        emit onLogout();
    }
}

void HYLiveImAgora::onAgoraMessageSendSuccess(QString messageId)
{
    emit onMessageSend(messageId);
}

void HYLiveImAgora::onAgoraDisconnected()
{
    // The connection, and with it the login and the channel, is gone: isConnected() must not
    // report otherwise. A new login is the caller's business.
    state = LoggedOut;
    emit onNetworkDisconnected();
}
