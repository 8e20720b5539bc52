#pragma once

#include "KLAppLessonInfo.h"

#include <QDate>
#include <QMap>
#include <QObject>
#include <QVector>

class KLLessonDateItem;
class MBAny;
class Ui_KLMainWidget;

// The week strip above the lesson list: seven day cells Monday to Sunday on the server's date in local
// time, previous and next week (eight weeks back, one ahead), day marks from the lists' bus events
// ("EVT_CLASS_DATE_LIST", "EVT_CLASS_TEA_DATE_LIST"). Announces each chosen date. Main thread only.
class KLLessonDateDelegate : public QObject
{
    Q_OBJECT
public:
    explicit KLLessonDateDelegate(Ui_KLMainWidget* form);
    ~KLLessonDateDelegate() override;

    void refreshDate();
    int getLessonNum(const QDate& date);
    bool hasLesson(const QDate& date);

    int weekOffsetValue() const { return weekOffset; }
    int currentIndex() const { return curIndex; }
    KLLessonDateItem* cell(int index) const;

    void onClassDateList(const QString& name, const MBAny& payload);

signals:
    void onLessonDateChanged(QDate date);

public slots:
    void setWeekDate();
    void onCurDateChanged(int row);
    void onPreWeek();
    void onNextWeek();

private:
    void initDate();
    void setCurDate();

    Ui_KLMainWidget* ui = nullptr;
    int weekOffset = 0;
    int curIndex = -1;
    QMap<QDate, bool> classDateMap;
    QMap<QDate, QVector<KLAppLessonInfo>> teacherDateMap;
};
