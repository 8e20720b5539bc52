#pragma once

#include "AgoraAPI.h"
#include "SignalingExport.h"

#include <memory>
#include <string>

// Test seam of the signalling client: makes the service or the machine do what tests need without
// changing the service. Calls on one instance return at once and take effect on its thread, in order
// with its other calls; the process-wide ones take effect at once.
class SIGNALING_EXPORT SignalingStandInSeam
{
public:
    enum class Link
    {
        Up,
        Down
    };
    enum class Creation
    {
        Allowed,
        Refused
    };

    // The service's base URL (ws://host:port) for every instance's next login, in place of
    // TOLVANE_LIVE_SERVICE; an empty text returns to the environment.
    static void setServiceUrl(const std::string& url);

    // An instance of its own, outside the one-per-application-id registry, so that one process can
    // hold several clients of one application. The caller owns it; destroy it on a thread other than
    // its own. nullptr for a malformed application id, as getInstanceWithoutMedia.
    static std::unique_ptr<AgoraAPI> makeSeparateInstance(const std::string& appId);

    // Whether getInstanceWithoutMedia makes instances; refused, it returns nullptr for ids it has not
    // made yet.
    static void setInstanceCreation(Creation creation);

    // Down drops the instance's connection as a network failure would (onLogout(102) when logged in,
    // onLoginFailed(kNoService) during a login) and fails new logins with kNoService until Up.
    // Up does not log in again by itself.
    static void setLink(AgoraAPI& api, Link link);

    // Refuses the named call of one instance with code until the code is set back to 0. A refused
    // call reports through its failure callback (login: onLoginFailed; channelJoin: onChannelJoinFailed;
    // messageChannelSend and messageInstantSend: onMessageSendError) or, for calls that have none
    // (logout, channelLeave, setAttr, getUserAttrAll), does nothing. False for an unknown call name.
    static bool refuseCall(AgoraAPI& api, const std::string& call, AgoraAPI::ErrorCode code);

    // How long a login or a logout waits for the service's answer (10000 ms unless set); past it a
    // login fails with kTimeout and a logout completes without the answer.
    static void setAnswerTimeoutMs(AgoraAPI& api, int timeoutMs);
};
