#pragma once

#include "ChatLinkExport.h"

#include <QObject>
#include <QString>

// The reports of the signalling client. Emitted on the signalling SDK's thread, except
// onAgoraInited and the onAgoraLoginFail of an instance that cannot be made, which come within
// initAgora on the caller's thread; receivers on other threads get them queued.
class CHATLINK_EXPORT HYLiveImClientObject : public QObject
{
    Q_OBJECT

public:
    explicit HYLiveImClientObject(QObject* parent = nullptr);

Q_SIGNALS:
    void onAgoraInited();
    // The own login, with the account of the last loginAgora.
    void onAgoraLogined(QString uid);
    void onAgoraLoginFail();
    // The login is over: isKicked when the account logged in elsewhere.
    void onAgoraLogout(bool isKicked);
    // The login ended for any other reason, a lost connection above all.
    void onAgoraDisconnected();
    // A channel join: the own one (with the account of the last loginAgora) or another account's.
    void onAgoraJoined(QString uid);
    void onAgoraJoinFail();
    // A channel leave: the own one (with the account of the last loginAgora) or another account's.
    void onAgoraLeaved(QString uid);
    // A channel or peer message; targetUid is the sender's account. seq: the service's stamp of a channel
    // message (AgoraAPI::onMessageChannelReceive), 0 for a peer message or without one.
    void onAgoraMessage(QString targetUid, QString message, qint64 seq = 0);
    void onAgoraMessageSendSuccess(QString messageId);
    void onAgoraUserAtrr(QString account, QString attrJson);
};
