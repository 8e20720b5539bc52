#pragma once

#include "LiveEventLog.h"
#include "LiveLimits.h"
#include "LiveMessage.h"
#include "LiveSendLimiter.h"
#include "LiveStateLimiter.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>
#include <unordered_map>

class LivePeer;
struct LiveContext;

// The media endpoint ("/rtc"): channels of members keyed by (application id, channel name), the
// presence and mute notices between them, and the relay of stream messages, audio levels and video
// frames. One connection is in at most one channel at a time.
class RtcEndpoint : public QObject
{
    Q_OBJECT
public:
    RtcEndpoint(LiveContext& context, QObject* parent = nullptr);
    ~RtcEndpoint() override;

    // Serves a new connection until it is gone.
    void adopt(LivePeer* peer);

    int channelCount() const { return m_channels.size(); }

    // Largest stream message payload a member may send.
    static constexpr int kMaxStreamMessageBytes = LiveLimits::kMaxStreamMessageBytes;
    static constexpr int kMaxFrameSide = 4096;
    static constexpr int kMaxChannelNameBytes = LiveLimits::kMaxChannelNameBytes;
    // Refused joins after which a connection that never joined is closed.
    static constexpr int kMaxRefusedJoins = 4;

private:
    struct Member
    {
        LivePeer* peer = nullptr;
        QString appId;
        QString channel;
        quint32 uid = 0;
        bool audioMuted = false;
        bool videoMuted = false;
        int level = 0; // the last audio level it reported
        QElapsedTimer since;
    };
    struct Channel
    {
        QMap<quint32, Member*> members;
    };

    void onMessage(LivePeer* peer, const liveproto::LiveMessage& message);
    void onGone(LivePeer* peer);

    void join(LivePeer* peer, const QJsonObject& body);
    void leave(Member* member, int reason);
    void muteState(Member* member, const QJsonObject& body);
    void streamMessage(LivePeer* peer, Member* member, const liveproto::LiveMessage& message);
    void videoFrame(LivePeer* peer, Member* member, const liveproto::LiveMessage& message);
    void audioLevel(LivePeer* peer, Member* member, const QJsonObject& body);

    // What the others are told of a member, each under the member's limit of its kind.
    void presenceChanged(const QString& appId, const QString& channel, quint32 uid, bool present, int reason);
    void mutesChanged(const Member* member);
    void levelChanged(const Member* member);
    // The held state of a slot, as it is now.
    void deliverPresence(const QString& slot);
    void deliverMutes(const QString& slot);
    void deliverLevel(const QString& slot);
    void sendMutes(const Member* member);
    // The member a slot (senderKey) names, or null once it has left.
    Member* memberAt(const QString& slot);

    // Sends to every member of the channel but one, from (or about) that member: in its queue at each
    // receiver (LiveSocket::sendFrom), so what one member sends and what is said of it keep their order.
    void sendToOthers(const Member* from, const QByteArray& encoded);
    void sendToChannel(const QString& key, quint32 exceptUid, const QString& sender, const QByteArray& encoded);
    Channel* channelOf(const Member* member);
    // The channel (key) was relayed deliveries messages or frames: once it has spent its share of this pass
    // of the event loop, its members' reading waits for the next (LiveFanOutBudget).
    void spendShare(const QString& key, const Channel& channel, qint64 deliveries);
    quint32 freeUid(const Channel* channel);

    static QString channelKey(const QString& appId, const QString& channel);
    // The sender of a member's stream messages and frames, for their limits: its uid in its channel
    // (a connection is in one channel at a time). Also the slot of its state events.
    static QString senderKey(const Member* member);
    static QString senderKey(const QString& appId, const QString& channel, quint32 uid);
    // The sender of a member's state events (joins and leaves, mutes, level): the uid itself, in
    // every channel it is in, as a signalling account is one sender in all its channels. Leaving one
    // channel for another, or joining again, does not refill what it may send.
    static QString stateSenderKey(const QString& appId, quint32 uid);

    LiveContext& m_context;
    QHash<QString, Channel> m_channels;
    // The channel membership of each joined connection; absent while it is in no channel.
    std::unordered_map<LivePeer*, std::unique_ptr<Member>> m_members;
    quint32 m_nextUid = 1000000;
    // Stream messages per channel member.
    LiveSendLimiter m_limiter;
    // Video frames per channel member.
    LiveSendLimiter m_frames;
    // Joins and leaves, mutes and levels per uid (stateSenderKey); their slot is the member's sender key.
    LiveStateLimiter m_presence;
    LiveStateLimiter m_mutes;
    LiveStateLimiter m_levels;
    // What the others were last told of a member whose presence is held.
    struct HeldPresence
    {
        QString appId;
        QString channel;
        quint32 uid = 0;
        bool announcedPresent = false;
        int reason = 0;         // of its last leave
        bool tellMutes = false; // the others are to be told its mutes with its presence
    };
    QHash<QString, HeldPresence> m_presenceHeld;
    // Connections outside any channel whose joins were refused: the answers to leaves they are owed
    // (one per refused join), and how many were refused.
    struct Outside
    {
        int leavesOwed = 0;
        int refusedJoins = 0;
    };
    std::unordered_map<LivePeer*, Outside> m_outside;
    // A line for each join, leave and mute change, up to its bound per member.
    LiveEventLog m_eventLog;
    // Connections that left a member's place (senderKey) and stay open outside any channel. A join to
    // that place on another connection closes them: what they still send (a flood read late, a client
    // that lost track) would otherwise take the place back from the newer connection, and with it the
    // state the others hold of the member.
    QHash<QString, QList<LivePeer*>> m_formerMembers;
    std::unordered_map<LivePeer*, QString> m_formerPlace;
    void forgetFormerPlace(LivePeer* peer);
};
