#pragma once

#include <QDate>
#include <QString>

// Calendar arithmetic of the schedules: days in the machine's local time zone, weeks from Monday, and the
// date texts of the week strip and the rows. Pure.
class KLWeekCalendar
{
public:
    // The local calendar date of an instant (ms since the epoch).
    static QDate localDate(qint64 ms);
    // The Monday of the week holding date.
    static QDate mondayOf(const QDate& date);
    // 00:00 local time of date, ms since the epoch (a day that starts in a gap starts at its first instant).
    static qint64 startOfLocalDay(const QDate& date);
    // Monday of today's week moved by weekOffset weeks, plus dayIndex days (0 Monday .. 6 Sunday).
    static QDate weekDay(const QDate& today, int weekOffset, int dayIndex);
    // "hh : mm : ss" of the instant in local time.
    static QString clockText(qint64 ms);
    // "hh:mm - hh:mm", local time and Beijing time (UTC+8, no daylight saving).
    static QString localRange(qint64 startMs, qint64 endMs);
    static QString beijingRange(qint64 startMs, qint64 endMs);
    // "year month day" with the long month name: English for teachers (role 0), Chinese otherwise.
    static QString titleText(const QDate& date, int role);
    // The strip cell's weekday: "Mon." for teachers, the Chinese long day name otherwise.
    static QString weekdayText(const QDate& date, int role);
    // Day of the month with two digits.
    static QString dayText(const QDate& date);
};
