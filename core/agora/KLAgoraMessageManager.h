#pragma once

#include "KLAgoraDuplicateFilter.h"
#include "KLAgoraLiveUserInfo.h"
#include "KLAgoraSenderBudget.h"
#include "KLSwitchOrder.h"

#include <QObject>
#include <QString>

#include <functional>

class IHYLiveEngine;
class IHYLiveImEngine;
class QTimer;

// The class signalling: one messaging engine per class login, a re-login every 3000 ms after a lost
// connection, and the classroom message envelope, sent over the signalling channel and the media
// data stream alike and let through the duplicate filter once, whichever path brings it first.
//
// Created once, as a child of KLAgoraLiveManager, its only caller. Main thread only: the messaging
// engine reports there, and the media engine's data-stream messages arrive queued.
//
// Received messages are dispatched only from the room's members and staff, by the uid the transport
// vouches for (the signalling account; on the data stream its uid, which "_sender" must equal).
// What one sender sends beyond its budget is dropped before it is parsed (KLAgoraSenderBudget, one
// per path), and received and refused messages are logged as counts (KLAgoraTrafficLog), so a member
// that floods the class neither holds up the others' messages nor fills the log.
class KLAgoraMessageManager : public QObject
{
    Q_OBJECT
public:
    // Makes the messaging engine of one login; the manager owns it. By default a new HYLiveImAgora.
    using ImEngineFactory = std::function<IHYLiveImEngine*()>;
    // The media engine whose data stream carries the second copy; by default HYLiveEngineManager's.
    using MediaEngineSource = std::function<IHYLiveEngine*()>;
    using Clock = KLAgoraDuplicateFilter::Clock;

    static constexpr int kReconnectIntervalMs = 3000;

    explicit KLAgoraMessageManager(QObject* parent = nullptr);
    ~KLAgoraMessageManager() override;

    // Logs in and joins the channel, unless a messaging engine exists. A join that comes while the
    // previous class's logout is still pending is kept and started once that logout completes, so it
    // always ends in onAgoraImJoinSuccess or onAgoraImJoinFailed. token is a credential, never logged.
    void joinClass(const QString& appId, const QString& token, const QString& channel,
                   const KLAgoraLiveUserInfo& userInfo);
    // Ends the class: no more re-logins, a pending join dropped, the engine asked to log out.
    void leaveClass();
    // content: the payload as JSON text; userId: the target uid. 0 sends to everyone, over the
    // signalling channel and the data stream; any other uid sends to that member alone, by the
    // signalling service's peer message (an answer or command for one member never travels
    // channel-wide). Dropped silently without a messaging engine.
    void sendData(const QString& type, const QString& content, int userId);
    void getUserAtrr(int uid);

    // Test seams.
    void setImEngineFactory(ImEngineFactory factory);
    void setMediaEngineSource(MediaEngineSource source);
    // Also the clock of the sender budgets.
    void setClock(Clock clock);
    // Both paths' budgets (messages a second, burst); by default KLAgoraSenderBudget's.
    void setSenderBudget(int perSecond, int burst);
    void setReconnectIntervalMs(int intervalMs);

    // State, for the live-class control and tests.
    IHYLiveImEngine* imEngineForTest() const { return imEngine; }
    bool isReconnecting() const { return reconnect; }
    bool isReconnectTimerActive() const;
    int reconnectIntervalMs() const;
    bool hasPendingJoin() const { return pendingJoin; }

public slots:
    void onTimer();
    void onLoginSuccess(const QString& uid);
    // Another account left the signalling channel (the own account's leave ends the login).
    void onUserLeave(const QString& uid);
    void onLoginFail();
    void onLogout();
    void onForceOffline();
    void onNetworkDisconnected();
    // A signalling message; seq is the service's stamp of a channel message (0: none), by which state
    // switches of different senders keep the order they were sent in (KLSwitchOrder).
    void onMessage(const QString& message, const QString& account, qint64 seq = 0);
    void onUserAtrr(const QString& account, const QString& attrJson);
    // A data-stream message and its sender as the media library reports it.
    void onChannelMessage(const QString& message, const QString& userId);
    void onMessageSend(const QString& uuid);

public:
    // The live uid of the lesson's own teacher, the only one whose courseware control is obeyed and
    // who draws without a grant; -1 while the room has none.
    static int roomTeacher();

private:
    IHYLiveEngine* mediaEngine() const;
    void startLogin();
    // Drops the engine (deleted once its current emission is over) and, when a join waits for it,
    // starts that join once the engine is gone.
    void releaseImEngine();
    // Whether class messages of this transport-vouched uid are obeyed: the room's members (teacher
    // and students of KLAppConfig's room) and staff.
    static bool isObeyed(int sender);
    // seq: the service's stamp of a signalling channel message, 0 for none.
    void dispatch(const QString& msgId, const QString& type, const QVariantMap& content, int sender, int target,
                  KLSwitchOrder::Path path, qint64 seq);

    IHYLiveImEngine* imEngine = nullptr;
    KLAgoraLiveUserInfo userInfo;
    QString appId;
    QString token;
    QString channel;
    QTimer* reconnectTimer = nullptr;
    bool reconnect = false;
    KLAgoraDuplicateFilter filter;
    KLAgoraSenderBudget signallingBudget;
    KLAgoraSenderBudget streamBudget;
    KLSwitchOrder switchOrder;

    // A logout was asked of imEngine (leaveClass); its end is not a lost connection.
    bool loggingOut = false;
    // A join came while that logout was pending; its arguments are the stored ones.
    bool pendingJoin = false;
    bool channelMessagesConnected = false;
    ImEngineFactory imEngineFactory;
    MediaEngineSource mediaEngineSource;
};
