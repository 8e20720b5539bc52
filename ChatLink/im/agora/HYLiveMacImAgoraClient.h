#pragma once

#include "ChatLinkExport.h"
#include "HYLiveImParams.h"
#include "IHYLiveImAgoraClient.h"

#include <QMutex>
#include <QString>

#include <cstdint>
#include <memory>

class AgoraAPI;

// The one signalling client of the process, over the signalling SDK's AgoraAPI.
//
// Threads: the operations are called on the main thread (the client lives there). The SDK calls
// back on a thread of its own; each callback lands in the member function of the same name below,
// which logs and emits there. The SDK instance is made once and kept until the process ends.
class CHATLINK_EXPORT HYLiveMacImAgoraClient : public IHYLiveImAgoraClient
{
    Q_OBJECT

public:
    // The one client, made on the first call and destroyed at process exit.
    static HYLiveMacImAgoraClient* instance();
    // Test seam: a client besides the process-wide one, so that a test can destroy it while the SDK
    // instance it set its callbacks on lives on. Give it an application id of its own.
    static std::unique_ptr<HYLiveMacImAgoraClient> makeSeparateForTest();
    // Cuts the SDK callbacks' link to this client first, waiting for a callback under way.
    ~HYLiveMacImAgoraClient() override;

    void initAgora(const QString& appId) override;
    void loginAgora(const HYLiveImParams& params) override;
    void logoutAgora() override;
    void joinChannel() override;
    void leaveChannel() override;
    void sendMessage(const QString& message, const QString& messageId) override;
    void sendC2CMessage(const QString& message, const QString& account, const QString& messageId) override;
    void setSelfAtrr(const QString& name, const QString& value) override;
    void getUserAtrr(const QString& account) override;

    // The SDK's callbacks, on its thread. Error codes are narrowed to int. The own login, join and
    // leave are reported with the account of the last loginAgora, whatever the SDK passes.
    void onLoginSuccess(uint32_t uid, int fd);
    void onLoginFailed(int ecode);
    void onLogout(int ecode);
    void onChannelJoined(QString channelID);
    void onChannelJoinFailed(QString channelID, int ecode);
    void onChannelLeaved(QString channelID, int ecode);
    void onChannelUserJoined(QString account, uint32_t uid);
    void onChannelUserLeaved(QString account, uint32_t uid);
    void onMessageSendError(QString messageID, int ecode);
    void onMessageSendSuccess(QString messageID);
    void onMessageChannelReceive(QString channelID, QString account, uint32_t uid, QString msg, qint64 seq);
    void onMessageInstantReceive(QString account, uint32_t uid, QString msg);
    void onUserAttrAllResult(QString account, QString value);
    void onUserAttrResult(QString account, QString name, QString value);

private:
    struct CallbackLink;

    HYLiveMacImAgoraClient();
    void setCallbacks(AgoraAPI& sdk);
    QString account() const;
    HYLiveImParams storedParams() const;

    // Written on the main thread, read by the callbacks on the SDK's thread.
    mutable QMutex paramsMutex;
    HYLiveImParams params;
    // Null until the first successful initAgora; never released (the SDK keeps it per application id).
    AgoraAPI* api = nullptr;
    QString appId;
    // Cut by the destructor, so that a callback that comes later reaches nothing.
    std::shared_ptr<CallbackLink> link;
};
