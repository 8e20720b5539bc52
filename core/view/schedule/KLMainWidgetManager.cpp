/*
 * Runs the lesson page behind the main window. It picks the lesson list delegate by role, keeps
 * the clock label current, reloads the list every three minutes, and carries a preview or class
 * entry from the bus through its steps. An entry is held in pending and moved on by calling
 * onEnterClass again after each step finishes: courseware downloaded, lesson detail fetched,
 * channel key fetched, live engine started. doJoinClass then builds the room and waits up to 30
 * seconds for the IM join result before the classroom opens. Replies count only when their request
 * carries the pending lesson id. Courseware progress, cancel and cache clearing all report through
 * the loading overlay.
 */
#include "KLMainWidgetManager.h"

#include "KLLessonDateDelegate.h"
#include "KLMainWidget.h"
#include "KLRowModalScope.h"
#include "KLScheduleMaterials.h"
#include "KLScheduleReply.h"
#include "KLScheduleServices.h"
#include "KLStudentLessonListDelegate.h"
#include "KLSuperLessonListDelegate.h"
#include "KLTeacherLessonListDelegate.h"
#include "KLWeekCalendar.h"
#include "ui_KLMainWidget.h"

#include "KLAgoraLiveNotify.h"
#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "KLMessageBox.h"
#include "MBEventDispatcher.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScreen>
#include <QWindow>
#include <QtDebug>

namespace {
const QString kPreview = QStringLiteral("EVT_PREVIEW_COURSEWARE");
const QString kEnter = QStringLiteral("EVT_PRE_ENTER_CLASS");
const QString kRoomEvent = QStringLiteral("EVT_ROOM_EVENT");
const QString kJoinFailed = QStringLiteral("Can't enter classroom now , suggest re-login ! ");
// 180000 ms is three minutes of server time between automatic reloads.
constexpr qint64 kReloadAfterMs = 180000;

void showTooltip(const QString& text)
{
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_SHOW_TOOLTIPS"), MBAny(text));
}

// Missing objects give empty ones, so a reply without data or teacher, or with a teacher id of 0
// or less, counts as naming no teacher.
bool namesTeacher(const QJsonObject& detail)
{
    const QJsonObject teacher =
        detail.value(QStringLiteral("data")).toObject().value(QStringLiteral("teacher")).toObject();
    return teacher.value(QStringLiteral("id")).toInt() > 0;
}
} // namespace

KLMainWidgetManager::KLMainWidgetManager(Ui_KLMainWidget* form, KLMainWidget* widget) : ui(form), mainWidget(widget)
{
    // Every check below treats tchLessonId 0 as no entry in progress.
    pending.reset();
    lessonDate = std::make_unique<KLLessonDateDelegate>(ui);
    // Role 0 gets the teacher list, role 1 the student list, and any other role the staff list.
    switch (KLAppConfig::instance()->getSelfInfo().role) {
    case 0: lessonList = std::make_unique<KLTeacherLessonListDelegate>(ui); break;
    case 1: lessonList = std::make_unique<KLStudentLessonListDelegate>(ui); break;
    default: lessonList = std::make_unique<KLSuperLessonListDelegate>(ui); break;
    }
    connect(ui->btnRefresh, &QAbstractButton::clicked, this, &KLMainWidgetManager::onRefreshLesson);
    connect(ui->btnCancelEnter, &QAbstractButton::clicked, this, &KLMainWidgetManager::onCancelEnter);
    connect(ui->btnClearCaches, &QAbstractButton::clicked, this, &KLMainWidgetManager::onClearFileCaches);
    KLScheduleMaterials* materials = KLScheduleMaterials::instance();
    connect(materials, &KLScheduleMaterials::onMaterialInfoChanged, this, &KLMainWidgetManager::onMaterialInfoChanged);
    connect(materials, &KLScheduleMaterials::onMaterialClear, this, &KLMainWidgetManager::onMaterialClear);
    connect(materials, &KLScheduleMaterials::onMaterialUnzip, this, &KLMainWidgetManager::onMaterialUnzip);
    connect(lessonDate.get(), &KLLessonDateDelegate::onLessonDateChanged, this,
            &KLMainWidgetManager::onLessonDateChanged);
    MBEventDispatcher* bus = MBEventDispatcher::instance();
    bus->addEventListener(kPreview, &KLMainWidgetManager::onLessonEvent, this);
    bus->addEventListener(kEnter, &KLMainWidgetManager::onLessonEvent, this);
    bus->addEventListener(kRoomEvent, &KLMainWidgetManager::onLessonEvent, this);
    joinTimeout.setSingleShot(true);
    joinTimeout.setInterval(30000);
    // This fires only while a join is awaited, because stopJoinWait stops it. It ends the wait as
    // a failure with the same message as a refused join.
    connect(&joinTimeout, &QTimer::timeout, this, [this] {
        qWarning() << "signalling join timed out";
        stopJoinWait();
        hideOverlay();
        KLMessageBox::info(kJoinFailed);
    });
    clockTimer = startTimer(1000);
    // The login may have learnt the server's time already: then no change of it will come to start the week.
    if (KLAppConfig::instance()->getNowTime() != 0)
        lessonDate->setWeekDate();
}

KLMainWidgetManager::~KLMainWidgetManager()
{
    MBEventDispatcher* bus = MBEventDispatcher::instance();
    bus->removeEventListener(kPreview, &KLMainWidgetManager::onLessonEvent, this);
    bus->removeEventListener(kEnter, &KLMainWidgetManager::onLessonEvent, this);
    bus->removeEventListener(kRoomEvent, &KLMainWidgetManager::onLessonEvent, this);
    stopJoinWait();
    // An open classroom is deleted with the manager. Through the QPointer this does nothing once
    // the classroom is gone.
    delete classRoomWidget.data();
}

void KLMainWidgetManager::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == clockTimer)
        tick();
}

void KLMainWidgetManager::tick()
{
    // Zero means the server time is not known yet, so nothing is shown or reloaded until it is.
    const qint64 now = KLAppConfig::instance()->getNowTime();
    if (now == 0)
        return;
    ui->timeLabel->setText(KLWeekCalendar::clockText(now));
    // The first known time only sets the base, so the first reload comes three minutes later
    // rather than at once.
    if (lastRefreshTime == 0) {
        lastRefreshTime = now;
        return;
    }
    // qAbs also triggers a reload when the server time jumps back by more than three minutes. With
    // a base of 1,000,000, a tick at 1,180,001 reloads and a tick at 1,180,000 does not.
    if (qAbs(now - lastRefreshTime) > kReloadAfterMs)
        onRefreshLesson();
}

void KLMainWidgetManager::onRefreshLesson()
{
    QWidget* materials = mainWidget->getMaterialWidget();
    // There is no reload while the overlay shows, a classroom is open, the courseware window is
    // visible or the main window is inactive. lastRefreshTime is then left unchanged, so each
    // later tick tries again.
    if (!ui->loadingWidget->isHidden() || classRoomWidget || (materials != nullptr && materials->isVisible()) ||
        !mainWidget->isActiveWindow())
        return;
    const qint64 now = KLAppConfig::instance()->getNowTime();
    if (now == 0)
        return;
    // The time is stamped before reloading, so the clock waits another three minutes from here.
    lastRefreshTime = now;
    lessonDate->refreshDate();
    lessonList->refreshDate(KLWeekCalendar::localDate(now));
}

void KLMainWidgetManager::onLessonDateChanged(QDate date)
{
    lessonList->showWeekLessonByDate(date);
}

void KLMainWidgetManager::onLessonEvent(const QString& name, const MBAny& payload)
{
    // Room events carry a JSON text. Preview and entry events carry a map with tchLessonId and
    // materialId.
    if (name == kRoomEvent) {
        QString text;
        try {
            text = payload.cast<QString>();
        } catch (const char*) {
            qWarning() << "room event without text ignored";
            return;
        }
        onRcvRoomEvent(text);
        return;
    }
    if (name != kPreview && name != kEnter)
        return;
    QVariantMap map;
    try {
        map = payload.cast<QVariantMap>();
    } catch (const char*) {
        qWarning() << "lesson event of an unexpected type ignored:" << name;
        return;
    }
    // This asks only when a teacher enters and a multi-output device can exist but is not the
    // default output.
    if (name == kEnter && KLAppConfig::instance()->getSelfInfo().role == 0 &&
        KLScheduleServices::hooks().multiOutputPossible() &&
        !KLScheduleServices::hooks().defaultOutputName().contains(QLatin1String("Multi-Output Device"))) {
        const QString question = QStringLiteral("The platform can`t record student`s audio if your default audio "
                                                "device isn`t \"Multi-Output Device\",Do you wanna go on ?");
        bool goOn = false;
        {
            // The scope marks a row dialog as open, so list rebuilds wait until the question
            // closes.
            KLRowModalScope modal;
            goOn = KLMessageBox::info(question);
        }
        if (!goOn)
            return;
    }
    // A new event replaces any entry in progress. Keys missing from the map give 0, which the step
    // functions then ignore.
    pending.reset();
    // Type 0 is a preview and type 1 an entry; the step functions refuse the other type.
    pending.type = name == kPreview ? 0 : 1;
    pending.tchLessonId = map.value(QStringLiteral("tchLessonId")).toInt();
    pending.materialId = map.value(QStringLiteral("materialId")).toInt();
    if (pending.type == 0)
        onPreviewPPT(pending.tchLessonId);
    else
        onEnterClass(pending.tchLessonId);
}

void KLMainWidgetManager::syncDownload(int materialId)
{
    // Cancelling the running step reports its package as failed before ours is queued: when that package is
    // ours, the report is no failure of the request (another package's is told as any other).
    ownDownloadRequest = true;
    KLScheduleMaterials::instance()->syncDownload(materialId);
    // The flag is reset right after the call, so only failures reported during it are treated as
    // the cancelled step's.
    ownDownloadRequest = false;
}

void KLMainWidgetManager::onPreviewPPT(int tchLessonId)
{
    if (tchLessonId != pending.tchLessonId || pending.type != 0 || tchLessonId == 0)
        return;
    // A complete package opens the preview at once. Otherwise the download starts, and
    // onMaterialInfoChanged calls this again when it completes.
    const KLScheduleMaterials::Info info = KLScheduleMaterials::instance()->getMaterialInfo(pending.materialId);
    if (info.state == KLScheduleMaterials::Complete) {
        hideOverlay();
        // pending is cleared before the preview runs, so events during the preview start from
        // nothing.
        pending.reset();
        // The scope lasts until the preview returns and holds list rebuilds back meanwhile.
        KLRowModalScope modal;
        KLScheduleServices::hooks().runPreview(info.htmlPath);
        return;
    }
    syncDownload(pending.materialId);
    showOverlay(QStringLiteral("Load PPT info ..."));
}

void KLMainWidgetManager::onEnterClass(int tchLessonId)
{
    // This runs again after every step. The guards drop calls for another lesson, for a preview,
    // or when no entry is pending.
    if (tchLessonId != pending.tchLessonId || pending.type != 1 || tchLessonId == 0)
        return;
    // The steps run in order: package, lesson detail, channel key, live engine. Each missing one
    // is requested, and its completion calls back here.
    const KLScheduleMaterials::Info info = KLScheduleMaterials::instance()->getMaterialInfo(pending.materialId);
    if (info.state != KLScheduleMaterials::Complete) {
        syncDownload(pending.materialId);
        showOverlay(QStringLiteral("Load PPT info ..."));
        return;
    }
    if (pending.lessonDetail.isEmpty()) {
        KLHttpRequest* request = KLHttpApi::getClassInfo(pending.tchLessonId);
        // The lesson id travels on the request so acceptsReply can match the reply to pending.
        request->setUserData(pending.tchLessonId);
        connect(request, &KLHttpRequest::onSuccess, this, &KLMainWidgetManager::onRequestClassDetailSuccess);
        connect(request, &KLHttpRequest::onFail, this, &KLMainWidgetManager::onRequestClassDetailFail);
        showOverlay(QStringLiteral("Load lesson info ..."));
        return;
    }
    if (pending.channelKey.isEmpty()) {
        const int uid = KLAppConfig::instance()->getSelfInfo().uid;
        KLHttpRequest* request = KLHttpApi::checkEnterClass(tchLessonId, uid);
        request->setUserData(tchLessonId);
        connect(request, &KLHttpRequest::onSuccess, this, &KLMainWidgetManager::onCheckEnterSuccess);
        connect(request, &KLHttpRequest::onFail, this, &KLMainWidgetManager::onCheckEnterFail);
        showOverlay(QStringLiteral("Load channel info ..."));
        return;
    }
    // Everything is fetched at this point, so any video upload is stopped before connecting.
    mainWidget->stopUploadVideo();
    showOverlay(QStringLiteral("Connect to Server ..."));
    // If the engine is not started yet, the overlay stays up and onLiveStarted resumes the entry
    // later.
    if (!liveStarted) {
        // The live engine is started by the main window once its questions are answered; the entry keeps
        // everything it fetched and goes on then (or is cancelled).
        waitingForLive = true;
        return;
    }
    doJoinClass();
    // doJoinClass has copied what it needs into the room, or has already reset pending itself on a
    // parse failure.
    pending.reset();
}

void KLMainWidgetManager::onLiveStarted()
{
    // From now on entries join at once, and an entry that was waiting resumes here with everything
    // it fetched.
    liveStarted = true;
    if (waitingForLive) {
        waitingForLive = false;
        onEnterClass(pending.tchLessonId);
    }
}

bool KLMainWidgetManager::acceptsReply(QObject* request) const
{
    auto* http = qobject_cast<KLHttpRequest*>(request);
    // This is false for objects that are not requests, when nothing is pending, or when the ids
    // differ, for example a reply for lesson 12 after the user switched to lesson 15.
    return http != nullptr && pending.tchLessonId != 0 && http->getUserData().toInt() == pending.tchLessonId;
}

void KLMainWidgetManager::failEntry(const QString& message)
{
    hideOverlay();
    pending.reset();
    // waitingForLive is cleared too, so a later engine start does not resume a failed entry.
    waitingForLive = false;
    KLMessageBox::info(message);
}

void KLMainWidgetManager::onRequestClassDetailSuccess(const QString& reply)
{
    if (!acceptsReply(sender()))
        return;
    // A reply that names no teacher is a refusal (a lesson this account may not enter, a session that ended).
    // A room built from it would hold no teacher and no students, and the class would open with the lesson's
    // own members refused as strangers.
    if (!namesTeacher(QJsonDocument::fromJson(reply.toUtf8()).object())) {
        failEntry(QStringLiteral("request lesson info failed !"));
        return;
    }
    // The reply is kept as text, and doJoinClass parses it again when the join runs.
    pending.lessonDetail = reply;
    onEnterClass(pending.tchLessonId);
}

void KLMainWidgetManager::onRequestClassDetailFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    if (!acceptsReply(sender()))
        return;
    failEntry(QStringLiteral("request lesson info failed !"));
}

void KLMainWidgetManager::onCheckEnterSuccess(const QString& reply)
{
    if (!acceptsReply(sender()))
        return;
    const QJsonObject root = KLScheduleReply::parse(reply);
    // A missing data object or key gives an empty string, which fails the entry.
    pending.channelKey = root.value(QStringLiteral("data")).toObject().value(QStringLiteral("channelKey")).toString();
    if (pending.channelKey.isEmpty()) {
        failEntry(QStringLiteral("request agora token failed !"));
        return;
    }
    onEnterClass(pending.tchLessonId);
}

void KLMainWidgetManager::onCheckEnterFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    if (!acceptsReply(sender()))
        return;
    failEntry(QStringLiteral("request agora channelkey failed !"));
}

void KLMainWidgetManager::doJoinClass()
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(pending.lessonDetail.toUtf8(), &error);
    // A detail that does not parse fails the entry instead of joining with an empty room.
    if (error.error != QJsonParseError::NoError) {
        failEntry(QStringLiteral("parse lesson info failed !"));
        return;
    }
    // By id only: the detail names the teacher and the students.
    qDebug() << "joining lesson" << pending.tchLessonId << "material" << pending.materialId;
    const QJsonObject data = doc.object().value(QStringLiteral("data")).toObject();
    const QJsonObject lesson = data.value(QStringLiteral("lesson")).toObject();
    KLAppRoomInfo room;
    // The channel is the lesson id as text, for example "1234" for lesson 1234.
    room.channel = QString::number(pending.tchLessonId);
    room.englishName = lesson.value(QStringLiteral("englishName")).toString();
    room.startTime = KLScheduleReply::truncatedMs(lesson.value(QStringLiteral("startTime")));
    room.endTime = KLScheduleReply::truncatedMs(lesson.value(QStringLiteral("endTime")));
    room.channelKey = pending.channelKey;
    room.materialId = pending.materialId;
    room.experience = data.value(QStringLiteral("type")).toString() == QLatin1String("experience");
    const QJsonObject teacher = data.value(QStringLiteral("teacher")).toObject();
    KLAppUserInfo tutor;
    tutor.role = 0;
    tutor.id = teacher.value(QStringLiteral("id")).toInt();
    // Teacher id 7 gives uid 56, while students use id * 8 + 1, so student id 7 gives 57.
    tutor.uid = tutor.id * 8;
    tutor.name = teacher.value(QStringLiteral("firstName")).toString();
    room.users.append(tutor);
    for (const QJsonValue& value : data.value(QStringLiteral("studentList")).toArray()) {
        const QJsonObject student = value.toObject();
        KLAppUserInfo user;
        user.role = 1;
        user.id = student.value(QStringLiteral("id")).toInt();
        user.uid = user.id * 8 + 1;
        user.name = student.value(QStringLiteral("englishName")).toString();
        room.users.append(user);
    }
    // The room is stored before the join so that onIMJoinsuccess can read the channel and key
    // back.
    KLAppConfig::instance()->setRoomInfo(room);
    // Connected before the join: a result that comes at once must not be missed.
    stopJoinWait();
    KLAgoraLiveNotify& notify = KLAgoraLiveNotify::instance();
    joinSuccess =
        connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinSuccess, this, &KLMainWidgetManager::onIMJoinsuccess);
    joinFailure = connect(&notify, &KLAgoraLiveNotify::onAgoraImJoinFailed, this, &KLMainWidgetManager::onIMJoinFailed);
    // joining is set together with the timer, and stopJoinWait clears both and the connections, so
    // only the first of success, failure or timeout takes effect.
    joining = true;
    joinTimeout.start();
    KLScheduleServices::hooks().joinIm(room.channel, room.englishName);
}

void KLMainWidgetManager::stopJoinWait()
{
    disconnect(joinSuccess);
    disconnect(joinFailure);
    joinTimeout.stop();
    joining = false;
}

void KLMainWidgetManager::onIMJoinsuccess()
{
    // A result that arrives after a cancel, timeout or failure finds joining false and is ignored.
    if (!joining)
        return;
    stopJoinWait();
    const KLAppRoomInfo room = KLAppConfig::instance()->getRoomInfo();
    KLScheduleServices::Hooks& hooks = KLScheduleServices::hooks();
    hooks.joinClass(room.channel, room.channelKey);
    const KLAppUserInfo self = KLAppConfig::instance()->getSelfInfo();
    // Roles other than 0 and 1 join with their own audio and video muted.
    if (self.role != 0 && self.role != 1) {
        hooks.muteAudio(true, self.uid);
        hooks.muteVideo(true, self.uid);
    }
    hideOverlay();
    mainWidget->hide();
    // The classroom opens on the main window's screen. indexOf gives -1 for a screen it does not
    // find, and that is clamped to 0.
    int screen = 0;
    if (QWindow* window = mainWidget->windowHandle())
        screen = qMax(0, QGuiApplication::screens().indexOf(window->screen()));
    // While classRoomWidget is set, onRefreshLesson skips reloads until the room closes.
    classRoomWidget = hooks.openClassRoom(screen);
}

void KLMainWidgetManager::onIMJoinFailed()
{
    if (!joining)
        return;
    stopJoinWait();
    hideOverlay();
    KLMessageBox::info(kJoinFailed);
}

void KLMainWidgetManager::onRcvRoomEvent(const QString& json)
{
    const QJsonObject event = QJsonDocument::fromJson(json.toUtf8()).object();
    // Only a close action is handled; other actions and text that does not parse are ignored.
    if (event.value(QStringLiteral("action")).toString() != QLatin1String("close"))
        return;
    // The classroom fired this from inside its own handlers: it goes once they have returned.
    if (classRoomWidget)
        classRoomWidget->deleteLater();
    // The pointer is cleared here even when the room is already gone, so automatic reloads resume.
    classRoomWidget = nullptr;
    mainWidget->show();
    const QString info = event.value(QStringLiteral("info")).toString();
    // Told once the classroom's handler has returned: the question's own event loop must not run inside it.
    if (!info.isEmpty())
        QTimer::singleShot(0, this, [info] { KLMessageBox::info(info); });
}

void KLMainWidgetManager::onMaterialInfoChanged(int materialId)
{
    const KLScheduleMaterials::Info info = KLScheduleMaterials::instance()->getMaterialInfo(materialId);
    const bool failed = KLScheduleMaterials::isFailed(info.state);
    // While syncDownload runs, a failure of the pending package is the cancelled step's report and
    // is skipped entirely, tooltip included.
    if (ownDownloadRequest && failed && materialId == pending.materialId)
        return;
    // A failure of any package gets a tooltip, not only the pending one.
    if (failed)
        showTooltip(QCoreApplication::translate("QObject", "PPT download failed"));
    // From here on only the pending entry's package matters.
    if (materialId != pending.materialId || pending.tchLessonId == 0)
        return;
    if (failed) {
        hideOverlay();
        pending.reset();
        waitingForLive = false;
    } else if (info.state == KLScheduleMaterials::Complete) {
        // Completion resumes whichever step is pending, which may finish the entry and reset
        // pending.
        if (pending.type == 1)
            onEnterClass(pending.tchLessonId);
        else
            onPreviewPPT(pending.tchLessonId);
    }
    // The percentage shows only while an entry is still pending and not waiting for the engine.
    // Progress 0.5 shows "Download PPT 50% ...".
    if (pending.tchLessonId != 0 && !waitingForLive)
        ui->loadingLabel->setText(QStringLiteral("Download PPT %1% ...").arg(int(info.progress * 100)));
}

void KLMainWidgetManager::onMaterialUnzip(int materialId, int nums)
{
    // Unzip counts show only for the pending entry's package.
    if (materialId == pending.materialId && pending.tchLessonId != 0)
        ui->loadingLabel->setText(QStringLiteral("Extract PPT to %1 files ...").arg(nums));
}

// When the material store is cleared, any entry in progress ends.
void KLMainWidgetManager::onMaterialClear()
{
    hideOverlay();
    pending.reset();
    waitingForLive = false;
}

void KLMainWidgetManager::onCancelEnter()
{
    // During the join the package is already complete and pending already reset, so only the wait
    // needs stopping.
    if (joining) {
        // The join's late result is no longer wanted.
        stopJoinWait();
        hideOverlay();
        return;
    }
    // Nothing pending: the overlay, if shown, is not an entry's (the staff list's "Loading...").
    if (pending.tchLessonId == 0)
        return;
    hideOverlay();
    // The material store's running work is cancelled before pending is dropped.
    KLScheduleMaterials::instance()->cancel();
    pending.reset();
    waitingForLive = false;
}

void KLMainWidgetManager::onClearFileCaches()
{
    if (!KLMessageBox::info(QCoreApplication::translate("QObject", "Do you want to delete all ppt caches ?")))
        return;
    KLScheduleMaterials::instance()->cancel();
    // Both the video cache and the whole courseware base folder are deleted, and the store then
    // forgets its packages.
    KLScheduleServices::hooks().runFolderDelete({KLConfig::videoCachePath(), KLConfig::materialBasePath()});
    KLScheduleMaterials::instance()->clear();
}

void KLMainWidgetManager::showOverlay(const QString& text)
{
    ui->loadingLabel->setText(text);
    ui->loadingWidget->show();
    // raise keeps the overlay above the list and its rows.
    ui->loadingWidget->raise();
}

void KLMainWidgetManager::hideOverlay()
{
    ui->loadingWidget->hide();
}
