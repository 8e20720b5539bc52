/*
 * Drives the classroom's video wall. It builds a tile per room user and shows or hides tiles as
 * users join, leave, or the room is minimised and restored. Each tile signal becomes a
 * classcontrol message plus a change to the room info, which KLClassState stores. Incoming
 * classcontrol messages are dispatched by contentType onto the tile they name; QueryDevice,
 * DeviceInfo and SetDevice form the exchange in which a staff client asks a participant for its
 * devices, shows the answer in a KLVideoSetting and sends picks back. Joins also trigger paced
 * state notices to newcomers and, for some roles, a class recording whose failed starts are spaced
 * out on the same clock. Every modal dialog runs through execGuarded and is listed in openDialogs,
 * so disponse and the destructor can reject it and its caller can find the delegate gone.
 */
#include "KLVideoViewDelegate.h"

#include "KLClassRecorder.h"
#include "KLClassState.h"
#include "KLVideoItem.h"
#include "KLVideoSetting.h"
#include "ui_KLClassRoomView.h"

#include "KLAgoraLiveManager.h"
#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLMessageBox.h"
#include "KLToolTipView.h"
#include "MBEventDispatcher.h"

#include <QApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <cmath>

namespace {

const QString kClassControl = QStringLiteral("classcontrol");
const QString kRoomSizeChanged = QStringLiteral("EVT_ROOMSIZE_CHANGED");
const QString kRcvColor = QStringLiteral("EVT_RCV_COLOR");
const QString kShowHandup = QStringLiteral("EVT_SHOW_HANDUP");
const QString kRecordVolumeKey = QStringLiteral("devices/recordVolume");
const QString kPlaybackVolumeKey = QStringLiteral("devices/playbackVolume");

// kNoticeMs is the delay handed to the notice tip on each update; kNoticeCheckMs is how often the
// tip is polled for isTimeOver.
constexpr int kNoticeMs = 5000;
constexpr int kNoticeCheckMs = 500;

// Same form as the dialog's factorText, so ini values written here and there look alike: 2 is
// written as 2.
QString factorText(float factor)
{
    return QString::number(factor, 'g', 6);
}

// The lists of the class state are sets: a uid is listed once whichever path (the own switch, a
// received message, a restored key) put it there, and switching it on removes it whatever added it.
void setListed(QVector<int>& uids, int uid, bool listed)
{
    if (listed) {
        if (!uids.contains(uid))
            uids.append(uid);
    } else {
        // Example: [4, 7, 4] with 4 switched off becomes [7].
        uids.removeAll(uid);
    }
}

QJsonArray devicesOf(KLAgoraLiveDeviceType kind)
{
    QJsonArray list;
    // Each device becomes {name, id, active}, the shape KLVideoSetting::setDevices reads back;
    // active carries the live manager's current flag.
    for (const KLAgoraLiveDevice& device : KLAgoraLiveManager::instance().getAllDeviceByType(kind))
        list.append(QJsonObject{{"name", device.name}, {"id", device.id}, {"active", device.current}});
    return list;
}

bool isJsonNumber(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return true;
    default: return false;
    }
}

} // namespace

KLVideoViewDelegate::KLVideoViewDelegate(Ui_KLClassRoomView* view)
    : QObject(nullptr), classRoomView(view), recorder(std::make_unique<KLClassRecorder>())
{
    connect(recorder.get(), &KLClassRecorder::startFailed, this, &KLVideoViewDelegate::onRecordFailed);
    // sinceStart is the fallback clock of notifyNow, for both newcomer pacing and record retry
    // spacing.
    sinceStart.start();
    initClassRoomInfo();
    initVideo();

    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserJoin, this, &KLVideoViewDelegate::onUserJoin);
    connect(&notify, &KLAgoraLiveNotify::onAgoraLiveUserLeave, this, &KLVideoViewDelegate::onUserLeave);

    MBEventDispatcher* bus = MBEventDispatcher::instance();
    bus->addEventListener(kRoomSizeChanged, &KLVideoViewDelegate::onRoomSizeChanged, this);
    bus->addEventListener(kRcvColor, &KLVideoViewDelegate::onRcvColorEvt, this);
    bus->addEventListener(kShowHandup, &KLVideoViewDelegate::onShowHandupEvt, this);

    // Registered last; supportType limits what reaches onRcv to classcontrol.
    notify.addHandler(this);
}

KLVideoViewDelegate::~KLVideoViewDelegate()
{
    // A modal loop of this wall may be running below us on the stack: end it, so its exec returns
    // and its caller (which checks that the wall still exists) unwinds.
    closeDialogs();

    MBEventDispatcher* bus = MBEventDispatcher::instance();
    bus->removeEventListener(kRoomSizeChanged, &KLVideoViewDelegate::onRoomSizeChanged, this);
    bus->removeEventListener(kRcvColor, &KLVideoViewDelegate::onRcvColorEvt, this);
    bus->removeEventListener(kShowHandup, &KLVideoViewDelegate::onShowHandupEvt, this);
    // Unregistered while every member still exists, so no bus event or message reaches a
    // half-destroyed delegate.
    KLAgoraLiveNotify::instance().removeHandler(this);

    // The tiles belong to the form's widgets. The recorder finishes a running recording as it goes.
    videoItems.clear();
}

void KLVideoViewDelegate::initClassRoomInfo()
{
    KLClassState::restoreOrReset();
}

void KLVideoViewDelegate::initVideo()
{
    classRoomView->leftLayout->setAlignment(Qt::AlignTop);

    const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    for (const KLAppUserInfo& user : room.users) {
        const int uid = user.uid;
        // Tiles start hidden whatever the online state; onUserJoin or a restore from minimised
        // shows them.
        auto* item = new KLVideoItem(uid, classRoomView->widgetLeft);
        item->hideVideo();
        // awards.value gives 0 for a uid never awarded, which leaves the tile's count untouched.
        const int awards = room.awards.value(uid);
        if (awards != 0)
            item->prizeUser(awards);
        if (room.paintEnabledUids.contains(uid))
            item->enablePaint(true);
        if (room.micDisabledUids.contains(uid)) {
            // Only the own microphone is actually muted; for other users the tile just shows the
            // state.
            if (uid == self.uid)
                KLAgoraLiveManager::instance().muteAudio(true, uid);
            item->enableAudio(false);
        }
        // The raised hand is restored only on the own tile, and only for role 1.
        if (uid == self.uid && room.handUp && self.role == 1)
            item->showHandup(true);
        videoItems.insert(uid, item);
        classRoomView->leftLayout->addWidget(item);

        connect(item, &KLVideoItem::onEnableAudio, this, &KLVideoViewDelegate::onEnableAudio);
        connect(item, &KLVideoItem::onEnablePaint, this, &KLVideoViewDelegate::onEnablePaint);
        connect(item, &KLVideoItem::onPrizeUser, this, &KLVideoViewDelegate::onPrizeUser);
        connect(item, &KLVideoItem::onOpenVideoSetting, this, &KLVideoViewDelegate::onOpenVideoSetting);
        connect(item, &KLVideoItem::onKickOffUser, this, &KLVideoViewDelegate::onKickOffUser);
    }
    // Volumes are loaded once per wall, after all tiles exist.
    loadVolumes();
}

void KLVideoViewDelegate::loadVolumes()
{
    // A missing or non-numeric ini value reads as 0 and takes the default, 2 for recording and 1
    // for playback, which is written back so the next read finds it.
    recordVolume = KLConfig::getIniValue(kRecordVolumeKey).toFloat();
    playbackVolume = KLConfig::getIniValue(kPlaybackVolumeKey).toFloat();
    if (recordVolume == 0) {
        recordVolume = 2;
        KLConfig::setIniValue(kRecordVolumeKey, factorText(recordVolume));
    }
    if (playbackVolume == 0) {
        playbackVolume = 1;
        KLConfig::setIniValue(kPlaybackVolumeKey, factorText(playbackVolume));
    }
    KLAgoraLiveManager::instance().addjustRecordVolume(recordVolume);
    KLAgoraLiveManager::instance().addjustPlaybackVolume(playbackVolume);
}

void KLVideoViewDelegate::setupVideoWidth(int width, int height)
{
    const int count = videoItems.size();
    if (count == 0)
        return;
    const int spacing = classRoomView->leftLayout->spacing();
    // Example: height 600, three tiles and spacing 6 give a share of 200, a free height of 182 and
    // a full width of 242; in a column only 200 wide the tiles get 200 by 150 instead, keeping
    // 4:3.
    const int share = height / count;
    const int free = share - spacing * count;
    const int fullWidth = static_cast<int>(free * 4.0 / 3.0);
    QSize size(fullWidth, free);
    if (fullWidth > width)
        size = QSize(width, static_cast<int>(width / 1.3333333333333333));
    // A height too small for the spacing gives a non-positive size, and the tiles keep their old
    // size.
    if (size.width() <= 0 || size.height() <= 0)
        return;
    for (KLVideoItem* item : qAsConst(videoItems)) {
        item->setFixedSize(size);
        item->resize(size);
    }
    classRoomView->widgetLeft->setFixedWidth(size.width());
}

void KLVideoViewDelegate::disponse()
{
    // Set first: the pending newcomer notice and the record retry check it when they fire, and
    // onKickOffUser checks it after its box returns.
    disposed = true;
    closeDialogs();
    // The map is emptied before the tiles are deleted, so no lookup made while they go finds a
    // deleted tile.
    const QMap<int, KLVideoItem*> items = videoItems;
    videoItems.clear();
    qDeleteAll(items);
    stopRecord();
}

void KLVideoViewDelegate::onUserJoin(int uid)
{
    KLAppConfig* config = KLAppConfig::instance();
    // The user is changed in a local value and takes effect only when written back with
    // updateRoomUser.
    KLAppUserInfo user = config->getRoomUser(uid);
    user.online = true;
    config->updateRoomUser(user);

    // While the room is minimised the tile stays hidden; onRoomSizeChanged shows it on restore,
    // since online is set now.
    if (KLVideoItem* item = videoItems.value(uid); item != nullptr && !minimized)
        item->showVideo();

    const KLAppUserInfo self = config->getSelfInfo();
    // A recording starts when a role-1 user other than self joins while self has role 0;
    // startRecordOnJoin spaces retries after a failure.
    if (self.role == 0 && uid != self.uid && user.role == 1)
        startRecordOnJoin();
    // A staff user's own join mutes its own audio and video.
    if (self.role == 3 && uid == self.uid) {
        KLAgoraLiveManager::instance().muteAudio(true, uid);
        KLAgoraLiveManager::instance().muteVideo(true, uid);
    }
    notifyNewcomer(uid);
}

void KLVideoViewDelegate::setPacing(Clock clock, Scheduler scheduler)
{
    // An injected clock replaces sinceStart, and an injected scheduler replaces
    // QTimer::singleShot, for both the notice pacing and the record retry.
    notifyClock = std::move(clock);
    notifyScheduler = std::move(scheduler);
}

qint64 KLVideoViewDelegate::notifyNow() const
{
    return notifyClock ? notifyClock() : sinceStart.elapsed();
}

void KLVideoViewDelegate::notifyNewcomer(int uid)
{
    if (uid == KLAppConfig::instance()->getSelfInfo().uid || notifyPending)
        return; // the own join tells nobody; a re-send already waits and serves this newcomer too
    const qint64 now = notifyNow();
    // A notice goes at once when none was sent yet, the spacing has passed, or the clock went
    // back; otherwise a single delayed send is queued.
    if (lastNotifyMs < 0 || now - lastNotifyMs >= kNotifySpacingMs || now < lastNotifyMs) {
        lastNotifyMs = now;
        sendUserNotify(uid);
        return;
    }
    notifyPending = true;
    // The delayed send uses the uid of the join that queued it. Later joins within the wait add
    // nothing, which is enough because sendUserNotify uses the uid only to skip self and sends the
    // same content to target 0.
    auto task = [this, uid] {
        notifyPending = false;
        if (disposed)
            return;
        lastNotifyMs = notifyNow();
        sendUserNotify(uid);
    };
    // The delay is what remains of the spacing since the last send: the sooner after it a join
    // comes, the longer the wait.
    const int delayMs = int(kNotifySpacingMs - (now - lastNotifyMs));
    // With no scheduler injected, a single-shot timer bound to this delegate runs the task, so it
    // never fires after the delegate is destroyed.
    if (notifyScheduler)
        notifyScheduler(delayMs, task);
    else
        QTimer::singleShot(delayMs, this, task);
}

void KLVideoViewDelegate::onUserLeave(int uid)
{
    KLAppConfig* config = KLAppConfig::instance();
    KLAppUserInfo user = config->getRoomUser(uid);
    user.online = false;
    config->updateRoomUser(user);
    if (KLVideoItem* item = videoItems.value(uid))
        item->hideVideo();
}

void KLVideoViewDelegate::onRoomSizeChanged(const QString&, const MBAny& payload)
{
    // True marks the room minimised: visible tiles are not hidden here, but joins stop showing
    // tiles until the next false.
    minimized = payload.cast<bool>();
    if (minimized)
        return;
    // On restore every user recorded online is shown, which covers joins that arrived while
    // minimised.
    const QVector<KLAppUserInfo> users = KLAppConfig::instance()->getRoomUsers();
    for (const KLAppUserInfo& user : users) {
        if (!user.online)
            continue;
        if (KLVideoItem* item = videoItems.value(user.uid))
            item->showVideo();
    }
}

void KLVideoViewDelegate::onRcvColorEvt(const QString&, const MBAny& payload)
{
    const QVariantMap map = payload.cast<QVariantMap>();
    // The sender field names the tile; a color for a uid with no tile is dropped.
    if (KLVideoItem* item = videoItems.value(map.value("sender").toInt()))
        item->setColor(map.value("color").toString());
}

void KLVideoViewDelegate::onShowHandupEvt(const QString&, const MBAny& payload)
{
    const bool show = payload.cast<bool>();
    if (KLVideoItem* item = videoItems.value(KLAppConfig::instance()->getSelfInfo().uid))
        item->showHandup(show);
}

void KLVideoViewDelegate::onEnableAudio(bool open, int uid)
{
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    // Only role 0 keeps and stores the mic list and applies its own mute; every role sends
    // OpenVolume to target 0.
    if (self.role == 0) {
        KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
        setListed(room.micDisabledUids, uid, !open);
        KLClassState::storeMicDisabled(room.micDisabledUids);
        KLAppConfig::instance()->setRoomInfo(room);
        if (uid == self.uid)
            KLAgoraLiveManager::instance().muteAudio(!open, uid);
    }
    send(kClassControl, QJsonObject{{"contentType", "OpenVolume"}, {"userId", uid}, {"open", open ? 1 : 0}}, 0);
}

void KLVideoViewDelegate::onEnablePaint(bool open, int uid)
{
    // The paint list is kept and stored whatever the own role, unlike the mic list.
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    setListed(room.paintEnabledUids, uid, open);
    KLClassState::storePaintEnabled(room.paintEnabledUids);
    KLAppConfig::instance()->setRoomInfo(room);
    send(kClassControl, QJsonObject{{"contentType", "CanDoodle"}, {"userId", uid}, {"open", open ? 1 : 0}}, 0);
}

void KLVideoViewDelegate::onPrizeUser(int uid)
{
    KLVideoItem* item = videoItems.value(uid);
    if (item == nullptr)
        return;
    KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    // A uid never awarded counts from 0, so its first award sends and shows 1; the total is sent,
    // so receivers set the number given.
    const int count = room.awards.value(uid) + 1;
    room.awards.insert(uid, count);
    send(kClassControl, QJsonObject{{"contentType", "GiveAward"}, {"userId", uid}, {"number", count}, {"open", 1}}, 0);
    KLAppConfig::instance()->setRoomInfo(room);
    KLClassState::storeAwards(room.awards);
    item->prizeUser(count);
    item->showPrizeAnimation();
}

void KLVideoViewDelegate::onKickOffUser(int uid)
{
    // The name goes into the question as it is; the box shows plain text.
    const QString name = KLAppConfig::instance()->getRoomUser(uid).name;
    const QString question = QString::fromUtf8("是否将\"%1\"踢出教室？").arg(name);

    // The box lives inside KLMessageBox::info. Pick it up once its loop runs (this timer was queued
    // before the box's own), so that the end of the class can close it like the wall's other dialogs.
    QTimer::singleShot(0, this, [this] {
        if (auto* box = qobject_cast<KLMessageBox*>(QApplication::activeModalWidget()))
            openDialogs.append(box);
    });
    // info runs a nested loop in which the delegate can be destroyed; after it returns, only the
    // guard may be touched until it is checked.
    QPointer<KLVideoViewDelegate> guard(this);
    const bool yes = KLMessageBox::info(question);
    if (guard.isNull())
        return;
    // Drops entries whose dialog no longer exists, the kick-off box among them once it has gone.
    openDialogs.removeAll(QPointer<QDialog>());
    // A yes given after disponse sends nothing.
    if (!yes || disposed)
        return;
    // Addressed to the user named, not to target 0 as the other controls are.
    send(kClassControl, QJsonObject{{"contentType", "kickOff"}, {"userId", uid}}, uid);
}

void KLVideoViewDelegate::onOpenVideoSetting(int uid)
{
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    if (self.role == 3) {
        // The answer is shown only while it is awaited: whoever else sends "DeviceInfo" opens nothing.
        deviceQueries.insert(uid);
        // queryId carries the own uid; the answer must echo it to pass mayShowDeviceInfo.
        send(kClassControl, QJsonObject{{"contentType", "QueryDevice"}, {"userId", uid}, {"queryId", self.uid}}, 0);
        return;
    }
    // Own use: the dialog has no parent and is deleted later whatever the result; while it runs,
    // videoSetting lets a SetDevice from staff update it.
    auto* dialog = new KLVideoSetting(nullptr);
    videoSetting = dialog;
    dialog->setRecordVolume(recordVolume);
    dialog->setPlaybackVolume(playbackVolume);
    // The factors are read back only if the delegate still exists; otherwise no member is touched,
    // videoSetting included.
    if (execGuarded(dialog)) {
        recordVolume = dialog->getRecordVolume();
        playbackVolume = dialog->getPlaybackVolume();
        videoSetting = nullptr;
    }
    dialog->deleteLater();
}

bool KLVideoViewDelegate::supportType(const QString& type)
{
    return type == kClassControl;
}

void KLVideoViewDelegate::onRcv(const QString& type, const QVariantMap& content, int sender, int)
{
    if (type == kClassControl)
        onRcvClassCtr(content, sender);
}

void KLVideoViewDelegate::onRcvClassCtr(const QVariantMap& content, int sender)
{
    const QString kind = content.value("contentType").toString();
    const int uid = content.value("userId").toInt();
    // Every kind needs a tile for userId; a message naming a uid not on the wall is dropped before
    // its kind is looked at.
    KLVideoItem* item = videoItems.value(uid);
    if (item == nullptr)
        return;
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    // Read for all kinds; a missing open reads as 0.
    const int open = content.value("open").toInt();

    if (kind == QLatin1String("OpenVolume")) {
        // Example: open 1 unmutes and shows audio on, and 0 or any other value mutes, while
        // CanDoodle treats every value but 0 as on.
        if (uid == self.uid)
            KLAgoraLiveManager::instance().muteAudio(open != 1, uid);
        if (self.role == 0) {
            KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
            setListed(room.micDisabledUids, uid, open != 1);
            KLClassState::storeMicDisabled(room.micDisabledUids);
            KLAppConfig::instance()->setRoomInfo(room);
        }
        item->enableAudio(open == 1);
    } else if (kind == QLatin1String("CanDoodle")) {
        item->enablePaint(open != 0);
    } else if (kind == QLatin1String("GiveAward")) {
        // number is the total; the tile is set to it and the animation plays.
        item->prizeUser(content.value("number").toInt());
        item->showPrizeAnimation();
    } else if (kind == QLatin1String("HandUp")) {
        item->showHandup(open == 1);
    } else if (kind == QLatin1String("QueryDevice")) {
        // The answer goes to whoever the transport says asked, not to a uid the content names.
        if (uid == self.uid)
            onRcvQueryDevices(sender);
    } else if (kind == QLatin1String("DeviceInfo")) {
        if (mayShowDeviceInfo(content, sender))
            onRcvDeviceInfo(content);
    } else if (kind == QLatin1String("SetDevice")) {
        if (uid == self.uid)
            onRcvSetDevice(content);
    }
}

void KLVideoViewDelegate::onRcvQueryDevices(int queryId)
{
    // Keys and fields are the ones KLVideoSetting::setDevices reads; the volumes are the factors
    // currently held here.
    const QJsonObject devices{{"audio", devicesOf(KLAgoraLiveDeviceSpeaker)},
                              {"micphone", devicesOf(KLAgoraLiveDeviceMicphone)},
                              {"camera", devicesOf(KLAgoraLiveDeviceCamera)}};
    const QJsonObject answer{{"contentType", "DeviceInfo"},
                             {"userId", KLAppConfig::instance()->getSelfInfo().uid},
                             {"queryId", queryId},
                             {"audioVolume", static_cast<double>(playbackVolume)},
                             {"micVolume", static_cast<double>(recordVolume)},
                             {"devices", devices}};
    // Sent to the asker alone.
    send(kClassControl, answer, queryId);
}

void KLVideoViewDelegate::onRcvSetDevice(const QVariantMap& content)
{
    const QString type = content.value("type").toString();
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();

    if (type == QLatin1String("setCamera") || type == QLatin1String("setMicphone") ||
        type == QLatin1String("setAudio")) {
        const KLAgoraLiveDeviceType kind = type == QLatin1String("setCamera")     ? KLAgoraLiveDeviceCamera
                                           : type == QLatin1String("setMicphone") ? KLAgoraLiveDeviceMicphone
                                                                                  : KLAgoraLiveDeviceSpeaker;
        const QString id = content.value("deviceId").toString();
        // The id must name a device the live manager lists for that kind right now; any other id
        // is logged and dropped without touching the pickers.
        const QList<KLAgoraLiveDevice> devices = live.getAllDeviceByType(kind);
        const bool known = std::any_of(devices.cbegin(), devices.cend(),
                                       [&id](const KLAgoraLiveDevice& device) { return device.id == id; });
        if (!known) {
            qWarning() << "SetDevice ignored: no such device of kind" << int(kind);
            return;
        }
        // With the own dialog open, selecting in its picker shows the change and applies it
        // through the dialog's pick; with none, the live manager switches directly. An id already
        // current in the picker changes nothing.
        if (videoSetting != nullptr) {
            if (kind == KLAgoraLiveDeviceCamera)
                videoSetting->setCurCamera(id);
            else if (kind == KLAgoraLiveDeviceMicphone)
                videoSetting->setCurMicphone(id);
            else
                videoSetting->setCurAudio(id);
        } else {
            live.setCurDeviceByType(kind, id);
        }
        return;
    }

    const bool microphone = type == QLatin1String("micphoneVolume");
    // Any other type is dropped silently.
    if (!microphone && type != QLatin1String("audioVolume"))
        return;
    const QVariant volume = content.value("volume");
    if (!isJsonNumber(volume) || !std::isfinite(volume.toDouble())) {
        qWarning() << "SetDevice ignored: the volume is no finite number";
        return;
    }
    // Snapped to a step so the own dialog's plus and minus find it: 1.4 becomes 1, 2.6 becomes 3,
    // and -5 becomes 0.25.
    const float factor = KLVideoSetting::nearestStep(volume.toDouble());
    // Applied like a local step: held, shown in an open dialog, stored as text and passed to the
    // live manager.
    if (microphone) {
        recordVolume = factor;
        if (videoSetting != nullptr)
            videoSetting->setRecordVolume(factor);
        KLConfig::setIniValue(kRecordVolumeKey, factorText(factor));
        live.addjustRecordVolume(factor);
    } else {
        playbackVolume = factor;
        if (videoSetting != nullptr)
            videoSetting->setPlaybackVolume(factor);
        KLConfig::setIniValue(kPlaybackVolumeKey, factorText(factor));
        live.addjustPlaybackVolume(factor);
    }
}

bool KLVideoViewDelegate::mayShowDeviceInfo(const QVariantMap& content, int sender)
{
    // The dispatch has checked that the answer is about its sender. It opens a modal dialog, whose
    // picks go back to that member as device settings: only the staff machine that asked that member,
    // once per question, and never inside another modal loop (a flood would stack loops without end).
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    const char* refusal = nullptr;
    // deviceQueries.remove both checks and consumes: an answer from a uid not asked, a second
    // answer to one question, or one whose queryId is not the own uid, is refused.
    if (self.role != 3 || content.value("queryId").toInt() != self.uid || !deviceQueries.remove(sender))
        refusal = "not asked for";
    else if (openDialogCount() > 0 || QApplication::activeModalWidget() != nullptr)
        refusal = "another dialog is open"; // the question is answered all the same: ask again
    if (refusal == nullptr)
        return true;
    // Each sender is logged once for the delegate's lifetime; its later refusals leave no trace.
    if (!refusedDeviceInfoSenders.contains(sender)) {
        refusedDeviceInfoSenders.insert(sender);
        qWarning().noquote() << QStringLiteral("DeviceInfo from %1 dropped: %2; further ones are dropped silently")
                                    .arg(sender)
                                    .arg(QLatin1String(refusal));
    }
    return false;
}

void KLVideoViewDelegate::onRcvDeviceInfo(const QVariantMap& content)
{
    // Not stored in videoSetting, so incoming SetDevice messages never reach this dialog; its
    // picks and steps go to the answering participant.
    auto* dialog = new KLVideoSetting(nullptr);
    dialog->setDevices(content);
    // The result is not needed: staff changes are sent as they are made.
    execGuarded(dialog);
    dialog->deleteLater();
}

void KLVideoViewDelegate::sendUserNotify(int uid)
{
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    if (uid == self.uid)
        return;
    const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    // A list restored from config.ini may name a uid twice; the newcomer hears of it once.
    QVector<int> sent;
    for (int listed : room.micDisabledUids) {
        if (sent.contains(listed))
            continue;
        sent.append(listed);
        // Each message goes to target 0 and covers the whole list, not only the newcomer.
        send(kClassControl, QJsonObject{{"contentType", "OpenVolume"}, {"userId", listed}, {"open", 0}}, 0);
    }
    sent.clear();
    for (int listed : room.paintEnabledUids) {
        if (sent.contains(listed))
            continue;
        sent.append(listed);
        send(kClassControl, QJsonObject{{"contentType", "CanDoodle"}, {"userId", listed}, {"open", 1}}, 0);
    }
    // Only the own raised hand is announced.
    if (room.handUp)
        send(kClassControl, QJsonObject{{"contentType", "HandUp"}, {"userId", self.uid}, {"open", 1}}, 0);
}

void KLVideoViewDelegate::startRecord()
{
    // Cleared before trying, so a failure, reported by the Failed result here or later by
    // startFailed, opens a fresh spacing from its own time.
    recordFailedMs = -1;
    if (recorder->start() == KLClassRecorder::StartResult::Failed)
        onRecordFailed();
}

void KLVideoViewDelegate::startRecordOnJoin()
{
    if (disposed)
        return; // the class was left: nothing more is recorded
    const qint64 now = notifyNow();
    // A clock that went back does not hold the start off.
    if (recordFailedMs < 0 || now < recordFailedMs || now - recordFailedMs >= kRecordRetrySpacingMs) {
        startRecord();
        return;
    }
    if (recordRetryPending)
        return; // the start that waits for the end of the spacing serves this join too
    recordRetryPending = true;
    // Asks again rather than starting: a timer may fire a little early, and another failure may have
    // opened a new spacing meanwhile.
    auto task = [this] {
        recordRetryPending = false;
        startRecordOnJoin();
    };
    // The delay is what remains of the spacing since the last failure.
    const int delayMs = int(kRecordRetrySpacingMs - (now - recordFailedMs));
    if (notifyScheduler)
        notifyScheduler(delayMs, task);
    else
        QTimer::singleShot(delayMs, this, task);
}

void KLVideoViewDelegate::onRecordFailed()
{
    recordFailedMs = notifyNow();
    showNotice(recordFailedText());
}

void KLVideoViewDelegate::stopRecord()
{
    recorder->stop();
}

bool KLVideoViewDelegate::isRecording() const
{
    return recorder->isRecording();
}

int KLVideoViewDelegate::openDialogCount() const
{
    // Counts only dialogs still alive; dead entries stay in the list until execGuarded or
    // onKickOffUser removes them.
    return static_cast<int>(std::count_if(openDialogs.cbegin(), openDialogs.cend(),
                                          [](const QPointer<QDialog>& dialog) { return !dialog.isNull(); }));
}

QString KLVideoViewDelegate::recordFailedText()
{
    return QCoreApplication::translate("KLVideoViewDelegate", "The class recording could not start.");
}

bool KLVideoViewDelegate::execGuarded(QDialog* dialog)
{
    // The delegate may be destroyed inside exec, since the destructor rejects the dialog to end
    // it; then false is returned at once and no member is touched, and callers must leave their
    // members alone too.
    QPointer<KLVideoViewDelegate> guard(this);
    openDialogs.append(dialog);
    dialog->exec();
    if (guard.isNull())
        return false;
    // Removes this dialog and any entry whose dialog is gone, such as a kick-off box.
    openDialogs.removeAll(dialog);
    openDialogs.removeAll(QPointer<QDialog>());
    return true;
}

void KLVideoViewDelegate::closeDialogs()
{
    // Iterates a copy, because reject may run code that changes openDialogs.
    const QList<QPointer<QDialog>> dialogs = openDialogs;
    for (const QPointer<QDialog>& dialog : dialogs) {
        if (!dialog.isNull())
            dialog->reject();
    }
}

void KLVideoViewDelegate::showNotice(const QString& text)
{
    // Not a modal box: this runs inside a join, and a nested loop there would hold up the class.
    QWidget* column = classRoomView->widgetLeft;
    // One tip is reused while it lives; once its timer has deleted it, notice is null and the next
    // call builds a new one.
    if (notice.isNull()) {
        auto* tip = new KLToolTipView(column);
        auto* timer = new QTimer(tip);
        timer->setInterval(kNoticeCheckMs);
        // The tip is polled and deleted by its own child timer, which goes with it.
        connect(timer, &QTimer::timeout, tip, [tip] {
            if (tip->isTimeOver()) {
                tip->hide();
                tip->deleteLater();
            }
        });
        timer->start();
        notice = tip;
    }
    notice->setText(text);
    notice->setDelay(kNoticeMs);
    notice->adjustSize();
    // Centred at the top of the column: a 300-wide column and a 200-wide tip give x 50; a tip
    // wider than the column sits at 0.
    notice->move(qMax(0, (column->width() - notice->width()) / 2), 0);
    notice->show();
    notice->raise();
}
