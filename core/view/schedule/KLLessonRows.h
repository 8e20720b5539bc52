#pragma once

#include "KLAppLessonInfo.h"

#include <QVector>

class KLLessonListItem;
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
};
