// Pure rules of the schedules: the row's clock, the calendar under the process's time zone (the suite runs
// once per TZ), reply reading, the version check and the token's application id, the staff status colours
// and labels, and the staff search.
#include "KLDeployConfig.h"
#include "KLLessonClock.h"
#include "KLScheduleLinks.h"
#include "KLScheduleReply.h"
#include "KLSuperCourseDelegate.h"
#include "KLSuperCourseModel.h"
#include "KLVersionCheck.h"
#include "KLWeekCalendar.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QJsonDocument>
#include <QListView>
#include <QSignalSpy>
#include <QtTest>

namespace {
constexpr qint64 kMinute = 60000;
constexpr qint64 kHour = 60 * kMinute;
// A lesson of 30 minutes.
constexpr qint64 kStart = 1800000000000;
// The lesson ends 30 minutes after kStart.
constexpr qint64 kEnd = kStart + 30 * kMinute;
} // namespace

// Exercises the schedule rules as free functions with tabular data. Only the search tests need a
// model and a list view, and there is no main window.
class tst_KLScheduleRules : public QObject
{
    Q_OBJECT
private slots:
    void entryState_data();
    void entryState();
    void countLabel_data();
    void countLabel();
    void dayBoundaries_data();
    void dayBoundaries();
    void weekDays_data();
    void weekDays();
    void beijingTimeIgnoresTheZone();
    void dateTexts_data();
    void dateTexts();
    void materialId_data();
    void materialId();
    void millisecondsTruncatedOrRounded();
    void replyStatus_data();
    void replyStatus();
    void versionCheck_data();
    void versionCheck();
    void applicationId_data();
    void applicationId();
    void statusColours_data();
    void statusColours();
    void search_data();
    void search();
    void searchResetsTheView();
    void backOfficePage_data();
    void backOfficePage();
};

void tst_KLScheduleRules::entryState_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("state");
    using S = KLLessonClock::EntryState;
    // Entry opens 15 minutes before start, both edges inclusive, and stays open until 5 minutes
    // after end. One millisecond beyond either edge gives Waiting or Finish.
    QTest::newRow("15 min 1 ms before start") << kStart - 15 * kMinute - 1 << int(S::Waiting);
    QTest::newRow("15 min before start") << kStart - 15 * kMinute << int(S::Enter);
    QTest::newRow("at start") << kStart << int(S::Enter);
    QTest::newRow("5 min after end") << kEnd + 5 * kMinute << int(S::Enter);
    QTest::newRow("5 min 1 ms after end") << kEnd + 5 * kMinute + 1 << int(S::Finish);
    QTest::newRow("a day before") << kStart - 24 * kHour << int(S::Waiting);
}

void tst_KLScheduleRules::entryState()
{
    QFETCH(qint64, now);
    QFETCH(int, state);
    // Columns hold the enum as int, so both sides are compared as int.
    QCOMPARE(int(KLLessonClock::entryState(now, kStart, kEnd)), state);
}

void tst_KLScheduleRules::countLabel_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("style");
    QTest::addColumn<bool>("evaluate");
    const QString grey = QStringLiteral("color : #8c8c8c;");
    // The countdown is hidden at exactly 12 hours before start and visible from 1 ms later. There
    // it reads 11:59:59, so leftover milliseconds are dropped rather than rounded up.
    QTest::newRow("12 h before start") << kStart - 12 * kHour << 1 << false << QString() << QString() << false;
    QTest::newRow("12 h less 1 ms before start") << kStart - 12 * kHour + 1 << 1 << true << "11:59:59" << grey << false;
    // 90 000 ms before start gives 00:01:30 in hh:mm:ss.
    QTest::newRow("90 s before start") << kStart - 90000 << 1 << true << "00:01:30" << grey << false;
    QTest::newRow("at start") << kStart << 1 << false << QString() << QString() << false;
    // During the lesson the text is time elapsed since start, cut to whole seconds, in green:
    // start + 30 min - 1 ms shows 00:29:59.
    QTest::newRow("30 min into a 45 min lesson") << kStart + 30 * kMinute - 1 << 1 << true << "00:29:59"
                                                 << "color : green;" << false;
    QTest::newRow("at end") << kEnd << 0 << false << QString() << QString() << false;
    // After the end the label stays visible and grey. Only the teacher role (0) gets the evaluate
    // text and the evaluate flag; students and staff get empty text.
    QTest::newRow("after end, teacher") << kEnd + 1 << 0 << true << "Click avatar to evaluate" << grey << true;
    QTest::newRow("after end, student") << kEnd + 1 << 1 << true << QString() << grey << false;
    QTest::newRow("after end, staff") << kEnd + 1 << 3 << true << QString() << grey << false;
}

void tst_KLScheduleRules::countLabel()
{
    QFETCH(qint64, now);
    QFETCH(int, role);
    QFETCH(bool, visible);
    QFETCH(QString, text);
    QFETCH(QString, style);
    QFETCH(bool, evaluate);
    // One call returns visibility, text, style and evaluate flag together, so all four are checked
    // for each row.
    const KLLessonClock::Count count = KLLessonClock::count(now, kStart, kEnd, role);
    QCOMPARE(count.visible, visible);
    QCOMPARE(count.text, text);
    QCOMPARE(count.style, style);
    QCOMPARE(count.evaluate, evaluate);
}

void tst_KLScheduleRules::dayBoundaries_data()
{
    QTest::addColumn<QDate>("date");
    // Around the spring and autumn changes of Europe and North America, and ordinary days.
    QTest::newRow("2026-03-08 (US spring)") << QDate(2026, 3, 8);
    QTest::newRow("2026-03-29 (EU spring)") << QDate(2026, 3, 29);
    QTest::newRow("2026-03-30 (Monday after)") << QDate(2026, 3, 30);
    QTest::newRow("2026-10-25 (EU autumn)") << QDate(2026, 10, 25);
    QTest::newRow("2026-11-01 (US autumn)") << QDate(2026, 11, 1);
    QTest::newRow("2026-12-14") << QDate(2026, 12, 14);
}

void tst_KLScheduleRules::dayBoundaries()
{
    QFETCH(QDate, date);
    const qint64 start = KLWeekCalendar::startOfLocalDay(date);
    QCOMPARE(KLWeekCalendar::localDate(start), date);
    // One millisecond before the returned value already maps to the previous date, so the value is
    // the exact first millisecond of the day.
    QCOMPARE(KLWeekCalendar::localDate(start - 1), date.addDays(-1));
    // The next day starts 23, 24 or 25 hours later, and a lesson at 23:30 still belongs to this day.
    const qint64 next = KLWeekCalendar::startOfLocalDay(date.addDays(1));
    // Days on a daylight saving change last 23 or 25 hours, so the width is only bounded, not
    // fixed.
    QVERIFY(next - start >= 23 * kHour && next - start <= 25 * kHour);
    QCOMPARE(KLWeekCalendar::localDate(next - 30 * kMinute), date);
    QCOMPARE(KLWeekCalendar::localDate(next + 10 * kMinute), date.addDays(1));
}

void tst_KLScheduleRules::weekDays_data()
{
    QTest::addColumn<QDate>("today");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("index");
    QTest::addColumn<QDate>("expected");
    // Weeks start on Monday; offset counts whole weeks and index counts days from that Monday. A
    // Sunday with offset 0 and index 0 therefore goes back six days.
    QTest::newRow("Sunday: week from the Monday six days earlier")
        << QDate(2026, 3, 29) << 0 << 0 << QDate(2026, 3, 23);
    QTest::newRow("Sunday: its own cell") << QDate(2026, 3, 29) << 0 << 6 << QDate(2026, 3, 29);
    QTest::newRow("Monday starts with today") << QDate(2026, 3, 30) << 0 << 0 << QDate(2026, 3, 30);
    QTest::newRow("previous week keeps Wednesday") << QDate(2026, 4, 1) << -1 << 2 << QDate(2026, 3, 25);
    QTest::newRow("eight weeks back") << QDate(2026, 4, 1) << -8 << 0 << QDate(2026, 2, 2);
    // From a Wednesday two days before year end: back to its Monday, forward 7 days, then 6 more,
    // landing on a Sunday in the next year.
    QTest::newRow("next week across the year") << QDate(2026, 12, 30) << 1 << 6 << QDate(2027, 1, 10);
}

void tst_KLScheduleRules::weekDays()
{
    QFETCH(QDate, today);
    QFETCH(int, offset);
    QFETCH(int, index);
    QFETCH(QDate, expected);
    QCOMPARE(KLWeekCalendar::weekDay(today, offset, index), expected);
    // Every result's mondayOf must have dayOfWeek 1, whatever the week.
    QCOMPARE(KLWeekCalendar::mondayOf(expected).dayOfWeek(), 1);
}

void tst_KLScheduleRules::beijingTimeIgnoresTheZone()
{
    const qint64 start = QDateTime(QDate(2026, 3, 29), QTime(0, 30), Qt::UTC).toMSecsSinceEpoch();
    // 00:30 UTC reads as 08:30 at the fixed UTC+8 offset, and 45 minutes later as 09:15, in every
    // TZ the suite runs under.
    QCOMPARE(KLWeekCalendar::beijingRange(start, start + 45 * kMinute), QStringLiteral("08:30 - 09:15"));
    const QString local = KLWeekCalendar::localRange(start, start + 45 * kMinute);
    // The local range formats the same instants as hh:mm in the process zone, so it differs from
    // the UTC+8 range in most zones.
    QCOMPARE(local, QDateTime::fromMSecsSinceEpoch(start).toString(QStringLiteral("hh:mm")) + QStringLiteral(" - ") +
                        QDateTime::fromMSecsSinceEpoch(start + 45 * kMinute).toString(QStringLiteral("hh:mm")));
}

void tst_KLScheduleRules::dateTexts_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("weekday");
    QTest::addColumn<QString>("day");
    // Role 0 gets English month names and an abbreviated weekday with a period. Roles 1 and 3 get
    // Chinese month and weekday names. The day is always two digits, so 5 becomes "05".
    QTest::newRow("teacher, 5 March") << QDate(2026, 3, 5) << 0 << "2026 March 5"
                                      << "Thu."
                                      << "05";
    QTest::newRow("teacher, Monday") << QDate(2026, 3, 30) << 0 << "2026 March 30"
                                     << "Mon."
                                     << "30";
    QTest::newRow("student, 5 March") << QDate(2026, 3, 5) << 1 << "2026 三月 5"
                                      << "星期四"
                                      << "05";
    QTest::newRow("staff, Sunday") << QDate(2026, 3, 29) << 3 << "2026 三月 29"
                                   << "星期日"
                                   << "29";
}

void tst_KLScheduleRules::dateTexts()
{
    QFETCH(QDate, date);
    QFETCH(int, role);
    QFETCH(QString, title);
    QFETCH(QString, weekday);
    QFETCH(QString, day);
    QCOMPARE(KLWeekCalendar::titleText(date, role), title);
    QCOMPARE(KLWeekCalendar::weekdayText(date, role), weekday);
    QCOMPARE(KLWeekCalendar::dayText(date), day);
}

void tst_KLScheduleRules::materialId_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("id");
    // A bare number and a one-element bracketed number both give the id. Nested brackets are
    // unwrapped, so [[5]] gives 5.
    QTest::newRow("[57]") << "[57]" << 57;
    QTest::newRow("57") << "57" << 57;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("[]") << "[]" << 0;
    // Two elements, hexadecimal text, a number beyond int range (99999999999 is more than 2^31 -
    // 1) and empty input all give 0.
    QTest::newRow("[57,58]") << "[57,58]" << 0;
    QTest::newRow("[[5]]") << "[[5]]" << 5;
    QTest::newRow("[0x10]") << "[0x10]" << 0;
    QTest::newRow("[99999999999]") << "[99999999999]" << 0;
}

void tst_KLScheduleRules::materialId()
{
    QFETCH(QString, text);
    QFETCH(int, id);
    QCOMPARE(KLScheduleReply::materialIdFromText(text), id);
}

void tst_KLScheduleRules::millisecondsTruncatedOrRounded()
{
    // Truncation drops the fraction toward zero, while rounding takes .7 up by one. In the same
    // way -2.5 truncates to -2, not -3.
    QCOMPARE(KLScheduleReply::truncatedMs(QJsonValue(1800000000000.7)), qint64(1800000000000));
    QCOMPARE(KLScheduleReply::roundedMs(QJsonValue(1800000000000.7)), qint64(1800000000001));
    QCOMPARE(KLScheduleReply::truncatedMs(QJsonValue(-2.5)), qint64(-2));
    // Hostile values stay inside the 64-bit range instead of overflowing.
    QCOMPARE(KLScheduleReply::roundedMs(QJsonValue(1e300)), std::numeric_limits<qint64>::max());
    // A numeric string is not parsed; it reads as 0.
    QCOMPARE(KLScheduleReply::truncatedMs(QJsonValue(QStringLiteral("12"))), qint64(0));
}

void tst_KLScheduleRules::replyStatus_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("success");
    QTest::newRow("text 1") << R"({"status":"1","msg":"ok"})" << true;
    // Only the text "1" counts as success. The number 1, "0", a missing status and non-JSON text
    // all fail.
    QTest::newRow("number 1") << R"({"status":1})" << false;
    QTest::newRow("text 0") << R"({"status":"0","msg":"no"})" << false;
    QTest::newRow("missing") << R"({"data":{}})" << false;
    QTest::newRow("not JSON") << "<html>" << false;
}

void tst_KLScheduleRules::replyStatus()
{
    QFETCH(QString, reply);
    QFETCH(bool, success);
    QCOMPARE(KLScheduleReply::isSuccess(KLScheduleReply::parse(reply)), success);
}

void tst_KLScheduleRules::versionCheck_data()
{
    QTest::addColumn<QString>("versionName");
    QTest::addColumn<bool>("newer");
    QTest::newRow("mac_3.4.4") << "mac_3.4.4" << true;
    // The rows treat 3.4.3 as not newer and 3.4.4 as newer. 3.4.10 beats 3.4.3, so parts compare
    // as numbers, not text.
    QTest::newRow("mac_3.4.3") << "mac_3.4.3" << false;
    QTest::newRow("mac_3.4.10") << "mac_3.4.10" << true;
    QTest::newRow("3.4.3.0") << "3.4.3.0" << true;
    QTest::newRow("3.4") << "3.4" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("3.5.0-rc") << "3.5.0-rc" << true;
    QTest::newRow("a_b_beta") << "a_b_beta" << false;
    // Only the last underscore-separated part is compared: 4.0_3.4.2 reads as 3.4.2, and a
    // trailing underscore leaves an empty part that is not newer.
    QTest::newRow("4.0_3.4.2") << "4.0_3.4.2" << false;
    QTest::newRow("trailing underscore") << "mac_3.5.0_" << false;
}

void tst_KLScheduleRules::versionCheck()
{
    QFETCH(QString, versionName);
    QFETCH(bool, newer);
    QCOMPARE(KLVersionCheck::isNewer(versionName), newer);
}

void tst_KLScheduleRules::applicationId_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("appId");
    // The id is the second colon-separated field; a third field is ignored. A missing or empty
    // second field returns false.
    QTest::newRow("three fields") << "1:app42:sig" << true << "app42";
    QTest::newRow("two fields") << "1:app42" << true << "app42";
    QTest::newRow("empty second field") << "1::sig" << false << QString();
    QTest::newRow("no colon") << "token" << false << QString();
    QTest::newRow("empty") << "" << false << QString();
}

void tst_KLScheduleRules::applicationId()
{
    QFETCH(QString, token);
    QFETCH(bool, ok);
    QFETCH(QString, appId);
    // Starts empty; the failing rows expect it to stay empty.
    QString got;
    QCOMPARE(KLVersionCheck::applicationId(token, &got), ok);
    QCOMPARE(got, appId);
}

void tst_KLScheduleRules::statusColours_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("label");
    const QColor green(0, 194, 82), amber(230, 177, 0), red(255, 0, 0), black(0, 0, 0);
    // Each known status maps to black, green, amber or red and a Chinese label.
    QTest::newRow("wait") << "wait" << black << "等待上课";
    QTest::newRow("inclass") << "inclass" << green << "正在上课";
    QTest::newRow("temp_leave") << "temp_leave" << amber << "上课离开";
    QTest::newRow("normal") << "normal" << green << "正常上课";
    QTest::newRow("absent") << "absent" << red << "缺席";
    QTest::newRow("leaveEarly") << "leaveEarly" << amber << "早退";
    QTest::newRow("teacher_ask_leave") << "teacher_ask_leave" << amber << "教师提前请假";
    QTest::newRow("teacher_on_leave") << "teacher_on_leave" << amber << "教师临时请假";
    QTest::newRow("cancel") << "cancel" << amber << "课程取消";
    QTest::newRow("late") << "late" << red << "教师迟到";
    QTest::newRow("student_ask_leave") << "student_ask_leave" << amber << "学生提前请假";
    QTest::newRow("student_on_leave") << "student_on_leave" << amber << "学生临时请假";
    QTest::newRow("student_absent") << "student_absent" << red << "学生缺席";
    // Matching is case-sensitive: empty, capitalised or unknown statuses all fall back to red with
    // an empty label.
    QTest::newRow("empty") << "" << red << "";
    QTest::newRow("LEAVE in capitals") << "LEAVE" << red << "";
    QTest::newRow("unknown") << "holiday" << red << "";
}

void tst_KLScheduleRules::statusColours()
{
    QFETCH(QString, status);
    QFETCH(QColor, colour);
    QFETCH(QString, label);
    QCOMPARE(KLSuperCourseDelegate::getNameColor(status), colour);
    QCOMPARE(KLSuperCourseDelegate::getTooltipsSuffix(status), label);
}

namespace {

// Three lessons. The first two share a teacher-name match in the search rows, and the first two
// share a value in the students' fourth field. The third has no students.
QVector<KLSuperCourseInfo> sampleCourses()
{
    KLSuperCourseInfo a;
    a.courseLessonName = QStringLiteral("Greetings");
    a.teacherName = QStringLiteral("Maren");
    a.lessonId = 1;
    a.students = {
        {QStringLiteral("Tom"), QStringLiteral("王小明"), QStringLiteral("1"), QStringLiteral("Grace"), QString()},
        {QStringLiteral("Lily"), QStringLiteral("lilian"), QStringLiteral("2"), QStringLiteral("Hope"), QString()}};
    KLSuperCourseInfo b;
    b.courseLessonName = QStringLiteral("Animals");
    b.teacherName = QStringLiteral("Jonas");
    b.lessonId = 2;
    b.students = {
        {QStringLiteral("Ben"), QStringLiteral("张伟"), QStringLiteral("3"), QStringLiteral("Grace"), QString()}};
    KLSuperCourseInfo c;
    c.courseLessonName = QStringLiteral("Colours and Greetings");
    c.teacherName = QStringLiteral("Maren");
    c.lessonId = 3;
    return {a, b, c};
}

} // namespace

void tst_KLScheduleRules::search_data()
{
    QTest::addColumn<QString>("keyword");
    QTest::addColumn<int>("kindIndex");
    QTest::addColumn<QVector<int>>("lessons");
    // An empty keyword, or a kind index with no kind (7), shows every lesson in append order.
    QTest::newRow("empty keyword shows all") << "" << 1 << QVector<int>{1, 2, 3};
    QTest::newRow("unknown kind shows all") << "zzz" << 7 << QVector<int>{1, 2, 3};
    // Index 0 searches the students' fourth field, 1 the teacher, 2 the students' names and 3 the
    // course name. Matching is a case-insensitive substring test.
    QTest::newRow("consultant Grace") << "grace" << 0 << QVector<int>{1, 2};
    QTest::newRow("teacher MAREN") << "MAREN" << 1 << QVector<int>{1, 3};
    // "lil" matches both students of lesson 1, yet that lesson appears once.
    QTest::newRow("second student's English name, once") << "lil" << 2 << QVector<int>{1};
    QTest::newRow("student's other name") << "张" << 2 << QVector<int>{2};
    QTest::newRow("course name, any case") << "greet" << 3 << QVector<int>{1, 3};
    // The keyword is not trimmed, so the leading blank matches nothing.
    QTest::newRow("leading blank is kept") << " colours" << 3 << QVector<int>{};
}

void tst_KLScheduleRules::search()
{
    QFETCH(QString, keyword);
    QFETCH(int, kindIndex);
    QFETCH(QVector<int>, lessons);
    KLSuperCourseModel model(nullptr);
    // The tester checks the model's signals and indexes during append and search, and reports
    // breaches as test failures.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (const KLSuperCourseInfo& course : sampleCourses())
        model.append(course);
    model.search(keyword, KLSuperCourseModel::kindForIndex(kindIndex));
    QVector<int> shown;
    for (int row = 0; row < model.rowCount(); ++row)
        shown << model.data(model.index(row), Qt::UserRole).value<KLSuperCourseInfo>().lessonId;
    QCOMPARE(shown, lessons);
    // One row past the end returns an invalid QVariant instead of a course.
    QVERIFY(!model.data(model.index(model.rowCount()), Qt::UserRole).isValid());
}

void tst_KLScheduleRules::searchResetsTheView()
{
    KLSuperCourseModel model(nullptr);
    for (const KLSuperCourseInfo& course : sampleCourses())
        model.append(course);
    model.search(QString(), QString());
    // The spy is created after the first search, so only the narrowing search is counted.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Fewer rows than before: a view told only of changed rows would keep the stale last one.
    model.search(QStringLiteral("Jonas"), KLSuperCourseModel::kindForIndex(1));
    // Exactly one reset is expected, so a view drops all rows and reads the new count.
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 1);
    // A view attached afterwards sees the same single row.
    QListView view;
    view.setModel(&model);
    QCOMPARE(view.model()->rowCount(), 1);
}

void tst_KLScheduleRules::backOfficePage_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("page");
    // A host with a port is kept as it is, with https and the course page path added.
    QTest::newRow("host and port")
        << "office.example:8443"
        << "https://office.example:8443/teacherCourse/regularCourse.htm?teacherCourseId=42&subject=regularEnglish";
    // An http scheme in the host is replaced with https.
    QTest::newRow("http address becomes https")
        << "http://office.example"
        << "https://office.example/teacherCourse/regularCourse.htm?teacherCourseId=42&subject=regularEnglish";
    // With no host configured, the link is an invalid URL.
    QTest::newRow("none configured") << ""
                                     << "";
}

void tst_KLScheduleRules::backOfficePage()
{
    QFETCH(QString, host);
    QFETCH(QString, page);
    // The deploy config is reloaded with only this key for every row, so no host from an earlier
    // row remains.
    KLDeployConfig::loadFromJson({{"backOfficeHost", host}});
    const QUrl url = KLScheduleLinks::backOfficeCourse(42);
    // The URL is valid exactly when a page is expected.
    QCOMPARE(url.isValid(), !page.isEmpty());
    if (!page.isEmpty())
        QCOMPARE(url, QUrl(page));
}

QTEST_MAIN(tst_KLScheduleRules)
#include "tst_klschedulerules.moc"
