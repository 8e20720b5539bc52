#include "SignalingEndpoint.h"

#include "LiveContext.h"
#include "LiveErrorCodes.h"
#include "LiveFanOutBudget.h"
#include "LiveLog.h"
#include "LivePeer.h"

#include "LiveCodec.h"
#include "LiveSendLimitNotice.h"

#include <QJsonDocument>
#include <QJsonObject>

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveSendLimitNotice;

namespace {

const QString kAccount = QStringLiteral("account");
const QString kAppId = QStringLiteral("appId");
const QString kChannel = QStringLiteral("channel");
const QString kCode = QStringLiteral("code");
const QString kMessage = QStringLiteral("message");
const QString kMessageId = QStringLiteral("messageId");
const QString kOk = QStringLiteral("ok");
const QString kSeq = QStringLiteral("seq");
const QString kUid = QStringLiteral("uid");

// The account as a uid when it is a decimal unsigned 32-bit number, else 0.
quint32 uidOfAccount(const QString& account)
{
    if (account.isEmpty() || account.size() > 10)
        return 0;
    for (const QChar c : account) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    const qulonglong value = account.toULongLong();
    return value <= 0xffffffffULL ? static_cast<quint32>(value) : 0;
}

bool validChannelName(const QString& channel)
{
    const int bytes = channel.toUtf8().size();
    return bytes > 0 && bytes <= SignalingEndpoint::kMaxChannelNameBytes;
}

// Sends encoded to each member of channel (sessions by channel key) but except, in sender's queue at each
// receiver (LivePeer::sendEncodedFrom): what one account sends and what is said of it keep their order,
// beside the others' in turn. Once the channel has had its share of this pass of the event loop, its
// members' sends wait for the next (LiveFanOutBudget), so a crowd does not hold other channels back.
template <typename Channels, typename Session>
void sendEachFrom(LiveFanOutBudget& budget, const Channels& channels, const QString& channel, const Session* except,
                  const QString& sender, const QByteArray& encoded)
{
    const auto members = channels.value(channel);
    for (const Session* member : members) {
        if (member != except)
            member->peer->sendEncodedFrom(sender, encoded);
    }
    if (budget.spend(channel, members.size())) {
        for (const Session* member : members)
            budget.holdUntilNextPass(member->peer);
    }
}

} // namespace

SignalingEndpoint::SignalingEndpoint(LiveContext& context, QObject* parent)
    : QObject(parent), m_context(context),
      m_limiter(context.sendPerSecond, context.sendBurst, [&context] { return context.nowMs(); }),
      m_presence(
          context.presencePerSecond, context.presenceBurst, [&context] { return context.nowMs(); },
          [this](const QString& slot) { deliverPresence(slot); }, context.eventsHeld, "joins and leaves", this),
      m_eventLog([&context] { return context.nowMs(); })
{
    m_limiter.setByteLimit(context.sendBytesPerSecond, context.sendByteBurst);
}

SignalingEndpoint::~SignalingEndpoint() = default;

void SignalingEndpoint::adopt(LivePeer* peer)
{
    auto session = std::make_unique<Session>();
    session->peer = peer;
    m_sessions[peer] = std::move(session);
    connect(peer, &LivePeer::messageReceived, this, &SignalingEndpoint::onMessage);
    connect(peer, &LivePeer::gone, this, &SignalingEndpoint::onGone);
}

void SignalingEndpoint::onMessage(LivePeer* peer, const liveproto::LiveMessage& message)
{
    const auto it = m_sessions.find(peer);
    if (it == m_sessions.end())
        return;
    Session* session = it->second.get();

    if (message.kind == Kind::SigLogin) {
        if (session->loggedIn) {
            peer->refuse(QStringLiteral("SigLogin while logged in"));
            return;
        }
        login(session, message.body);
        return;
    }
    if (message.kind == Kind::SigLogout && !session->loggedIn) {
        // Logging out twice is harmless: the client may not have heard of the first end yet, and is
        // told once more. Only then: a connection not logged in is answered nothing but its login.
        if (session->logoutAnswerOwed) {
            session->logoutAnswerOwed = false;
            peer->send(Kind::SigLoggedOut, QJsonObject{{kCode, LiveErrorCodes::LoggedOut}});
        }
        return;
    }
    if (!session->loggedIn) {
        peer->refuse(QStringLiteral("%1 before SigLogin").arg(QLatin1String(liveproto::kindName(message.kind))));
        return;
    }
    switch (message.kind) {
    case Kind::SigLogout:
        peer->send(Kind::SigLoggedOut, QJsonObject{{kCode, LiveErrorCodes::LoggedOut}});
        endLogin(session);
        break;
    case Kind::SigChannelJoin: channelJoin(session, message.body); break;
    case Kind::SigChannelLeave: channelLeave(session, message.body.value(kChannel).toString(), Answer::Send); break;
    case Kind::SigChannelSend: channelSend(session, message.body); break;
    case Kind::SigInstantSend: instantSend(session, message.body); break;
    case Kind::SigSetAttr: setAttr(session, message.body); break;
    case Kind::SigGetUserAttrAll: getUserAttrAll(session, message.body); break;
    default:
        // LivePeer lets only the client kinds of this endpoint through.
        peer->refuse(QStringLiteral("unexpected %1").arg(QLatin1String(liveproto::kindName(message.kind))));
        break;
    }
}

void SignalingEndpoint::onGone(LivePeer* peer)
{
    const auto it = m_sessions.find(peer);
    if (it == m_sessions.end())
        return;
    endLogin(it->second.get());
    forgetFormerLogin(it->second.get());
    m_sessions.erase(it);
}

void SignalingEndpoint::forgetFormerLogin(Session* session)
{
    if (session->account.isEmpty())
        return;
    const auto former = m_formerLogins.find(pairKey(session->appId, session->account));
    if (former == m_formerLogins.end())
        return;
    former->removeAll(session);
    if (former->isEmpty())
        m_formerLogins.erase(former);
}

int SignalingEndpoint::dropAccount(const QString& account)
{
    int dropped = 0;
    for (auto& entry : m_sessions) {
        if (entry.second->loggedIn && entry.second->account == account && entry.first->isOpen()) {
            entry.first->abort();
            ++dropped;
        }
    }
    return dropped;
}

void SignalingEndpoint::login(Session* session, const QJsonObject& body)
{
    const QString appId = body.value(kAppId).toString();
    const QString account = body.value(kAccount).toString();
    auto refuseLogin = [&](int code, const char* why) {
        qCInfo(lcLive).noquote() << session->peer->describe() << "login refused:" << why;
        session->peer->send(Kind::SigLoginResult, QJsonObject{{kOk, false}, {kCode, code}, {kUid, 0}});
        session->peer->closeAfterAnswer();
    };
    if (!LiveTokens::isValidAppId(appId)) {
        refuseLogin(LiveErrorCodes::LoginInvalidAppId, "invalid application id");
        return;
    }
    const int accountBytes = account.toUtf8().size();
    if (accountBytes == 0 || accountBytes > kMaxAccountBytes ||
        !m_context.tokens.checkSignalingToken(body.value(QStringLiteral("token")).toString(), appId, account,
                                              m_context.nowSecs())) {
        refuseLogin(LiveErrorCodes::LoginRefused, "token refused");
        return;
    }

    const QString key = pairKey(appId, account);
    forgetFormerLogin(session);
    for (Session* former : m_formerLogins.take(key)) {
        if (former != session)
            former->peer->closeWith(LiveErrorCodes::Replaced, QStringLiteral("logged in again on another connection"));
    }
    Session* older = m_online.value(key, nullptr);
    if (older != nullptr) {
        qCInfo(lcLive).noquote() << older->peer->describe() << "logged out: the account logged in again elsewhere";
        older->peer->send(Kind::SigLoggedOut, QJsonObject{{kCode, LiveErrorCodes::LoggedInElsewhere}});
        endLogin(older);
        older->peer->closeAfterAnswer();
    }
    session->loggedIn = true;
    session->appId = appId;
    session->account = account;
    session->uid = uidOfAccount(account);
    m_online.insert(key, session);
    session->peer->markLoggedIn();
    m_eventLog.note(QStringLiteral("account %1").arg(LiveEventLog::escaped(account)),
                    QStringLiteral("logged in on %1").arg(session->peer->describe()));
    session->peer->send(Kind::SigLoginResult, QJsonObject{{kOk, true}, {kCode, 0}, {kUid, qint64(session->uid)}});
}

void SignalingEndpoint::endLogin(Session* session)
{
    if (!session->loggedIn)
        return;
    // Copied: channelLeave edits the list.
    const QList<QString> channels = session->channels;
    // The client learns of the end from SigLoggedOut or the closing connection, not from a leave per channel.
    for (const QString& channel : channels)
        channelLeave(session, channel, Answer::Skip);
    const QString key = pairKey(session->appId, session->account);
    if (m_online.value(key, nullptr) == session) {
        m_online.remove(key);
        m_limiter.release(key);
        m_presence.release(key);
    }
    m_eventLog.note(QStringLiteral("account %1").arg(LiveEventLog::escaped(session->account)),
                    QStringLiteral("logged out on %1").arg(session->peer->describe()));
    session->loggedIn = false;
    session->logoutAnswerOwed = true;
    session->attributes.clear();
    session->leftChannels.clear();
    if (session->peer->isOpen() && !m_formerLogins.value(key).contains(session))
        m_formerLogins[key].append(session);
}

void SignalingEndpoint::channelJoin(Session* session, const QJsonObject& body)
{
    const QString channel = body.value(kChannel).toString();
    auto answer = [&](bool ok, int code) {
        session->peer->send(Kind::SigChannelJoinResult, QJsonObject{{kChannel, channel}, {kOk, ok}, {kCode, code}});
    };
    if (!validChannelName(channel)) {
        answer(false, LiveErrorCodes::ChannelNameInvalid);
        return;
    }
    if (session->channels.contains(channel)) {
        answer(true, 0);
        return;
    }
    if (session->channels.size() >= kMaxChannelsPerLogin) {
        answer(false, LiveErrorCodes::TooManyChannels);
        return;
    }
    // A signalling token is for an account, not for a channel: any account could name any lesson.
    if (m_context.admits && !m_context.admits(channel, session->uid)) {
        qCInfo(lcLive).noquote() << session->peer->describe() << "channel join refused: not a member of the lesson";
        answer(false, LiveErrorCodes::ChannelNotAMember);
        return;
    }
    session->channels.append(channel);
    session->leftChannels.removeOne(channel);
    QList<Session*>& members = m_channels[pairKey(session->appId, channel)];
    members.append(session);
    answer(true, 0);
    m_eventLog.note(QStringLiteral("account %1").arg(LiveEventLog::escaped(session->account)),
                    QStringLiteral("joined %1").arg(LiveEventLog::escaped(channel)));
    presenceChanged(session, channel, true);
}

void SignalingEndpoint::channelLeave(Session* session, const QString& channel, Answer answer)
{
    if (!session->channels.removeOne(channel)) {
        if (answer == Answer::Send) {
            session->peer->send(Kind::SigChannelLeft,
                                QJsonObject{{kChannel, channel}, {kCode, LiveErrorCodes::NotInChannel}});
        }
        return;
    }
    session->leftChannels.removeOne(channel);
    session->leftChannels.append(channel);
    if (session->leftChannels.size() > kMaxChannelsPerLogin)
        session->leftChannels.removeFirst();
    const QString key = pairKey(session->appId, channel);
    const auto it = m_channels.find(key);
    if (it != m_channels.end()) {
        it->removeOne(session);
        if (it->isEmpty())
            m_channels.erase(it);
    }
    if (answer == Answer::Send)
        session->peer->send(Kind::SigChannelLeft, QJsonObject{{kChannel, channel}, {kCode, 0}});
    m_eventLog.note(QStringLiteral("account %1").arg(LiveEventLog::escaped(session->account)),
                    QStringLiteral("left %1").arg(LiveEventLog::escaped(channel)));
    presenceChanged(session, channel, false);
}

void SignalingEndpoint::presenceChanged(const Session* session, const QString& channel, bool present)
{
    const QString sender = pairKey(session->appId, session->account);
    // Sized, so no account and channel name run together into another pair.
    const QString slot = sender + QLatin1Char('\n') + QString::number(channel.size()) + QLatin1Char(':') + channel;
    // From this change on, until it is delivered: the members were last told the state before it.
    if (!m_presenceHeld.contains(slot))
        m_presenceHeld.insert(slot, HeldPresence{session->appId, channel, session->account, session->uid, !present});
    m_presence.changed(sender, slot, session->peer->describe());
}

void SignalingEndpoint::deliverPresence(const QString& slot)
{
    const HeldPresence held = m_presenceHeld.take(slot);
    const Session* session = m_online.value(pairKey(held.appId, held.account), nullptr);
    const bool present = session != nullptr && session->channels.contains(held.channel);
    if (present != held.announcedPresent)
        sendPresence(held.appId, held.channel, held.account, held.uid, present, session);
}

void SignalingEndpoint::sendPresence(const QString& appId, const QString& channel, const QString& account, quint32 uid,
                                     bool present, const Session* except)
{
    sendEachFrom(m_context.fanOut, m_channels, pairKey(appId, channel), except, pairKey(appId, account),
                 LiveCodec::encode(present ? Kind::SigChannelUserJoined : Kind::SigChannelUserLeaved,
                                   QJsonObject{{kChannel, channel}, {kAccount, account}, {kUid, qint64(uid)}}));
}

bool SignalingEndpoint::withinSendLimit(Session* session, Kind kind, const QJsonValue& messageId,
                                        const QJsonValue& message)
{
    // The bytes the message makes the service send each receiver: its text, as the relayed message carries it.
    const qint64 bytes = message.toString().toUtf8().size();
    const LiveSendLimiter::Verdict verdict = m_limiter.admit(pairKey(session->appId, session->account), bytes);
    if (verdict == LiveSendLimiter::Verdict::Pass)
        return true;
    ++m_context.messagesOverLimit;
    if (m_limiter.lastRefusedForBytes())
        ++m_context.messagesOverByteLimit;
    if (verdict == LiveSendLimiter::Verdict::DropAndNotify) {
        qCInfo(lcLive).noquote() << session->peer->describe() << "is over its" << m_context.sendPerSecond
                                 << "messages or" << m_context.sendBytesPerSecond
                                 << "bytes a second; its messages are dropped, counted" << m_context.messagesOverLimit
                                 << "so far in the service";
        session->peer->sendFrom(pairKey(session->appId, session->account), Kind::SendLimited,
                                LiveSendLimitNotice::body(int(kind),
                                                          m_limiter.lastRefusedForBytes()
                                                              ? LiveSendLimitNotice::Limit::Bytes
                                                              : LiveSendLimitNotice::Limit::Messages,
                                                          m_context.sendPerSecond, m_context.sendBurst,
                                                          m_context.sendBytesPerSecond, m_context.sendByteBurst));
    }
    // Answered like any send, so the sender's client hears what became of the message.
    session->peer->sendFrom(pairKey(session->appId, session->account), Kind::SigSendResult,
                            QJsonObject{{kMessageId, messageId}, {kOk, false}, {kCode, LiveErrorCodes::OverSendLimit}});
    return false;
}

void SignalingEndpoint::channelSend(Session* session, const QJsonObject& body)
{
    if (!withinSendLimit(session, Kind::SigChannelSend, body.value(kMessageId), body.value(kMessage)))
        return;
    const QString channel = body.value(kChannel).toString();
    if (!session->channels.contains(channel) && session->leftChannels.contains(channel)) {
        // Sent before the client heard of its own leave: it cannot reach the channel, and the client
        // is told so, as of any send that failed.
        session->peer->sendFrom(
            pairKey(session->appId, session->account), Kind::SigSendResult,
            QJsonObject{{kMessageId, body.value(kMessageId)}, {kOk, false}, {kCode, LiveErrorCodes::LeftTheChannel}});
        return;
    }
    if (!session->channels.contains(channel)) {
        session->peer->refuse(QStringLiteral("SigChannelSend to a channel it has not joined"));
        return;
    }
    // The sender hears its own message too, in its place among its own messages. Every member gets each
    // sender's messages in the order sent; a receiver that is behind may get those of different senders in
    // another order than a receiver that keeps up (LiveSocket serves each sender's queue in turn).
    // So a receiver can still tell which of two senders' messages came first: "seq", the service's own
    // stamp, increasing across every channel (never taken from the sender, whose body is not relayed).
    ++m_channelMessageSeq;
    sendEachFrom(m_context.fanOut, m_channels, pairKey(session->appId, channel), static_cast<const Session*>(nullptr),
                 pairKey(session->appId, session->account),
                 LiveCodec::encode(Kind::SigChannelMessage, QJsonObject{{kChannel, channel},
                                                                        {kAccount, session->account},
                                                                        {kUid, qint64(session->uid)},
                                                                        {kMessage, body.value(kMessage)},
                                                                        {kSeq, m_channelMessageSeq}}));
    // After the sender's own copy of its message: both are in its queue.
    session->peer->sendFrom(pairKey(session->appId, session->account), Kind::SigSendResult,
                            QJsonObject{{kMessageId, body.value(kMessageId)}, {kOk, true}, {kCode, 0}});
}

void SignalingEndpoint::instantSend(Session* session, const QJsonObject& body)
{
    if (!withinSendLimit(session, Kind::SigInstantSend, body.value(kMessageId), body.value(kMessage)))
        return;
    // The account names the receiver; the uid a client adds is not trusted.
    Session* target = m_online.value(pairKey(session->appId, body.value(kAccount).toString()), nullptr);
    // Only between members of one channel: a class's peers, never any account that knows another's
    // name. Answered as if the receiver were offline, so it tells nothing more than that.
    if (target != nullptr && !shareAChannel(*session, *target)) {
        if (!session->strayPeerMessageLogged) {
            qCInfo(lcLive).noquote() << session->peer->describe()
                                     << "instant messages to accounts outside its channels are dropped";
            session->strayPeerMessageLogged = true;
        }
        target = nullptr;
    }
    if (target == nullptr) {
        session->peer->sendFrom(
            pairKey(session->appId, session->account), Kind::SigSendResult,
            QJsonObject{{kMessageId, body.value(kMessageId)}, {kOk, false}, {kCode, LiveErrorCodes::PeerOffline}});
        return;
    }
    target->peer->sendFrom(
        pairKey(session->appId, session->account), Kind::SigInstantMessage,
        QJsonObject{{kAccount, session->account}, {kUid, qint64(session->uid)}, {kMessage, body.value(kMessage)}});
    // After the sender's own copy of its message: both are in its queue.
    session->peer->sendFrom(pairKey(session->appId, session->account), Kind::SigSendResult,
                            QJsonObject{{kMessageId, body.value(kMessageId)}, {kOk, true}, {kCode, 0}});
}

void SignalingEndpoint::setAttr(Session* session, const QJsonObject& body)
{
    const QString name = body.value(QStringLiteral("name")).toString();
    const QString value = body.value(QStringLiteral("value")).toString();
    const int nameBytes = name.toUtf8().size();
    if (nameBytes == 0 || nameBytes > kMaxAttributeNameBytes || value.toUtf8().size() > kMaxAttributeValueBytes) {
        session->peer->refuse(QStringLiteral("SigSetAttr: name or value outside its limits"));
        return;
    }
    if (!session->attributes.contains(name) && session->attributes.size() >= kMaxAttributes) {
        session->peer->refuse(QStringLiteral("SigSetAttr: more than %1 attributes").arg(kMaxAttributes));
        return;
    }
    session->attributes.insert(name, value);
}

void SignalingEndpoint::getUserAttrAll(Session* session, const QJsonObject& body)
{
    const QString account = body.value(kAccount).toString();
    QJsonObject attributes;
    const Session* target = m_online.value(pairKey(session->appId, account), nullptr);
    // A member's name, device and versions are for the members of its classes, as its instant messages
    // are: anyone else is answered as if the account were offline, which tells nothing more.
    if (target != nullptr && target != session && !shareAChannel(*session, *target)) {
        if (!session->strayAttributeQueryLogged) {
            qCInfo(lcLive).noquote() << session->peer->describe()
                                     << "attribute queries about accounts outside its channels are answered empty";
            session->strayAttributeQueryLogged = true;
        }
        target = nullptr;
    }
    if (target != nullptr) {
        for (auto it = target->attributes.cbegin(); it != target->attributes.cend(); ++it)
            attributes.insert(it.key(), it.value());
    }
    // An answer to the member's own query, in its queue like the results of its sends.
    session->peer->sendFrom(pairKey(session->appId, session->account), Kind::SigUserAttrAll,
                            QJsonObject{{kAccount, account},
                                        {QStringLiteral("attributes"),
                                         QString::fromUtf8(QJsonDocument(attributes).toJson(QJsonDocument::Compact))}});
}

bool SignalingEndpoint::shareAChannel(const Session& a, const Session& b)
{
    for (const QString& channel : a.channels) {
        if (b.channels.contains(channel))
            return true;
    }
    return false;
}

QString SignalingEndpoint::pairKey(const QString& appId, const QString& name)
{
    // Application ids hold no line break, so the pair maps to one text only.
    return appId + QLatin1Char('\n') + name;
}
