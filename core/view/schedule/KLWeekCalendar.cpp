/*
 * Converts instants to the machine's local calendar dates and back, finds Mondays and week cells,
 * and formats the clock, time-range and title texts of the schedules.
 */
#include "KLWeekCalendar.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

QDate KLWeekCalendar::localDate(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).date();
}

QDate KLWeekCalendar::mondayOf(const QDate& date)
{
    // dayOfWeek runs from 1 for Monday to 7 for Sunday, so a Sunday moves back 6 days and a Monday
    // stays where it is.
    return date.addDays(1 - date.dayOfWeek());
}

qint64 KLWeekCalendar::startOfLocalDay(const QDate& date)
{
    return date.startOfDay(Qt::LocalTime).toMSecsSinceEpoch();
}

QDate KLWeekCalendar::weekDay(const QDate& today, int weekOffset, int dayIndex)
{
    // From a Wednesday (3), weekOffset -1 and dayIndex 6 move by -7 + 6 + 1 - 3 = -3 days, which
    // is the previous Sunday; the offset is widened to 64 bits before it is multiplied.
    return today.addDays(qint64(weekOffset) * 7 + dayIndex + 1 - today.dayOfWeek());
}

QString KLWeekCalendar::clockText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("hh : mm : ss"));
}

QString KLWeekCalendar::localRange(qint64 startMs, qint64 endMs)
{
    return QStringLiteral("%1 - %2").arg(
        QDateTime::fromMSecsSinceEpoch(startMs, Qt::LocalTime).toString(QStringLiteral("hh:mm")),
        QDateTime::fromMSecsSinceEpoch(endMs, Qt::LocalTime).toString(QStringLiteral("hh:mm")));
}

QString KLWeekCalendar::beijingRange(qint64 startMs, qint64 endMs)
{
    // 28800 seconds is the eight-hour offset, fixed all year.
    return QStringLiteral("%1 - %2").arg(
        QDateTime::fromMSecsSinceEpoch(startMs, Qt::OffsetFromUTC, 28800).toString(QStringLiteral("hh:mm")),
        QDateTime::fromMSecsSinceEpoch(endMs, Qt::OffsetFromUTC, 28800).toString(QStringLiteral("hh:mm")));
}

QString KLWeekCalendar::titleText(const QDate& date, int role)
{
    // Teachers (role 0) get US English month names; every other role gets Chinese.
    const QLocale locale(role == 0 ? QLocale::English : QLocale::Chinese,
                         role == 0 ? QLocale::UnitedStates : QLocale::China);
    return QStringLiteral("%1 %2 %3")
        .arg(date.year())
        .arg(locale.monthName(date.month(), QLocale::LongFormat))
        .arg(date.day());
}

QString KLWeekCalendar::weekdayText(const QDate& date, int role)
{
    if (role == 0)
        return QLocale(QLocale::English, QLocale::UnitedStates).dayName(date.dayOfWeek(), QLocale::LongFormat).left(3) +
               QLatin1Char('.');
    return QLocale(QLocale::Chinese, QLocale::China).dayName(date.dayOfWeek(), QLocale::LongFormat);
}

QString KLWeekCalendar::dayText(const QDate& date)
{
    // Day 5 becomes "05".
    return QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0'));
}
