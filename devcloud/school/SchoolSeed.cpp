/*
 * Builds the school's seed data and its week of lessons, and decides at each start whether the
 * stored week can stay. seedSchool fills empty user and material lists. scheduleWeek picks a week
 * number with nextGeneration, lays out twelve lessons with weekOf relative to the current minute,
 * and appends two stored evaluations. keepOrScheduleWeek and keepsWeek both rest on weekFault,
 * which rebuilds the expected week from the stored first lesson's start and compares it lesson by
 * lesson, letting only attendance and recordings differ within bounds. Every lesson and course id
 * comes from the week number through the SchoolSeed id helpers, so one week's ids share one block.
 */
#include "SchoolSeed.h"

#include "SamplePictures.h"
#include "SchoolData.h"
#include "SchoolLog.h"
#include "SchoolSecrets.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QTime>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace {

// Offsets in the schedule are in milliseconds and are added to epoch-millisecond times, hence
// qint64.
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;
// The last minute of the year 9999: a stored week's first time is checked against it before any
// arithmetic, so that a hand-edited time cannot overflow.
constexpr qint64 kLatestBaseMs = 253402300740000;
// Bounds of what the services add to a stored lesson during its week.
constexpr int kMaxStatusLength = 64;
constexpr int kMaxRecordings = 256;
constexpr int kMaxAddressLength = 4096;

// Every lesson's poster is one of the sample pictures, drawn at start.
static_assert(SchoolSeed::lessonsPerGeneration <= SamplePictures::posterCount, "a seeded lesson without its poster");

// Logins of the seeded accounts. accountNames() hands the same six to SchoolSecrets, and account()
// looks up each one's password by its login.
const QString kTeacher = QStringLiteral("teacher@tolvane.test");
const QString kTeacher2 = QStringLiteral("teacher2@tolvane.test");
const QString kStudent1 = QStringLiteral("student1@tolvane.test");
const QString kStudent2 = QStringLiteral("student2@tolvane.test");
const QString kStudent3 = QStringLiteral("student3@tolvane.test");
const QString kStaff = QStringLiteral("staff@tolvane.test");

// Fixed ids of the seeded users and packages. The schedule refers to them, and weekFault checks
// that each lesson's teacher, students and package still resolve in data with the right role.
enum Ids
{
    Teacher1 = 1001,
    Teacher2 = 1002,
    Student1 = 2001,
    Student2 = 2002,
    Student3 = 2003,
    Staff1 = 3001,
    MaterialGreetings = 501,
    MaterialColours = 502,
    MaterialAnimals = 503
};

// Lowercase hex digest of the text's UTF-8 bytes; only this digest of each first password is put
// on the user.
QString md5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Milliseconds since the epoch at noon local time of the given day, as QDateTime reads a date and
// time given without a zone.
qint64 birthday(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch();
}

// Fills only the fields that every account shares. The password comes from secrets by login, so
// the seeded digest matches what SchoolSecrets holds for that login.
SchoolUser account(int id, int role, const QString& login, const SchoolSecrets& secrets)
{
    SchoolUser user;
    user.id = id;
    user.role = role;
    user.account = login;
    user.passwordMd5 = md5(secrets.password(login));
    return user;
}

SchoolUser student(int id, const QString& login, const QString& phone, const QString& name, const QString& englishName,
                   const QString& sex, qint64 birthdayMs, int age, const QString& grade, const SchoolSecrets& secrets)
{
    SchoolUser user = account(id, SchoolUser::Student, login, secrets);
    user.phone = phone;
    user.name = name;
    user.englishName = englishName;
    user.sex = sex;
    user.birthdayMs = birthdayMs;
    user.age = age;
    user.grade = grade;
    user.school = QStringLiteral("实验小学");
    user.address = QStringLiteral("长安街 1 号");
    user.studentLevel = QStringLiteral("LV2");
    user.provinceCode = QStringLiteral("110000");
    user.cityCode = QStringLiteral("110100");
    user.areaCode = QStringLiteral("110101");
    user.studyConsultantName = QStringLiteral("Grace");
    // The avatar number comes from the id: Student1 (2001) gives avatar-student-1 and Student3
    // (2003) gives avatar-student-3.
    user.avatar = SchoolData::localUrl(QStringLiteral("files/pictures/avatar-student-%1.png").arg(id - Student1 + 1));
    return user;
}

// One row of the week's schedule. number is the lesson's place, 1 to 12, which feeds the id
// helpers and the poster. course is 1 to 4 and feeds tchCourseId. startOffsetMs is relative to the
// week's base minute and is negative for lessons already past.
struct Slot
{
    int number;
    QString name;
    QString type;
    int course;
    int materialId;
    qint64 startOffsetMs;
    qint64 lengthMs;
    int teacherId;
    QVector<int> studentIds;
    bool recorded;
    // Attendance as the back office would have it; empty: "normal" once over, "wait" before.
    QString teacherStatus;
    QStringList studentStatuses; // in the order of studentIds
};

// A stored trial evaluation with every field the form has.
QJsonObject trialEvaluation(int id, int tchLessonId, int teacherId, int studentId, qint64 submittedMs)
{
    // submittedAt goes in as a double, the number type QJsonValue holds; epoch milliseconds stay
    // exact at that size.
    QJsonObject record{{QStringLiteral("id"), id},
                       {QStringLiteral("teacherLessonId"), tchLessonId},
                       {QStringLiteral("tchId"), teacherId},
                       {QStringLiteral("stdId"), studentId},
                       {QStringLiteral("submittedAt"), double(submittedMs)}};
    const char* const scores[] = {"vocabulary", "expression",    "grammar",    "listening",
                                  "speech",     "pronunciation", "interaction"};
    // Scores cycle through 1 to 5: score++ % 5 + 1 gives vocabulary 2, expression 3, grammar 4,
    // listening 5, speech 1, pronunciation 2 and interaction 3.
    int score = 1;
    for (const char* key : scores)
        record.insert(QLatin1String(key), score++ % 5 + 1);
    // Builds the keys prefix1 to prefixN and puts the text only under the first.
    // group("suggestion_", 5, ...) yields suggestion_1 filled and suggestion_2 to suggestion_5
    // empty.
    auto group = [](const QString& prefix, int count, const QString& text) {
        QJsonObject texts;
        for (int i = 1; i <= count; ++i)
            texts.insert(prefix + QString::number(i), i == 1 ? text : QString());
        return texts;
    };
    record.insert(QStringLiteral("commentDto"),
                  QJsonObject{{QStringLiteral("general_Description"), group(QStringLiteral("general_Description_"), 4,
                                                                            QStringLiteral("Friendly and curious"))},
                              {QStringLiteral("learning_Content"),
                               group(QStringLiteral("learning_Content_"), 5, QStringLiteral("Family words"))},
                              {QStringLiteral("suggestion"),
                               group(QStringLiteral("suggestion_"), 5, QStringLiteral("Read aloud daily"))},
                              {QStringLiteral("unit"), QStringLiteral("Unit 2")},
                              {QStringLiteral("suitable_level"), QStringLiteral("Level 1")},
                              {QStringLiteral("ending_words"), QStringLiteral("See you soon")}});
    return record;
}

QJsonObject regularEvaluation(int id, int tchLessonId, int teacherId, int studentId, qint64 submittedMs)
{
    // The shorter regular form: three fixed comments beside the same ids and submission time as
    // the trial form.
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("teacherLessonId"), tchLessonId},
                       {QStringLiteral("tchId"), teacherId},
                       {QStringLiteral("stdId"), studentId},
                       {QStringLiteral("learnComment"), QStringLiteral("Food and drink words")},
                       {QStringLiteral("goodComment"), QStringLiteral("Clear pronunciation")},
                       {QStringLiteral("betterComment"), QStringLiteral("Longer answers")},
                       {QStringLiteral("submittedAt"), double(submittedMs)}};
}

} // namespace

QStringList SchoolSeed::accountNames()
{
    // The server passes this list, in this order, to SchoolSecrets::ensure, so every login seeded
    // below has a password.
    return {kTeacher, kTeacher2, kStudent1, kStudent2, kStudent3, kStaff};
}

void SchoolSeed::seedSchool(SchoolData* data, const SchoolSecrets& secrets)
{
    // Accounts are seeded only into an empty user list. A list that has any user is left
    // untouched, even when it lacks some of the six accounts.
    if (data->users.isEmpty()) {
        SchoolUser teacher = account(Teacher1, SchoolUser::Teacher, kTeacher, secrets);
        teacher.firstName = QStringLiteral("Maren");
        teacher.avatar = SchoolData::localUrl(QStringLiteral("files/pictures/avatar-teacher-1.png"));
        SchoolUser teacher2 = account(Teacher2, SchoolUser::Teacher, kTeacher2, secrets);
        teacher2.firstName = QStringLiteral("Jonas");
        teacher2.avatar = SchoolData::localUrl(QStringLiteral("files/pictures/avatar-teacher-2.png"));
        SchoolUser staff = account(Staff1, SchoolUser::Staff, kStaff, secrets);
        staff.name = QStringLiteral("Staff");
        data->users = {
            teacher,
            teacher2,
            student(Student1, kStudent1, QStringLiteral("13800000001"), QStringLiteral("王小明"), QStringLiteral("Tom"),
                    QStringLiteral("male"), birthday(2015, 3, 12), 9, QStringLiteral("三年级"), secrets),
            student(Student2, kStudent2, QStringLiteral("13800000002"), QStringLiteral("李小红"),
                    QStringLiteral("Lily"), QStringLiteral("female"), birthday(2016, 7, 1), 8, QStringLiteral("二年级"),
                    secrets),
            student(Student3, kStudent3, QStringLiteral("13800000003"), QStringLiteral("张伟"), QStringLiteral("Ben"),
                    QStringLiteral("male"), birthday(2014, 11, 23), 10, QStringLiteral("四年级"), secrets),
            staff};
    }
    // Data folders from before each lesson had its own package name one shared package, which is no
    // longer made; their materials are seeded again.
    bool sharedPackage = false;
    // Looks for any material still pointing at the old shared package path. One such entry is
    // enough to replace the whole list.
    for (const SchoolMaterial& material : qAsConst(data->materials))
        sharedPackage = sharedPackage || material.relativePath == QLatin1String("courseware/sample-lesson.zip");
    if (data->materials.isEmpty() || sharedPackage) {
        // Each lesson's own package (CoursewarePackage makes them).
        data->materials = {
            {MaterialGreetings, QStringLiteral("Greetings.zip"), QStringLiteral("courseware/greetings.zip")},
            {MaterialColours, QStringLiteral("Colours.zip"), QStringLiteral("courseware/colours.zip")},
            {MaterialAnimals, QStringLiteral("Animals.zip"), QStringLiteral("courseware/animals.zip")}};
    }
}

namespace {

// The lessons of generation's week, scheduled at base (a whole minute); their attendance as at nowMs.
QVector<SchoolLesson> weekOf(int generation, qint64 base, qint64 nowMs)
{
    // The twelve slots in number order. weekFault rebuilds this same list and expects the stored
    // lessons to match it, so a change here makes older stored weeks fail their check and get
    // replaced.
    const QVector<Slot> schedule = {
        {1,
         QStringLiteral("Greetings"),
         QStringLiteral("regular"),
         1,
         MaterialGreetings,
         5 * kMinuteMs,
         30 * kMinuteMs,
         Teacher1,
         {Student1, Student2},
         false,
         {},
         {}},
        {2,
         QStringLiteral("Colours"),
         QStringLiteral("experience"),
         2,
         MaterialColours,
         -2 * kHourMs,
         30 * kMinuteMs,
         Teacher1,
         {Student1},
         false,
         {},
         {}},
        {3,
         QStringLiteral("Animals"),
         QStringLiteral("regular"),
         1,
         MaterialAnimals,
         kDayMs,
         45 * kMinuteMs,
         Teacher1,
         {Student1, Student2, Student3},
         false,
         {},
         {}},
        {4,
         QStringLiteral("Numbers"),
         QStringLiteral("regular"),
         1,
         MaterialGreetings,
         -kDayMs,
         30 * kMinuteMs,
         Teacher1,
         {Student2},
         true,
         {},
         {}},
        {5,
         QStringLiteral("Shapes"),
         QStringLiteral("experience"),
         3,
         MaterialColours,
         3 * kHourMs,
         30 * kMinuteMs,
         Teacher2,
         {Student3},
         false,
         {},
         {}},
        // The rest of the week, with attendance of every kind the staff page labels.
        {6,
         QStringLiteral("Weather"),
         QStringLiteral("regular"),
         1,
         MaterialAnimals,
         -2 * kDayMs,
         45 * kMinuteMs,
         Teacher1,
         {Student1, Student3},
         true,
         QStringLiteral("late"),
         {QStringLiteral("absent"), QStringLiteral("leaveEarly")}},
        {7,
         QStringLiteral("Family"),
         QStringLiteral("experience"),
         2,
         MaterialGreetings,
         -3 * kDayMs,
         30 * kMinuteMs,
         Teacher1,
         {Student2},
         true,
         QString(),
         {QStringLiteral("student_absent")}},
        {8,
         QStringLiteral("Food"),
         QStringLiteral("regular"),
         1,
         MaterialColours,
         -kDayMs - 3 * kHourMs,
         30 * kMinuteMs,
         Teacher1,
         {Student1},
         true,
         QString(),
         {QStringLiteral("temp_leave")}},
        {9,
         QStringLiteral("Toys"),
         QStringLiteral("regular"),
         1,
         MaterialAnimals,
         2 * kDayMs,
         30 * kMinuteMs,
         Teacher1,
         {Student2, Student3},
         false,
         QStringLiteral("teacher_ask_leave"),
         {QStringLiteral("student_ask_leave"), QStringLiteral("wait")}},
        {10,
         QStringLiteral("Clothes"),
         QStringLiteral("experience"),
         3,
         MaterialGreetings,
         3 * kDayMs,
         30 * kMinuteMs,
         Teacher2,
         {Student1},
         false,
         QStringLiteral("cancel"),
         {QStringLiteral("cancel")}},
        {11,
         QStringLiteral("Sports"),
         QStringLiteral("regular"),
         4,
         MaterialColours,
         kDayMs + 2 * kHourMs,
         30 * kMinuteMs,
         Teacher2,
         {Student2},
         false,
         QStringLiteral("teacher_on_leave"),
         {QStringLiteral("student_on_leave")}},
        {12,
         QStringLiteral("Music"),
         QStringLiteral("regular"),
         4,
         MaterialAnimals,
         -10 * kMinuteMs,
         45 * kMinuteMs,
         Teacher2,
         {Student3},
         false,
         QStringLiteral("inclass"),
         {QStringLiteral("inclass")}},
    };
    QVector<SchoolLesson> lessons;
    for (const Slot& slot : schedule) {
        SchoolLesson lesson;
        lesson.generation = generation;
        // Ids come from the week number and the slot. In week 42, slot 7 gets teacher-lesson id
        // 4207 and course-lesson id 4227, and its course 2 gets course id 4242.
        lesson.tchLessonId = SchoolSeed::tchLessonId(generation, slot.number);
        lesson.lessonId = SchoolSeed::lessonId(generation, slot.number);
        lesson.tchCourseId = SchoolSeed::tchCourseId(generation, slot.course);
        lesson.name = slot.name;
        lesson.englishName = slot.name;
        // Only the type "regular" gives Regular English; every other type, here "experience", is
        // named a trial course.
        lesson.courseName =
            slot.type == QLatin1String("regular") ? QStringLiteral("Regular English") : QStringLiteral("Trial English");
        lesson.courseLevel = QStringLiteral("Level %1").arg(slot.course);
        lesson.type = slot.type;
        // The poster is chosen by slot number, which the static_assert above keeps within the
        // sample pictures.
        lesson.poster = SchoolData::localUrl(QStringLiteral("files/") + SamplePictures::posterPath(slot.number));
        lesson.materialId = slot.materialId;
        // Example: base 10:00 and slot 2's offset of -2 hours give a start at 08:00 and an end at
        // 08:30.
        lesson.startMs = base + slot.startOffsetMs;
        lesson.endMs = lesson.startMs + slot.lengthMs;
        lesson.teacherId = slot.teacherId;
        lesson.studentIds = slot.studentIds;
        // With base 10:00 and nowMs 10:00:30, slot 1 (10:05 to 10:35) is not over and gets "wait".
        // Slot 4 ended at 09:30 the day before, so it gets "normal".
        const bool over = lesson.endMs <= nowMs;
        const QString plain = over ? QStringLiteral("normal") : QStringLiteral("wait");
        lesson.teacherStatus = slot.teacherStatus.isEmpty() ? plain : slot.teacherStatus;
        for (int i = 0; i < slot.studentIds.size(); ++i)
            lesson.studentStatus.insert(slot.studentIds.at(i), slot.studentStatuses.value(i, plain));
        // Only the first lesson carries the preview page. scheduledPartFault compares it, so a
        // stored week must keep it exactly.
        if (slot.number == 1)
            lesson.previewPage = SchoolData::localUrl(QStringLiteral("files/courseware/preview.html"));
        // Recorded slots (4, 6, 7 and 8) start with the one sample recording; changedPartFault
        // later lets the list change within bounds.
        if (slot.recorded)
            lesson.videoFiles.append(SchoolData::localUrl(QStringLiteral("files/recordings/sample-recording.mp4")));
        lessons.append(lesson);
    }
    return lessons;
}

// Where a stored lesson may differ from the one scheduled: what the services change during a week.
QString changedPartFault(const SchoolLesson& lesson)
{
    // A value fits when it is non-empty and at most maxLength characters long, so an empty status
    // or address is also a fault.
    const auto fits = [](const QString& text, int maxLength) { return !text.isEmpty() && text.size() <= maxLength; };
    if (!fits(lesson.teacherStatus, kMaxStatusLength))
        return QStringLiteral("the teacher's attendance");
    // The attendance map's keys, in the order keys() gives them, must equal the sorted member ids:
    // no student may gain or lose an attendance entry.
    QVector<int> attending = lesson.studentStatus.keys().toVector();
    QVector<int> members = lesson.studentIds;
    std::sort(members.begin(), members.end());
    if (attending != members)
        return QStringLiteral("whose attendance it holds");
    for (const QString& status : lesson.studentStatus) {
        if (!fits(status, kMaxStatusLength))
            return QStringLiteral("a student's attendance");
    }
    // Video and audio lists get the same checks: at most kMaxRecordings entries, each a non-empty
    // address within kMaxAddressLength.
    for (const QStringList* files : {&lesson.videoFiles, &lesson.audioFiles}) {
        if (files->size() > kMaxRecordings)
            return QStringLiteral("the number of its recordings");
        for (const QString& file : *files) {
            if (!fits(file, kMaxAddressLength))
                return QStringLiteral("a recording's address");
        }
    }
    return QString();
}

QString scheduledPartFault(const SchoolLesson& stored, const SchoolLesson& scheduled)
{
    // Every comparison is made when the list is built, and the loop then names the first failing
    // part in this order. For example, a different name with matching ids reports "name". The
    // teacher-lesson id is not listed because the caller finds the stored lesson by it. Attendance
    // and recordings are left to changedPartFault.
    const std::initializer_list<std::pair<const char*, bool>> parts = {
        {"course lesson", stored.lessonId == scheduled.lessonId},
        {"course", stored.tchCourseId == scheduled.tchCourseId},
        {"week", stored.generation == scheduled.generation},
        {"name", stored.name == scheduled.name && stored.englishName == scheduled.englishName},
        {"course name", stored.courseName == scheduled.courseName && stored.courseLevel == scheduled.courseLevel},
        {"type", stored.type == scheduled.type},
        {"pictures", stored.poster == scheduled.poster && stored.previewPage == scheduled.previewPage},
        {"package", stored.materialId == scheduled.materialId},
        {"times", stored.startMs == scheduled.startMs && stored.endMs == scheduled.endMs},
        {"teacher", stored.teacherId == scheduled.teacherId},
        {"students", stored.studentIds == scheduled.studentIds},
    };
    for (const auto& part : parts) {
        if (!part.second)
            return QString::fromLatin1(part.first);
    }
    return QString();
}

} // namespace

bool SchoolSeed::keepOrScheduleWeek(SchoolData* data, qint64 nowMs, int lowestGeneration)
{
    // A data folder with no lessons and week number 0 has never had a week, so one is scheduled
    // without a fault being logged.
    if (data->lessons.isEmpty() && data->generation == 0) {
        scheduleWeek(data, nowMs, lowestGeneration);
        qCInfo(lcSchool).noquote() << QStringLiteral("scheduled a week: lessons %1 to %2")
                                          .arg(tchLessonId(data->generation, 1))
                                          .arg(tchLessonId(data->generation, lessonsPerGeneration));
        return false;
    }
    // Any fault drops the whole stored week, not just the lesson that differs.
    const QString fault = weekFault(*data);
    if (!fault.isEmpty()) {
        qCWarning(lcSchool).noquote() << QStringLiteral("the stored week is not one devcloud made (%1): it is "
                                                        "dropped and a new week is scheduled")
                                             .arg(fault);
        scheduleWeek(data, nowMs, lowestGeneration);
        return false;
    }
    // The latest end decides. In the schedule that is lesson 10's, three days and 30 minutes after
    // the base, so a week is kept for about that long.
    qint64 lastEndMs = 0;
    for (const SchoolLesson& lesson : qAsConst(data->lessons))
        lastEndMs = qMax(lastEndMs, lesson.endMs);
    if (lastEndMs <= nowMs) {
        // Taken before the call only for the log, since scheduleWeek replaces data->generation.
        const int over = data->generation;
        scheduleWeek(data, nowMs, lowestGeneration);
        qCInfo(lcSchool).noquote() << QStringLiteral("every lesson of the stored week (lessons %1 to %2) is over: "
                                                     "scheduled a new week, lessons %3 to %4")
                                          .arg(tchLessonId(over, 1))
                                          .arg(tchLessonId(over, lessonsPerGeneration))
                                          .arg(tchLessonId(data->generation, 1))
                                          .arg(tchLessonId(data->generation, lessonsPerGeneration));
        return false;
    }
    qCInfo(lcSchool).noquote() << QStringLiteral("kept the stored week: lessons %1 to %2")
                                      .arg(tchLessonId(data->generation, 1))
                                      .arg(tchLessonId(data->generation, lessonsPerGeneration));
    return true;
}

bool SchoolSeed::keepsWeek(const SchoolData& data, qint64 nowMs)
{
    // The same three tests as keepOrScheduleWeek, without changing data. The two must agree, since
    // the server relies on this one to tell whether a start needs a new week number.
    if ((data.lessons.isEmpty() && data.generation == 0) || !weekFault(data).isEmpty())
        return false;
    qint64 lastEndMs = 0;
    for (const SchoolLesson& lesson : qAsConst(data.lessons))
        lastEndMs = qMax(lastEndMs, lesson.endMs);
    return lastEndMs > nowMs;
}

QString SchoolSeed::weekFault(const SchoolData& data)
{
    const int generation = data.generation;
    // Out-of-range week numbers are refused first, so the id helpers used below stay within int.
    if (generation < 1 || generation > maxGeneration)
        return QStringLiteral("its week number %1 is out of range").arg(generation);
    if (data.lessons.size() != lessonsPerGeneration)
        return QStringLiteral("it holds %1 lessons, not %2").arg(data.lessons.size()).arg(lessonsPerGeneration);
    // The first lesson fixes the base time, and every other lesson's expected times follow from
    // that base.
    const SchoolLesson* first = data.lesson(tchLessonId(generation, 1));
    if (!first)
        return QStringLiteral("lesson %1 is missing").arg(tchLessonId(generation, 1));
    // The week was scheduled 5 minutes before its first lesson, on a whole minute. Checked before the
    // subtraction: a stored time may be anything a qint64 holds.
    if (first->startMs < 5 * kMinuteMs || first->startMs > kLatestBaseMs)
        return QStringLiteral("lesson %1 has no time of this era").arg(first->tchLessonId);
    // Example: a first lesson at 10:05:00 gives base 10:00:00. One at 10:05:30 leaves 30000 ms
    // past a whole minute and is refused.
    const qint64 base = first->startMs - 5 * kMinuteMs;
    if (base % kMinuteMs != 0)
        return QStringLiteral("lesson %1 does not start on a whole minute").arg(first->tchLessonId);
    // Rebuilds the week with nowMs equal to base. The statuses this sets are never compared, as
    // scheduledPartFault leaves attendance out.
    for (const SchoolLesson& scheduled : weekOf(generation, base, base)) {
        const SchoolLesson* stored = data.lesson(scheduled.tchLessonId);
        if (!stored)
            return QStringLiteral("lesson %1 is missing").arg(scheduled.tchLessonId);
        // Scheduled parts are checked before the changeable ones, so a lesson wrong in both
        // reports the scheduled part.
        QString part = scheduledPartFault(*stored, scheduled);
        if (part.isEmpty())
            part = changedPartFault(*stored);
        if (!part.isEmpty())
            return QStringLiteral("lesson %1 differs in its %2").arg(scheduled.tchLessonId).arg(part);
        // By now the stored ids equal the scheduled ones, so these checks only find whether the
        // seeded users and package are still in data with their roles.
        const SchoolUser* teacher = data.user(stored->teacherId);
        if (!teacher || teacher->role != SchoolUser::Teacher)
            return QStringLiteral("the teacher of lesson %1 is no teacher of the school").arg(scheduled.tchLessonId);
        for (int id : stored->studentIds) {
            const SchoolUser* student = data.user(id);
            if (!student || student->role != SchoolUser::Student)
                return QStringLiteral("a student of lesson %1 is no student of the school").arg(scheduled.tchLessonId);
        }
        if (!data.material(stored->materialId))
            return QStringLiteral("the package of lesson %1 is missing").arg(scheduled.tchLessonId);
    }
    return QString();
}

int SchoolSeed::nextGeneration(int lastGeneration, qint64 nowMs, int lowestGeneration)
{
    // A number out of range (a state file or record edited by hand, a clock set far off) takes no part.
    const auto fits = [](qint64 generation) { return generation >= 1 && generation <= maxGeneration; };
    // Starts at 1, and each fitting candidate can only raise it, so the result is the largest
    // candidate that fits, or 1.
    qint64 generation = 1;
    // Computed in qint64 so lastGeneration + 1 cannot overflow. At lastGeneration equal to
    // maxGeneration it does not fit and is skipped.
    if (fits(qint64(lastGeneration) + 1))
        generation = lastGeneration + 1;
    // Minutes since kIdEpochMs: a clock 3 minutes 20 seconds past it gives 3, and with
    // lastGeneration 5 the week is still 6. A clock before the epoch skips this step.
    if (nowMs >= kIdEpochMs && fits((nowMs - kIdEpochMs) / kMinuteMs))
        generation = qMax(generation, (nowMs - kIdEpochMs) / kMinuteMs);
    if (fits(lowestGeneration))
        generation = qMax(generation, qint64(lowestGeneration));
    return int(generation);
}

void SchoolSeed::scheduleWeek(SchoolData* data, qint64 nowMs, int lowestGeneration)
{
    // The week's number may have been edited apart from its lessons: their ids count as well.
    int last = data->generation >= 1 && data->generation <= maxGeneration ? data->generation : 0;
    for (const SchoolLesson& lesson : qAsConst(data->lessons)) {
        // A lesson's week is its teacher-lesson id divided by 100, so id 4207 belongs to week 42.
        // Ids whose week lies outside 1 to maxGeneration are ignored.
        const int of = lesson.tchLessonId / idsPerGeneration;
        if (of >= 1 && of <= maxGeneration)
            last = qMax(last, of);
    }
    data->generation = nextGeneration(last, nowMs, lowestGeneration);
    const int generation = data->generation;
    // Rounds nowMs down to the minute: 10:00:42.500 gives base 10:00:00, so lesson 1 starts at
    // 10:05:00 and weekFault can recover the base from it.
    const qint64 base = nowMs - nowMs % kMinuteMs;
    // Replaces every stored lesson, whatever its week. Default statuses follow the unrounded
    // nowMs.
    data->lessons = weekOf(generation, base, nowMs);
    // One trial and one regular lesson come with their evaluations stored; lessons 2 and 4 have none.
    const qint64 submitted = base - 2 * kDayMs;
    // Each evaluation takes its id from data->nextId, which advances once per record. Evaluations
    // from earlier weeks stay in both lists.
    data->trialComments.append(
        trialEvaluation(data->nextId++, tchLessonId(generation, 7), Teacher1, Student2, submitted));
    data->regularComments.append(
        regularEvaluation(data->nextId++, tchLessonId(generation, 8), Teacher1, Student1, submitted));
}
