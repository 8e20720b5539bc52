/*
 * Runs one signalling session over a WebSocket on the instance's thread, turning AgoraAPI calls
 * into encoded live-protocol messages and the service's answers into the owner's callbacks. A
 * session goes Idle → LoggingIn (socket opened, login sent once connected) → LoggedIn → LoggingOut
 * → Idle, and endSession() is the single way back to Idle from any state. The answer timer guards
 * only the login and logout waits. Channel joins and message sends are remembered in joining_ and
 * pendingSends_ until the service answers, and endSession() fails whatever is left with
 * kInterrupted. The refusal table, link state and timeout setter serve as a test seam.
 */
#include "SignalingConnection.h"
#include "LiveLimits.h"

#include "LiveCodec.h"
#include "LiveSendLimitNotice.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QThread>
#include <QWebSocket>

#include <cmath>
#include <mutex>
#include <utility>

Q_LOGGING_CATEGORY(lcSignaling, "tolvane.signaling")

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveMessage;

namespace {

// Default wait for a login or logout answer; setAnswerTimeoutMs() replaces it per connection.
constexpr int kDefaultAnswerTimeoutMs = 10000;
// Longest application id isValidId() accepts, counted in UTF-16 units; since only ASCII letters
// and digits pass, that is also 64 bytes.
constexpr int kMaxIdChars = 64;
// What the service accepts of one login's attributes.
constexpr int kMaxAttributes = LiveLimits::kMaxAttributes;
constexpr int kMaxAttributeNameBytes = LiveLimits::kMaxAttributeNameBytes;
constexpr int kMaxAttributeValueBytes = LiveLimits::kMaxAttributeValueBytes;

// The override is process-wide and may be set from any thread while instance threads read it in
// endpoint(), so both sides take this mutex. Function-local statics are initialised on first use,
// which C++11 makes thread-safe.
std::mutex& overrideMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString& serviceUrlOverride()
{
    static QString url;
    return url;
}

// Callbacks are optional std::function members; an unset one is skipped, so a report to it is
// silently dropped.
template <typename Callback, typename... Args> void report(const Callback& callback, Args&&... args)
{
    if (callback) {
        callback(std::forward<Args>(args)...);
    }
}

// QString::toStdString() yields UTF-8, matching the interface's promise that strings are UTF-8.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Uids are unsigned 32-bit numbers carried as JSON numbers; anything else is taken as 0.
uint32_t uidOf(const QJsonValue& value)
{
    const double number = value.toDouble(-1);
    if (number < 0 || number > 4294967295.0 || std::floor(number) != number) {
        return 0;
    }
    return static_cast<uint32_t>(number);
}

// A channel message's stamp: a whole JSON number from 1 to 2^53 (what a JSON number holds exactly);
// anything else, or none, is 0.
uint64_t seqOf(const QJsonValue& value)
{
    // The stamp is taken only when the codec's whole-number check accepts it within 1..2^53;
    // otherwise the result is 0.
    qint64 seq = 0;
    return liveproto::LiveCodec::wholeNumber(value, 1, qint64(1) << 53, &seq) ? static_cast<uint64_t>(seq) : 0;
}

AgoraAPI::ErrorCode codeOf(const QJsonValue& value, AgoraAPI::ErrorCode fallback)
{
    // Unlike uidOf, 0 is also rejected, so a code of 0, a missing code or a non-number yields the
    // fallback. The join and send results therefore never report 0 as a failure. The channel-left
    // case passes 0 as the fallback, so a missing code reads as success.
    const double number = value.toDouble(-1);
    if (number <= 0 || number > 4294967295.0 || std::floor(number) != number) {
        return fallback;
    }
    return static_cast<AgoraAPI::ErrorCode>(number);
}

} // namespace

SignalingConnection::SignalingConnection(AgoraAPI& api)
    : api_(api), answerTimer_(this) // a child, so that it moves with this object to the instance's thread
{
    // Single-shot: each login or logout wait restarts it once, and answering stops it.
    answerTimer_.setSingleShot(true);
    answerTimer_.setInterval(kDefaultAnswerTimeoutMs);
    connect(&answerTimer_, &QTimer::timeout, this, &SignalingConnection::onAnswerTimeout);
}

SignalingConnection::~SignalingConnection()
{
    // The socket is created without a parent, so this object owns it. endSession() nulls socket_
    // after scheduling deletion, so only a socket still open at destruction is deleted here.
    delete socket_;
}

void SignalingConnection::setServiceUrlOverride(const QString& url)
{
    std::lock_guard<std::mutex> lock(overrideMutex());
    serviceUrlOverride() = url;
}

QUrl SignalingConnection::endpoint(QString* why)
{
    QString base;
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        // The override is copied under the lock and the lock released before parsing, so a
        // concurrent setServiceUrlOverride() only decides which address this call sees.
        base = serviceUrlOverride();
    }
    if (base.isEmpty()) {
        base = qEnvironmentVariable("TOLVANE_LIVE_SERVICE");
    }
    if (base.isEmpty()) {
        *why = QStringLiteral("TOLVANE_LIVE_SERVICE is not set");
        return QUrl();
    }
    // StrictMode rejects loosely encoded input. Only a plain ws or wss address with a host and
    // without query, fragment or user info is used, since a path is appended below.
    QUrl url(base, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")) || url.host().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        *why = QStringLiteral("the live service address is not a ws:// URL");
        return QUrl();
    }
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    url.setPath(path + QLatin1String("/signaling"));
    return url;
}

bool SignalingConnection::isValidId(const QString& id)
{
    // Accepts 1 to 64 ASCII letters or digits. Any other character, including non-ASCII letters,
    // fails.
    if (id.isEmpty() || id.size() > kMaxIdChars) {
        return false;
    }
    for (const QChar c : id) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))) {
            return false;
        }
    }
    return true;
}

bool SignalingConnection::refused(const char* call, AgoraAPI::ErrorCode* code) const
{
    // Refusals are keyed by the public call name, such as "messageChannelSend", as set through
    // refuse(). A hit makes the call fail with the stored code before any state is checked.
    const auto it = refusals_.constFind(QLatin1String(call));
    if (it == refusals_.constEnd()) {
        return false;
    }
    qCInfo(lcSignaling) << call << "refused by the test seam with code" << it.value();
    *code = it.value();
    return true;
}

bool SignalingConnection::needLogin(const char* call) const
{
    // Used by calls that have no failure callback: they only log and return when not logged in.
    if (state_ == State::LoggedIn) {
        return true;
    }
    qCWarning(lcSignaling) << call << "ignored: not logged in";
    return false;
}

bool SignalingConnection::send(Kind kind, const QJsonObject& body)
{
    // The encoded length minus the codec header is the body size compared with the service's body
    // limit.
    const QByteArray bytes = LiveCodec::encode(kind, body);
    // The service drops a connection that sends an oversized message, so it is never sent.
    if (bytes.size() - LiveCodec::kHeaderBytes > LiveCodec::kMaxBodyBytes) {
        qCWarning(lcSignaling) << liveproto::kindName(kind) << "of" << bytes.size() << "bytes not sent: over the limit";
        return false;
    }
    socket_->sendBinaryMessage(bytes);
    return true;
}

void SignalingConnection::login(const QString& appId, const QString& account, const QString& token)
{
    // Ending the earlier session first gives no login or logout report for it, but endSession()
    // still fails its pending joins and sends with kInterrupted.
    if (state_ != State::Idle) {
        qCInfo(lcSignaling) << "a new login ends the login of" << account_;
        endSession();
    }
    // Checks run in a fixed order: test-seam refusal, then the id and account, then the service
    // address, then the link. Each failure is reported through onLoginFailed and leaves the state
    // Idle.
    AgoraAPI::ErrorCode code = 0;
    if (refused("login", &code)) {
        report(api_.onLoginFailed, code);
        return;
    }
    if (!isValidId(appId) || account.isEmpty()) {
        qCWarning(lcSignaling) << "login refused: empty account or malformed application id";
        report(api_.onLoginFailed, AgoraAPI::kInvalidArgument);
        return;
    }
    QString why;
    const QUrl url = endpoint(&why);
    if (url.isEmpty()) {
        qCWarning(lcSignaling).noquote() << "login failed:" << why;
        report(api_.onLoginFailed, AgoraAPI::kNoService);
        return;
    }
    if (link_ == Link::Down) {
        qCInfo(lcSignaling) << "login failed: the link is down";
        report(api_.onLoginFailed, AgoraAPI::kNoService);
        return;
    }

    // The state becomes LoggingIn before the socket opens, so a failure raised during open()
    // reaches onSocketGone() in LoggingIn and is reported as kNoService.
    appId_ = appId;
    account_ = account;
    token_ = token;
    state_ = State::LoggingIn;
    // The application id stays out of the log, as the credentials do.
    qCInfo(lcSignaling).noquote() << "logging in" << account << "at" << url.toString();

    // socket_ is recreated for each login and freed by endSession().
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    // Caps incoming frames at the codec's largest whole message.
    socket_->setMaxAllowedIncomingMessageSize(LiveCodec::kMaxMessageBytes);
    connect(socket_, &QWebSocket::connected, this, &SignalingConnection::onConnected);
    connect(socket_, &QWebSocket::disconnected, this, &SignalingConnection::onSocketGone);
    // Both a plain disconnect and a socket error lead to onSocketGone(). endSession() disconnects
    // the socket from this object, so only the first of the two is handled.
    connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &SignalingConnection::onSocketGone);
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &SignalingConnection::onBinaryMessage);
    connect(socket_, &QWebSocket::textMessageReceived, this,
            [] { qCWarning(lcSignaling) << "text message from the service dropped"; });
    // Started before opening, so a single timeout covers both reaching the service and receiving
    // its login answer; the login result stops it.
    answerTimer_.start();
    socket_->open(url); // may fail at once, and so end the session within the call
    // Signalling messages are small and often come in bursts; without this the second of two
    // quick messages may wait for the service's delayed acknowledgement. QWebSocket offers no
    // setting of its own, so its transport socket is set directly when it can be found.
    QAbstractSocket* transport = socket_ != nullptr ? socket_->findChild<QAbstractSocket*>() : nullptr;
    if (transport != nullptr) {
        transport->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
}

void SignalingConnection::onConnected()
{
    // A connection completed after the login ended is ignored.
    if (state_ != State::LoggingIn) {
        return;
    }
    send(Kind::SigLogin, QJsonObject{{"appId", appId_}, {"account", account_}, {"token", token_}});
    // The token is kept only until it is sent, and endSession() clears it too if the connection
    // never completes.
    token_.clear();
}

void SignalingConnection::logout()
{
    AgoraAPI::ErrorCode code = 0;
    // A refused logout gets no report at all, unlike the other refusals.
    if (refused("logout", &code)) {
        return;
    }
    switch (state_) {
    case State::Idle:
    case State::LoggingOut: return;
    // No login message has been answered yet, so the socket is closed here and the report given at
    // once instead of waiting for the service.
    case State::LoggingIn:
        endSession();
        report(api_.onLogout, AgoraAPI::kLogoutOwn);
        return;
    case State::LoggedIn:
        // Whatever ends the LoggingOut state reports kLogoutOwn: the service's logged-out message,
        // the socket closing, or the answer timeout.
        state_ = State::LoggingOut;
        send(Kind::SigLogout, QJsonObject{});
        answerTimer_.start();
        return;
    }
}

void SignalingConnection::channelJoin(const QString& channel)
{
    AgoraAPI::ErrorCode code = 0;
    if (refused("channelJoin", &code)) {
        report(api_.onChannelJoinFailed, utf8(channel), code);
        return;
    }
    if (state_ != State::LoggedIn) {
        report(api_.onChannelJoinFailed, utf8(channel), AgoraAPI::kNotLoggedIn);
        return;
    }
    // A channel already joined is reported joined again without asking the service.
    if (channels_.contains(channel)) {
        report(api_.onChannelJoined, utf8(channel));
        return;
    }
    if (joining_.contains(channel)) {
        return; // the answer to the first call answers this one too
    }
    // joining_ gets the channel only after the message went out, so an oversized channel name
    // fails at once as kInvalidArgument and leaves nothing waiting.
    if (!send(Kind::SigChannelJoin, QJsonObject{{"channel", channel}})) {
        report(api_.onChannelJoinFailed, utf8(channel), AgoraAPI::kInvalidArgument);
        return;
    }
    joining_.insert(channel);
}

void SignalingConnection::channelLeave(const QString& channel)
{
    AgoraAPI::ErrorCode code = 0;
    if (refused("channelLeave", &code) || !needLogin("channelLeave")) {
        return;
    }
    // Nothing records the leave; the channel is removed from channels_ only when the service's
    // channel-left message arrives.
    send(Kind::SigChannelLeave, QJsonObject{{"channel", channel}});
}

void SignalingConnection::channelSend(const QString& channel, const QString& message, const QString& messageId)
{
    AgoraAPI::ErrorCode code = 0;
    if (refused("messageChannelSend", &code)) {
        report(api_.onMessageSendError, utf8(messageId), code);
        return;
    }
    if (state_ != State::LoggedIn) {
        report(api_.onMessageSendError, utf8(messageId), AgoraAPI::kNotLoggedIn);
        return;
    }
    // Only channels confirmed by a join result count; a channel still being joined fails as
    // kNotInChannel.
    if (!channels_.contains(channel)) {
        report(api_.onMessageSendError, utf8(messageId), AgoraAPI::kNotInChannel);
        return;
    }
    if (!send(Kind::SigChannelSend,
              QJsonObject{{"channel", channel}, {"messageId", messageId}, {"message", message}})) {
        report(api_.onMessageSendError, utf8(messageId), AgoraAPI::kMessageTooLong);
        return;
    }
    // pendingSends_ is a list, so two sends with the same id are each kept, and each send result
    // removes the first match.
    pendingSends_.append(messageId);
}

void SignalingConnection::instantSend(const QString& account, quint32 uid, const QString& message,
                                      const QString& messageId)
{
    AgoraAPI::ErrorCode code = 0;
    if (refused("messageInstantSend", &code)) {
        report(api_.onMessageSendError, utf8(messageId), code);
        return;
    }
    if (state_ != State::LoggedIn) {
        report(api_.onMessageSendError, utf8(messageId), AgoraAPI::kNotLoggedIn);
        return;
    }
    if (account.isEmpty()) {
        report(api_.onMessageSendError, utf8(messageId), AgoraAPI::kInvalidArgument);
        return;
    }
    const QJsonObject body{
        {"account", account}, {"uid", static_cast<double>(uid)}, {"messageId", messageId}, {"message", message}};
    if (!send(Kind::SigInstantSend, body)) {
        report(api_.onMessageSendError, utf8(messageId), AgoraAPI::kMessageTooLong);
        return;
    }
    pendingSends_.append(messageId);
}

void SignalingConnection::setAttr(const QString& name, const QString& value)
{
    AgoraAPI::ErrorCode code = 0;
    if (refused("setAttr", &code) || !needLogin("setAttr")) {
        return;
    }
    // The service closes a connection that breaks these limits, which would end the login.
    const int nameBytes = name.toUtf8().size();
    // The name is measured in UTF-8 bytes: one or more, up to the name limit, and the value up to
    // its limit.
    if (nameBytes == 0 || nameBytes > kMaxAttributeNameBytes || value.toUtf8().size() > kMaxAttributeValueBytes) {
        qCWarning(lcSignaling) << "setAttr ignored: name or value outside its limits";
        return;
    }
    // attributeNames_ counts the distinct names set in this login. Setting an existing name again
    // is allowed even at the limit, and endSession() empties the set.
    if (!attributeNames_.contains(name) && attributeNames_.size() >= kMaxAttributes) {
        qCWarning(lcSignaling) << "setAttr ignored: more than" << kMaxAttributes << "attributes";
        return;
    }
    attributeNames_.insert(name);
    send(Kind::SigSetAttr, QJsonObject{{"name", name}, {"value", value}});
}

void SignalingConnection::getUserAttrAll(const QString& account)
{
    AgoraAPI::ErrorCode code = 0;
    if (refused("getUserAttrAll", &code) || !needLogin("getUserAttrAll")) {
        return;
    }
    if (account.isEmpty()) {
        qCWarning(lcSignaling) << "getUserAttrAll ignored: empty account";
        return;
    }
    send(Kind::SigGetUserAttrAll, QJsonObject{{"account", account}});
}

void SignalingConnection::shutdown(QThread* nextThread)
{
    // The two lists are cleared before endSession() so that its kInterrupted reports have nothing
    // to fail, and the session ends with no report at all.
    if (state_ != State::Idle) {
        // Nobody is left to hear the answers, so the session just ends.
        pendingSends_.clear();
        joining_.clear();
        endSession();
    }
    answerTimer_.stop();
    // Qt requires moveToThread() to be called from the object's current thread, which is why it is
    // the last step of work that runs on the instance's thread. The answer timer, being a child,
    // moves with this object.
    moveToThread(nextThread);
}

void SignalingConnection::setLink(Link link)
{
    link_ = link;
    // Dropping the connection is handled exactly as a network loss, with the report that fits the
    // current state. link_ stays Down, so later logins fail with kNoService until setLink(Up).
    if (link == Link::Down && socket_ != nullptr) {
        qCInfo(lcSignaling) << "link down: dropping the connection";
        onSocketGone();
    }
}

void SignalingConnection::refuse(const QString& call, AgoraAPI::ErrorCode code)
{
    // A zero code removes the entry, since no refusal can carry code 0.
    if (code == 0) {
        refusals_.remove(call);
    } else {
        refusals_.insert(call, code);
    }
}

void SignalingConnection::setAnswerTimeoutMs(int timeoutMs)
{
    answerTimer_.setInterval(timeoutMs);
}

void SignalingConnection::onSocketGone()
{
    // The state is read before endSession() resets it to Idle, because the report depends on where
    // the session was.
    const State state = state_;
    if (state == State::Idle) {
        return;
    }
    // Only a real socket error is logged; a plain disconnect leaves UnknownSocketError.
    if (socket_ != nullptr && socket_->error() != QAbstractSocket::UnknownSocketError) {
        qCInfo(lcSignaling).noquote() << "connection to the service ended:" << socket_->errorString();
    }
    endSession();
    switch (state) {
    case State::LoggingIn: report(api_.onLoginFailed, AgoraAPI::kNoService); break;
    case State::LoggedIn: report(api_.onLogout, AgoraAPI::kLogoutNetwork); break;
    case State::LoggingOut: report(api_.onLogout, AgoraAPI::kLogoutOwn); break;
    case State::Idle: break;
    }
}

// The timer only runs for login and logout waits, so a timeout in LoggedIn or Idle does nothing.
void SignalingConnection::onAnswerTimeout()
{
    const State state = state_;
    if (state == State::LoggingIn) {
        qCWarning(lcSignaling) << "login failed: no answer from the service in" << answerTimer_.interval() << "ms";
        endSession();
        report(api_.onLoginFailed, AgoraAPI::kTimeout);
    } else if (state == State::LoggingOut) {
        qCWarning(lcSignaling) << "no logout answer from the service; closing";
        endSession();
        report(api_.onLogout, AgoraAPI::kLogoutOwn);
    }
}

void SignalingConnection::onBinaryMessage(const QByteArray& bytes)
{
    LiveMessage message;
    QString error;
    // A frame that does not decode is dropped and logged, and the session continues.
    if (!LiveCodec::decode(bytes, &message, &error)) {
        qCWarning(lcSignaling).noquote() << "malformed message from the service dropped:" << error;
        return;
    }
    handle(message);
}

void SignalingConnection::handle(const LiveMessage& message)
{
    const QJsonObject& body = message.body;
    const auto text = [&body](const char* field) { return utf8(body.value(QLatin1String(field)).toString()); };

    // Service error messages are only logged; they answer no pending call.
    if (message.kind == Kind::Error) {
        qCWarning(lcSignaling).noquote() << "service error" << body.value("code").toDouble() << ":"
                                         << body.value("message").toString();
        return;
    }
    if (message.kind == Kind::SigLoginResult) {
        // A login result is accepted only while LoggingIn, for instance not after a timeout has
        // already failed the login.
        if (state_ != State::LoggingIn) {
            qCWarning(lcSignaling) << "login result outside a login dropped";
            return;
        }
        answerTimer_.stop();
        if (!body.value("ok").toBool()) {
            const AgoraAPI::ErrorCode code = codeOf(body.value("code"), AgoraAPI::kRefused);
            qCInfo(lcSignaling) << "login of" << account_ << "refused with code" << code;
            endSession();
            report(api_.onLoginFailed, code);
            return;
        }
        state_ = State::LoggedIn;
        // logins_ belongs to this connection object and is never reset, so the first successful
        // login reports fd 1, the next 2, and so on.
        ++logins_;
        qCInfo(lcSignaling) << "logged in" << account_;
        report(api_.onLoginSuccess, uidOf(body.value("uid")), logins_);
        return;
    }
    if (message.kind == Kind::SigLoggedOut) {
        // While LoggingOut the service's notice always reports kLogoutOwn; otherwise it reports
        // the service's own code, or kLogoutNetwork when it gives none.
        const AgoraAPI::ErrorCode code =
            state_ == State::LoggingOut ? AgoraAPI::kLogoutOwn : codeOf(body.value("code"), AgoraAPI::kLogoutNetwork);
        qCInfo(lcSignaling) << "logged out" << account_ << "with code" << code;
        endSession();
        report(api_.onLogout, code);
        return;
    }
    // Login and logout messages are handled above, so every other kind below requires a completed
    // login.
    if (state_ != State::LoggedIn) {
        qCWarning(lcSignaling) << liveproto::kindName(message.kind) << "outside a login dropped";
        return;
    }

    switch (message.kind) {
    case Kind::SigChannelJoinResult: {
        const QString channel = body.value("channel").toString();
        // remove() both checks and consumes the pending join, so each join is answered once
        // however many calls asked for it.
        if (!joining_.remove(channel)) {
            qCWarning(lcSignaling) << "join result for a channel not being joined dropped";
            return;
        }
        if (body.value("ok").toBool()) {
            channels_.insert(channel);
            report(api_.onChannelJoined, utf8(channel));
        } else {
            report(api_.onChannelJoinFailed, utf8(channel), codeOf(body.value("code"), AgoraAPI::kRefused));
        }
        return;
    }
    case Kind::SigChannelLeft: {
        const QString channel = body.value("channel").toString();
        // The channel is removed and reported even when it was not in channels_, with the
        // service's code, or 0 when it sends none.
        channels_.remove(channel);
        report(api_.onChannelLeaved, utf8(channel), codeOf(body.value("code"), 0));
        return;
    }
    case Kind::SigChannelUserJoined:
        report(api_.onChannelUserJoined, text("account"), uidOf(body.value("uid")));
        return;
    case Kind::SigChannelUserLeaved:
        report(api_.onChannelUserLeaved, text("account"), uidOf(body.value("uid")));
        return;
    case Kind::SigSendResult: {
        const QString messageId = body.value("messageId").toString();
        // The result must match a send still waiting, so a late result after endSession() has
        // already failed that send is dropped.
        if (!pendingSends_.removeOne(messageId)) {
            qCWarning(lcSignaling) << "send result for an unknown message dropped";
            return;
        }
        if (body.value("ok").toBool()) {
            report(api_.onMessageSendSuccess, utf8(messageId));
        } else {
            report(api_.onMessageSendError, utf8(messageId), codeOf(body.value("code"), AgoraAPI::kRefused));
        }
        return;
    }
    case Kind::SigChannelMessage:
        report(api_.onMessageChannelReceive, text("channel"), text("account"), uidOf(body.value("uid")),
               text("message"), seqOf(body.value("seq")));
        return;
    case Kind::SigInstantMessage:
        report(api_.onMessageInstantReceive, text("account"), uidOf(body.value("uid")), text("message"));
        return;
    case Kind::SendLimited:
        // Sent at most once a second while the service drops this login's messages; each dropped
        // send is answered as failed too.
        qCWarning(lcSignaling) << "the live service drops messages of" << account_ << "beyond"
                               << qUtf8Printable(liveproto::LiveSendLimitNotice::describe(body));
        return;
    case Kind::SigUserAttrAll: {
        // The service sends the attributes as JSON text; a caller that parses it must get an object.
        std::string attributes = text("attributes");
        if (!QJsonDocument::fromJson(QByteArray::fromStdString(attributes)).isObject()) {
            qCWarning(lcSignaling) << "attributes that are not a JSON object replaced by {}";
            attributes = "{}";
        }
        report(api_.onUserAttrAllResult, text("account"), attributes);
        return;
    }
    default:
        qCWarning(lcSignaling) << liveproto::kindName(message.kind) << "is not for a signalling client; dropped";
        return;
    }
}

void SignalingConnection::endSession()
{
    // Stopping the timer first ensures no timeout can fire for a session that has already ended.
    answerTimer_.stop();
    if (socket_ != nullptr) {
        QWebSocket* socket = socket_;
        // socket_ is nulled and the socket disconnected from this object before abort(), so the
        // disconnected or error signal that aborting may raise does not re-enter onSocketGone().
        socket_ = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    state_ = State::Idle;
    token_.clear();
    channels_.clear();
    attributeNames_.clear();

    // Every call that waits for an answer gets one.
    const QSet<QString> joining = std::exchange(joining_, {});
    for (const QString& channel : joining) {
        report(api_.onChannelJoinFailed, utf8(channel), AgoraAPI::kInterrupted);
    }
    const QStringList pending = std::exchange(pendingSends_, {});
    for (const QString& messageId : pending) {
        report(api_.onMessageSendError, utf8(messageId), AgoraAPI::kInterrupted);
    }
}
