#pragma once

#include "KLAppLessonInfo.h"

#include <QDate>
#include <QJsonObject>
#include <QMap>
#include <QVector>

#include <functional>

class KLLessonListItem;
class QObject;
class QListWidget;
class QStackedWidget;
class QWidget;

// Building the rows of a day into the main window's lesson list, shared by the student and teacher lists.
class KLLessonRows
{
public:
    // Replaces the rows by one per lesson, earliest first; shows the empty page for no lessons. Returns the
    // new rows in order.
    static QVector<KLLessonListItem*> rebuild(QListWidget* list, QStackedWidget* stack, QWidget* hasCourse,
                                              QWidget* noCourse, QVector<KLAppLessonInfo> lessons);
    // The first row showing tchLessonId; null when none.
    static KLLessonListItem* rowOf(QListWidget* list, int tchLessonId);
    // The cached lesson with tchLessonId, whatever its day; null when none.
    static KLAppLessonInfo* lessonOf(QMap<QDate, QVector<KLAppLessonInfo>>& cache, int tchLessonId);
    // One entry of a reply's "studentList" as a student of the lesson.
    static KLAppUserInfo studentOf(const QJsonObject& student);
    // The lesson id a detail request carries; 0 when sender is not a request.
    static int requestLessonId(QObject* sender);
    // Tells the user, by a tooltip of the main window, that a lesson list could not be loaded (refused or
    // failed): the rows shown stay as they were, and without a word they would pass for the new ones.
    static void showLoadFailed();
    static QString loadFailedText();
    // True while a row's dialog is open: then rebuild runs once after it closes, however often this is asked
    // meanwhile (waiting is the owner's flag for that, context its lifetime).
    static bool deferWhileModal(QObject* context, bool& waiting, const std::function<void()>& rebuild);
};
