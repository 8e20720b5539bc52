/*
 * Shows the signed-in student's lessons for one day at a time. Each day is fetched once and cached
 * in dayLessons until refreshDate clears the cache. Each reply is tagged with its date, so a late
 * reply is filed under its own day and only drawn if that day is still shown. Once a day's rows
 * are built, each row's lesson detail (its video files) is fetched once and patched into the
 * cached lesson and its row. The class-day map is fetched alongside the first day request and sent
 * out as "EVT_CLASS_DATE_LIST".
 */
#include "KLStudentLessonListDelegate.h"

#include "KLLessonListItem.h"
#include "KLLessonRows.h"
#include "KLScheduleReply.h"
#include "KLWeekCalendar.h"
#include "ui_KLMainWidget.h"

#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "MBEventDispatcher.h"

#include <QJsonArray>
#include <QtDebug>

// The student view has no material button, so it is hidden once here.
KLStudentLessonListDelegate::KLStudentLessonListDelegate(Ui_KLMainWidget* form) : KLLessonListDelegate(form)
{
    ui->btnMaterial->hide();
}

void KLStudentLessonListDelegate::showWeekLessonByDate(QDate date)
{
    // Picking the day already shown does nothing: no redraw and no request.
    if (date == curDate)
        return;
    curDate = date;
    // A cached day is drawn at once; an uncached one is drawn when its reply arrives.
    if (dayLessons.contains(date))
        showLessonView();
    else
        requestLessonList();
}

void KLStudentLessonListDelegate::refreshDate(QDate date)
{
    // A reload drops every cached day and the class-day map, so both are fetched again.
    curDate = date;
    dayLessons.clear();
    classDates.clear();
    requestLessonList();
}

void KLStudentLessonListDelegate::requestLessonList()
{
    // Only starts the class-day request if none is in flight and no class days are held yet.
    requestLessonListInfo();
    // Only one day request is kept: an older one in flight is disconnected first, so its reply
    // cannot reach the handlers, and then stopped.
    if (lessonRequest) {
        lessonRequest->disconnect(this);
        lessonRequest->quit();
    }
    KLHttpRequest* request = KLHttpApi::requestStuLessonInfo(KLWeekCalendar::startOfLocalDay(curDate));
    lessonRequest = request;
    // The date travels with the request; the success handler files the lessons under this day, not
    // under whatever curDate is by then.
    request->setUserData(curDate);
    QObject::connect(request, &KLHttpRequest::onSuccess, this,
                     [this](const QString& reply) { onRequestLessonListSuccess(reply); });
    QObject::connect(request, &KLHttpRequest::onFail, this, [this](int type, int code, const QString& message) {
        onRequestLessonListFail(type, code, message);
    });
}

void KLStudentLessonListDelegate::requestLessonListInfo()
{
    // Class days are asked for once per reload. After a refusal or failure classDates stays empty,
    // so the next day request tries again.
    if (infoRequest || !classDates.isEmpty())
        return;
    KLHttpRequest* request = KLHttpApi::getStudentInfo();
    infoRequest = request;
    QObject::connect(request, &KLHttpRequest::onSuccess, this,
                     [this](const QString& reply) { onRequestLessonListInfoSuccess(reply); });
    QObject::connect(request, &KLHttpRequest::onFail, this, [this](int type, int code, const QString& message) {
        onRequestLessonListInfoFail(type, code, message);
    });
}

void KLStudentLessonListDelegate::onRequestLessonListSuccess(const QString& reply)
{
    auto* request = qobject_cast<KLHttpRequest*>(sender());
    // Falls back to the shown day only if the sender is not a request.
    const QDate day = request != nullptr ? request->getUserData().toDate() : curDate;
    lessonRequest = nullptr;
    const QJsonObject root = KLScheduleReply::parse(reply);
    // A refused reply caches nothing, so showing that day again sends a new request.
    if (!KLScheduleReply::isSuccess(root)) {
        qWarning().noquote() << "student lessons refused:" << KLScheduleReply::message(root, QString());
        KLLessonRows::showLoadFailed();
        return;
    }
    const QJsonArray courses =
        root.value(QStringLiteral("data")).toObject().value(QStringLiteral("courseList")).toArray();
    // operator[] creates the day's entry if it is missing, so a day with no courses is still
    // cached (as empty) and not asked for again.
    QVector<KLAppLessonInfo>& lessons = dayLessons[day];
    for (const QJsonValue& value : courses) {
        const QJsonObject course = value.toObject();
        const QJsonObject lesson = course.value(QStringLiteral("lesson")).toObject();
        KLAppLessonInfo info;
        info.id = lesson.value(QStringLiteral("id")).toInt();
        info.tchLessonId = lesson.value(QStringLiteral("tchLessonId")).toInt();
        info.materialId = KLScheduleReply::materialIdFromText(lesson.value(QStringLiteral("courseware")).toString());
        info.name = lesson.value(QStringLiteral("name")).toString();
        info.startTime = KLScheduleReply::truncatedMs(lesson.value(QStringLiteral("startTime")));
        info.endTime = KLScheduleReply::truncatedMs(lesson.value(QStringLiteral("endTime")));
        info.posterUrl = lesson.value(QStringLiteral("posterUrl")).toString();
        info.courseLevel = course.value(QStringLiteral("courseLevel")).toString();
        const QJsonObject preview = course.value(QStringLiteral("previewDto")).toObject();
        // A preview link is only set when the reply carries a "fileResource" object; otherwise
        // previewUrl stays empty.
        if (preview.contains(QStringLiteral("fileResource"))) {
            const QJsonObject resource = preview.value(QStringLiteral("fileResource")).toObject();
            info.previewUrl = QStringLiteral("http://") + resource.value(QStringLiteral("host")).toString() +
                              resource.value(QStringLiteral("url")).toString();
        }
        const QJsonObject teacher = course.value(QStringLiteral("teacher")).toObject();
        // The teacher is always added first in users, with role 0, ahead of the students.
        KLAppUserInfo tutor;
        tutor.role = 0;
        tutor.id = teacher.value(QStringLiteral("id")).toInt();
        tutor.uid = tutor.id * 8;
        tutor.avatarUrl = teacher.value(QStringLiteral("profilePictureUrl")).toString();
        tutor.name = teacher.value(QStringLiteral("firstName")).toString();
        info.users.append(tutor);
        for (const QJsonValue& entry : course.value(QStringLiteral("studentList")).toArray())
            info.users.append(KLLessonRows::studentOf(entry.toObject()));
        lessons.append(info);
    }
    // A reply for a day the user has already left stays cached but is not drawn.
    if (day == curDate)
        showLessonView();
}

void KLStudentLessonListDelegate::onRequestLessonListFail(int type, int code, const QString& message)
{
    qWarning().noquote() << "student lessons failed:" << type << code << message;
    // Nothing is cached on failure, so the day is fetched again the next time it is shown.
    lessonRequest = nullptr;
    KLLessonRows::showLoadFailed();
}

void KLStudentLessonListDelegate::showLessonView()
{
    // A row's dialog is open over its own handler: the rows stay until it closes.
    if (KLLessonRows::deferWhileModal(this, rebuildWaiting, [this] { showLessonView(); }))
        return;
    // Copied so later changes to the cache cannot affect the rows while they are being built.
    const QVector<KLAppLessonInfo> lessons = dayLessons[curDate];
    const QVector<KLLessonListItem*> rows =
        KLLessonRows::rebuild(ui->listCourse, ui->stkCourse, ui->stkHasCourse, ui->stkNoCourse, lessons);
    // Each rebuilt row triggers its detail fetch. requestClassDetail skips lessons that already
    // have detail or have a request in flight.
    for (KLLessonListItem* row : rows)
        requestClassDetail(row->getInfo().tchLessonId);
}

KLAppLessonInfo* KLStudentLessonListDelegate::getLessonInfoByTchID(int tchLessonId)
{
    return KLLessonRows::lessonOf(dayLessons, tchLessonId);
}

void KLStudentLessonListDelegate::requestClassDetail(int tchLessonId)
{
    const KLAppLessonInfo* info = getLessonInfoByTchID(tchLessonId);
    // An unknown id, a lesson that already has detail, or a request already in flight all return
    // without sending anything.
    if (info == nullptr || info->hasDetail || detailRequests.contains(tchLessonId))
        return;
    KLHttpRequest* request = KLHttpApi::getClassInfo(tchLessonId);
    // The id rides on the request so both handlers can find the lesson and its pending entry
    // again.
    request->setUserData(tchLessonId);
    detailRequests.insert(tchLessonId, request);
    QObject::connect(request, &KLHttpRequest::onSuccess, this,
                     [this](const QString& reply) { onRequestClassDetailSuccess(reply); });
    QObject::connect(request, &KLHttpRequest::onFail, this, [this](int type, int code, const QString& message) {
        onRequestClassDetailFail(type, code, message);
    });
}

void KLStudentLessonListDelegate::onRequestClassDetailSuccess(const QString& reply)
{
    const int id = KLLessonRows::requestLessonId(sender());
    // Cleared first, even on refusal, so a later showLessonView can ask again.
    detailRequests.remove(id);
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        qWarning() << "lesson detail refused for lesson" << id;
        return;
    }
    const QJsonArray videos = root.value(QStringLiteral("data"))
                                  .toObject()
                                  .value(QStringLiteral("lesson"))
                                  .toObject()
                                  .value(QStringLiteral("videoFiles"))
                                  .toArray();
    // Looked up again after the reply: a reload may have emptied the cache, and then this returns
    // null and the reply is dropped.
    KLAppLessonInfo* info = getLessonInfoByTchID(id);
    if (info == nullptr || info->hasDetail)
        return;
    info->hasDetail = true;
    for (const QJsonValue& video : videos)
        info->videoFiles.append(video.toObject().value(QStringLiteral("wareUrl")).toString());
    // The row is only updated if it is still in the list; otherwise the cached detail is used when
    // the row is rebuilt.
    if (KLLessonListItem* row = KLLessonRows::rowOf(ui->listCourse, id))
        row->updateRecordInfo(*info);
}

void KLStudentLessonListDelegate::onRequestClassDetailFail(int type, int code, const QString& message)
{
    Q_UNUSED(type)
    Q_UNUSED(code)
    Q_UNUSED(message)
    detailRequests.remove(KLLessonRows::requestLessonId(sender()));
}

void KLStudentLessonListDelegate::onRequestLessonListInfoSuccess(const QString& reply)
{
    // Cleared before parsing so a refusal can be retried by the next day request.
    infoRequest = nullptr;
    const QJsonObject root = KLScheduleReply::parse(reply);
    if (!KLScheduleReply::isSuccess(root)) {
        qWarning() << "class days refused";
        return;
    }
    const QJsonArray days =
        root.value(QStringLiteral("data")).toObject().value(QStringLiteral("classDateList")).toArray();
    for (const QJsonValue& value : days) {
        const QJsonObject day = value.toObject();
        // Each day's millisecond stamp becomes a local calendar date. A later entry for the same
        // date replaces an earlier one.
        const QDate date = KLWeekCalendar::localDate(KLScheduleReply::truncatedMs(day.value(QStringLiteral("date"))));
        classDates.insert(date, day.value(QStringLiteral("hasClass")).toBool(false));
    }
    // The whole map goes out in one event after every entry is in.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_CLASS_DATE_LIST"), MBAny(classDates));
}

void KLStudentLessonListDelegate::onRequestLessonListInfoFail(int type, int code, const QString& message)
{
    Q_UNUSED(type)
    Q_UNUSED(code)
    Q_UNUSED(message)
    infoRequest = nullptr;
}
