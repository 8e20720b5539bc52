#pragma once

#include "SignalingExport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class SignalingConnection;

// Signalling client of the live service: one login at a time, its channels, channel and peer
// messages, and user attributes.
//
// Threads: every call may be made from any thread and returns at once; the work is done later on
// the instance's own thread, and every result arrives through the callbacks below on that thread,
// never within the call that caused it. A callback may call the instance again (the call is
// queued behind the report being delivered) but must not destroy it.
//
// Callbacks are plain members, read by the instance's thread without a lock: assign them before
// login() and leave them alone while a login lasts.
//
// Strings are UTF-8. Error codes are unsigned and as wide as a pointer.
//
// The service is found through the environment variable TOLVANE_LIVE_SERVICE, a ws:// base URL
// whose "/signaling" endpoint is used. A QCoreApplication must exist while instances are used;
// destroying it stops the thread of every instance, after which calls do nothing.
class SIGNALING_EXPORT AgoraAPI
{
public:
    using ErrorCode = std::size_t;

    // Reasons given by onLogout.
    static constexpr ErrorCode kLogoutOwn = 101;       // logout() was called
    static constexpr ErrorCode kLogoutNetwork = 102;   // the connection to the service was lost
    static constexpr ErrorCode kLogoutElsewhere = 103; // the same account logged in on another connection

    // Failures found on this side; codes the service sends are passed on as they are.
    static constexpr ErrorCode kNoService = 201;       // no service address, or the service cannot be reached
    static constexpr ErrorCode kTimeout = 202;         // the service did not answer in time
    static constexpr ErrorCode kNotLoggedIn = 203;     // the call needs a completed login
    static constexpr ErrorCode kNotInChannel = 204;    // the message names a channel that is not joined
    static constexpr ErrorCode kInvalidArgument = 205; // an empty or malformed name or id
    static constexpr ErrorCode kMessageTooLong = 206;  // over what the service accepts in one message
    static constexpr ErrorCode kInterrupted = 207;     // the login ended before the answer came
    static constexpr ErrorCode kRefused = 208;         // the service refused without saying why

    // The instance for an application id (letters and digits), made on the first call and kept until
    // the process ends; the caller does not own it. nullptr when no instance can be made, for instance
    // for an empty or malformed id.
    static AgoraAPI* getInstanceWithoutMedia(const std::string& appId);

    // Stops the instance's thread first. Must not be called from one of the instance's callbacks.
    ~AgoraAPI();
    AgoraAPI(const AgoraAPI&) = delete;
    AgoraAPI& operator=(const AgoraAPI&) = delete;

    // Logs account in with the token that the service issued for appId and account; answered by
    // onLoginSuccess or onLoginFailed. The service assigns the uid (the account's value when it is
    // a decimal number, else 0), so uid and deviceID are not used. A login while another one lasts
    // ends the earlier one without a report.
    void login(const std::string& appId, const std::string& account, const std::string& token, uint32_t uid,
               const std::string& deviceID);
    // Answered by onLogout(kLogoutOwn), also when the login was still under way. Does nothing
    // while logged out.
    void logout();

    // Answered by onChannelJoined or onChannelJoinFailed; joining a joined channel reports it
    // joined again. Needs a completed login.
    void channelJoin(const std::string& channelID);
    // Answered by onChannelLeaved: ecode 0 when left, the service's code otherwise (for instance when
    // the channel was not joined). Needs a completed login.
    void channelLeave(const std::string& channelID);

    // To every member of a joined channel, the sender included (onMessageChannelReceive); answered
    // by onMessageSendSuccess or onMessageSendError with msgID.
    void messageChannelSend(const std::string& channelID, const std::string& msg, const std::string& msgID);
    // To the account's login only (onMessageInstantReceive there); answered like messageChannelSend,
    // with an error when the account is not logged in.
    void messageInstantSend(const std::string& account, uint32_t uid, const std::string& msg, const std::string& msgID);

    // Sets one attribute of the logged-in account; not answered. Names of 1 to 128 UTF-8 bytes, values
    // up to 8 KiB and 64 attributes a login; what is outside these limits is dropped.
    void setAttr(const std::string& name, const std::string& value);
    // Answered by onUserAttrAllResult with the account's attributes as a JSON object text.
    void getUserAttrAll(const std::string& account);

    // Callbacks, called on the instance's thread.
    std::function<void(uint32_t uid, int fd)> onLoginSuccess; // fd: a number of this login, counting from 1
    std::function<void(ErrorCode ecode)> onLoginFailed;
    std::function<void(ErrorCode ecode)> onLogout;
    std::function<void(const std::string& channelID)> onChannelJoined;
    std::function<void(const std::string& channelID, ErrorCode ecode)> onChannelJoinFailed;
    std::function<void(const std::string& channelID, ErrorCode ecode)> onChannelLeaved;
    std::function<void(const std::string& account, uint32_t uid)> onChannelUserJoined;
    std::function<void(const std::string& account, uint32_t uid)> onChannelUserLeaved;
    std::function<void(const std::string& messageID, ErrorCode ecode)> onMessageSendError;
    std::function<void(const std::string& messageID)> onMessageSendSuccess;
    // seq: the service's stamp of the message, increasing in the order the service relayed the channel's
    // messages (whoever sent them); 0 when the service sent none. A receiver that is behind may get two
    // senders' messages in another order than they were sent; seq still tells it which came first.
    std::function<void(const std::string& channelID, const std::string& account, uint32_t uid, const std::string& msg,
                       uint64_t seq)>
        onMessageChannelReceive;
    std::function<void(const std::string& account, uint32_t uid, const std::string& msg)> onMessageInstantReceive;
    // value: the account's attributes as a JSON object text, "{}" when it has none.
    std::function<void(const std::string& account, const std::string& value)> onUserAttrAllResult;
    // Answers a query of a single attribute, which this client does not offer; never called.
    std::function<void(const std::string& account, const std::string& name, const std::string& value)> onUserAttrResult;

private:
    friend class SignalingStandInSeam;
    struct Private;

    explicit AgoraAPI(const std::string& appId);
    // Stops the thread of every living instance; run when the application object goes.
    static void stopAll();
    static void setCreationRefused(bool refused);
    // Runs fn on the instance's thread unless the call is refused through the test seam or the
    // thread has stopped.
    void post(const char* call, std::function<void(SignalingConnection*)> fn);
    void stop();

    std::unique_ptr<Private> d_;
};
