#pragma once

#include "KLLessonListDelegate.h"

#include <QPointer>

class KLHttpRequest;
class KLSuperCourseDelegate;
class KLSuperCourseModel;

// The staff page: every course in one request (on creation, after 500 ms, and on its refresh button), a
// search by consultant, teacher, student or course name, the back-office page of a course and the entry
// into any class ("EVT_PRE_ENTER_CLASS"). A reply whose "status" is not "1" is a failure. Main thread.
class KLSuperLessonListDelegate : public KLLessonListDelegate
{
public:
    explicit KLSuperLessonListDelegate(Ui_KLMainWidget* form);

    void showWeekLessonByDate(QDate date) override;
    void refreshDate(QDate date) override;

    void requestSuperListData();
    void onRequestSuccess(const QString& reply);
    void onRequestFail(int type, int code, const QString& message);
    void onSuperSearch();
    void onOpenLessonID(int lessonId);
    void onJoinLessonID(int lessonId);
    void onUpdateLessonUI(int lessonId);
    void onSecondSelect();

    KLSuperCourseModel* model() const { return courseModel; }
    KLSuperCourseDelegate* painter() const { return courseDelegate; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    KLSuperCourseDelegate* courseDelegate = nullptr;
    KLSuperCourseModel* courseModel = nullptr;
    QPointer<KLHttpRequest> lessonRequest;
};
