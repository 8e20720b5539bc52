#pragma once

#include <QDate>
#include <QObject>

class Ui_KLMainWidget;

// The base of the three lesson lists (student, teacher, staff): they work on the main window's form, not
// owned. Main thread only.
class KLLessonListDelegate : public QObject
{
public:
    explicit KLLessonListDelegate(Ui_KLMainWidget* form) : ui(form) {}
    // Show the lessons of date, loading them when needed.
    virtual void showWeekLessonByDate(QDate date) = 0;
    // Forget what is loaded, reload, and show date.
    virtual void refreshDate(QDate date) = 0;

protected:
    Ui_KLMainWidget* ui = nullptr;
};
