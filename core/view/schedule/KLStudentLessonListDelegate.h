#pragma once

#include "KLAppLessonInfo.h"
#include "KLLessonListDelegate.h"

#include <QMap>
#include <QPointer>
#include <QVector>

class KLHttpRequest;

// The student's lessons, one day at a time, cached per day until the next reload; the day's rows earliest
// first; each shown lesson's detail once (its recordings); the class days for the strip
// ("EVT_CLASS_DATE_LIST"). Replies whose "status" is not "1" are failures: nothing is cached. Main thread.
class KLStudentLessonListDelegate : public KLLessonListDelegate
{
public:
    explicit KLStudentLessonListDelegate(Ui_KLMainWidget* form);

    void showWeekLessonByDate(QDate date) override;
    void refreshDate(QDate date) override;

    void requestLessonList();
    void requestLessonListInfo();
    void showLessonView();
    void requestClassDetail(int tchLessonId);
    KLAppLessonInfo* getLessonInfoByTchID(int tchLessonId);

    void onRequestLessonListSuccess(const QString& reply);
    void onRequestLessonListFail(int type, int code, const QString& message);
    void onRequestClassDetailSuccess(const QString& reply);
    void onRequestClassDetailFail(int type, int code, const QString& message);
    void onRequestLessonListInfoSuccess(const QString& reply);
    void onRequestLessonListInfoFail(int type, int code, const QString& message);

    const QMap<QDate, QVector<KLAppLessonInfo>>& cache() const { return dayLessons; }
    const QMap<QDate, bool>& classDays() const { return classDates; }
    QDate shownDate() const { return curDate; }
    bool isDayRequestPending() const { return !lessonRequest.isNull(); }
    int pendingDetails() const { return detailRequests.size(); }
    bool isClassDaysRequestPending() const { return !infoRequest.isNull(); }

private:
    QDate curDate;
    QPointer<KLHttpRequest> lessonRequest;
    QPointer<KLHttpRequest> infoRequest;
    QMap<QDate, QVector<KLAppLessonInfo>> dayLessons;
    QMap<int, QPointer<KLHttpRequest>> detailRequests;
    QMap<QDate, bool> classDates;
    bool rebuildWaiting = false;
};
