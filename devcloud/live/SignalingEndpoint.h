#pragma once

#include "LiveEventLog.h"
#include "LiveLimits.h"
#include "LiveMessage.h"
#include "LiveSendLimiter.h"
#include "LiveStateLimiter.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>
#include <unordered_map>

class LivePeer;
struct LiveContext;

// The signalling endpoint ("/signaling"): token login of one account per connection, one
// connection per (application id, account), channels of logged-in accounts, channel and instant
// messages, and the attributes each online account publishes. Instant messages and attribute queries
// pass only between accounts that share a channel.
class SignalingEndpoint : public QObject
{
    Q_OBJECT
public:
    SignalingEndpoint(LiveContext& context, QObject* parent = nullptr);
    ~SignalingEndpoint() override;

    // Serves a new connection until it is gone.
    void adopt(LivePeer* peer);

    int onlineCount() const { return m_online.size(); }
    // Cuts the connections logged in as account, without a closing handshake, as a failing network
    // would (a test's control). Returns how many were cut.
    int dropAccount(const QString& account);

    static constexpr int kMaxAccountBytes = 128;
    static constexpr int kMaxChannelNameBytes = LiveLimits::kMaxChannelNameBytes;
    static constexpr int kMaxChannelsPerLogin = 16;
    static constexpr int kMaxAttributes = LiveLimits::kMaxAttributes;
    static constexpr int kMaxAttributeNameBytes = LiveLimits::kMaxAttributeNameBytes;
    static constexpr int kMaxAttributeValueBytes = LiveLimits::kMaxAttributeValueBytes;

private:
    struct Session
    {
        LivePeer* peer = nullptr;
        bool loggedIn = false;
        QString appId;
        QString account;
        quint32 uid = 0;
        QList<QString> channels;
        // Channels this login left and has not joined again, the latest last, at most kMaxChannelsPerLogin:
        // a message the client sent before it heard of its leave is refused, not taken as an offence.
        QList<QString> leftChannels;
        QMap<QString, QString> attributes;
        // A login ended on this connection and the client may log out once more (answered once).
        bool logoutAnswerOwed = false;
        bool strayPeerMessageLogged = false;
        bool strayAttributeQueryLogged = false;
    };

    void onMessage(LivePeer* peer, const liveproto::LiveMessage& message);
    void onGone(LivePeer* peer);

    void login(Session* session, const QJsonObject& body);
    // Leaves every channel (telling the other members) and goes offline; the connection stays.
    void endLogin(Session* session);
    void channelJoin(Session* session, const QJsonObject& body);
    enum class Answer
    {
        Send,
        Skip
    };
    void channelLeave(Session* session, const QString& channel, Answer answer);
    void channelSend(Session* session, const QJsonObject& body);
    void instantSend(Session* session, const QJsonObject& body);
    void setAttr(Session* session, const QJsonObject& body);
    void getUserAttrAll(Session* session, const QJsonObject& body);

    // Whether the session's account may send one more channel or instant message; if not, the
    // message is answered as dropped (and the sender told of its limit, at most once a second).
    bool withinSendLimit(Session* session, liveproto::Kind kind, const QJsonValue& messageId,
                         const QJsonValue& message);
    // The account joined or left the channel: the other members are told under its limit.
    void presenceChanged(const Session* session, const QString& channel, bool present);
    // A held presence, as it is now.
    void deliverPresence(const QString& slot);
    void sendPresence(const QString& appId, const QString& channel, const QString& account, quint32 uid, bool present,
                      const Session* except);

    // Both are in one channel (sessions of one application id).
    static bool shareAChannel(const Session& a, const Session& b);
    static QString pairKey(const QString& appId, const QString& name);

    LiveContext& m_context;
    std::unordered_map<LivePeer*, std::unique_ptr<Session>> m_sessions;
    // Logged-in sessions by (application id, account).
    QHash<QString, Session*> m_online;
    // Members of each channel by (application id, channel), in join order.
    QHash<QString, QList<Session*>> m_channels;
    // Channel and instant messages per (application id, account).
    LiveSendLimiter m_limiter;
    // Channel joins and leaves per (application id, account); a slot is its presence in one channel.
    LiveStateLimiter m_presence;
    struct HeldPresence
    {
        QString appId;
        QString channel;
        QString account;
        quint32 uid = 0;
        bool announcedPresent = false; // what the members were last told
    };
    QHash<QString, HeldPresence> m_presenceHeld;
    // Connections whose login ended while they stay open, by (application id, account). A login of the
    // account on another connection closes them: a login of theirs read later (a flood the service is
    // behind on) would otherwise log the newer connection out.
    QHash<QString, QList<Session*>> m_formerLogins;
    // A line for each login, logout, channel join and leave, up to its bound per account.
    LiveEventLog m_eventLog;
    // The "seq" of the last channel message relayed: from 1, one more per message, in any channel.
    qint64 m_channelMessageSeq = 0;
    void forgetFormerLogin(Session* session);
};
