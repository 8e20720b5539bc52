#pragma once

#include "KLAppLessonInfo.h"
#include "KLLessonListDelegate.h"

#include <QMap>
#include <QPointer>
#include <QVector>

class KLHttpRequest;

// The teacher's lessons, one Monday-to-Sunday week at a time, cached until the next reload; the day's rows
// earliest first; each shown lesson's detail once (students, regular or trial, recordings); the evaluation
// form of a clicked student; the day marks ("EVT_CLASS_TEA_DATE_LIST") and the courseware of today's week
// ("EVT_CURLESSON_CHANGE"). Replies whose "status" is not "1" are failures. Main thread.
class KLTeacherLessonListDelegate : public KLLessonListDelegate
{
public:
    explicit KLTeacherLessonListDelegate(Ui_KLMainWidget* form);

    void showWeekLessonByDate(QDate date) override;
    void refreshDate(QDate date) override;

    void requestLessonList();
    void showLessonView();
    void requestClassDetail(int tchLessonId);
    KLAppLessonInfo* getLessonInfoByTchID(int tchLessonId);
    void checkMaterialChange();
    void onEnvalueUser(int tchLessonId, int uid);

    void onLoadLessonSuccess(const QString& reply);
    void onLoadLessonFail(int type, int code, const QString& message);
    void onRequestClassDetailSuccess(const QString& reply);
    void onRequestClassDetailFail(int type, int code, const QString& message);

    const QMap<QDate, QVector<KLAppLessonInfo>>& cache() const { return weekLessons; }
    QDate shownDate() const { return curDate; }
    bool isWeekRequestPending() const { return !lessonRequest.isNull(); }
    int pendingDetails() const { return detailRequests.size(); }

private:
    QPointer<KLHttpRequest> lessonRequest;
    QMap<QDate, QVector<KLAppLessonInfo>> weekLessons;
    QMap<int, QPointer<KLHttpRequest>> detailRequests;
    QDate curDate;
    bool rebuildWaiting = false;
};
