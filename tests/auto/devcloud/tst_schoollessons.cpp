/*
 * Runs a devcloud school server through SchoolFixture and checks its lesson endpoints: weekly
 * schedules, lesson lists and details, entering and leaving lessons, staff course lists, teaching
 * material, recording and log reports, and what a restart keeps. Most tests share one fixture
 * started in initTestCase. They log in through tokenOf, post JSON bodies and compare the reply's
 * status string and data against a snapshot of the server's SchoolData; "1" is success, and the
 * refusals checked here are "-2", "-3" and "-4". Tests that shift the clock, restart the server or
 * need an untouched seed build a SchoolFixture of their own. QtTest runs the slots in declaration
 * order on the shared fixture, so later tests see the entries, attendance and reports written by
 * earlier ones.
 */
#include "SchoolFixture.h"

#include "ClientUploadNodes.h"
#include "SchoolData.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSet>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

namespace {

// Millisecond units for the schedule arithmetic; kDayMs works out to 86,400,000. Every time
// compared against them is an epoch time in milliseconds as the server reports it.
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;

// Rounds down to the whole minute for the non-negative epoch times used here, e.g. 125,000 ms
// becomes 120,000. The schedule checks compare against it because the seed places lesson starts on
// a minute.
qint64 floorToMinute(qint64 ms)
{
    return ms - ms % kMinuteMs;
}

// Keeps the array's order. An item that lacks key, or is not an object, contributes 0, so a later
// comparison against expected ids fails instead of silently dropping that item.
QVector<int> ids(const QJsonArray& array, const QString& key)
{
    QVector<int> result;
    for (const QJsonValue& item : array)
        result.append(item.toObject().value(key).toInt());
    return result;
}

// Maps a role number to the userType text the log report endpoint takes: 0 gives "teacher", 1
// gives "student", and any other value gives "employee". That includes the staff role 3 used
// throughout these tests.
QString userType(int role)
{
    return role == 0 ? QStringLiteral("teacher") : role == 1 ? QStringLiteral("student") : QStringLiteral("employee");
}

// The file's inode: a file replaced by a new one (a save through a temporary file) gets another.
quint64 inodeOf(const QString& path)
{
    // stat fills info only on success. Any failure, such as a file that is not there yet, yields
    // 0, and the tests reject that as an inode.
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// Counts newline bytes, so a last line without a trailing newline is not counted. A result of -1
// means the file could not be opened, and it then fails any comparison with an expected count.
int lineCount(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : -1;
}

// Packs a user id and a role into the uid the live-lesson endpoints accept: eight uids per user
// id, with the role in the low part. Teacher 1001 with role 0 gives 8008, and student 2001 with
// role 1 gives 16009. Adding 8 gives the same role of the next user id.
int uidOf(int id, int role)
{
    return id * 8 + role;
}

// Every picture address in value (posters and profile pictures: the keys that end in "Url" and name
// a picture below the files folder of base).
void collectPictures(const QJsonValue& value, const QString& base, QSet<QString>* pictures)
{
    // Arrays pass each item through the same walk. Anything that is neither array nor object
    // reaches toObject() below as an empty object, so the walk ends there.
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            collectPictures(item, base, pictures);
        return;
    }
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString text = it.value().toString();
        // A matching key adds its string and stops descending into that value. Any other member is
        // walked again, including a "...Url" string outside the pictures folder, and for a plain
        // string that adds nothing.
        if (it.key().endsWith(QLatin1String("Url")) && text.startsWith(base + QStringLiteral("files/pictures/")))
            pictures->insert(text);
        else
            collectPictures(it.value(), base, pictures);
    }
}

} // namespace

// A Qt Test class. Its private slots run in declaration order against the shared m_school, and the
// private helpers turn seed lesson numbers into stored lessons, look up upload node addresses and
// cache login tokens.
class tst_SchoolLessons : public QObject
{
    Q_OBJECT
private slots:
    // Starts the shared school once. If this fails, Qt Test skips the remaining slots, since every
    // test using m_school depends on it.
    void initTestCase();
    void cleanupTestCase();

    void scheduleFollowsTheClock_data();
    void scheduleFollowsTheClock();
    // Builds its own fixture and restarts it several times, so it costs several server starts but
    // leaves the shared school untouched.
    void restartKeepsTheWeek();

    void teacherWeek();
    void teacherWeekRefusals_data();
    void teacherWeekRefusals();
    void studentDay_data();
    void studentDay();
    void lessonDetail_data();
    void lessonDetail();
    void everyPictureOfTheLessonsIsServed();
    void enterLesson_data();
    void enterLesson();
    // Enters and leaves lesson 3 on the shared school, so that lesson's teacher state differs from
    // the seed for every later test.
    void attendanceShowsInTheCourseList();
    void courseListCarriesEveryAttendanceKey();
    void seededWeekSpreadsOverDays_data();
    void seededWeekSpreadsOverDays();
    // Must stay declared before the recording report tests. Those add video addresses to lesson 1,
    // which has not ended, and this test would then find a recording on a lesson that is not over.
    void recordingsBelongToLessonsThatAreOver();
    void leaveLesson_data();
    void leaveLesson();
    void staffCourseListPages_data();
    void staffCourseListPages();
    void materialInfo_data();
    void materialInfo();
    void recordingReports_data();
    void recordingReports();
    void recordingReportFieldsAreBounded_data();
    void recordingReportFieldsAreBounded();
    void recordingReportHostIsAnUploadNode_data();
    void recordingReportHostIsAnUploadNode();
    void logReport();
    void logReportRefusals_data();
    void logReportRefusals();
    void logReportLeavesTheStateFileAlone();
    void reportsSurviveARestart();

private:
    // Logs in once per account and reuses the token afterwards. The cache is keyed by account
    // alone, so a later call for the same account with another role still gets the first token.
    QString tokenOf(const QString& account, int role);
    // Turns a seed lesson number (1 to 12) into the lesson as the server stores it at the moment
    // of the call.
    SchoolLesson lesson(int number) const;
    // The public address of devcloud's upload node nodeIndex (0: object storage, 1: Upyun), as the
    // upload.json beside the client's deploy.json names it.
    QString uploadNodeHost(int nodeIndex = 0) const;

    // The server shared by every test that does not build its own. It is started in initTestCase
    // and stopped in cleanupTestCase.
    SchoolFixture m_school;
    // Login tokens by account, filled lazily by tokenOf. They stay valid as long as m_school keeps
    // running.
    QHash<QString, QString> m_tokens;
};

void tst_SchoolLessons::initTestCase()
{
    QVERIFY(m_school.start());
}

void tst_SchoolLessons::cleanupTestCase()
{
    // Stops only the shared server; fixtures built inside individual tests are local objects that
    // end with their test.
    m_school.stop();
}

QString tst_SchoolLessons::tokenOf(const QString& account, int role)
{
    // A failed login stores whatever login returned, so the same result is handed back on every
    // later call for that account.
    if (!m_tokens.contains(account))
        m_tokens.insert(account, m_school.login(account, role));
    return m_tokens.value(account);
}

QString tst_SchoolLessons::uploadNodeHost(int nodeIndex) const
{
    // Rebuilds the node list from the client's deploy settings on each call, the way the client
    // derives it. An index past the end of the list gives an undefined value and therefore an
    // empty host.
    const QJsonArray nodes = ClientUploadNodes::make(m_school.server().clientDeploy());
    return nodes.at(nodeIndex).toObject().value(QStringLiteral("webUrl")).toString();
}

SchoolLesson tst_SchoolLessons::lesson(int number) const
{
    // Takes a fresh snapshot on each call, so the result includes recordings and attendance
    // written by earlier steps. A number whose id is not in the snapshot yields a
    // default-constructed SchoolLesson rather than a failure.
    const SchoolData data = m_school.server().snapshot();
    const SchoolLesson* found = data.lesson(m_school.lessonId(number));
    return found ? *found : SchoolLesson();
}

void tst_SchoolLessons::scheduleFollowsTheClock_data()
{
    // The offset shifts the fixture's clock. The rows cover the present, the near future, the past
    // and half a year ahead, so the seed must be placed relative to the shifted clock and not the
    // machine's.
    QTest::addColumn<qint64>("offsetSecs");
    QTest::newRow("now") << qint64(0);
    QTest::newRow("three days ahead") << qint64(3 * 24 * 3600);
    QTest::newRow("ten days back") << qint64(-10 * 24 * 3600);
    QTest::newRow("half a year ahead") << qint64(182 * 24 * 3600);
}

void tst_SchoolLessons::scheduleFollowsTheClock()
{
    QFETCH(qint64, offsetSecs);
    SchoolFixture school;
    // Shifted times read just before and just after the start bracket the moment the fixture
    // placed its week, since that exact instant is not exposed.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;
    QVERIFY(school.start(offsetSecs));
    const qint64 after = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;

    const SchoolData data = school.server().snapshot();
    // A seed always holds twelve lessons, whatever the offset.
    QCOMPARE(data.lessons.size(), 12);
    const SchoolLesson* soon = data.lesson(school.lessonId(1));
    QVERIFY(soon);
    // One lesson starts five minutes after the start (to the minute), thirty minutes long.
    QVERIFY(soon->startMs >= floorToMinute(before) + 5 * kMinuteMs);
    // Both bounds are floored to the minute. If before is 10:00:59.9 and after is 10:01:00.2,
    // lesson 1 may start at 10:05 or at 10:06, and both pass.
    QVERIFY(soon->startMs <= floorToMinute(after) + 5 * kMinuteMs);
    QCOMPARE(soon->endMs - soon->startMs, 30 * kMinuteMs);
    // The trial lesson is over, ready for its evaluation.
    QVERIFY(data.lesson(school.lessonId(2))->endMs < before);
    // Lesson 3 starts one day after the start minute itself. With a 10:00 start, lesson 1 begins
    // at 10:05 and lesson 3 at 10:00 the next day, which is a day minus five minutes after lesson
    // 1.
    QCOMPARE(data.lesson(school.lessonId(3))->startMs - soon->startMs, kDayMs - 5 * kMinuteMs);

    // The API's clock is the shifted one.
    const qint64 asked = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;
    // An empty body; the server's answer must fall between the shifted times read just before and
    // just after the request.
    const SchoolFixture::Reply now = school.post(QStringLiteral("serve/nowtime.json"), QByteArray());
    const qint64 answered = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;
    QCOMPARE(now.status(), QStringLiteral("1"));
    // nowtimems arrives as a JSON number. It is read as a double and truncated to whole
    // milliseconds before the bracket check.
    const qint64 reported = qint64(now.data().value(QStringLiteral("nowtimems")).toDouble());
    QVERIFY(reported >= asked && reported <= answered);
}

// devcloud started again on its data folder keeps the week it made there (ids, times, members,
// recordings and evaluations), so that programs open from before and the ones logged in afterwards
// meet in the same lessons; once every lesson of it is over, a new week is scheduled, with ids of its
// own. Accounts, passwords, login tokens and what was written stay. One folder started again and again, each
// start later than the one before (a table walked in turn: each start costs seconds).
void tst_SchoolLessons::restartKeepsTheWeek()
{
    // Each row restarts the same fixture on the same data folder. laterSecs counts from the first
    // start, not from the previous row, so the rows are walked in this order.
    struct Restart
    {
        const char* name;
        qint64 laterSecs; // than the first start
        bool kept;
    };
    const Restart restarts[] = {
        {"at once", 0, true},
        {"a day later", 24 * 3600, true},
        {"once every lesson of the week is over", 4 * 24 * 3600, false},
    };

    SchoolFixture school;
    QVERIFY(school.start());
    // The secrets and the snapshot from the first start are the reference that every restart is
    // compared with.
    const SchoolSecrets secrets = school.server().secrets();
    const SchoolData before = school.server().snapshot();
    const int firstLesson = school.lessonId(1);
    QString teacher = school.login(SchoolFixture::teacher, 0);
    // One regular evaluation is posted before any restart. Every restart must keep it, including
    // the one that replaces the week.
    const SchoolFixture::Reply evaluation =
        school.postJson(QStringLiteral("comment-api/comment/addOrUpdateRegular"),
                        {{QStringLiteral("teacherLessonId"), firstLesson},
                         {QStringLiteral("tchId"), int(SchoolFixture::TeacherId)},
                         {QStringLiteral("stdId"), int(SchoolFixture::Student1Id)},
                         {QStringLiteral("learnComment"), QStringLiteral("colours")},
                         {QStringLiteral("goodComment"), QStringLiteral("speaking")},
                         {QStringLiteral("betterComment"), QStringLiteral("listening")}},
                        teacher);
    QCOMPARE(evaluation.status(), QStringLiteral("1"));

    for (const Restart& restart : restarts) {
        const QByteArray step = restart.name;
        // Restarts on the same folder with the clock moved on. The step name labels the failure
        // messages of this iteration.
        QVERIFY2(school.start(restart.laterSecs), step);
        // Generated keys come from the data folder, so a restart must reproduce them exactly.
        QCOMPARE(school.server().secrets().appKeyTeacher, secrets.appKeyTeacher);
        QCOMPARE(school.server().secrets().liveAppId, secrets.liveAppId);
        const SchoolData data = school.server().snapshot();
        // Six accounts and twelve lessons after every restart. weekFault returns an empty string
        // when the stored week passes SchoolSeed's own checks.
        QCOMPARE(data.users.size(), 6);
        QCOMPARE(data.lessons.size(), 12);
        QCOMPARE(SchoolSeed::weekFault(data), QString());
        // Exactly one evaluation for the first week's first lesson at every step. It must not be
        // duplicated when the week is kept, and not dropped when a new week replaces that lesson.
        const auto ofFirstLesson = std::count_if(
            data.regularComments.begin(), data.regularComments.end(), [firstLesson](const QJsonObject& comment) {
                return comment.value(QStringLiteral("teacherLessonId")).toInt() == firstLesson;
            });
        QVERIFY2(ofFirstLesson == 1, step);
        if (restart.kept) {
            // An unchanged generation means the stored week was reused. Each old lesson must still
            // exist with identical JSON, which covers ids, times, members and recordings.
            QVERIFY2(data.generation == before.generation, step);
            for (const SchoolLesson& lesson : before.lessons) {
                const SchoolLesson* again = data.lesson(lesson.tchLessonId);
                QVERIFY2(again, step);
                QVERIFY2(again->toJson() == lesson.toJson(), step);
            }
            // The week's own evaluations are not seeded twice.
            QVERIFY2(data.trialComments.size() == before.trialComments.size(), step);
            // before was taken ahead of the posted evaluation, so that evaluation alone accounts
            // for the one extra.
            QVERIFY2(data.regularComments.size() == before.regularComments.size() + 1, step);
        } else {
            // A higher generation marks a freshly scheduled week.
            QVERIFY2(data.generation > before.generation, step);
            // The new week's ids are none of the old one's.
            for (const SchoolLesson& lesson : data.lessons) {
                for (const SchoolLesson& old : before.lessons) {
                    // Each new lesson is checked against every old one, so none of the three kinds
                    // of id is reused anywhere in the new week.
                    QVERIFY2(lesson.tchLessonId != old.tchLessonId && lesson.lessonId != old.lessonId &&
                                 lesson.tchCourseId != old.tchCourseId,
                             step);
                }
            }
            // The new week's first lesson begins after the old first lesson ended.
            QVERIFY2(data.lesson(school.lessonId(1))->startMs > before.lesson(firstLesson)->endMs, step);
            // Two more than the first snapshot: the evaluation posted earlier and one more regular
            // evaluation that appears with the new week.
            QVERIFY2(data.regularComments.size() == before.regularComments.size() + 2, step);
        }

        // Tokens outlive a restart while they last (a week), and so do accounts and passwords.
        QVERIFY2(school.post(QStringLiteral("teacher/info.json"), QByteArray(), teacher).status() ==
                     QStringLiteral("1"),
                 step);
        QVERIFY2(!school.login(SchoolFixture::teacher, 0).isEmpty(), step);
        const QString detail =
            school.postJson(QStringLiteral("course/lesson/detail.json"), {{QStringLiteral("id"), firstLesson}}, teacher)
                .status();
        // In a kept week the old lesson id still resolves ("1"). After replacement it is unknown
        // ("-4"). The actual status is appended to the failure message.
        QVERIFY2(detail == (restart.kept ? QStringLiteral("1") : QStringLiteral("-4")), step + ": " + detail.toUtf8());
    }
}

void tst_SchoolLessons::teacherWeek()
{
    // The window is the server's now plus or minus two and a half days, five days wide, taken on
    // the server's clock so it matches the seed.
    const qint64 now = m_school.server().nowMs();
    const auto week = [&](const QString& account) {
        return m_school.postJson(QStringLiteral("teacher/lesson/list.json"),
                                 {{QStringLiteral("startTime"), double(now - 5 * kDayMs / 2)},
                                  {QStringLiteral("endTime"), double(now + 5 * kDayMs / 2)}},
                                 tokenOf(account, 0));
    };
    const SchoolFixture::Reply reply = week(SchoolFixture::teacher);
    QCOMPARE(reply.status(), QStringLiteral("1"));
    const QJsonArray courses = reply.data().value(QStringLiteral("courseList")).toArray();
    QVector<int> lessons;
    for (const QJsonValue& course : courses) {
        const QJsonObject object = course.toObject();
        QVERIFY(!object.value(QStringLiteral("courseLevel")).toString().isEmpty());
        const QJsonArray subLessons = object.value(QStringLiteral("subLessonList")).toArray();
        for (const QJsonValue& item : subLessons) {
            const QJsonObject entry = item.toObject();
            // The code uses tchLessonId % 100 as the seed number for lesson(). An id that does not
            // map back gives a default lesson, and the comparisons below then fail.
            const SchoolLesson stored = lesson(entry.value(QStringLiteral("tchLessonId")).toInt() % 100);
            QCOMPARE(entry.value(QStringLiteral("id")).toInt(), stored.lessonId);
            QCOMPARE(entry.value(QStringLiteral("name")).toString(), stored.name);
            // courseware is the material id in square brackets, e.g. 501 becomes "[501]".
            QCOMPARE(entry.value(QStringLiteral("courseware")).toString(),
                     QStringLiteral("[%1]").arg(stored.materialId));
            // Times arrive as JSON numbers and are truncated to whole milliseconds before
            // comparing.
            QCOMPARE(qint64(entry.value(QStringLiteral("startTime")).toDouble()), stored.startMs);
            QCOMPARE(qint64(entry.value(QStringLiteral("endTime")).toDouble()), stored.endMs);
            QVERIFY(entry.value(QStringLiteral("posterUrl")).toString().startsWith(m_school.server().baseUrl()));
            QCOMPARE(object.value(QStringLiteral("courseLevel")).toString(), stored.courseLevel);
            lessons.append(entry.value(QStringLiteral("tchLessonId")).toInt());
        }
    }
    // Sorted because the reply groups lessons under their courses, so the arrival order is not by
    // id.
    std::sort(lessons.begin(), lessons.end());
    // Exactly these seven seed lessons fall in the first teacher's five-day window.
    QCOMPARE(lessons,
             (QVector<int>{m_school.lessonId(1), m_school.lessonId(2), m_school.lessonId(3), m_school.lessonId(4),
                           m_school.lessonId(6), m_school.lessonId(8), m_school.lessonId(9)}));

    // The other teacher sees only the own lessons.
    const QJsonArray other = week(SchoolFixture::teacher2).data().value(QStringLiteral("courseList")).toArray();
    QVector<int> others;
    for (const QJsonValue& course : other)
        others +=
            ids(course.toObject().value(QStringLiteral("subLessonList")).toArray(), QStringLiteral("tchLessonId"));
    std::sort(others.begin(), others.end());
    QCOMPARE(others, (QVector<int>{m_school.lessonId(5), m_school.lessonId(11), m_school.lessonId(12)}));
}

void tst_SchoolLessons::teacherWeekRefusals_data()
{
    QTest::addColumn<QByteArray>("body");
    // Every row is malformed in a different way and must be refused with "-3".
    QTest::newRow("end before start") << QByteArray(R"({"startTime":2000,"endTime":1000})");
    // 5,443,200,000 ms is 63 days, while 62 days would be 5,356,800,000, so the span is one day
    // over the limit the row names.
    QTest::newRow("more than 62 days") << QByteArray(R"({"startTime":0,"endTime":5443200000})");
    QTest::newRow("times as text") << QByteArray(R"({"startTime":"0","endTime":"1"})");
    // 0.5 is not a whole millisecond, which counts as malformed.
    QTest::newRow("fractional time") << QByteArray(R"({"startTime":0.5,"endTime":100})");
}

void tst_SchoolLessons::teacherWeekRefusals()
{
    QFETCH(QByteArray, body);
    // The first teacher's token is valid, so the refusal can only come from the body.
    QCOMPARE(
        m_school.post(QStringLiteral("teacher/lesson/list.json"), body, tokenOf(SchoolFixture::teacher, 0)).status(),
        QStringLiteral("-3"));
}

void tst_SchoolLessons::studentDay_data()
{
    // Each row pairs a student with a seeded lesson whose local day is queried; the ids 2001 to
    // 2003 match the three student accounts.
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("studentId");
    QTest::addColumn<int>("dayOfLesson");
    QTest::newRow("student 1, the soon lesson's day") << SchoolFixture::student1 << 2001 << 1;
    QTest::newRow("student 1, tomorrow's lesson's day") << SchoolFixture::student1 << 2001 << 3;
    QTest::newRow("student 2, yesterday's lesson's day") << SchoolFixture::student2 << 2002 << 4;
    QTest::newRow("student 3, the soon lesson's day") << SchoolFixture::student3 << 2003 << 1;
}

void tst_SchoolLessons::studentDay()
{
    QFETCH(QString, account);
    QFETCH(int, studentId);
    QFETCH(int, dayOfLesson);
    // The local calendar day of that lesson's start. midnight is the start of that day in local
    // time and is sent as the date.
    const QDate day = QDateTime::fromMSecsSinceEpoch(lesson(dayOfLesson).startMs).date();
    const qint64 midnight = day.startOfDay().toMSecsSinceEpoch();

    // Expected: the student's lessons starting on that local day, by start.
    const SchoolData data = m_school.server().snapshot();
    QVector<const SchoolLesson*> mine;
    // The expected list is rebuilt from the snapshot with the same local-day rule, so the test
    // holds at whatever time of day it runs.
    for (const SchoolLesson& candidate : data.lessons) {
        if (candidate.hasStudent(studentId) && QDateTime::fromMSecsSinceEpoch(candidate.startMs).date() == day)
            mine.append(&candidate);
    }
    std::sort(mine.begin(), mine.end(),
              [](const SchoolLesson* a, const SchoolLesson* b) { return a->startMs < b->startMs; });
    QVector<int> expected;
    for (const SchoolLesson* item : mine)
        expected.append(item->tchLessonId);

    // currentPage 0 with pageSize 100 brings the whole day on one page. total is checked against
    // the expected count below.
    const SchoolFixture::Reply reply = m_school.postJson(QStringLiteral("student/date/lesson/list.json"),
                                                         {{QStringLiteral("date"), double(midnight)},
                                                          {QStringLiteral("currentPage"), 0},
                                                          {QStringLiteral("pageSize"), 100}},
                                                         tokenOf(account, 1));
    QCOMPARE(reply.status(), QStringLiteral("1"));
    const QJsonArray courses = reply.data().value(QStringLiteral("courseList")).toArray();
    QVector<int> got;
    for (const QJsonValue& item : courses) {
        const QJsonObject course = item.toObject();
        const QJsonObject entry = course.value(QStringLiteral("lesson")).toObject();
        const int id = entry.value(QStringLiteral("tchLessonId")).toInt();
        got.append(id);
        const SchoolLesson* stored = data.lesson(id);
        QVERIFY(stored);
        QCOMPARE(course.value(QStringLiteral("courseLevel")).toString(), stored->courseLevel);
        QCOMPARE(course.value(QStringLiteral("teacher")).toObject().value(QStringLiteral("id")).toInt(),
                 stored->teacherId);
        QVERIFY(!course.value(QStringLiteral("teacher"))
                     .toObject()
                     .value(QStringLiteral("firstName"))
                     .toString()
                     .isEmpty());
        // The caller must appear among the lesson's listed students.
        QVERIFY(ids(course.value(QStringLiteral("studentList")).toArray(), QStringLiteral("id")).contains(studentId));
        // previewDto appears only for lessons with a stored preview page. Its host names the local
        // server, and its url begins with a slash, which is dropped before the fetch.
        if (!stored->previewPage.isEmpty()) {
            const QJsonObject resource =
                course.value(QStringLiteral("previewDto")).toObject().value(QStringLiteral("fileResource")).toObject();
            QCOMPARE(resource.value(QStringLiteral("host")).toString(),
                     QStringLiteral("127.0.0.1:%1").arg(m_school.server().port()));
            const QString page = resource.value(QStringLiteral("url")).toString();
            QCOMPARE(m_school.get(page.mid(1)).httpStatus, 200);
        } else {
            QVERIFY(!course.contains(QStringLiteral("previewDto")));
        }
    }
    // Compared in order, so the reply must list lessons by start time as well as hold the right
    // ones.
    QCOMPARE(got, expected);
    QCOMPARE(reply.data().value(QStringLiteral("total")).toInt(), expected.size());
}

void tst_SchoolLessons::lessonDetail_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("number"); // 0: a lesson that does not exist
    QTest::addColumn<QString>("status");
    QTest::newRow("teacher, own lesson") << SchoolFixture::teacher << 0 << 1 << "1";
    QTest::newRow("teacher, recorded lesson") << SchoolFixture::teacher << 0 << 4 << "1";
    QTest::newRow("teacher, another teacher's lesson") << SchoolFixture::teacher << 0 << 5 << "-2";
    QTest::newRow("second teacher, own lesson") << SchoolFixture::teacher2 << 0 << 5 << "1";
    QTest::newRow("student, own lesson") << SchoolFixture::student1 << 1 << 2 << "1";
    QTest::newRow("student, a lesson without them") << SchoolFixture::student3 << 1 << 1 << "-2";
    QTest::newRow("staff, any lesson") << SchoolFixture::staff << 3 << 5 << "1";
    // Number 0 stands for a lesson the seed does not contain.
    QTest::newRow("unknown lesson") << SchoolFixture::teacher << 0 << 0 << "-4";
}

void tst_SchoolLessons::lessonDetail()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, number);
    QFETCH(QString, status);
    // Number 0 maps to id 99, which the tests treat as absent from the seed.
    const int id = number == 0 ? 99 : m_school.lessonId(number);
    const SchoolFixture::Reply reply = m_school.postJson(QStringLiteral("course/lesson/detail.json"),
                                                         {{QStringLiteral("id"), id}}, tokenOf(account, role));
    QCOMPARE(reply.status(), status);
    // A refused detail carries no data object at all.
    if (status != QLatin1String("1")) {
        QVERIFY(reply.data().isEmpty());
        return;
    }
    // Only rows with a real seed number reach this point, so lesson(number) finds a stored lesson.
    const SchoolLesson stored = lesson(number);
    const QJsonObject data = reply.data();
    QCOMPARE(data.value(QStringLiteral("type")).toString(), stored.type);
    const QJsonObject entry = data.value(QStringLiteral("lesson")).toObject();
    QCOMPARE(entry.value(QStringLiteral("englishName")).toString(), stored.englishName);
    QCOMPARE(qint64(entry.value(QStringLiteral("startTime")).toDouble()), stored.startMs);
    QCOMPARE(qint64(entry.value(QStringLiteral("endTime")).toDouble()), stored.endMs);
    const QJsonObject teacher = data.value(QStringLiteral("teacher")).toObject();
    QCOMPARE(teacher.value(QStringLiteral("id")).toInt(), stored.teacherId);
    QVERIFY(!teacher.value(QStringLiteral("firstName")).toString().isEmpty());
    const QJsonArray students = data.value(QStringLiteral("studentList")).toArray();
    // Compared in order, so the reply must keep the stored member order.
    QCOMPARE(ids(students, QStringLiteral("id")), stored.studentIds);
    for (const QJsonValue& student : students) {
        QVERIFY(!student.toObject().value(QStringLiteral("englishName")).toString().isEmpty());
        QVERIFY(student.toObject().value(QStringLiteral("age")).toInt() > 0);
    }
    // Each listed recording address must also be served, with HTTP status 200.
    const QJsonArray videos = entry.value(QStringLiteral("videoFiles")).toArray();
    QCOMPARE(videos.size(), stored.videoFiles.size());
    for (const QJsonValue& video : videos)
        QCOMPARE(m_school.get(video.toObject().value(QStringLiteral("wareUrl")).toString()).httpStatus, 200);
}

void tst_SchoolLessons::everyPictureOfTheLessonsIsServed()
{
    // Every lesson of the schedule, as the two teachers' lists name them (a week either way of now).
    const qint64 now = m_school.server().nowMs();
    // Gathers the lessons of both teachers over a fortnight centred on now.
    QVector<int> lessons;
    for (const QString& teacher : {SchoolFixture::teacher, SchoolFixture::teacher2}) {
        const SchoolFixture::Reply week = m_school.postJson(QStringLiteral("teacher/lesson/list.json"),
                                                            {{QStringLiteral("startTime"), double(now - 7 * kDayMs)},
                                                             {QStringLiteral("endTime"), double(now + 7 * kDayMs)}},
                                                            tokenOf(teacher, 0));
        QCOMPARE(week.status(), QStringLiteral("1"));
        for (const QJsonValue& course : week.data().value(QStringLiteral("courseList")).toArray())
            lessons +=
                ids(course.toObject().value(QStringLiteral("subLessonList")).toArray(), QStringLiteral("tchLessonId"));
    }
    // The count must equal all lessons in the snapshot, so the fortnight covers the whole seed.
    QCOMPARE(lessons.size(), m_school.server().snapshot().lessons.size());

    // Each lesson's detail names its poster and its members' pictures; the program shows them all.
    const QString base = m_school.server().baseUrl();
    QSet<QString> pictures;
    QSet<QString> posters;
    for (int id : qAsConst(lessons)) {
        // Uses the staff token, since staff may read any lesson's detail.
        const SchoolFixture::Reply detail =
            m_school.postJson(QStringLiteral("course/lesson/detail.json"), {{QStringLiteral("id"), id}},
                              tokenOf(SchoolFixture::staff, 3));
        QCOMPARE(detail.status(), QStringLiteral("1"));
        // Gathers every picture address anywhere in the detail, including the poster and the
        // members' pictures.
        collectPictures(detail.data(), base, &pictures);
        posters.insert(
            detail.data().value(QStringLiteral("lesson")).toObject().value(QStringLiteral("posterUrl")).toString());
    }
    // Distinct poster addresses equal the lesson count, so no two lessons share a poster.
    QCOMPARE(posters.size(), lessons.size());
    // Every poster must lie under the pictures folder; otherwise collectPictures would have
    // skipped it and the difference would not be empty.
    QVERIFY(posters - pictures == QSet<QString>());
    for (const QString& picture : qAsConst(pictures)) {
        const SchoolFixture::Reply reply = m_school.get(picture);
        QVERIFY2(reply.httpStatus == 200, qPrintable(picture));
        // The body must begin with the eight-byte PNG file signature, not just return status 200.
        QVERIFY2(reply.body.startsWith("\x89PNG\r\n\x1a\n"), qPrintable(picture));
    }
}

void tst_SchoolLessons::enterLesson_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("userId");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("askedUid"); // 0: the caller's own
    QTest::addColumn<QString>("status");
    QTest::newRow("teacher") << SchoolFixture::teacher << 0 << 1001 << 2 << 0 << "1";
    QTest::newRow("student") << SchoolFixture::student1 << 1 << 2001 << 2 << 0 << "1";
    QTest::newRow("staff, any lesson") << SchoolFixture::staff << 3 << 3001 << 5 << 0 << "1";
    // Student 3 is not a member of lesson 2, so entry is refused with "-2".
    QTest::newRow("student, a lesson without them") << SchoolFixture::student3 << 1 << 2003 << 2 << 0 << "-2";
    // A student token asking for uid 8008, the first teacher's, is refused with "-2" even though
    // the student belongs to the lesson.
    QTest::newRow("student with the teacher's uid") << SchoolFixture::student1 << 1 << 2001 << 2 << 1001 * 8 << "-2";
    QTest::newRow("unknown lesson") << SchoolFixture::teacher << 0 << 1001 << 0 << 0 << "-4";
}

void tst_SchoolLessons::enterLesson()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, userId);
    QFETCH(int, number);
    QFETCH(int, askedUid);
    QFETCH(QString, status);
    // Unless the row names a uid, the caller's own uid is derived from its user id and role.
    const int uid = askedUid != 0 ? askedUid : uidOf(userId, role);
    const int id = number == 0 ? 99 : m_school.lessonId(number);
    const SchoolFixture::Reply reply =
        m_school.postJson(QStringLiteral("course/lesson/agoraEnter.json"),
                          {{QStringLiteral("id"), id}, {QStringLiteral("uid"), uid}}, tokenOf(account, role));
    QCOMPARE(reply.status(), status);
    if (status != QLatin1String("1"))
        return;
    // The live service takes the key for exactly this channel and uid.
    const QString key = reply.data().value(QStringLiteral("channelKey")).toString();
    const QString appId = m_school.server().liveAppId();
    // The key check works in whole seconds on the server's clock.
    const qint64 now = m_school.server().nowMs() / 1000;
    const QString channel = QString::number(id);
    // The key must be accepted for exactly this app id, channel and uid.
    QVERIFY(m_school.tokens().checkChannelKey(key, appId, channel, quint32(uid), now));
    // uid + 8 is the same role of the next user id, and the key must not pass for it.
    QVERIFY(!m_school.tokens().checkChannelKey(key, appId, channel, quint32(uid + 8), now));
    // The next lesson's channel must also be rejected, so the key is bound to both channel and
    // uid.
    QVERIFY(!m_school.tokens().checkChannelKey(key, appId, QString::number(id + 1), quint32(uid), now));
}

void tst_SchoolLessons::attendanceShowsInTheCourseList()
{
    const int id = m_school.lessonId(3);
    // Fetches one staff page of 100, which covers all twelve lessons, and returns the entry for
    // lesson 3. If the lesson is absent it returns an empty object, whose empty status fails the
    // comparison.
    const auto statuses = [&]() {
        const SchoolFixture::Reply list = m_school.postJson(
            QStringLiteral("course/employee/courselist.json"),
            {{QStringLiteral("currentPage"), 1}, {QStringLiteral("pageSize"), 100}}, tokenOf(SchoolFixture::staff, 3));
        for (const QJsonValue& item : list.data().value(QStringLiteral("data")).toArray()) {
            const QJsonObject course = item.toObject();
            if (course.value(QStringLiteral("lessonId")).toInt() == id)
                return course;
        }
        return QJsonObject();
    };
    // Before anyone enters, the teacher's state is "wait".
    QCOMPARE(statuses().value(QStringLiteral("teacherStatus")).toString(), QStringLiteral("wait"));
    // The first teacher enters with the own uid 8008.
    QCOMPARE(m_school
                 .postJson(QStringLiteral("course/lesson/agoraEnter.json"),
                           {{QStringLiteral("id"), id}, {QStringLiteral("uid"), 1001 * 8}},
                           tokenOf(SchoolFixture::teacher, 0))
                 .status(),
             QStringLiteral("1"));
    QCOMPARE(statuses().value(QStringLiteral("teacherStatus")).toString(), QStringLiteral("inclass"));
    // The leave endpoint takes the id as decimal text, since a numeric id is refused with "-3".
    QCOMPARE(m_school
                 .postJson(QStringLiteral("course/lesson/agoraLeave.json"),
                           {{QStringLiteral("id"), QString::number(id)}, {QStringLiteral("uid"), 1001 * 8}},
                           tokenOf(SchoolFixture::teacher, 0))
                 .status(),
             QStringLiteral("1"));
    // After leaving, the state becomes "temp_leave", not back to "wait".
    QCOMPARE(statuses().value(QStringLiteral("teacherStatus")).toString(), QStringLiteral("temp_leave"));
}

void tst_SchoolLessons::courseListCarriesEveryAttendanceKey()
{
    // A school of its own: the shared one has had lessons entered and left.
    SchoolFixture school;
    QVERIFY(school.start());
    const SchoolFixture::Reply reply = school.postJson(
        QStringLiteral("course/employee/courselist.json"),
        {{QStringLiteral("currentPage"), 1}, {QStringLiteral("pageSize"), 100}}, school.login(SchoolFixture::staff, 3));
    QCOMPARE(reply.status(), QStringLiteral("1"));
    QSet<QString> keys;
    for (const QJsonValue& course : reply.data().value(QStringLiteral("data")).toArray()) {
        keys.insert(course.toObject().value(QStringLiteral("teacherStatus")).toString());
        for (const QJsonValue& student : course.toObject().value(QStringLiteral("studentList")).toArray())
            keys.insert(student.toObject().value(QStringLiteral("studentStatus")).toString());
    }
    // Thirteen keys, compared as an exact set. The fresh seed must therefore use every key and no
    // other, and an entry with no status would add an empty string and fail.
    const QSet<QString> expected{"wait",          "inclass",    "temp_leave",        "normal",
                                 "absent",        "leaveEarly", "teacher_ask_leave", "teacher_on_leave",
                                 "cancel",        "late",       "student_ask_leave", "student_on_leave",
                                 "student_absent"};
    QCOMPARE(keys, expected);
}

void tst_SchoolLessons::seededWeekSpreadsOverDays_data()
{
    QTest::addColumn<int>("userId");
    QTest::addColumn<int>("days");
    // Each row gives the number of distinct days on which the user has a seeded lesson.
    QTest::newRow("first teacher") << int(SchoolFixture::TeacherId) << 6;
    QTest::newRow("second teacher") << 1002 << 4;
    QTest::newRow("student 1") << int(SchoolFixture::Student1Id) << 5;
    QTest::newRow("student 2") << 2002 << 5;
    QTest::newRow("student 3") << 2003 << 5;
}

void tst_SchoolLessons::seededWeekSpreadsOverDays()
{
    QFETCH(int, userId);
    const SchoolData data = m_school.server().snapshot();
    const SchoolUser* user = data.user(userId);
    QVERIFY(user);
    // Whole days from the start's minute (five minutes before the first lesson), so the count does not
    // depend on the time of day the suite runs.
    const qint64 base = data.lesson(m_school.lessonId(1))->startMs - 5 * kMinuteMs;
    QSet<qint64> days;
    for (const SchoolLesson& lesson : data.lessons) {
        if (SchoolData::takesPart(*user, lesson))
            days.insert((lesson.startMs - base + 10 * kDayMs) / kDayMs);
    }
    // QTEST compares against the current row's "days" column.
    QTEST(int(days.size()), "days");
}

void tst_SchoolLessons::recordingsBelongToLessonsThatAreOver()
{
    const SchoolData data = m_school.server().snapshot();
    const qint64 now = m_school.server().nowMs();
    QVector<int> recorded;
    for (const SchoolLesson& lesson : data.lessons) {
        if (lesson.videoFiles.isEmpty())
            continue;
        // Every recorded lesson must have ended by the server's clock.
        QVERIFY(lesson.endMs < now);
        recorded.append(lesson.tchLessonId);
    }
    std::sort(recorded.begin(), recorded.end());
    // Exactly these four seed lessons carry recordings.
    QCOMPARE(recorded,
             (QVector<int>{m_school.lessonId(4), m_school.lessonId(6), m_school.lessonId(7), m_school.lessonId(8)}));
}

void tst_SchoolLessons::leaveLesson_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<QByteArray>("bodyPattern"); // %1 the lesson id, %2 the caller's uid
    QTest::addColumn<QString>("status");
    QTest::newRow("student, id as text") << SchoolFixture::student1 << 1 << QByteArray(R"({"id":"%1","uid":%2})")
                                         << "1";
    QTest::newRow("id as a number") << SchoolFixture::student1 << 1 << QByteArray(R"({"id":%1,"uid":%2})") << "-3";
    QTest::newRow("id not decimal") << SchoolFixture::student1 << 1 << QByteArray(R"({"id":"x%1","uid":%2})") << "-3";
    // uid 8 is uidOf(1, 0), not the caller's, so it is refused with "-2".
    QTest::newRow("another uid") << SchoolFixture::student1 << 1 << QByteArray(R"({"id":"%1","uid":8})") << "-2";
    QTest::newRow("student, a lesson without them")
        << SchoolFixture::student3 << 1 << QByteArray(R"({"id":"%1","uid":%2})") << "-2";
}

void tst_SchoolLessons::leaveLesson()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(QByteArray, bodyPattern);
    QFETCH(QString, status);
    // Only the two student accounts in the rows occur: student1 is 2001, and any other is 2003.
    const int userId = account == SchoolFixture::student1 ? 2001 : 2003;
    QByteArray body = bodyPattern;
    // The placeholders are filled on raw bytes, so the quoting in each pattern decides whether the
    // id is text or a number. For student1 the uid is 16009.
    body.replace("%1", QByteArray::number(m_school.lessonId(2))).replace("%2", QByteArray::number(uidOf(userId, role)));
    QCOMPARE(m_school.post(QStringLiteral("course/lesson/agoraLeave.json"), body, tokenOf(account, role)).status(),
             status);
}

void tst_SchoolLessons::staffCourseListPages_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<int>("first"); // index into the lessons by start
    QTest::addColumn<int>("count");
    // A page size of 2000 holds all twelve lessons.
    QTest::newRow("all on one page") << 1 << 2000 << 0 << 12;
    // Page 0 is served like page 1.
    QTest::newRow("page 0 is the first") << 0 << 2 << 0 << 2;
    QTest::newRow("second page of two") << 2 << 2 << 2 << 2;
    // Page 3 of size 5 covers indexes 10 to 14, but only 10 and 11 exist, so it holds 2.
    QTest::newRow("last page") << 3 << 5 << 10 << 2;
    // Page 7 of size 2 starts at index 12, past the twelve lessons. first is unused because count
    // is 0.
    QTest::newRow("past the end") << 7 << 2 << 0 << 0;
}

void tst_SchoolLessons::staffCourseListPages()
{
    QFETCH(int, page);
    QFETCH(int, pageSize);
    QFETCH(int, first);
    QFETCH(int, count);
    // The expected order is by start time, rebuilt from the snapshot.
    QVector<SchoolLesson> lessons = m_school.server().snapshot().lessons;
    std::sort(lessons.begin(), lessons.end(),
              [](const SchoolLesson& a, const SchoolLesson& b) { return a.startMs < b.startMs; });

    const SchoolFixture::Reply reply =
        m_school.postJson(QStringLiteral("course/employee/courselist.json"),
                          {{QStringLiteral("currentPage"), page}, {QStringLiteral("pageSize"), pageSize}},
                          tokenOf(SchoolFixture::staff, 3));
    QCOMPARE(reply.status(), QStringLiteral("1"));
    // total counts all lessons, whatever the page.
    QCOMPARE(reply.data().value(QStringLiteral("total")).toInt(), 12);
    const QJsonArray courses = reply.data().value(QStringLiteral("data")).toArray();
    QCOMPARE(courses.size(), count);
    for (int i = 0; i < count; ++i) {
        const QJsonObject course = courses.at(i).toObject();
        // The i-th course on the page must match the lesson at first + i in start order.
        const SchoolLesson& stored = lessons.at(first + i);
        QCOMPARE(course.value(QStringLiteral("lessonId")).toInt(), stored.tchLessonId);
        QCOMPARE(course.value(QStringLiteral("courseLessonName")).toString(), stored.name);
        QCOMPARE(course.value(QStringLiteral("courseType")).toString(), stored.type);
        QCOMPARE(course.value(QStringLiteral("courseWare")).toString(), QStringLiteral("[%1]").arg(stored.materialId));
        QCOMPARE(course.value(QStringLiteral("tchCourseId")).toInt(), stored.tchCourseId);
        QVERIFY(!course.value(QStringLiteral("teacherName")).toString().isEmpty());
        const QJsonArray students = course.value(QStringLiteral("studentList")).toArray();
        QCOMPARE(students.size(), stored.studentIds.size());
        for (const QJsonValue& student : students) {
            const QJsonObject object = student.toObject();
            // Each phone number is exactly 11 characters.
            QCOMPARE(object.value(QStringLiteral("phoneNum")).toString().size(), 11);
            QVERIFY(!object.value(QStringLiteral("studyConsultantName")).toString().isEmpty());
            QVERIFY(!object.value(QStringLiteral("studentStatus")).toString().isEmpty());
        }
    }
    // A page size of 0 is refused with "-3".
    QCOMPARE(m_school
                 .postJson(QStringLiteral("course/employee/courselist.json"),
                           {{QStringLiteral("currentPage"), 1}, {QStringLiteral("pageSize"), 0}},
                           tokenOf(SchoolFixture::staff, 3))
                 .status(),
             QStringLiteral("-3"));
}

void tst_SchoolLessons::materialInfo_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("materialId");
    QTest::addColumn<QString>("status");
    // Packages 501 to 503 belong to seeded lessons; 999 belongs to none.
    QTest::newRow("teacher, own lesson's package") << SchoolFixture::teacher << 0 << 501 << "1";
    QTest::newRow("student, own lesson's package") << SchoolFixture::student3 << 1 << 502 << "1";
    QTest::newRow("student, another lesson's package") << SchoolFixture::student3 << 1 << 501 << "-2";
    QTest::newRow("staff, any package") << SchoolFixture::staff << 3 << 503 << "1";
    QTest::newRow("unknown package") << SchoolFixture::teacher << 0 << 999 << "-4";
}

void tst_SchoolLessons::materialInfo()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, materialId);
    QFETCH(QString, status);
    const SchoolFixture::Reply reply = m_school.postJson(QStringLiteral("serve/course/file/getmaterial.json"),
                                                         {{QStringLiteral("id"), materialId}}, tokenOf(account, role));
    QCOMPARE(reply.status(), status);
    if (status != QLatin1String("1"))
        return;
    // zipUrl is fetched below and must be a zip file.
    const QString zipUrl = reply.data().value(QStringLiteral("zipUrl")).toString();
    QVERIFY(reply.data().value(QStringLiteral("fileName")).toString().endsWith(QLatin1String(".zip")));
    // "url" cut before its last "/" and followed by ".zip" is the same package.
    const QString url = reply.data().value(QStringLiteral("url")).toString();
    // Cutting "url" before its last slash and adding ".zip" must give zipUrl, e.g. ".../a/b" gives
    // ".../a.zip".
    QCOMPARE(url.left(url.lastIndexOf(QLatin1Char('/'))) + QStringLiteral(".zip"), zipUrl);
    const SchoolFixture::Reply package = m_school.get(zipUrl);
    QCOMPARE(package.httpStatus, 200);
    // The body must start with the zip local file header signature.
    QVERIFY(package.body.startsWith("PK\x03\x04"));
}

void tst_SchoolLessons::recordingReports_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QString>("status");
    QTest::newRow("teacher, video") << SchoolFixture::teacher << 0 << "serve/course/video/upload.json" << QByteArray()
                                    << "1";
    QTest::newRow("teacher, audio") << SchoolFixture::teacher << 0 << "serve/course/audio/upload.json"
                                    << QByteArray(R"(,"tchVideoId":7)") << "1";
    // An audio report without tchVideoId is refused with "-3".
    QTest::newRow("audio without its video id")
        << SchoolFixture::teacher << 0 << "serve/course/audio/upload.json" << QByteArray() << "-3";
    QTest::newRow("another teacher") << SchoolFixture::teacher2 << 0 << "serve/course/video/upload.json" << QByteArray()
                                     << "-2";
    // Only the lesson's own teacher may report a recording. A member student is refused with "-2".
    QTest::newRow("a student of the lesson")
        << SchoolFixture::student1 << 1 << "serve/course/video/upload.json" << QByteArray() << "-2";
}

void tst_SchoolLessons::recordingReports()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(QString, path);
    QFETCH(QByteArray, extra);
    QFETCH(QString, status);
    const int id = m_school.lessonId(1);
    // The data tag goes into the name with spaces turned to dashes, e.g. "teacher, video" becomes
    // "teacher,-video", so each row reports a distinct file and the checks below find only this
    // row's address.
    const QString fileName = QStringLiteral("2019-06-07-10-00-00-%1-%2.mp4")
                                 .arg(id)
                                 .arg(QTest::currentDataTag())
                                 .replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString key = QStringLiteral("/tolvane-record/video/%1/%2").arg(id).arg(fileName);
    const QString host = uploadNodeHost();
    // The multi-argument arg fills placeholders by number, not position: %1 key, %2 fileName, %3
    // id, %4 extra and %5 host. extra is empty or begins with a comma, so the JSON stays valid
    // either way.
    const QByteArray body = QStringLiteral(R"({"url":"%1","fileName":"%2","host":"%5/",)"
                                           R"("teacherLessonId":"%3","fileSize":1234%4})")
                                .arg(key, fileName, QString::number(id), QString::fromLatin1(extra), host)
                                .toUtf8();
    // The raw body is posted as built, with the teacherLessonId sent as text.
    QCOMPARE(m_school.post(path, body, tokenOf(account, role)).status(), status);

    const SchoolLesson stored = lesson(1);
    // The expected stored address is the host followed directly by key. The host is sent with a
    // trailing slash and key begins with one, so the check expects the slash not to be doubled.
    const QString address = host + key;
    const bool audio = path.contains(QLatin1String("audio"));
    // The address is present in the matching list exactly when the report was accepted; refused
    // rows leave neither list holding it.
    QCOMPARE((audio ? stored.audioFiles : stored.videoFiles).contains(address), status == QLatin1String("1"));
    // An accepted video must also reach the lesson detail as a member student sees it.
    if (status == QLatin1String("1") && !audio) {
        const QJsonObject detail = m_school
                                       .postJson(QStringLiteral("course/lesson/detail.json"),
                                                 {{QStringLiteral("id"), id}}, tokenOf(SchoolFixture::student1, 1))
                                       .data();
        bool listed = false;
        for (const QJsonValue& video :
             detail.value(QStringLiteral("lesson")).toObject().value(QStringLiteral("videoFiles")).toArray())
            listed = listed || video.toObject().value(QStringLiteral("wareUrl")).toString() == address;
        QVERIFY(listed);
    }
}

void tst_SchoolLessons::recordingReportFieldsAreBounded_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("chars");
    QTest::addColumn<QString>("status");
    QTest::newRow("url of 2048 characters") << "url" << 2048 << "1";
    QTest::newRow("url of 2049 characters") << "url" << 2049 << "-3";
    // 3 << 20 is 3,145,728 characters.
    QTest::newRow("url of 3 MiB") << "url" << (3 << 20) << "-3";
    QTest::newRow("fileName of 2049 characters") << "fileName" << 2049 << "-3";
    QTest::newRow("host of 2049 characters") << "host" << 2049 << "-3";
}

void tst_SchoolLessons::recordingReportFieldsAreBounded()
{
    QFETCH(QString, field);
    QFETCH(int, chars);
    QFETCH(QString, status);
    const int id = m_school.lessonId(1);
    QJsonObject body{{QStringLiteral("url"), QStringLiteral("/r/a.mp4")},
                     {QStringLiteral("fileName"), QStringLiteral("a.mp4")},
                     {QStringLiteral("host"), uploadNodeHost()},
                     {QStringLiteral("teacherLessonId"), QString::number(id)},
                     {QStringLiteral("fileSize"), 1}};
    // A url begins with a slash and the other fields are plain letters; the total length is
    // exactly chars, e.g. 2049 gives "/" followed by 2048 letters.
    const QString start = field == QLatin1String("url") ? QStringLiteral("/") : QString();
    const QString value = start + QString(chars - start.size(), QLatin1Char('v'));
    // Replaces one field of an otherwise valid body, so only that field's length decides the
    // outcome.
    body.insert(field, value);
    // The report count before the call shows whether a refusal left any report behind.
    const int reportsBefore = m_school.server().snapshot().reports.size();
    QCOMPARE(
        m_school.postJson(QStringLiteral("serve/course/video/upload.json"), body, tokenOf(SchoolFixture::teacher, 0))
            .status(),
        status);
    const SchoolData after = m_school.server().snapshot();
    bool stored = false;
    // Checks whether any stored video address contains the oversized value.
    for (const QString& address : after.lesson(id)->videoFiles)
        stored = stored || address.contains(value);
    QCOMPARE(stored, status == QLatin1String("1"));
    if (status != QLatin1String("1"))
        QCOMPARE(after.reports.size(), reportsBefore);
}

void tst_SchoolLessons::recordingReportHostIsAnUploadNode_data()
{
    QTest::addColumn<QString>("host"); // "{oss}", "{upyun}": the nodes' addresses; "{origin}": devcloud's
    QTest::addColumn<QString>("status");
    QTest::newRow("object storage node") << "{oss}"
                                         << "1";
    QTest::newRow("Upyun node") << "{upyun}"
                                << "1";
    // One trailing slash after a node's address is still accepted.
    QTest::newRow("object storage node with a slash") << "{oss}/"
                                                      << "1";
    QTest::newRow("a foreign https host") << "https://records.example"
                                          << "-3";
    QTest::newRow("javascript address") << "javascript:alert(1)//"
                                        << "-3";
    QTest::newRow("this origin") << "{origin}"
                                 << "-3";
    QTest::newRow("this origin's files") << "{origin}/files"
                                         << "-3";
    // A node's address with http instead of https is refused.
    QTest::newRow("a node's address over http") << "{http-oss}"
                                                << "-3";
    // Text appended directly after a node's address is refused.
    QTest::newRow("a node's address with more after it") << "{oss}x"
                                                         << "-3";
    // A node's address placed below another host is refused.
    QTest::newRow("a node's address below another host") << "https://records.example/{oss}"
                                                         << "-3";
    QTest::newRow("empty") << ""
                           << "-3";
}

// Students are given host and url as their lesson's recording: a teacher cannot send them elsewhere.
void tst_SchoolLessons::recordingReportHostIsAnUploadNode()
{
    QFETCH(QString, host);
    QFETCH(QString, status);
    // origin is baseUrl without its trailing slash, the form the host values take.
    QString origin = m_school.server().baseUrl();
    origin.chop(1);
    // The placeholders are replaced with live addresses. "{http-oss}" becomes the first node's
    // address with "https:" swapped for "http:".
    host.replace(QStringLiteral("{http-oss}"),
                 QString(uploadNodeHost(0)).replace(QStringLiteral("https:"), QStringLiteral("http:")))
        .replace(QStringLiteral("{oss}"), uploadNodeHost(0))
        .replace(QStringLiteral("{upyun}"), uploadNodeHost(1))
        .replace(QStringLiteral("{origin}"), origin);
    const int id = m_school.lessonId(1);
    // The url carries the data tag, so each row reports a distinct file.
    const QString url = QStringLiteral("/tolvane-record/video/%1/%2.mp4")
                            .arg(id)
                            .arg(QTest::currentDataTag())
                            .replace(QLatin1Char(' '), QLatin1Char('-'));
    const SchoolFixture::Reply reply =
        m_school.postJson(QStringLiteral("serve/course/video/upload.json"),
                          {{QStringLiteral("url"), url},
                           {QStringLiteral("fileName"), url.section(QLatin1Char('/'), -1)},
                           {QStringLiteral("host"), host},
                           {QStringLiteral("teacherLessonId"), QString::number(id)},
                           {QStringLiteral("fileSize"), 1}},
                          tokenOf(SchoolFixture::teacher, 0));
    QCOMPARE(reply.status(), status);
    bool stored = false;
    // Matched by ending, since the stored address starts with whatever host the row sent.
    for (const QString& address : lesson(1).videoFiles)
        stored = stored || address.endsWith(url);
    QCOMPARE(stored, status == QLatin1String("1"));
}

void tst_SchoolLessons::logReport()
{
    // Student 2 reports a log for lesson 1, claiming the type "student".
    const SchoolFixture::Reply reply =
        m_school.postJson(QStringLiteral("serve/debugLog/report.json"),
                          {{QStringLiteral("userType"), userType(1)},
                           {QStringLiteral("lessonId"), m_school.lessonId(1)},
                           {QStringLiteral("logUrl"), QStringLiteral("https://logs/a.zip")}},
                          tokenOf(SchoolFixture::student2, 1));
    QCOMPARE(reply.status(), QStringLiteral("1"));
    // The newest report is the last one in the snapshot.
    const QVector<QJsonObject> reports = m_school.server().snapshot().reports;
    QVERIFY(!reports.isEmpty());
    QCOMPARE(reports.last().value(QStringLiteral("kind")).toString(), QStringLiteral("log"));
    // userId comes from the token (2002), since the body carries none.
    QCOMPARE(reports.last().value(QStringLiteral("userId")).toInt(), 2002);
    QCOMPARE(reports.last().value(QStringLiteral("logUrl")).toString(), QStringLiteral("https://logs/a.zip"));
}

void tst_SchoolLessons::logReportRefusals_data()
{
    QTest::addColumn<QString>("who"); // relative to seeded lesson 1
    QTest::addColumn<QString>("claimedType");
    QTest::addColumn<QString>("lesson"); // "1", "2" (another of the week's lessons) or "missing"
    // The full length of the log address; 0 sends an empty one.
    QTest::addColumn<int>("logUrlChars");
    QTest::addColumn<QString>("status");
    QTest::newRow("student of the lesson") << "member student"
                                           << "student"
                                           << "1" << 40 << "1";
    QTest::newRow("teacher of the lesson") << "member teacher"
                                           << "teacher"
                                           << "1" << 40 << "1";
    QTest::newRow("staff") << "staff"
                           << "employee"
                           << "1" << 40 << "1";
    QTest::newRow("log address of 2048 characters") << "member student"
                                                    << "student"
                                                    << "1" << 2048 << "1";
    QTest::newRow("student not in the lesson") << "outside student"
                                               << "student"
                                               << "1" << 40 << "-2";
    QTest::newRow("teacher of another lesson") << "outside teacher"
                                               << "teacher"
                                               << "1" << 40 << "-2";
    QTest::newRow("no such lesson") << "member student"
                                    << "student"
                                    << "missing" << 40 << "-4";
    QTest::newRow("student claiming to be a teacher") << "member student"
                                                      << "teacher"
                                                      << "1" << 40 << "-2";
    QTest::newRow("teacher claiming to be staff") << "member teacher"
                                                  << "employee"
                                                  << "1" << 40 << "-2";
    QTest::newRow("log address of 2049 characters") << "member student"
                                                    << "student"
                                                    << "1" << 2049 << "-3";
    QTest::newRow("log address of 3 MiB") << "member student"
                                          << "student"
                                          << "1" << (3 << 20) << "-3";
    QTest::newRow("empty log address") << "member student"
                                       << "student"
                                       << "1" << 0 << "-3";
}

void tst_SchoolLessons::logReportRefusals()
{
    QFETCH(QString, who);
    QFETCH(QString, claimedType);
    QFETCH(QString, lesson);
    QFETCH(int, logUrlChars);
    QFETCH(QString, status);

    // this-> is needed because the QFETCH above declared a local named lesson, which hides the
    // member function.
    const SchoolLesson first = this->lesson(1);
    QVERIFY(!first.studentIds.isEmpty());
    const SchoolData data = m_school.server().snapshot();
    QString account;
    int role = 0;
    // Picks the first user in the snapshot whose relation to lesson 1 fits the row, and takes the
    // role from that user's record for the login.
    for (const SchoolUser& user : data.users) {
        const bool member = SchoolData::takesPart(user, first);
        if ((who == QLatin1String("member student") && user.role == SchoolUser::Student && member) ||
            (who == QLatin1String("outside student") && user.role == SchoolUser::Student && !member) ||
            (who == QLatin1String("member teacher") && user.role == SchoolUser::Teacher && member) ||
            (who == QLatin1String("outside teacher") && user.role == SchoolUser::Teacher && !member) ||
            (who == QLatin1String("staff") && user.role == SchoolUser::Staff)) {
            account = user.account;
            role = user.role;
            break;
        }
    }
    // If no user fits the row, the test fails with the row's description.
    QVERIFY2(!account.isEmpty(), qPrintable(who));
    // 999999 is used as an id that no seeded lesson has.
    const int lessonId = lesson == QLatin1String("missing") ? 999999 : m_school.lessonId(lesson.toInt());
    QString logUrl = QStringLiteral("https://logs.test/");
    // The 18-character prefix is padded with 'a' to exactly logUrlChars characters: 40 gives 22
    // letters and 2049 gives 2031. 0 gives an empty string, and qMax guards lengths shorter than
    // the prefix.
    logUrl = logUrlChars == 0 ? QString() : logUrl + QString(qMax(0, logUrlChars - logUrl.size()), QLatin1Char('a'));
    const int reportsBefore = data.reports.size();
    // Read from the same pre-call snapshot. An accepted report takes exactly one id, and a refused
    // one takes none.
    const int nextBefore = data.nextReportId;

    const SchoolFixture::Reply reply = m_school.postJson(QStringLiteral("serve/debugLog/report.json"),
                                                         {{QStringLiteral("userType"), claimedType},
                                                          {QStringLiteral("lessonId"), lessonId},
                                                          {QStringLiteral("logUrl"), logUrl}},
                                                         tokenOf(account, role));
    QCOMPARE(reply.status(), status);
    const SchoolData after = m_school.server().snapshot();
    if (status == QLatin1String("1")) {
        QCOMPARE(after.nextReportId, nextBefore + 1);
        // The newest report is last in the list.
        QCOMPARE(after.reports.last().value(QStringLiteral("logUrl")).toString(), logUrl);
        QCOMPARE(after.reports.last().value(QStringLiteral("lessonId")).toInt(), lessonId);
    } else {
        QCOMPARE(after.nextReportId, nextBefore);
        QCOMPARE(after.reports.size(), reportsBefore);
    }
}

void tst_SchoolLessons::logReportLeavesTheStateFileAlone()
{
    // Every report used to rewrite the whole state with every report in it, so each one cost more
    // than the last; a report is one line appended to the journal now.
    const QString state = QDir(m_school.dataDir()).filePath(QStringLiteral("school-state.json"));
    const QString journal = QDir(m_school.dataDir()).filePath(QStringLiteral("school-reports.jsonl"));
    const QString token = tokenOf(SchoolFixture::student2, 1);
    // One report first, so the journal exists.
    QCOMPARE(m_school
                 .postJson(QStringLiteral("serve/debugLog/report.json"),
                           {{QStringLiteral("userType"), userType(1)},
                            {QStringLiteral("lessonId"), m_school.lessonId(1)},
                            {QStringLiteral("logUrl"), QStringLiteral("https://logs.test/first.zip")}},
                           token)
                 .status(),
             QStringLiteral("1"));
    // The state file's inode after the first report; a rewrite through a temporary file would
    // change it.
    const quint64 stateInode = inodeOf(state);
    QVERIFY(stateInode != 0);
    // The journal's line count after the first report is the baseline for the five that follow.
    const int linesBefore = lineCount(journal);
    QVERIFY(linesBefore >= 1);
    // 18 + 2000 = 2018 characters, under the 2048 limit, so each of the five reports is accepted
    // and sizeable.
    const QString logUrl = QStringLiteral("https://logs.test/") + QString(2000, QLatin1Char('x'));
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(m_school
                     .postJson(QStringLiteral("serve/debugLog/report.json"),
                               {{QStringLiteral("userType"), userType(1)},
                                {QStringLiteral("lessonId"), m_school.lessonId(1)},
                                {QStringLiteral("logUrl"), logUrl}},
                               token)
                     .status(),
                 QStringLiteral("1"));
    }
    // The state file must not have been replaced.
    QCOMPARE(inodeOf(state), stateInode);
    // Each report adds exactly one journal line.
    QCOMPARE(lineCount(journal), linesBefore + 5);
    QFile stateFile(state);
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    // The content check also catches a rewrite made in place, which would keep the inode.
    QVERIFY(!stateFile.readAll().contains("logs.test"));
}

void tst_SchoolLessons::reportsSurviveARestart()
{
    // Uses its own fixture, so stopping and starting it leaves the shared school running.
    SchoolFixture school;
    QVERIFY(school.start());
    const QString token = school.login(SchoolFixture::student2, 1);
    QVERIFY(!token.isEmpty());
    QCOMPARE(school
                 .postJson(QStringLiteral("serve/debugLog/report.json"),
                           {{QStringLiteral("userType"), userType(1)},
                            {QStringLiteral("lessonId"), school.lessonId(1)},
                            {QStringLiteral("logUrl"), QStringLiteral("https://logs.test/kept.zip")}},
                           token)
                 .status(),
             QStringLiteral("1"));
    const SchoolData before = school.server().snapshot();
    // Stopped and started on the same data folder, so the reports must come back from disk.
    school.stop();
    QVERIFY(school.start());
    const SchoolData after = school.server().snapshot();
    // The reports are compared whole, together with the next id, so a restart neither loses nor
    // renumbers them.
    QCOMPARE(after.reports, before.reports);
    QCOMPARE(after.nextReportId, before.nextReportId);
}

// Runs the tests with a QCoreApplication and no GUI. The moc include is needed because this
// Q_OBJECT class is declared in the .cpp file.
QTEST_GUILESS_MAIN(tst_SchoolLessons)
#include "tst_schoollessons.moc"
