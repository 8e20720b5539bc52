#pragma once

#include "ChatLinkExport.h"
#include "HYLiveImClientObject.h"

#include <QString>

struct HYLiveImParams;

// A signalling client: the SDK's calls in Qt's terms, its callbacks as the signals of
// HYLiveImClientObject. Operations are called on the thread the client lives on and return at
// once; until initAgora has made an SDK instance, every other operation does nothing.
class CHATLINK_EXPORT IHYLiveImAgoraClient : public HYLiveImClientObject
{
    Q_OBJECT

public:
    using HYLiveImClientObject::HYLiveImClientObject;

    // Makes the SDK instance on the first success; reports onAgoraInited, or onAgoraLoginFail when
    // no instance can be made, within the call.
    virtual void initAgora(const QString& appId) = 0;
    virtual void loginAgora(const HYLiveImParams& params) = 0;
    virtual void logoutAgora() = 0;
    // The channel of the last loginAgora.
    virtual void joinChannel() = 0;
    virtual void leaveChannel() = 0;
    virtual void sendMessage(const QString& message, const QString& messageId) = 0;
    virtual void sendC2CMessage(const QString& message, const QString& account, const QString& messageId) = 0;
    virtual void setSelfAtrr(const QString& name, const QString& value) = 0;
    virtual void getUserAtrr(const QString& account) = 0;
};
