/*
 * Wraps the signalling SDK's one AgoraAPI instance: initAgora makes it once and wires its
 * callbacks, and the other operations forward to it and return at once, doing nothing while api is
 * null. Each SDK callback reaches the client through a shared CallbackLink held by every SDK
 * lambda, is converted to Qt types and becomes a HYLiveImClientObject signal. loginAgora stores
 * its parameters under paramsMutex on the main thread. The callbacks on the SDK's thread read the
 * account back from there, and joinChannel, leaveChannel and sendMessage read the channel from the
 * same place.
 */
#include "HYLiveMacImAgoraClient.h"

#include "AgoraAPI.h"

#include <QDebug>
#include <QMutexLocker>

#include <mutex>
#include <string>

namespace {

// Strings cross to and from the SDK as UTF-8.
std::string convertToStdString(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString convertToQString(const std::string& text)
{
    // The size is passed explicitly, so an embedded zero byte does not end the text.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The SDK's codes are word-size and unsigned; the client's reports take an int.
int narrow(AgoraAPI::ErrorCode code)
{
    // The two logout reasons compared in onLogout, 101 and 103, keep their value through this
    // cast.
    return static_cast<int>(code);
}

// Logout reasons the SDK gives.
constexpr int kLogoutOwn = 101;
// onLogout maps kLogoutOwn to an ordinary logout and kLogoutElsewhere to a kick; every other code
// becomes onAgoraDisconnected.
constexpr int kLogoutElsewhere = 103;

} // namespace

// Shared by the client and every SDK lambda, each of which holds its own shared_ptr, so the link
// outlives the client and a late callback finds client null instead of a dangling pointer.
struct HYLiveMacImAgoraClient::CallbackLink
{
    std::mutex mutex;
    HYLiveMacImAgoraClient* client = nullptr;

    // Runs fn on the client unless the link was cut. The lock is held meanwhile, so the destructor
    // waits for a callback under way; what fn does is short (a log line and a signal).
    template <typename Fn> void call(Fn&& fn)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (client != nullptr) {
            fn(*client);
        }
    }
};

HYLiveMacImAgoraClient* HYLiveMacImAgoraClient::instance()
{
    // A function-local static is built on the first call, once even if threads race, and destroyed
    // at static destruction, where the destructor cuts the link.
    static HYLiveMacImAgoraClient client;
    return &client;
}

std::unique_ptr<HYLiveMacImAgoraClient> HYLiveMacImAgoraClient::makeSeparateForTest()
{
    // The constructor is private, so std::make_unique cannot reach it and new is used here.
    return std::unique_ptr<HYLiveMacImAgoraClient>(new HYLiveMacImAgoraClient);
}

HYLiveMacImAgoraClient::HYLiveMacImAgoraClient() : link(std::make_shared<CallbackLink>())
{
    // Filled in after the shared link exists; no SDK callback is set before initAgora, so nothing
    // reads it earlier.
    link->client = this;
}

HYLiveMacImAgoraClient::~HYLiveMacImAgoraClient()
{
    // Taking the mutex that call() holds makes the destructor wait out a callback in progress;
    // once it unlocks, every later callback finds client null.
    std::lock_guard<std::mutex> lock(link->mutex);
    link->client = nullptr;
}

QString HYLiveMacImAgoraClient::account() const
{
    // A copy is taken under the lock, because loginAgora may write params on the main thread while
    // a callback reads it here.
    QMutexLocker lock(&paramsMutex);
    return params.account;
}

HYLiveImParams HYLiveMacImAgoraClient::storedParams() const
{
    QMutexLocker lock(&paramsMutex);
    // Returned by value, so the caller works on a snapshot that a later loginAgora cannot change
    // halfway.
    return params;
}

void HYLiveMacImAgoraClient::initAgora(const QString& appId)
{
    // Stored on every call, but the SDK instance is made from it only while api is null.
    this->appId = appId;
    if (api == nullptr) {
        // On failure api stays null, so a later initAgora tries again.
        AgoraAPI* made = AgoraAPI::getInstanceWithoutMedia(convertToStdString(this->appId));
        if (made == nullptr) {
            // Emitted within this call on the caller's thread, before it returns.
            emit onAgoraLoginFail();
            return;
        }
        // Set before anything can log the instance in, as the SDK asks.
        setCallbacks(*made);
        // api is set only after the callbacks, so the operations below, which all check api, never
        // reach an instance without them.
        api = made;
    }
    // Emitted on every successful call, also when the instance already existed, so each login goes
    // on to loginAgora the same way.
    emit onAgoraInited();
}

void HYLiveMacImAgoraClient::setCallbacks(AgoraAPI& sdk)
{
    // The lambdas capture this shared_ptr by value, never this, so the link lives as long as the
    // SDK keeps the callbacks.
    const std::shared_ptr<CallbackLink> to = link;
    // The inner lambdas capture by reference: they run inside call(), within the outer lambda's
    // frame, while its arguments are still alive.
    sdk.onLoginSuccess = [to](uint32_t uid, int fd) { to->call([&](auto& c) { c.onLoginSuccess(uid, fd); }); };
    sdk.onLoginFailed = [to](AgoraAPI::ErrorCode ecode) { to->call([&](auto& c) { c.onLoginFailed(narrow(ecode)); }); };
    sdk.onLogout = [to](AgoraAPI::ErrorCode ecode) { to->call([&](auto& c) { c.onLogout(narrow(ecode)); }); };
    sdk.onChannelJoined = [to](const std::string& channelID) {
        to->call([&](auto& c) { c.onChannelJoined(convertToQString(channelID)); });
    };
    sdk.onChannelJoinFailed = [to](const std::string& channelID, AgoraAPI::ErrorCode ecode) {
        to->call([&](auto& c) { c.onChannelJoinFailed(convertToQString(channelID), narrow(ecode)); });
    };
    sdk.onChannelLeaved = [to](const std::string& channelID, AgoraAPI::ErrorCode ecode) {
        to->call([&](auto& c) { c.onChannelLeaved(convertToQString(channelID), narrow(ecode)); });
    };
    sdk.onChannelUserJoined = [to](const std::string& account, uint32_t uid) {
        to->call([&](auto& c) { c.onChannelUserJoined(convertToQString(account), uid); });
    };
    sdk.onChannelUserLeaved = [to](const std::string& account, uint32_t uid) {
        to->call([&](auto& c) { c.onChannelUserLeaved(convertToQString(account), uid); });
    };
    sdk.onMessageSendError = [to](const std::string& messageID, AgoraAPI::ErrorCode ecode) {
        to->call([&](auto& c) { c.onMessageSendError(convertToQString(messageID), narrow(ecode)); });
    };
    sdk.onMessageSendSuccess = [to](const std::string& messageID) {
        to->call([&](auto& c) { c.onMessageSendSuccess(convertToQString(messageID)); });
    };
    // The unsigned 64-bit stamp is cast to qint64; values up to 2^63-1 keep their value.
    sdk.onMessageChannelReceive = [to](const std::string& channelID, const std::string& account, uint32_t uid,
                                       const std::string& msg, uint64_t seq) {
        to->call([&](auto& c) {
            c.onMessageChannelReceive(convertToQString(channelID), convertToQString(account), uid,
                                      convertToQString(msg), static_cast<qint64>(seq));
        });
    };
    sdk.onMessageInstantReceive = [to](const std::string& account, uint32_t uid, const std::string& msg) {
        to->call([&](auto& c) { c.onMessageInstantReceive(convertToQString(account), uid, convertToQString(msg)); });
    };
    sdk.onUserAttrAllResult = [to](const std::string& account, const std::string& value) {
        to->call([&](auto& c) { c.onUserAttrAllResult(convertToQString(account), convertToQString(value)); });
    };
    sdk.onUserAttrResult = [to](const std::string& account, const std::string& name, const std::string& value) {
        to->call([&](auto& c) {
            c.onUserAttrResult(convertToQString(account), convertToQString(name), convertToQString(value));
        });
    };
}

void HYLiveMacImAgoraClient::loginAgora(const HYLiveImParams& params)
{
    // Without an instance nothing is stored either, so the params of a call made before initAgora
    // are lost.
    if (api == nullptr) {
        return;
    }
    // The copy is what both the SDK login and the later callbacks see, and the lock is held only
    // for the assignment.
    const HYLiveImParams stored = params;
    {
        QMutexLocker lock(&paramsMutex);
        this->params = stored;
    }
    api->login(convertToStdString(stored.appId), convertToStdString(stored.account), convertToStdString(stored.token),
               0, std::string());
}

void HYLiveMacImAgoraClient::logoutAgora()
{
    if (api == nullptr) {
        return;
    }
    api->logout();
}

void HYLiveMacImAgoraClient::joinChannel()
{
    if (api == nullptr) {
        return;
    }
    // The channel is read under the lock from the params of the last loginAgora.
    api->channelJoin(convertToStdString(storedParams().channel));
}

void HYLiveMacImAgoraClient::leaveChannel()
{
    if (api == nullptr) {
        return;
    }
    api->channelLeave(convertToStdString(storedParams().channel));
}

void HYLiveMacImAgoraClient::sendMessage(const QString& message, const QString& messageId)
{
    if (api == nullptr) {
        return;
    }
    api->messageChannelSend(convertToStdString(storedParams().channel), convertToStdString(message),
                            convertToStdString(messageId));
}

void HYLiveMacImAgoraClient::sendC2CMessage(const QString& message, const QString& account, const QString& messageId)
{
    if (api == nullptr) {
        return;
    }
    bool isNumber = false;
    // Example: "12345" gives uid 12345, while "abc", "-1" or "4294967296" (above uint32) fail
    // toUInt and give 0. The account text is sent as given either way.
    uint32_t uid = account.toUInt(&isNumber);
    if (!isNumber) {
        uid = 0;
    }
    api->messageInstantSend(convertToStdString(account), uid, convertToStdString(message),
                            convertToStdString(messageId));
}

void HYLiveMacImAgoraClient::setSelfAtrr(const QString& name, const QString& value)
{
    if (api == nullptr) {
        return;
    }
    api->setAttr(convertToStdString(name), convertToStdString(value));
}

void HYLiveMacImAgoraClient::getUserAtrr(const QString& account)
{
    if (api == nullptr) {
        return;
    }
    // Answered by onUserAttrAllResult, which passes the SDK's text on unchanged.
    api->getUserAttrAll(convertToStdString(account));
}

void HYLiveMacImAgoraClient::onLoginSuccess(uint32_t uid, int fd)
{
    Q_UNUSED(uid)
    Q_UNUSED(fd)
    qInfo("agora im login success !");
    // The SDK's uid is dropped. The account of the last loginAgora is reported instead, so an
    // engine can compare it with its own.
    emit onAgoraLogined(account());
}

void HYLiveMacImAgoraClient::onLoginFailed(int ecode)
{
    Q_UNUSED(ecode)
    qInfo("agora im login fail !");
    // The code is dropped, so each failure gives the same report with no arguments.
    emit onAgoraLoginFail();
}

void HYLiveMacImAgoraClient::onLogout(int ecode)
{
    qInfo("agora im logout !");
    // Example: ecode 101 gives onAgoraLogout(false), 103 gives onAgoraLogout(true), and any other
    // value, such as 102, gives onAgoraDisconnected.
    if (ecode == kLogoutOwn) {
        emit onAgoraLogout(false);
    } else if (ecode == kLogoutElsewhere) {
        emit onAgoraLogout(true);
    } else {
        emit onAgoraDisconnected();
    }
}

void HYLiveMacImAgoraClient::onChannelJoined(QString channelID)
{
    Q_UNUSED(channelID)
    qInfo("agora im channel join !");
    // The channel id is dropped, and the own join is reported with the stored account.
    emit onAgoraJoined(account());
}

void HYLiveMacImAgoraClient::onChannelJoinFailed(QString channelID, int ecode)
{
    Q_UNUSED(channelID)
    Q_UNUSED(ecode)
    qInfo("agora im channel join fail !");
    emit onAgoraJoinFail();
}

void HYLiveMacImAgoraClient::onChannelLeaved(QString channelID, int ecode)
{
    Q_UNUSED(channelID)
    Q_UNUSED(ecode)
    qInfo("agora im channel leave !");
    // Reported with the stored account whatever channel was left, so an engine with that account
    // takes it as its own leave and logs out.
    emit onAgoraLeaved(account());
}

// Another member's join and leave are not logged here: a member can leave and join again as often as
// its connection allows, and a line each would let it fill every member's log. The program counts
// them with the member's other traffic.
void HYLiveMacImAgoraClient::onChannelUserJoined(QString account, uint32_t uid)
{
    // Other members' joins share onAgoraJoined with the own join, so receivers tell them apart
    // only by comparing accounts.
    Q_UNUSED(uid)
    emit onAgoraJoined(account);
}

void HYLiveMacImAgoraClient::onChannelUserLeaved(QString account, uint32_t uid)
{
    // Shares onAgoraLeaved with the own leave; an engine whose account matches this one would log
    // out.
    Q_UNUSED(uid)
    emit onAgoraLeaved(account);
}

void HYLiveMacImAgoraClient::onMessageSendError(QString messageID, int ecode)
{
    // No signal is emitted, so a failed send never gets an onAgoraMessageSendSuccess for its id.
    Q_UNUSED(messageID)
    Q_UNUSED(ecode)
    qInfo("agora im message send fail ");
}

void HYLiveMacImAgoraClient::onMessageSendSuccess(QString messageID)
{
    emit onAgoraMessageSendSuccess(messageID);
}

void HYLiveMacImAgoraClient::onMessageChannelReceive(QString channelID, QString account, uint32_t uid, QString msg,
                                                     qint64 seq)
{
    // The channel and uid are dropped. The sender's account goes first, in onAgoraMessage's
    // argument order.
    Q_UNUSED(channelID)
    Q_UNUSED(uid)
    emit onAgoraMessage(account, msg, seq);
}

void HYLiveMacImAgoraClient::onMessageInstantReceive(QString account, uint32_t uid, QString msg)
{
    // Without a seq argument the signal's default 0 marks a peer message.
    Q_UNUSED(uid)
    emit onAgoraMessage(account, msg);
}

void HYLiveMacImAgoraClient::onUserAttrAllResult(QString account, QString value)
{
    // The SDK's value text is passed on unchanged.
    emit onAgoraUserAtrr(account, value);
}

void HYLiveMacImAgoraClient::onUserAttrResult(QString account, QString name, QString value)
{
    Q_UNUSED(account)
    Q_UNUSED(name)
    Q_UNUSED(value)
}
