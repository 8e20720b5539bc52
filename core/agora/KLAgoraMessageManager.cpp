#include "KLAgoraMessageManager.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraLogText.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "KLClassControlPolicy.h"
#include "KLMessageBox.h"
#include "KLMessageFields.h"

#include "HYLiveEngineManager.h"
#include "HYLiveImAgora.h"
#include "HYLiveImParams.h"
#include "HYLiveObject.h"
#include "IHYLiveEngine.h"
#include "IHYLiveImEngine.h"
#include "IHYLiveMessageEngine.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>

KLAgoraMessageManager::KLAgoraMessageManager(QObject* parent) : QObject(parent), reconnectTimer(new QTimer)
{
    reconnectTimer->setInterval(kReconnectIntervalMs);
    reconnectTimer->setSingleShot(false);
    connect(reconnectTimer, &QTimer::timeout, this, &KLAgoraMessageManager::onTimer);
}

KLAgoraMessageManager::~KLAgoraMessageManager()
{
    delete reconnectTimer;
    if (imEngine != nullptr) {
        imEngine->disconnect(this);
        delete imEngine;
    }
}

void KLAgoraMessageManager::setImEngineFactory(ImEngineFactory factory)
{
    imEngineFactory = std::move(factory);
}

void KLAgoraMessageManager::setMediaEngineSource(MediaEngineSource source)
{
    mediaEngineSource = std::move(source);
}

void KLAgoraMessageManager::setClock(Clock clock)
{
    filter.setClock(clock);
    signallingBudget.setClock(clock);
    streamBudget.setClock(std::move(clock));
}

void KLAgoraMessageManager::setSenderBudget(int perSecond, int burst)
{
    signallingBudget.setLimits(perSecond, burst);
    streamBudget.setLimits(perSecond, burst);
}

void KLAgoraMessageManager::setReconnectIntervalMs(int intervalMs)
{
    reconnectTimer->setInterval(intervalMs);
}

bool KLAgoraMessageManager::isReconnectTimerActive() const
{
    return reconnectTimer->isActive();
}

int KLAgoraMessageManager::reconnectIntervalMs() const
{
    return reconnectTimer->interval();
}

IHYLiveEngine* KLAgoraMessageManager::mediaEngine() const
{
    return mediaEngineSource ? mediaEngineSource() : HYLiveEngineManager::instance().getLiveEngine();
}

void KLAgoraMessageManager::joinClass(const QString& newAppId, const QString& newToken, const QString& newChannel,
                                      const KLAgoraLiveUserInfo& newUserInfo)
{
    if (imEngine != nullptr) {
        if (!loggingOut)
            return; // one login per class; a second join for any channel is dropped
        // The previous class's logout has not completed: remember this join and start it once the old
        // engine is gone, rather than dropping it and leaving the caller waiting for ever.
        appId = newAppId;
        token = newToken;
        channel = newChannel;
        userInfo = newUserInfo;
        pendingJoin = true;
        return;
    }
    appId = newAppId;
    token = newToken;
    channel = newChannel;
    userInfo = newUserInfo;
    startLogin();
}

void KLAgoraMessageManager::startLogin()
{
    pendingJoin = false;
    loggingOut = false;
    if (!reconnectTimer->isActive())
        reconnectTimer->start();

    imEngine = imEngineFactory ? imEngineFactory() : new HYLiveImAgora;
    connect(imEngine, &HYLiveImObject::onLoginSuccess, this, &KLAgoraMessageManager::onLoginSuccess);
    connect(imEngine, &HYLiveImObject::onLoginFail, this, &KLAgoraMessageManager::onLoginFail);
    connect(imEngine, &HYLiveImObject::onLogout, this, &KLAgoraMessageManager::onLogout);
    connect(imEngine, &HYLiveImObject::onForceOffline, this, &KLAgoraMessageManager::onForceOffline);
    connect(imEngine, &HYLiveImObject::onMessage, this, &KLAgoraMessageManager::onMessage);
    connect(imEngine, &HYLiveImObject::onUserAtrr, this, &KLAgoraMessageManager::onUserAtrr);
    connect(imEngine, &HYLiveImObject::onNetworkDisconnected, this, &KLAgoraMessageManager::onNetworkDisconnected);
    // For the traffic log only: who leaves the channel changes nothing here.
    connect(imEngine, &HYLiveImObject::onUserLeave, this, &KLAgoraMessageManager::onUserLeave);

    if (!channelMessagesConnected) {
        if (IHYLiveEngine* media = mediaEngine()) {
            connect(media->object(), &HYLiveObject::onLiveChannelMessage, this,
                    &KLAgoraMessageManager::onChannelMessage);
            channelMessagesConnected = true;
        }
    }

    HYLiveImParams params;
    params.token = token;
    params.appId = appId;
    params.channel = channel;
    params.account = userInfo.uid;
    params.attributes.insert(QStringLiteral("displayName"), KLAppConfig::instance()->getSelfInfo().name);
    params.attributes.insert(QStringLiteral("deviceName"), userInfo.deviceName);
    params.attributes.insert(QStringLiteral("systemVersion"), userInfo.systemVersion);
    params.attributes.insert(QStringLiteral("agoraVersion"), userInfo.agoraVersion);
    params.attributes.insert(QStringLiteral("buildVersion"), userInfo.buildVersion);
    imEngine->setParams(params);
    // login() may report a failure within the call; the release inside it only defers the deletion.
    imEngine->login();
}

void KLAgoraMessageManager::releaseImEngine()
{
    if (imEngine == nullptr)
        return;
    IHYLiveImEngine* old = imEngine;
    imEngine = nullptr;
    loggingOut = false;
    // Without signalling the data stream's switches are obeyed again.
    switchOrder.clear();
    // Later reports of the old engine concern a login that is over.
    old->disconnect(this);
    if (pendingJoin) {
        // The signalling client serves one engine at a time: the next login waits until the old engine
        // is really gone.
        connect(old, &QObject::destroyed, this, [this] {
            // Queued once more: while destroyed is emitted the old engine is still connected to the
            // signalling client, and the new login's first reports would reach its remains.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (pendingJoin && imEngine == nullptr)
                        startLogin();
                },
                Qt::QueuedConnection);
        });
    }
    // Released from inside the old engine's own signal: deferred, so that emission ends undisturbed.
    old->deleteLater();
}

void KLAgoraMessageManager::leaveClass()
{
    if (reconnectTimer->isActive())
        reconnectTimer->stop();
    // The class is over: a lost connection of this class must not log in again later.
    reconnect = false;
    KLAgoraTrafficLog::instance().flush();
    pendingJoin = false;
    if (imEngine != nullptr && !loggingOut) {
        loggingOut = true;
        imEngine->logout();
    }
}

void KLAgoraMessageManager::onTimer()
{
    if (imEngine != nullptr || !reconnect)
        return;
    qInfo() << "tring connect signal channel !";
    joinClass(appId, token, channel, userInfo);
}

void KLAgoraMessageManager::onLoginSuccess(const QString& uid)
{
    if (uid != userInfo.uid) {
        // Another account joined the channel: any member can leave and join again without end, so it
        // is counted, not logged one by one.
        KLAgoraTrafficLog::instance().event(uid, KLAgoraTrafficLog::Event::JoinedSignalling);
        return;
    }
    reconnect = false;
    // A new login may reach a restarted service, whose stamps count from 1 again.
    switchOrder.clear();
    qInfo() << "signal channel login success !";
    emit KLAgoraLiveNotify::instance().onAgoraImJoinSuccess();
}

void KLAgoraMessageManager::onUserLeave(const QString& uid)
{
    // The own leave is the library's to log; it ends this login.
    if (uid != userInfo.uid)
        KLAgoraTrafficLog::instance().event(uid, KLAgoraTrafficLog::Event::LeftSignalling);
}

void KLAgoraMessageManager::onLoginFail()
{
    const bool wasLoggingOut = loggingOut;
    releaseImEngine();
    qInfo() << "signal channel login failed !";
    // The end of a logout is not a failed class entry, unless a join waits for it.
    if (!wasLoggingOut)
        emit KLAgoraLiveNotify::instance().onAgoraImJoinFailed();
}

void KLAgoraMessageManager::onLogout()
{
    releaseImEngine();
    qInfo() << "signal channel is logout !";
}

void KLAgoraMessageManager::onForceOffline()
{
    const bool joinWaited = pendingJoin;
    pendingJoin = false;
    releaseImEngine();
    // Logged in on another device: neither the re-login timer nor a lost-connection flag may bring
    // this login back and push the other device out in turn.
    reconnect = false;
    reconnectTimer->stop();
    if (joinWaited)
        emit KLAgoraLiveNotify::instance().onAgoraImJoinFailed();
    KLMessageBox::info(QStringLiteral("Your account is logined on other device !"));
}

void KLAgoraMessageManager::onNetworkDisconnected()
{
    const bool wasLoggingOut = loggingOut;
    releaseImEngine();
    // After leaveClass the class is over; only a class still running is repaired by the timer.
    if (!wasLoggingOut)
        reconnect = true;
    qInfo() << "network is disconnected !";
    if (!wasLoggingOut)
        emit KLAgoraLiveNotify::instance().onAgoraImDisconnected();
}

void KLAgoraMessageManager::onUserAtrr(const QString& account, const QString& attrJson)
{
    emit KLAgoraLiveNotify::instance().onAgoraImUserAttr(account, attrJson);
}

void KLAgoraMessageManager::onMessageSend(const QString&) {}

void KLAgoraMessageManager::getUserAtrr(int uid)
{
    if (imEngine != nullptr)
        imEngine->getUserAtrr(QString::number(uid));
}

void KLAgoraMessageManager::sendData(const QString& type, const QString& content, int userId)
{
    if (imEngine == nullptr)
        return;
    const QString messageId = KLAgoraEnvelope::newMessageId();
    const QString text = QString::fromUtf8(
        KLAgoraEnvelope::build(type, content, userId, messageId, KLAppConfig::instance()->getSelfInfo().uid));
    if (userId != 0) {
        // Meant for one member (an answer, a command, a catch-up reply): to that account alone, by the
        // signalling service's peer message. Neither the channel nor the data stream carries it, so
        // no other member receives it, or writes it into a log.
        imEngine->sendC2CMessage(text, KLAgoraEnvelope::uidText(userId), messageId);
        return;
    }
    imEngine->sendMessage(text, messageId);
    // Obeyed by its sender already: its stamped copy, when it comes back, takes its place among the others'.
    if (type == QLatin1String("classcontrol"))
        switchOrder.sent(type, QJsonDocument::fromJson(content.toUtf8()).object().toVariantMap());
    if (IHYLiveEngine* media = mediaEngine()) {
        if (IHYLiveMessageEngine* stream = media->getMessageEngine())
            stream->sendGroupMessage(text, messageId);
    }
}

namespace {

// The finer kind of a class message for the traffic log: what the receivers tell its kinds apart by.
QString kindOf(const KLAgoraEnvelope::Parsed& envelope)
{
    if (envelope.type == QLatin1String("classcontrol") || envelope.type == QLatin1String("cmdcontrol"))
        return envelope.content.value(KLMessageFields::kindKey(envelope.type)).toString();
    const auto action = envelope.content.constFind(QStringLiteral("actionType"));
    return action == envelope.content.constEnd() ? QString() : action->toString();
}

} // namespace

void KLAgoraMessageManager::onMessage(const QString& message, const QString& account, qint64 seq)
{
    // The account is the uid the signalling service vouches for, in the unsigned form the library
    // reports (as on the data stream): uids of 2^31 and more are the negative ints the program uses.
    bool known = false;
    const int sender = KLAgoraEnvelope::uidFromText(account, &known);
    KLAgoraTrafficLog& traffic = KLAgoraTrafficLog::instance();
    if (!known) {
        traffic.refused(account, QStringLiteral("on signalling: the sender is not a uid"));
        return;
    }
    if (sender == KLAppConfig::instance()->getSelfInfo().uid) {
        // The signalling channel echoes the own messages. An own switch takes its place among the others' by its
        // stamp, and is obeyed again when another member's older switch came before it (KLSwitchOrder).
        KLAgoraEnvelope::Parsed own;
        if (seq > 0 && KLAgoraEnvelope::parse(message.toUtf8(), &own) &&
            switchOrder.admitOwn(own.type, own.content, seq) == KLSwitchOrder::Verdict::Obey &&
            KLClassControlPolicy::accepts(own.type, own.content, sender, roomTeacher())) {
            KLAgoraLiveNotify::instance().onRcvImMessage(own.type, own.content, sender, own.target);
        }
        return;
    }
    // Before anything is parsed: what one member sends beyond its budget costs the class nothing more.
    if (!signallingBudget.admit(account)) {
        traffic.overBudget(account, message.size());
        return;
    }
    const QByteArray text = message.toUtf8();
    KLAgoraEnvelope::Parsed envelope;
    if (!KLAgoraEnvelope::parse(text, &envelope)) {
        traffic.refused(account, QStringLiteral("on signalling: not an envelope"));
        return;
    }
    // Counted, not logged one by one: any member can send anything, as often as its budget allows.
    traffic.received(account, envelope.type, kindOf(envelope), text.size());
    dispatch(envelope.msgId, envelope.type, envelope.content, sender, envelope.target, KLSwitchOrder::Path::Signalling,
             seq);
}

void KLAgoraMessageManager::onChannelMessage(const QString& message, const QString& userId)
{
    KLAgoraTrafficLog& traffic = KLAgoraTrafficLog::instance();
    if (!streamBudget.admit(userId)) {
        traffic.overBudget(userId, message.size());
        return;
    }
    KLAgoraEnvelope::Parsed envelope;
    if (!KLAgoraEnvelope::parse(message.toUtf8(), &envelope)) {
        traffic.refused(userId, QStringLiteral("on the data stream: not an envelope"));
        return;
    }
    // The data stream carries whatever a member writes into it: the sender the envelope claims must
    // be the one the media service saw sending it, or any member could speak as the teacher.
    bool known = false;
    const int transportSender = KLAgoraEnvelope::uidFromText(userId, &known);
    if (!known || !envelope.hasSender || envelope.sender != transportSender) {
        traffic.refused(userId, QStringLiteral("on the data stream: claims sender %1").arg(envelope.sender));
        return;
    }
    dispatch(envelope.msgId, envelope.type, envelope.content, envelope.sender, envelope.target,
             KLSwitchOrder::Path::DataStream, 0);
}

int KLAgoraMessageManager::roomTeacher()
{
    // The lesson detail names one teacher, whom the room record lists first; without one (no room yet)
    // no uid is the room's teacher.
    const KLAppUserInfo teacher = KLAppConfig::instance()->getRoomTeacher();
    return teacher.role == 0 ? teacher.uid : -1;
}

bool KLAgoraMessageManager::isObeyed(int sender)
{
    // Staff (role 3 of the live uid, taken unsigned as the service issues it) may enter any class.
    if (KLClassControlPolicy::roleOf(sender) == KLClassControlPolicy::Staff)
        return true;
    const QVector<KLAppUserInfo>& members = KLAppConfig::instance()->getRoomUsers();
    return std::any_of(members.cbegin(), members.cend(),
                       [sender](const KLAppUserInfo& member) { return member.uid == sender; });
}

void KLAgoraMessageManager::dispatch(const QString& msgId, const QString& type, const QVariantMap& content, int sender,
                                     int target, KLSwitchOrder::Path path, qint64 seq)
{
    // Before the duplicate filter: an outsider's copy must not use up the id of a member's message.
    if (!isObeyed(sender)) {
        KLAgoraTrafficLog::instance().refused(sender,
                                              QStringLiteral("%1: the sender is no member of the room")
                                                  .arg(KLAgoraLogText::escaped(type, KLAgoraLogText::kFieldChars)));
        return;
    }
    // Likewise a kind the sender's role may not give: refused once here, seen by no handler.
    if (!KLClassControlPolicy::accepts(type, content, sender, roomTeacher()))
        return;
    // After the role check, so that only a switch the class obeys is remembered. Before the duplicate filter:
    // a switch's data-stream copy must not use up the id its stamped copy on signalling is obeyed by, and a
    // switch older than the last one obeyed uses up its id, so a later copy of it is dropped too.
    const KLSwitchOrder::Verdict order = switchOrder.admit(type, content, seq, path);
    if (order == KLSwitchOrder::Verdict::OtherPath)
        return;
    if (!filter.accept(msgId) || order == KLSwitchOrder::Verdict::Older)
        return;
    KLAgoraLiveNotify::instance().onRcvImMessage(type, content, sender, target);
}
