#include "SchoolSeed.h"

#include "SamplePictures.h"
#include "SchoolData.h"
#include "SchoolSecrets.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QTime>

namespace {

constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;

// Every lesson's poster is one of the sample pictures, drawn at start.
static_assert(SchoolSeed::lessonsPerGeneration <= SamplePictures::posterCount, "a seeded lesson without its poster");

const QString kTeacher = QStringLiteral("teacher@tolvane.test");
const QString kTeacher2 = QStringLiteral("teacher2@tolvane.test");
const QString kStudent1 = QStringLiteral("student1@tolvane.test");
const QString kStudent2 = QStringLiteral("student2@tolvane.test");
const QString kStudent3 = QStringLiteral("student3@tolvane.test");
const QString kStaff = QStringLiteral("staff@tolvane.test");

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

QString md5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

qint64 birthday(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(12, 0)).toMSecsSinceEpoch();
}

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
    user.avatar = SchoolData::localUrl(QStringLiteral("files/pictures/avatar-student-%1.png").arg(id - Student1 + 1));
    return user;
}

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
    QJsonObject record{{QStringLiteral("id"), id},
                       {QStringLiteral("teacherLessonId"), tchLessonId},
                       {QStringLiteral("tchId"), teacherId},
                       {QStringLiteral("stdId"), studentId},
                       {QStringLiteral("submittedAt"), double(submittedMs)}};
    const char* const scores[] = {"vocabulary", "expression", "grammar", "listening", "speech", "pronunciation",
                                  "interaction"};
    int score = 1;
    for (const char* key : scores)
        record.insert(QLatin1String(key), score++ % 5 + 1);
    auto group = [](const QString& prefix, int count, const QString& text) {
        QJsonObject texts;
        for (int i = 1; i <= count; ++i)
            texts.insert(prefix + QString::number(i), i == 1 ? text : QString());
        return texts;
    };
    record.insert(QStringLiteral("commentDto"),
                  QJsonObject{{QStringLiteral("general_Description"),
                               group(QStringLiteral("general_Description_"), 4, QStringLiteral("Friendly and curious"))},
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
    return {kTeacher, kTeacher2, kStudent1, kStudent2, kStudent3, kStaff};
}

void SchoolSeed::seedSchool(SchoolData* data, const SchoolSecrets& secrets)
{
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

void SchoolSeed::scheduleWeek(SchoolData* data, qint64 nowMs)
{
    const int generation = ++data->generation;
    data->lessons.clear();
    const qint64 base = nowMs - nowMs % kMinuteMs;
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
    for (const Slot& slot : schedule) {
        SchoolLesson lesson;
        lesson.generation = generation;
        lesson.tchLessonId = tchLessonId(generation, slot.number);
        lesson.lessonId = 20000 + 100 * generation + slot.number;
        lesson.tchCourseId = 30000 + 10 * generation + slot.course;
        lesson.name = slot.name;
        lesson.englishName = slot.name;
        lesson.courseName =
            slot.type == QLatin1String("regular") ? QStringLiteral("Regular English") : QStringLiteral("Trial English");
        lesson.courseLevel = QStringLiteral("Level %1").arg(slot.course);
        lesson.type = slot.type;
        lesson.poster = SchoolData::localUrl(QStringLiteral("files/") + SamplePictures::posterPath(slot.number));
        lesson.materialId = slot.materialId;
        lesson.startMs = base + slot.startOffsetMs;
        lesson.endMs = lesson.startMs + slot.lengthMs;
        lesson.teacherId = slot.teacherId;
        lesson.studentIds = slot.studentIds;
        const bool over = lesson.endMs <= nowMs;
        const QString plain = over ? QStringLiteral("normal") : QStringLiteral("wait");
        lesson.teacherStatus = slot.teacherStatus.isEmpty() ? plain : slot.teacherStatus;
        for (int i = 0; i < slot.studentIds.size(); ++i)
            lesson.studentStatus.insert(slot.studentIds.at(i), slot.studentStatuses.value(i, plain));
        if (slot.number == 1)
            lesson.previewPage = SchoolData::localUrl(QStringLiteral("files/courseware/preview.html"));
        if (slot.recorded)
            lesson.videoFiles.append(SchoolData::localUrl(QStringLiteral("files/recordings/sample-recording.mp4")));
        data->lessons.append(lesson);
    }
    // One trial and one regular lesson come with their evaluations stored; lessons 2 and 4 have none.
    const qint64 submitted = base - 2 * kDayMs;
    data->trialComments.append(
        trialEvaluation(data->nextId++, tchLessonId(generation, 7), Teacher1, Student2, submitted));
    data->regularComments.append(
        regularEvaluation(data->nextId++, tchLessonId(generation, 8), Teacher1, Student1, submitted));
}
