/*
 * Drives the week strip. It builds seven day cells once, fills them from the server's current time
 * plus a week offset, and re-badges them when the day lists arrive over the event bus. setWeekDate
 * fills the cells and selects a row. The list's row change stores curIndex, and setCurDate turns
 * server date, weekOffset and curIndex into the announced date, title and clock. Nothing is filled
 * or announced while the server time is still 0, so the first fill comes with the now-time change.
 * Badges read teacherDateMap for role 0 and classDateMap otherwise, and past days never get one.
 */
#include "KLLessonDateDelegate.h"

#include "KLLessonDateItem.h"
#include "KLWeekCalendar.h"
#include "ui_KLMainWidget.h"

#include "KLAppConfig.h"
#include "MBEventDispatcher.h"

#include <QtDebug>

namespace {
const QString kClassDates = QStringLiteral("EVT_CLASS_DATE_LIST");
const QString kTeacherDates = QStringLiteral("EVT_CLASS_TEA_DATE_LIST");
} // namespace

KLLessonDateDelegate::KLLessonDateDelegate(Ui_KLMainWidget* form) : ui(form)
{
    initDate();
    // The strip is first filled when the server time changes; until then the cells stay empty.
    connect(KLAppConfig::instance(), &KLAppConfig::onNowTimeChanged, this, &KLLessonDateDelegate::setWeekDate);
    connect(ui->listDate, &QListWidget::currentRowChanged, this, &KLLessonDateDelegate::onCurDateChanged);
    connect(ui->btnPreWeek, &QAbstractButton::clicked, this, &KLLessonDateDelegate::onPreWeek);
    connect(ui->btnNextWeek, &QAbstractButton::clicked, this, &KLLessonDateDelegate::onNextWeek);
    // Both bus events go to one handler, which tells them apart by name.
    MBEventDispatcher::instance()->addEventListener(kClassDates, &KLLessonDateDelegate::onClassDateList, this);
    MBEventDispatcher::instance()->addEventListener(kTeacherDates, &KLLessonDateDelegate::onClassDateList, this);
}

KLLessonDateDelegate::~KLLessonDateDelegate()
{
    // Removed here so the dispatcher no longer calls onClassDateList on a deleted delegate.
    MBEventDispatcher::instance()->removeEventListener(kClassDates, &KLLessonDateDelegate::onClassDateList, this);
    MBEventDispatcher::instance()->removeEventListener(kTeacherDates, &KLLessonDateDelegate::onClassDateList, this);
}

void KLLessonDateDelegate::initDate()
{
    // The cells exist from construction on; every other method indexes rows 0 to 6 and expects a
    // cell widget on each.
    for (int i = 0; i < 7; ++i) {
        auto* cell = new KLLessonDateItem(ui->listDate);
        auto* item = new QListWidgetItem();
        item->setSizeHint(QSize(98, 80));
        ui->listDate->insertItem(i, item);
        ui->listDate->setItemWidget(item, cell);
    }
}

KLLessonDateItem* KLLessonDateDelegate::cell(int index) const
{
    return qobject_cast<KLLessonDateItem*>(ui->listDate->itemWidget(ui->listDate->item(index)));
}

void KLLessonDateDelegate::setWeekDate()
{
    const qint64 now = KLAppConfig::instance()->getNowTime();
    if (now == 0)
        return;
    const QDate today = KLWeekCalendar::localDate(now);
    const int role = KLAppConfig::instance()->getSelfInfo().role;
    // curIndex survives a week change, so the same weekday stays chosen. Only while it is -1 does
    // today's row, if today falls in this week, become chosen.
    for (int i = 0; i < 7; ++i) {
        const QDate date = KLWeekCalendar::weekDay(today, weekOffset, i);
        // Today by the server's clock: a machine whose own date is off must still select a day.
        if (date == today && curIndex == -1)
            curIndex = i;
        KLLessonDateItem* item = cell(i);
        item->setDate(date);
        if (role == 0)
            item->setLessonNum(getLessonNum(date));
        else
            item->setHasLesson(hasLesson(date));
    }
    // setCurrentRow emits currentRowChanged only when the row changes, so the explicit setCurDate
    // still announces the new week's date when the same row stays chosen across a week change.
    // With -1 no row is selected, and setCurDate returns early.
    ui->listDate->setCurrentRow(curIndex);
    setCurDate();
}

void KLLessonDateDelegate::onPreWeek()
{
    // weekOffset stays between -8 and 1. From -7 one more step back reaches -8, and the next step
    // is refused; onNextWeek stops at 1 the same way.
    if (weekOffset < -7)
        return;
    --weekOffset;
    setWeekDate();
}

void KLLessonDateDelegate::onNextWeek()
{
    if (weekOffset > 0)
        return;
    ++weekOffset;
    setWeekDate();
}

void KLLessonDateDelegate::onCurDateChanged(int row)
{
    // Also stored when the row is cleared (-1), which stops setCurDate from announcing.
    curIndex = row;
    for (int i = 0; i < 7; ++i)
        cell(i)->setSelected(i == row);
    setCurDate();
}

void KLLessonDateDelegate::setCurDate()
{
    const qint64 now = KLAppConfig::instance()->getNowTime();
    // Before the server's time is known there is no day to announce.
    if (now == 0 || curIndex < 0)
        return;
    // The date is recomputed from the clock, offset and index, not read from the cell.
    const QDate date = KLWeekCalendar::weekDay(KLWeekCalendar::localDate(now), weekOffset, curIndex);
    const int role = KLAppConfig::instance()->getSelfInfo().role;
    const QString title = KLWeekCalendar::titleText(date, role);
    ui->txtTitle->setText(title);
    ui->labelSuperTime->setText(title);
    ui->timeLabel->setText(KLWeekCalendar::clockText(now));
    emit onLessonDateChanged(date);
}

void KLLessonDateDelegate::refreshDate()
{
    // Back to the current week with no choice, so setWeekDate selects today again.
    weekOffset = 0;
    curIndex = -1;
    setWeekDate();
}

void KLLessonDateDelegate::onClassDateList(const QString& name, const MBAny& payload)
{
    // A cast of the wrong type throws a const char*, and the map already held is kept.
    try {
        if (name == kClassDates)
            classDateMap = payload.cast<QMap<QDate, bool>>();
        else
            teacherDateMap = payload.cast<QMap<QDate, QVector<KLAppLessonInfo>>>();
    } catch (const char*) {
        qWarning() << "day marks of an unexpected type ignored:" << name;
        return;
    }
    // Both maps are kept whatever the role, but the cells show only the one their role reads. Each
    // cell is re-badged from the date it already holds.
    const int role = KLAppConfig::instance()->getSelfInfo().role;
    for (int i = 0; i < 7; ++i) {
        KLLessonDateItem* item = cell(i);
        if (role == 0)
            item->setLessonNum(getLessonNum(item->getDate()));
        else
            item->setHasLesson(hasLesson(item->getDate()));
    }
}

int KLLessonDateDelegate::getLessonNum(const QDate& date)
{
    const qint64 now = KLAppConfig::instance()->getNowTime();
    // Dates before today by the server clock count 0. A date missing from the map gives an empty
    // list, so 0 too.
    if (now == 0 || date < KLWeekCalendar::localDate(now))
        return 0;
    return teacherDateMap.value(date).size();
}

bool KLLessonDateDelegate::hasLesson(const QDate& date)
{
    const qint64 now = KLAppConfig::instance()->getNowTime();
    if (now == 0 || date < KLWeekCalendar::localDate(now))
        return false;
    // A missing date defaults to false.
    return classDateMap.value(date, false);
}
