/*
 * Loads the teacher's lessons one Monday-to-Sunday week per request and caches them under the
 * local date of each lesson's start, adding weeks as they are visited until refreshDate clears
 * everything. showLessonView builds the rows of curDate from that cache and asks, once per lesson,
 * for its detail; the detail reply fills the cached lesson and its visible row in place.
 * detailRequests holds the detail requests in flight, keyed by tchLessonId, so a rebuild does not
 * ask twice. A week reply is always followed, in order, by the day-marks event, the row rebuild
 * and the courseware check.
 */
#include "KLTeacherLessonListDelegate.h"

#include "KLLessonEnvalueDemo.h"
#include "KLLessonEnvalueNormal.h"
#include "KLLessonListItem.h"
#include "KLLessonRows.h"
#include "KLRowModalScope.h"
#include "KLScheduleReply.h"
#include "KLWeekCalendar.h"
#include "ui_KLMainWidget.h"

#include "KLAppConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "MBEventDispatcher.h"

#include <QJsonArray>
#include <QtDebug>

KLTeacherLessonListDelegate::KLTeacherLessonListDelegate(Ui_KLMainWidget* form) : KLLessonListDelegate(form)
{
    ui->btnClearCaches->hide();
}

void KLTeacherLessonListDelegate::showWeekLessonByDate(QDate date)
{
    // Picking the day already shown changes nothing. Otherwise, if any day of the new date's week
    // is a key in the cache, the week counts as loaded and only the rows change.
    if (date == curDate)
        return;
    curDate = date;
    const QDate monday = KLWeekCalendar::mondayOf(date);
    for (int i = 0; i < 7; ++i) {
        if (weekLessons.contains(monday.addDays(i))) {
            showLessonView();
            return;
        }
    }
    requestLessonList();
}

void KLTeacherLessonListDelegate::refreshDate(QDate date)
{
    curDate = date;
    // Dropping the whole cache makes every week, not only this one, load again when it is next
    // shown.
    weekLessons.clear();
    requestLessonList();
}

void KLTeacherLessonListDelegate::requestLessonList()
{
    const QDate monday = KLWeekCalendar::mondayOf(curDate);
    // The older week request is cut off from this object before it quits, so a late reply cannot
    // overwrite the week asked for now.
    if (lessonRequest) {
        lessonRequest->disconnect(this);
        lessonRequest->quit();
    }
    // The range runs from 00:00 local time on the week's Monday to 00:00 on the next Monday; for a
    // Wednesday, that week's Monday and the Monday after it.
    KLHttpRequest* request = KLHttpApi::requestTeaLessonList(KLWeekCalendar::startOfLocalDay(monday),
                                                             KLWeekCalendar::startOfLocalDay(monday.addDays(7)));
    lessonRequest = request;
    QObject::connect(request, &KLHttpRequest::onSuccess, this,
                     [this](const QString& reply) { onLoadLessonSuccess(reply); });
    QObject::connect(request, &KLHttpRequest::onFail, this,
                     [this](int type, int code, const QString& message) { onLoadLessonFail(type, code, message); });
}

void KLTeacherLessonListDelegate::onLoadLessonSuccess(const QString& reply)
{
    // Clears the pending mark, so isWeekRequestPending reads false from here on, whether or not
    // the reply is accepted.
    lessonRequest = nullptr;
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        qWarning().noquote() << "teacher lessons refused:" << KLScheduleReply::message(root, QString());
        KLLessonRows::showLoadFailed();
        return;
    }
    const QJsonArray courses =
        root.value(QStringLiteral("data")).toObject().value(QStringLiteral("courseList")).toArray();
    for (const QJsonValue& courseValue : courses) {
        const QJsonObject course = courseValue.toObject();
        const QString level = course.value(QStringLiteral("courseLevel")).toString();
        for (const QJsonValue& lessonValue : course.value(QStringLiteral("subLessonList")).toArray()) {
            const QJsonObject lesson = lessonValue.toObject();
            KLAppLessonInfo info;
            info.id = lesson.value(QStringLiteral("id")).toInt();
            info.name = lesson.value(QStringLiteral("name")).toString();
            info.posterUrl = lesson.value(QStringLiteral("posterUrl")).toString();
            info.materialId =
                KLScheduleReply::materialIdFromText(lesson.value(QStringLiteral("courseware")).toString());
            info.startTime = KLScheduleReply::roundedMs(lesson.value(QStringLiteral("startTime")));
            info.endTime = KLScheduleReply::roundedMs(lesson.value(QStringLiteral("endTime")));
            info.tchLessonId = lesson.value(QStringLiteral("tchLessonId")).toInt();
            info.courseLevel = level;
            // A lesson whose tchLessonId is already cached keeps its cached copy, with any detail
            // already fetched, and the new copy is dropped.
            if (getLessonInfoByTchID(info.tchLessonId) != nullptr)
                continue;
            weekLessons[KLWeekCalendar::localDate(info.startTime)].append(info);
        }
    }
    // The whole cache, every loaded week, goes out with the event, not only the week just
    // received.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_CLASS_TEA_DATE_LIST"), MBAny(weekLessons));
    showLessonView();
    checkMaterialChange();
}

void KLTeacherLessonListDelegate::onLoadLessonFail(int type, int code, const QString& message)
{
    qWarning().noquote() << "teacher lessons failed:" << type << code << message;
    lessonRequest = nullptr;
    KLLessonRows::showLoadFailed();
}

void KLTeacherLessonListDelegate::showLessonView()
{
    // A row's dialog is open over its own handler: the rows stay until it closes.
    if (KLLessonRows::deferWhileModal(this, rebuildWaiting, [this] { showLessonView(); }))
        return;
    // operator[] on the non-const map adds an empty list for a day with no lessons, so that day's
    // week then counts as cached in showWeekLessonByDate.
    const QVector<KLAppLessonInfo> lessons = weekLessons[curDate];
    const QVector<KLLessonListItem*> rows =
        KLLessonRows::rebuild(ui->listCourse, ui->stkCourse, ui->stkHasCourse, ui->stkNoCourse, lessons);
    for (KLLessonListItem* row : rows) {
        QObject::connect(row, &KLLessonListItem::onEnvalueUser, this,
                         [this](int tchLessonId, int uid) { onEnvalueUser(tchLessonId, uid); });
        // Asked for each row on every rebuild; requestClassDetail drops the calls whose detail is
        // already loaded or in flight.
        requestClassDetail(row->getInfo().tchLessonId);
    }
}

KLAppLessonInfo* KLTeacherLessonListDelegate::getLessonInfoByTchID(int tchLessonId)
{
    return KLLessonRows::lessonOf(weekLessons, tchLessonId);
}

void KLTeacherLessonListDelegate::requestClassDetail(int tchLessonId)
{
    const KLAppLessonInfo* info = getLessonInfoByTchID(tchLessonId);
    // Stops when the lesson is not cached, when its users are already filled (detail loaded), or
    // when a request for it is still in flight.
    if (info == nullptr || !info->users.isEmpty() || detailRequests.contains(tchLessonId))
        return;
    KLHttpRequest* request = KLHttpApi::getClassInfo(tchLessonId);
    // The lesson id rides on the request, because the reply handlers can only find it again
    // through sender().
    request->setUserData(tchLessonId);
    detailRequests.insert(tchLessonId, request);
    QObject::connect(request, &KLHttpRequest::onSuccess, this,
                     [this](const QString& reply) { onRequestClassDetailSuccess(reply); });
    QObject::connect(request, &KLHttpRequest::onFail, this, [this](int type, int code, const QString& message) {
        onRequestClassDetailFail(type, code, message);
    });
}

void KLTeacherLessonListDelegate::onRequestClassDetailSuccess(const QString& reply)
{
    const int id = KLLessonRows::requestLessonId(sender());
    // The slot is freed before the reply is checked, so a refused reply lets the next rebuild ask
    // again.
    detailRequests.remove(id);
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        qWarning() << "lesson detail refused for lesson" << id;
        return;
    }
    const QJsonObject data = root.value(QStringLiteral("data")).toObject();
    KLAppLessonInfo* info = getLessonInfoByTchID(id);
    // The cache may have been cleared by a refresh, or filled by another reply, while this request
    // was running.
    if (info == nullptr || !info->users.isEmpty())
        return;
    info->isRegular = data.value(QStringLiteral("type")).toString() == QLatin1String("regular");
    // The signed-in user goes first, then the reply's students, in the order the reply gives them.
    info->users.append(KLAppConfig::instance()->getSelfInfo());
    for (const QJsonValue& value : data.value(QStringLiteral("studentList")).toArray())
        info->users.append(KLLessonRows::studentOf(value.toObject()));
    const QJsonArray videos =
        data.value(QStringLiteral("lesson")).toObject().value(QStringLiteral("videoFiles")).toArray();
    for (const QJsonValue& video : videos)
        info->videoFiles.append(video.toObject().value(QStringLiteral("wareUrl")).toString());
    // Only a row still on screen is updated; otherwise the filled cache shows at the next rebuild.
    if (KLLessonListItem* row = KLLessonRows::rowOf(ui->listCourse, id))
        row->setInfo(*info);
}

void KLTeacherLessonListDelegate::onRequestClassDetailFail(int type, int code, const QString& message)
{
    Q_UNUSED(type)
    Q_UNUSED(code)
    Q_UNUSED(message)
    detailRequests.remove(KLLessonRows::requestLessonId(sender()));
}

void KLTeacherLessonListDelegate::checkMaterialChange()
{
    const QDate today = KLWeekCalendar::localDate(KLAppConfig::instance()->getNowTime());
    // Sends nothing while the clock reads 0 or when the shown day is not today; when it sends, the
    // list covers every cached lesson of every loaded week.
    if (KLAppConfig::instance()->getNowTime() == 0 || curDate != today)
        return;
    QVector<QVariantMap> lessons;
    for (auto it = weekLessons.cbegin(); it != weekLessons.cend(); ++it) {
        for (const KLAppLessonInfo& info : it.value()) {
            QVariantMap map;
            map.insert(QStringLiteral("materialId"), info.materialId);
            map.insert(QStringLiteral("tchLessonId"), info.tchLessonId);
            map.insert(QStringLiteral("name"), info.name);
            lessons.append(map);
        }
    }
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_CURLESSON_CHANGE"), MBAny(lessons));
}

void KLTeacherLessonListDelegate::onEnvalueUser(int tchLessonId, int uid)
{
    const KLAppLessonInfo* found = getLessonInfoByTchID(tchLessonId);
    if (found == nullptr)
        return;
    // A copy: a reload during the form's modal run replaces the cache.
    const KLAppLessonInfo info = *found;
    KLAppUserInfo student;
    KLAppUserInfo teacher;
    bool hasStudent = false;
    // student is the user whose uid matches; teacher is the last user whose role is 0, or a
    // default value when there is none.
    for (const KLAppUserInfo& user : info.users) {
        if (user.uid == uid) {
            student = user;
            hasStudent = true;
        }
        if (user.role == 0)
            teacher = user;
    }
    // Only a student of the lesson can be evaluated; the rows offer nobody else.
    if (!hasStudent || student.role != 1)
        return;
    // The scope is made before either form and outlives its exec() call.
    KLRowModalScope modal;
    // Regular lessons open the normal form and load it with queryData; every other lesson opens
    // the demo form and loads it with query.
    if (info.isRegular) {
        KLLessonEnvalueNormal form(nullptr);
        form.setLessonName(info.name);
        form.setUserName(student.name);
        form.setTchLessonId(tchLessonId);
        form.setUserId(student.id);
        form.setTeacherUserID(teacher.id);
        form.queryData();
        form.exec();
    } else {
        KLLessonEnvalueDemo form(nullptr);
        form.setLessonName(info.name);
        form.setUserName(student.name);
        form.setTchLessonId(tchLessonId);
        form.setUserId(student.id);
        form.setTeacherUserId(teacher.id);
        form.query();
        form.exec();
    }
}
