#pragma once

#include "ChatLinkExport.h"
#include "HYLiveImParams.h"
#include "IHYLiveImEngine.h"

#include <QString>

class IHYLiveImAgoraClient;

// The messaging engine over the process-wide signalling client (HYLiveMacImAgoraClient). Create one
// per login with new; it has no parent.
//
// Every engine alive hears every report of the one client and picks its own by comparing accounts,
// so keep at most one engine alive at a time. The client reports on the signalling SDK's thread;
// those reports reach the engine queued, so its state changes and its signals are emitted on the
// engine's thread. Two reports come within login() itself: the instance being made (which goes on
// to the login) and the instance failing to be made (onLoginFail).
class CHATLINK_EXPORT HYLiveImAgora : public IHYLiveImEngine
{
    Q_OBJECT

public:
    // Values of state.
    enum State
    {
        LoggedOut = 0,
        LoginRequested = 1,
        LoginFailed = 2,
        LoggedIn = 3,
        ChannelJoinFailed = 4,
        InChannel = 5
    };

    HYLiveImAgora();
    ~HYLiveImAgora() override;

    void setParams(const HYLiveImParams& params) override;
    void setSelfAtrr(const QString& name, const QString& value) override;
    void getUserAtrr(const QString& account) override;
    void login() override;
    void logout() override;
    void sendMessage(const QString& message, const QString& messageId) override;
    void sendC2CMessage(const QString& message, const QString& account, const QString& messageId) override;
    bool isConnected() override;

private Q_SLOTS:
    void onAgoraInited();
    void onAgoraLogined(QString uid);
    void onAgoraLoginFail();
    void onAgoraJoined(QString uid);
    void onAgoraJoinFail();
    void onAgoraLeaved(QString uid);
    void onAgoraMessage(QString targetUid, QString message, qint64 seq);
    void onAgoraLogout(bool isKicked);
    void onAgoraMessageSendSuccess(QString messageId);
    void onAgoraDisconnected();

private:
    HYLiveImParams params;
    IHYLiveImAgoraClient* client; // process-wide; not owned
    int state = LoggedOut;
};
