// The week strip: the week of the server's date, the selection and its announcements, the week limits,
// and the day marks from the lists' bus events.
#include "KLHttpApi.h"
#include "KLLessonDateDelegate.h"
#include "KLLessonDateItem.h"
#include "ScheduleFakes.h"
#include "ScheduleTestMain.h"
#include "ui_KLLessonDateItem.h"
#include "ui_KLMainWidget.h"

#include <QDateTime>
#include <QDialog>
#include <QSignalSpy>
#include <QtTest>

namespace {
qint64 noonOf(const QDate& date)
{
    return QDateTime(date, QTime(12, 0)).toMSecsSinceEpoch();
}
} // namespace

class tst_KLLessonDateDelegate : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void nothingBeforeTheServerTime();
    void weekOfTheServersDate_data();
    void weekOfTheServersDate();
    void weekLimitsKeepTheWeekday();
    void teacherBadges();
    void studentDots();
    void marksOfTheWrongTypeAreIgnored();
    void refreshReturnsToToday();

private:
    std::unique_ptr<QDialog> host;
    Ui_KLMainWidget ui;
    std::unique_ptr<ServerClock> clock;
};

void tst_KLLessonDateDelegate::init()
{
    clock = std::make_unique<ServerClock>();
    // Server time is made unknown before every test, so a test sees a week only after it sets the
    // clock itself.
    KLAppConfig::instance()->resetServerTime();
    host = std::make_unique<QDialog>();
    ui.setupUi(host.get());
    // Role 0, the teacher in these tests, unless a test sets another; studentDots switches to 1.
    setSelf(0);
}

void tst_KLLessonDateDelegate::cleanup()
{
    host.reset();
    clock.reset();
}

void tst_KLLessonDateDelegate::nothingBeforeTheServerTime()
{
    // Requests go to a local address where the time request fails, so the server time stays
    // unknown as init left it.
    KLHttpApi::setBaseUrl(QStringLiteral("http://127.0.0.1:9/"));
    KLLessonDateDelegate strip(&ui);
    QSignalSpy dates(&strip, &KLLessonDateDelegate::onLessonDateChanged);
    // Neither building the week nor stepping back announces a date while the time is unknown. The
    // first cell has an invalid date and no row is selected.
    strip.setWeekDate();
    strip.onPreWeek();
    QVERIFY(dates.isEmpty());
    QVERIFY(!strip.cell(0)->getDate().isValid());
    QCOMPARE(strip.currentIndex(), -1);
    // Seven empty cells: no day of the month, no weekday, no badge.
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(strip.cell(i)->form()->labelDate->text(), QString());
        QCOMPARE(strip.cell(i)->form()->labelWeek->text(), QString());
        QVERIFY(strip.cell(i)->form()->label->isHidden());
    }
}

void tst_KLLessonDateDelegate::weekOfTheServersDate_data()
{
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QDate>("monday");
    QTest::addColumn<int>("index");
    // Monday is the first cell. Sunday 29 March 2026 falls in the week from Monday 23 March, as
    // its seventh cell, index 6.
    QTest::newRow("Sunday") << QDate(2026, 3, 29) << QDate(2026, 3, 23) << 6;
    QTest::newRow("Monday") << QDate(2026, 3, 30) << QDate(2026, 3, 30) << 0;
    // Years away from the machine's own date: the server's date decides.
    QTest::newRow("Wednesday in 2031") << QDate(2031, 1, 1) << QDate(2030, 12, 30) << 2;
}

void tst_KLLessonDateDelegate::weekOfTheServersDate()
{
    QFETCH(QDate, today);
    QFETCH(QDate, monday);
    QFETCH(int, index);
    KLLessonDateDelegate strip(&ui);
    QSignalSpy dates(&strip, &KLLessonDateDelegate::onLessonDateChanged);
    // Setting the clock is enough to build the week; no call on the strip is made.
    clock->setServerTime(noonOf(today));
    for (int i = 0; i < 7; ++i)
        QCOMPARE(strip.cell(i)->getDate(), monday.addDays(i));
    QCOMPARE(strip.currentIndex(), index);
    QVERIFY(strip.cell(index)->isSelected());
    // Announced twice: by the row change and at the end of the week computation.
    QCOMPARE(dates.size(), 2);
    QCOMPARE(dates.last().first().toDate(), today);
    // The title is year, English month name and day, for example "2026 March 29" for the Sunday
    // row; the super-time label shows the same text.
    QCOMPARE(ui.txtTitle->text(), QStringLiteral("%1 %2 %3")
                                      .arg(today.year())
                                      .arg(QLocale(QLocale::English).monthName(today.month()))
                                      .arg(today.day()));
    QCOMPARE(ui.labelSuperTime->text(), ui.txtTitle->text());
    // A teacher (role 0) sees the short English weekday, "Mon." on the first cell.
    QCOMPARE(strip.cell(0)->form()->labelWeek->text(), QStringLiteral("Mon."));
}

void tst_KLLessonDateDelegate::weekLimitsKeepTheWeekday()
{
    KLLessonDateDelegate strip(&ui);
    clock->setServerTime(noonOf(QDate(2026, 4, 1))); // a Wednesday
    QSignalSpy dates(&strip, &KLLessonDateDelegate::onLessonDateChanged);
    // One week back keeps the weekday: Wednesday 1 April becomes Wednesday 25 March.
    strip.onPreWeek();
    QCOMPARE(dates.last().first().toDate(), QDate(2026, 3, 25));
    // Together with the step above these are nine steps back, but the offset stops at -8. Eight
    // weeks before 1 April is 4 February, still a Wednesday.
    for (int i = 0; i < 8; ++i)
        ui.btnPreWeek->click();
    QCOMPARE(strip.weekOffsetValue(), -8);
    QCOMPARE(dates.last().first().toDate(), QDate(2026, 2, 4));
    // Twelve steps forward from -8 stop at +1, the week after today, so the announced day is
    // Wednesday 8 April.
    for (int i = 0; i < 12; ++i)
        ui.btnNextWeek->click();
    QCOMPARE(strip.weekOffsetValue(), 1);
    QCOMPARE(dates.last().first().toDate(), QDate(2026, 4, 8));
    ui.listDate->setCurrentRow(4); // Friday of the next week
    // Choosing a row announces that row's day in the shown week. Row 4 of the week from Monday 6
    // April is 10 April, and the selection moves from cell 2 to cell 4.
    QCOMPARE(dates.last().first().toDate(), QDate(2026, 4, 10));
    QVERIFY(strip.cell(4)->isSelected());
    QVERIFY(!strip.cell(2)->isSelected());
}

void tst_KLLessonDateDelegate::teacherBadges()
{
    KLLessonDateDelegate strip(&ui);
    const QDate today(2026, 4, 1);
    clock->setServerTime(noonOf(today));
    QMap<QDate, QVector<KLAppLessonInfo>> days;
    // Three lessons today give the badge "3" on Wednesday's cell, index 2.
    days[today].resize(3);
    days[today.addDays(-1)].resize(2); // yesterday: never a badge
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_CLASS_TEA_DATE_LIST"), MBAny(days));
    QLabel* badge = strip.cell(2)->form()->label;
    QVERIFY(!badge->isHidden());
    QCOMPARE(badge->text(), QStringLiteral("3"));
    // Tuesday's cell stays bare because yesterday's two lessons are past, and Thursday has no
    // entry in the map.
    QVERIFY(strip.cell(1)->form()->label->isHidden());
    QVERIFY(strip.cell(3)->form()->label->isHidden());
}

void tst_KLLessonDateDelegate::studentDots()
{
    setSelf(1);
    KLLessonDateDelegate strip(&ui);
    const QDate today(2026, 4, 1);
    clock->setServerTime(noonOf(today));
    // Today is true, tomorrow is false, and two days ago (Monday 30 March, cell 0) is true.
    QMap<QDate, bool> days{{today, true}, {today.addDays(1), false}, {today.addDays(-2), true}};
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_CLASS_DATE_LIST"), MBAny(days));
    // A student gets a dot for a day with lessons: the label is shown with no text.
    QVERIFY(!strip.cell(2)->form()->label->isHidden());
    QCOMPARE(strip.cell(2)->form()->label->text(), QString());
    QVERIFY(strip.cell(3)->form()->label->isHidden());
    // A past day gets no dot even when its value is true.
    QVERIFY(strip.cell(0)->form()->label->isHidden());
    // A student sees Wednesday's weekday name in Chinese rather than the teacher's "Mon." style.
    QCOMPARE(strip.cell(2)->form()->labelWeek->text(), QStringLiteral("星期三"));
}

void tst_KLLessonDateDelegate::marksOfTheWrongTypeAreIgnored()
{
    KLLessonDateDelegate strip(&ui);
    clock->setServerTime(noonOf(QDate(2026, 4, 1)));
    // The teacher's event gets a string where it expects a map of dates, and the student's event
    // gets a null. Both are dropped, and today's cell keeps no mark.
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_CLASS_TEA_DATE_LIST"), MBAny(QString("x")));
    MBEventDispatcher::instance()->dispatchEvent(QStringLiteral("EVT_CLASS_DATE_LIST"), MBAny(nullptr));
    QVERIFY(strip.cell(2)->form()->label->isHidden());
}

void tst_KLLessonDateDelegate::refreshReturnsToToday()
{
    KLLessonDateDelegate strip(&ui);
    clock->setServerTime(noonOf(QDate(2026, 4, 1)));
    // The strip goes two weeks back and Monday is selected, so refreshDate has both an offset and
    // a row to undo.
    strip.onPreWeek();
    strip.onPreWeek();
    ui.listDate->setCurrentRow(0);
    QSignalSpy dates(&strip, &KLLessonDateDelegate::onLessonDateChanged);
    strip.refreshDate();
    // refreshDate goes back to the current week, selects today (Wednesday, index 2) and announces
    // 1 April.
    QCOMPARE(strip.weekOffsetValue(), 0);
    QCOMPARE(strip.currentIndex(), 2);
    QCOMPARE(dates.last().first().toDate(), QDate(2026, 4, 1));
}

TOLVANE_SCHEDULE_TEST_MAIN(tst_KLLessonDateDelegate)
#include "tst_kllessondatedelegate.moc"
