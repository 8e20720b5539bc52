#include "RtcEndpoint.h"

#include "LiveContext.h"
#include "LiveErrorCodes.h"
#include "LiveLog.h"
#include "LivePeer.h"

#include "LiveCodec.h"
#include "LiveSendLimitNotice.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

using liveproto::Kind;
using liveproto::LiveCodec;
using liveproto::LiveSendLimitNotice;

namespace {

const QString kAppId = QStringLiteral("appId");
const QString kAudioMuted = QStringLiteral("audioMuted");
const QString kChannel = QStringLiteral("channel");
const QString kCode = QStringLiteral("code");
const QString kHeight = QStringLiteral("height");
const QString kKey = QStringLiteral("key");
const QString kLevel = QStringLiteral("level");
const QString kMembers = QStringLiteral("members");
const QString kMessage = QStringLiteral("message");
const QString kReason = QStringLiteral("reason");
const QString kRejoin = QStringLiteral("rejoin");
const QString kRotation = QStringLiteral("rotation");
const QString kStreamId = QStringLiteral("streamId");
const QString kUid = QStringLiteral("uid");
const QString kVideoMuted = QStringLiteral("videoMuted");
const QString kWidth = QStringLiteral("width");

// Reason of RtcUserOffline.
constexpr int kLeft = 0;
constexpr int kDropped = 1;

} // namespace

RtcEndpoint::RtcEndpoint(LiveContext& context, QObject* parent)
    : QObject(parent), m_context(context),
      m_limiter(context.sendPerSecond, context.sendBurst, [&context] { return context.nowMs(); }),
      m_frames(context.framePerSecond, context.frameBurst, [&context] { return context.nowMs(); }),
      m_presence(
          context.presencePerSecond, context.presenceBurst, [&context] { return context.nowMs(); },
          [this](const QString& slot) { deliverPresence(slot); }, context.eventsHeld, "joins and leaves", this),
      m_mutes(
          context.mutePerSecond, context.muteBurst, [&context] { return context.nowMs(); },
          [this](const QString& slot) { deliverMutes(slot); }, context.eventsHeld, "changes its mutes", this),
      m_levels(
          context.levelPerSecond, context.levelBurst, [&context] { return context.nowMs(); },
          [this](const QString& slot) { deliverLevel(slot); }, context.eventsHeld, "reports its audio level", this),
      m_eventLog([&context] { return context.nowMs(); })
{
    m_limiter.setByteLimit(context.sendBytesPerSecond, context.sendByteBurst);
}

RtcEndpoint::~RtcEndpoint() = default;

void RtcEndpoint::adopt(LivePeer* peer)
{
    connect(peer, &LivePeer::messageReceived, this, &RtcEndpoint::onMessage);
    connect(peer, &LivePeer::gone, this, &RtcEndpoint::onGone);
}

void RtcEndpoint::onMessage(LivePeer* peer, const liveproto::LiveMessage& message)
{
    const auto it = m_members.find(peer);
    Member* member = it == m_members.end() ? nullptr : it->second.get();

    if (message.kind == Kind::RtcJoin) {
        if (member != nullptr) {
            peer->refuse(QStringLiteral("RtcJoin while in a channel"));
            return;
        }
        join(peer, message.body);
        return;
    }
    if (message.kind == Kind::RtcLeave && member == nullptr) {
        // Leaving twice is harmless; a client may not know its join was refused yet, and is told it
        // has left. Only then: a connection outside any channel is answered nothing but its joins.
        const auto outside = m_outside.find(peer);
        if (outside != m_outside.end() && outside->second.leavesOwed > 0) {
            --outside->second.leavesOwed;
            peer->send(Kind::RtcLeft, QJsonObject{{kChannel, QString()}, {QStringLiteral("durationMs"), 0}});
        }
        return;
    }
    if (member == nullptr) {
        peer->refuse(QStringLiteral("%1 before RtcJoin").arg(QLatin1String(liveproto::kindName(message.kind))));
        return;
    }
    switch (message.kind) {
    case Kind::RtcLeave:
        peer->send(Kind::RtcLeft,
                   QJsonObject{{kChannel, member->channel}, {QStringLiteral("durationMs"), member->since.elapsed()}});
        leave(member, kLeft);
        break;
    case Kind::RtcMuteState: muteState(member, message.body); break;
    case Kind::RtcStreamMessage: streamMessage(peer, member, message); break;
    case Kind::RtcVideoFrame: videoFrame(peer, member, message); break;
    case Kind::RtcAudioLevel: audioLevel(peer, member, message.body); break;
    default:
        // LivePeer lets only the client kinds of this endpoint through.
        peer->refuse(QStringLiteral("unexpected %1").arg(QLatin1String(liveproto::kindName(message.kind))));
        break;
    }
}

void RtcEndpoint::forgetFormerPlace(LivePeer* peer)
{
    const auto place = m_formerPlace.find(peer);
    if (place == m_formerPlace.end())
        return;
    const auto former = m_formerMembers.find(place->second);
    if (former != m_formerMembers.end()) {
        former->removeAll(peer);
        if (former->isEmpty())
            m_formerMembers.erase(former);
    }
    m_formerPlace.erase(place);
}

void RtcEndpoint::onGone(LivePeer* peer)
{
    forgetFormerPlace(peer);
    m_outside.erase(peer);
    const auto it = m_members.find(peer);
    if (it != m_members.end())
        leave(it->second.get(), kDropped);
}

void RtcEndpoint::join(LivePeer* peer, const QJsonObject& body)
{
    const QString appId = body.value(kAppId).toString();
    const QString channelName = body.value(kChannel).toString();
    qint64 uidValue = 0;
    if (!LiveCodec::wholeNumber(body.value(kUid), 0, 0xffffffffLL, &uidValue)) {
        peer->refuse(QStringLiteral("RtcJoin: uid is not an unsigned 32-bit number"));
        return;
    }
    auto refuseJoin = [&](int code, const QString& why) {
        qCInfo(lcLive).noquote() << peer->describe() << "join refused:" << why;
        peer->send(Kind::RtcJoinRefused, QJsonObject{{kChannel, channelName}, {kCode, code}, {kMessage, why}});
        Outside& outside = m_outside[peer];
        ++outside.leavesOwed;
        // A client tries again on a new connection; one that keeps trying on this one is answered a few
        // times only.
        if (++outside.refusedJoins >= kMaxRefusedJoins)
            peer->closeAfterAnswer();
    };
    if (!LiveTokens::isValidAppId(appId)) {
        refuseJoin(LiveErrorCodes::InvalidAppId, QStringLiteral("invalid application id"));
        return;
    }
    const int nameBytes = channelName.toUtf8().size();
    if (nameBytes == 0 || nameBytes > kMaxChannelNameBytes) {
        refuseJoin(LiveErrorCodes::InvalidChannelName, QStringLiteral("invalid channel name"));
        return;
    }
    auto uid = static_cast<quint32>(uidValue);
    if (!m_context.tokens.checkChannelKey(body.value(kKey).toString(), appId, channelName, uid, m_context.nowSecs())) {
        refuseJoin(LiveErrorCodes::InvalidChannelKey, QStringLiteral("channel key refused"));
        return;
    }
    // A key outlives a change of the roster, and an operator may print one for anyone.
    if (m_context.admits && !m_context.admits(channelName, uid)) {
        refuseJoin(LiveErrorCodes::NotALessonMember, QStringLiteral("not a member of the lesson"));
        return;
    }

    Channel& channel = m_channels[channelKey(appId, channelName)];
    // A key for uid 0 lets the service choose the uid, as a client without an account of its own needs.
    if (uid == 0)
        uid = freeUid(&channel);

    auto member = std::make_unique<Member>();
    member->peer = peer;
    member->appId = appId;
    member->channel = channelName;
    member->uid = uid;
    member->audioMuted = body.value(kAudioMuted).toBool();
    member->videoMuted = body.value(kVideoMuted).toBool();
    member->since.start();
    Member* joined = member.get();
    m_outside.erase(peer);
    peer->markLoggedIn();
    // A client that reassembles frames takes them in parts, so its messages never wait behind a whole one.
    peer->setFrameDelivery(body.value(QStringLiteral("frameParts")).toBool() ? LiveSocket::FrameDelivery::InParts
                                                                             : LiveSocket::FrameDelivery::Whole);
    // Older connections that held this place and left it are done with it.
    forgetFormerPlace(peer);
    const QList<LivePeer*> formers = m_formerMembers.take(senderKey(appId, channelName, uid));
    for (LivePeer* former : formers) {
        m_formerPlace.erase(former);
        former->closeWith(LiveErrorCodes::Replaced, QStringLiteral("joined again on another connection"));
    }

    QJsonArray others;
    for (const Member* other : qAsConst(channel.members)) {
        if (other->uid == uid)
            continue;
        others.append(QJsonObject{
            {kUid, qint64(other->uid)}, {kAudioMuted, other->audioMuted}, {kVideoMuted, other->videoMuted}});
    }
    peer->send(Kind::RtcJoined, QJsonObject{{kChannel, channelName},
                                            {kUid, qint64(uid)},
                                            {kRejoin, body.value(kRejoin).toBool()},
                                            {kMembers, others}});

    Member* older = channel.members.value(uid, nullptr);
    channel.members.insert(uid, joined);
    m_members[peer] = std::move(member);
    m_eventLog.note(QStringLiteral("uid %1").arg(uid),
                    QStringLiteral("joined %1 on %2, audio %3, video %4")
                        .arg(LiveEventLog::escaped(channelName), peer->describe(),
                             joined->audioMuted ? QStringLiteral("muted") : QStringLiteral("open"),
                             joined->videoMuted ? QStringLiteral("muted") : QStringLiteral("open")));

    if (older != nullptr) {
        // The uid is still present to the others; they hear only of a change of its mutes.
        const bool mutesDiffer = older->audioMuted != joined->audioMuted || older->videoMuted != joined->videoMuted;
        LivePeer* olderPeer = older->peer;
        m_members.erase(olderPeer);
        olderPeer->closeWith(LiveErrorCodes::Replaced, QStringLiteral("joined again on another connection"));
        if (mutesDiffer)
            mutesChanged(joined);
        return;
    }
    presenceChanged(appId, channelName, uid, true, kLeft);
}

void RtcEndpoint::leave(Member* member, int reason)
{
    const QString key = channelKey(member->appId, member->channel);
    const quint32 uid = member->uid;
    const auto channelIt = m_channels.find(key);
    if (channelIt != m_channels.end() && channelIt->members.value(uid, nullptr) == member) {
        channelIt->members.remove(uid);
        if (channelIt->members.isEmpty())
            m_channels.erase(channelIt);
        presenceChanged(member->appId, member->channel, uid, false, reason);
        // After the leave has passed its limit: a bucket that is used is kept again.
        const QString sender = senderKey(member);
        m_limiter.release(sender);
        m_frames.release(sender);
        const QString stateSender = stateSenderKey(member->appId, uid);
        m_presence.release(stateSender);
        m_mutes.release(stateSender);
        m_levels.release(stateSender);
    }
    // Copied out: erasing destroys the member the key would otherwise refer into.
    LivePeer* const peer = member->peer;
    // Nothing of the channel follows the answer to the leave: the frames waiting for the member go, and so
    // does the rest of a frame sent in parts, which a later join would otherwise go on with.
    peer->dropFrames();
    if (reason == kLeft && peer->isOpen()) {
        const QString place = senderKey(member);
        m_formerMembers[place].append(peer);
        m_formerPlace[peer] = place;
    }
    m_eventLog.note(QStringLiteral("uid %1").arg(uid),
                    QStringLiteral("%1 %2 on %3")
                        .arg(reason == kLeft ? QStringLiteral("left") : QStringLiteral("dropped out of"),
                             LiveEventLog::escaped(member->channel), peer->describe()));
    m_members.erase(peer);
}

void RtcEndpoint::muteState(Member* member, const QJsonObject& body)
{
    const bool audioMuted = body.value(kAudioMuted).toBool();
    const bool videoMuted = body.value(kVideoMuted).toBool();
    if (audioMuted != member->audioMuted || videoMuted != member->videoMuted) {
        m_eventLog.note(QStringLiteral("uid %1").arg(member->uid),
                        QStringLiteral("audio %1, video %2 in %3")
                            .arg(audioMuted ? QStringLiteral("muted") : QStringLiteral("open"),
                                 videoMuted ? QStringLiteral("muted") : QStringLiteral("open"),
                                 LiveEventLog::escaped(member->channel)));
    }
    member->audioMuted = audioMuted;
    member->videoMuted = videoMuted;
    mutesChanged(member);
}

void RtcEndpoint::streamMessage(LivePeer* peer, Member* member, const liveproto::LiveMessage& message)
{
    qint64 streamId = 0;
    if (!LiveCodec::wholeNumber(message.body.value(kStreamId), 0, 0x7fffffffLL, &streamId)) {
        peer->refuse(QStringLiteral("RtcStreamMessage: invalid streamId"));
        return;
    }
    if (message.payload.size() > kMaxStreamMessageBytes) {
        peer->refuse(QStringLiteral("RtcStreamMessage of %1 bytes is over %2")
                         .arg(message.payload.size())
                         .arg(kMaxStreamMessageBytes));
        return;
    }
    const LiveSendLimiter::Verdict verdict = m_limiter.admit(senderKey(member), message.payload.size());
    if (verdict != LiveSendLimiter::Verdict::Pass) {
        ++m_context.messagesOverLimit;
        if (m_limiter.lastRefusedForBytes())
            ++m_context.messagesOverByteLimit;
        if (verdict == LiveSendLimiter::Verdict::DropAndNotify) {
            qCInfo(lcLive).noquote() << peer->describe() << "is over its" << m_context.sendPerSecond
                                     << "stream messages or" << m_context.sendBytesPerSecond
                                     << "bytes a second; they are dropped, counted" << m_context.messagesOverLimit
                                     << "so far in the service";
            // In the member's own queue: it is about its own sends.
            peer->sendFrom(senderKey(member), Kind::SendLimited,
                           LiveSendLimitNotice::body(int(Kind::RtcStreamMessage),
                                                     m_limiter.lastRefusedForBytes()
                                                         ? LiveSendLimitNotice::Limit::Bytes
                                                         : LiveSendLimitNotice::Limit::Messages,
                                                     m_context.sendPerSecond, m_context.sendBurst,
                                                     m_context.sendBytesPerSecond, m_context.sendByteBurst));
        }
        return;
    }
    QJsonObject body = message.body;
    body.insert(kUid, qint64(member->uid));
    sendToOthers(member, LiveCodec::encode(Kind::RtcStreamMessage, body, message.payload));
}

void RtcEndpoint::videoFrame(LivePeer* peer, Member* member, const liveproto::LiveMessage& message)
{
    const QJsonObject& body = message.body;
    qint64 width = 0, height = 0, rotation = 0, yStride = 0, uStride = 0, vStride = 0;
    if (!LiveCodec::wholeNumber(body.value(kWidth), 1, kMaxFrameSide, &width) ||
        !LiveCodec::wholeNumber(body.value(kHeight), 1, kMaxFrameSide, &height)) {
        peer->refuse(QStringLiteral("RtcVideoFrame: size outside 1..%1").arg(kMaxFrameSide));
        return;
    }
    if (!LiveCodec::wholeNumber(body.value(kRotation), 0, 270, &rotation) || rotation % 90 != 0) {
        peer->refuse(QStringLiteral("RtcVideoFrame: rotation is not 0, 90, 180 or 270"));
        return;
    }
    const qint64 chromaWidth = (width + 1) / 2;
    const qint64 chromaHeight = (height + 1) / 2;
    // The payload limit bounds any real stride far below this; it only keeps the sum below in range.
    constexpr qint64 kMaxStride = 4 * kMaxFrameSide;
    if (!LiveCodec::wholeNumber(body.value(QStringLiteral("yStride")), width, kMaxStride, &yStride) ||
        !LiveCodec::wholeNumber(body.value(QStringLiteral("uStride")), chromaWidth, kMaxStride, &uStride) ||
        !LiveCodec::wholeNumber(body.value(QStringLiteral("vStride")), chromaWidth, kMaxStride, &vStride)) {
        peer->refuse(QStringLiteral("RtcVideoFrame: a stride is shorter than its plane's width"));
        return;
    }
    const qint64 planeBytes = yStride * height + (uStride + vStride) * chromaHeight;
    if (message.payload.size() != planeBytes) {
        peer->refuse(QStringLiteral("RtcVideoFrame: payload of %1 bytes, planes need %2")
                         .arg(message.payload.size())
                         .arg(planeBytes));
        return;
    }
    if (member->videoMuted)
        return;
    if (m_frames.admit(senderKey(member)) != LiveSendLimiter::Verdict::Pass) {
        ++m_context.framesOverLimit;
        return;
    }

    const Channel* channel = channelOf(member);
    if (channel == nullptr)
        return;
    QJsonObject relayed = body;
    relayed.insert(kUid, qint64(member->uid));
    // The payload is the rest of a message, so the encoding without one followed by the planes is the
    // whole relayed message: one buffer, which every receiver's slot shares until it has been sent.
    const QByteArray head = LiveCodec::encode(Kind::RtcVideoFrame, relayed);
    LiveSocket::VideoFrame frame{QByteArray(head.size() + message.payload.size(), Qt::Uninitialized), relayed,
                                 head.size()};
    std::memcpy(frame.encoded.data(), head.constData(), size_t(head.size()));
    std::memcpy(frame.encoded.data() + head.size(), message.payload.constData(), size_t(message.payload.size()));
    for (const Member* other : channel->members) {
        if (other == member || !other->peer->isOpen())
            continue;
        // A receiver that is behind skips frames rather than queueing them: the newest one replaces the
        // one of this sender still waiting for it.
        if (other->peer->sendLatestFrame(member->uid, frame, m_context.videoBacklogLimitBytes))
            ++m_context.framesDropped;
        m_context.peakBacklogBytes =
            std::max(m_context.peakBacklogBytes, other->peer->bytesWaiting() + other->peer->frameBytesWaiting());
    }
    spendShare(channelKey(member->appId, member->channel), *channel, channel->members.size() - 1);
}

void RtcEndpoint::audioLevel(LivePeer* peer, Member* member, const QJsonObject& body)
{
    qint64 level = 0;
    if (!LiveCodec::wholeNumber(body.value(kLevel), 0, 255, &level)) {
        peer->refuse(QStringLiteral("RtcAudioLevel: level outside 0..255"));
        return;
    }
    member->level = int(level);
    levelChanged(member);
}

void RtcEndpoint::presenceChanged(const QString& appId, const QString& channel, quint32 uid, bool present, int reason)
{
    const QString slot = senderKey(appId, channel, uid);
    auto held = m_presenceHeld.find(slot);
    if (held == m_presenceHeld.end()) {
        // From this change on, until it is delivered: the others were last told the state before it.
        // A member that joins muted is announced with its mutes; one that joins unmuted needs none.
        const Member* member = present ? memberAt(slot) : nullptr;
        const bool muted = member != nullptr && (member->audioMuted || member->videoMuted);
        held = m_presenceHeld.insert(slot, HeldPresence{appId, channel, uid, !present, reason, muted});
    } else if (present) {
        // Back while its leave waited: the others knew the mutes of the connection before.
        held->tellMutes = true;
    }
    if (!present)
        held->reason = reason;
    m_presence.changed(stateSenderKey(appId, uid), slot, QStringLiteral("uid %1").arg(uid));
}

void RtcEndpoint::deliverPresence(const QString& slot)
{
    const HeldPresence held = m_presenceHeld.take(slot);
    const Member* member = memberAt(slot);
    const bool present = member != nullptr;
    if (present != held.announcedPresent) {
        sendToChannel(channelKey(held.appId, held.channel), held.uid, slot,
                      present ? LiveCodec::encode(Kind::RtcUserJoined, QJsonObject{{kUid, qint64(held.uid)}})
                              : LiveCodec::encode(Kind::RtcUserOffline,
                                                  QJsonObject{{kUid, qint64(held.uid)}, {kReason, held.reason}}));
    }
    // Mute changes that came while the presence waited went with it: they are told now.
    if (present && held.tellMutes)
        sendMutes(member);
}

void RtcEndpoint::mutesChanged(const Member* member)
{
    const QString slot = senderKey(member);
    // A held presence sends the mutes as they are when it goes.
    const auto held = m_presenceHeld.find(slot);
    if (held != m_presenceHeld.end()) {
        held->tellMutes = true;
        return;
    }
    m_mutes.changed(stateSenderKey(member->appId, member->uid), slot, member->peer->describe());
}

void RtcEndpoint::deliverMutes(const QString& slot)
{
    const Member* member = memberAt(slot);
    const auto held = m_presenceHeld.find(slot);
    if (held != m_presenceHeld.end())
        held->tellMutes = true;
    else if (member != nullptr)
        sendMutes(member);
}

void RtcEndpoint::levelChanged(const Member* member)
{
    const QString slot = senderKey(member);
    // The others do not know it is there yet, or it has gone.
    if (m_presenceHeld.contains(slot))
        return;
    m_levels.changed(stateSenderKey(member->appId, member->uid), slot, member->peer->describe());
}

void RtcEndpoint::deliverLevel(const QString& slot)
{
    const Member* member = memberAt(slot);
    if (member == nullptr || m_presenceHeld.contains(slot))
        return;
    sendToOthers(member, LiveCodec::encode(Kind::RtcAudioLevel,
                                           QJsonObject{{kUid, qint64(member->uid)}, {kLevel, member->level}}));
}

void RtcEndpoint::sendMutes(const Member* member)
{
    sendToOthers(member, LiveCodec::encode(Kind::RtcUserMuteState, QJsonObject{{kUid, qint64(member->uid)},
                                                                               {kAudioMuted, member->audioMuted},
                                                                               {kVideoMuted, member->videoMuted}}));
}

RtcEndpoint::Member* RtcEndpoint::memberAt(const QString& slot)
{
    // The uid is the slot's last line: it holds digits only.
    const int split = slot.lastIndexOf(QLatin1Char('\n'));
    const auto channel = m_channels.find(slot.left(split));
    if (split < 0 || channel == m_channels.end())
        return nullptr;
    return channel->members.value(slot.mid(split + 1).toUInt(), nullptr);
}

void RtcEndpoint::sendToChannel(const QString& key, quint32 exceptUid, const QString& sender, const QByteArray& encoded)
{
    const auto channel = m_channels.constFind(key);
    if (channel == m_channels.constEnd())
        return;
    for (const Member* other : channel->members) {
        if (other->uid != exceptUid)
            other->peer->sendEncodedFrom(sender, encoded);
    }
    spendShare(key, *channel, channel->members.size());
}

void RtcEndpoint::sendToOthers(const Member* from, const QByteArray& encoded)
{
    const Channel* channel = channelOf(from);
    if (channel == nullptr)
        return;
    // In the member's queue at each receiver: its messages and what is said of it keep their order.
    const QString sender = senderKey(from);
    for (const Member* other : channel->members) {
        if (other != from)
            other->peer->sendEncodedFrom(sender, encoded);
    }
    spendShare(channelKey(from->appId, from->channel), *channel, channel->members.size() - 1);
}

void RtcEndpoint::spendShare(const QString& key, const Channel& channel, qint64 deliveries)
{
    // Apart from the signalling channels' shares: a key that begins with a line break names no signalling
    // channel (application ids are not empty and hold none).
    if (!m_context.fanOut.spend(QLatin1Char('\n') + key, deliveries))
        return;
    for (const Member* member : channel.members)
        m_context.fanOut.holdUntilNextPass(member->peer);
}

RtcEndpoint::Channel* RtcEndpoint::channelOf(const Member* member)
{
    const auto it = m_channels.find(channelKey(member->appId, member->channel));
    return it == m_channels.end() ? nullptr : &it.value();
}

quint32 RtcEndpoint::freeUid(const Channel* channel)
{
    quint32 uid = m_nextUid;
    while (uid == 0 || channel->members.contains(uid))
        ++uid;
    m_nextUid = uid + 1;
    return uid;
}

QString RtcEndpoint::senderKey(const Member* member)
{
    return senderKey(member->appId, member->channel, member->uid);
}

QString RtcEndpoint::senderKey(const QString& appId, const QString& channel, quint32 uid)
{
    return channelKey(appId, channel) + QLatin1Char('\n') + QString::number(uid);
}

QString RtcEndpoint::stateSenderKey(const QString& appId, quint32 uid)
{
    return appId + QLatin1Char('\n') + QString::number(uid);
}

QString RtcEndpoint::channelKey(const QString& appId, const QString& channel)
{
    // Application ids hold no line break, so the pair maps to one text only.
    return appId + QLatin1Char('\n') + channel;
}
