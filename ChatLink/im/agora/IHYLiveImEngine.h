#pragma once

#include "ChatLinkExport.h"
#include "HYLiveImObject.h"

#include <QString>

struct HYLiveImParams;

// A messaging engine: one signalling login, its channel, messages and attributes. Its reports are
// the signals of HYLiveImObject. Deleted through this interface (QObject's virtual destructor); it
// may be deleted from within one of its own signals.
//
// Threads: every operation is called on the engine's own thread.
class CHATLINK_EXPORT IHYLiveImEngine : public HYLiveImObject
{
    Q_OBJECT

public:
    using HYLiveImObject::HYLiveImObject;

    // Parameters of the next login().
    virtual void setParams(const HYLiveImParams& params) = 0;
    // Publishes one attribute of the logged-in account.
    virtual void setSelfAtrr(const QString& name, const QString& value) = 0;
    // Asks for all attributes of account; answered by onUserAtrr.
    virtual void getUserAtrr(const QString& account) = 0;
    // Logs in, publishes the attributes and joins the channel; ends in onLoginSuccess with the own
    // account or in onLoginFail. onLoginFail may come within the call.
    virtual void login() = 0;
    // Answered by onLogout once the service confirms.
    virtual void logout() = 0;
    // To every member of the channel, this account included; confirmed by onMessageSend(messageId).
    virtual void sendMessage(const QString& message, const QString& messageId) = 0;
    // To one account; confirmed by onMessageSend(messageId).
    virtual void sendC2CMessage(const QString& message, const QString& account, const QString& messageId) = 0;
    // True while the own account is in the channel.
    virtual bool isConnected() = 0;
};
