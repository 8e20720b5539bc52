/*
 * Looks up accounts, lessons and materials by linear scans over SchoolData's vectors, keeps the
 * report list bounded, and converts the state to and from JSON. Lookups return pointers into the
 * vectors, so an append or removal there may invalidate a pointer taken earlier. toJson writes
 * everything but the reports; fromJson reads every section, including reports of older files, and
 * rebuilds both id counters so new ids stay below maxId.
 */
#include "SchoolData.h"

#include <QJsonArray>

// The first user with that id wins; ids are not checked for uniqueness here.
SchoolUser* SchoolData::user(int id)
{
    for (SchoolUser& candidate : users) {
        if (candidate.id == id)
            return &candidate;
    }
    return nullptr;
}

const SchoolUser* SchoolData::user(int id) const
{
    for (const SchoolUser& candidate : users) {
        if (candidate.id == id)
            return &candidate;
    }
    return nullptr;
}

// Account names match ignoring letter case; the phone alternative applies only to students and
// needs an exact, non-empty phone. An empty login never matches, even an account with an empty
// name, and the first match in users order wins.
const SchoolUser* SchoolData::userByLogin(const QString& login, int role) const
{
    if (login.isEmpty())
        return nullptr;
    for (const SchoolUser& candidate : users) {
        if (candidate.role != role)
            continue;
        if (candidate.account.compare(login, Qt::CaseInsensitive) == 0 ||
            (role == SchoolUser::Student && !candidate.phone.isEmpty() && candidate.phone == login))
            return &candidate;
    }
    return nullptr;
}

// Exact match only; an empty phone returns null rather than a student who has no phone.
SchoolUser* SchoolData::studentByPhone(const QString& phone)
{
    for (SchoolUser& candidate : users) {
        if (candidate.role == SchoolUser::Student && !phone.isEmpty() && candidate.phone == phone)
            return &candidate;
    }
    return nullptr;
}

// Keyed by tchLessonId, the teacher-lesson, not by the course lesson's lessonId.
SchoolLesson* SchoolData::lesson(int tchLessonId)
{
    for (SchoolLesson& candidate : lessons) {
        if (candidate.tchLessonId == tchLessonId)
            return &candidate;
    }
    return nullptr;
}

const SchoolLesson* SchoolData::lesson(int tchLessonId) const
{
    for (const SchoolLesson& candidate : lessons) {
        if (candidate.tchLessonId == tchLessonId)
            return &candidate;
    }
    return nullptr;
}

const SchoolMaterial* SchoolData::material(int id) const
{
    for (const SchoolMaterial& candidate : materials) {
        if (candidate.id == id)
            return &candidate;
    }
    return nullptr;
}

// Any role other than teacher or student yields false.
bool SchoolData::takesPart(const SchoolUser& user, const SchoolLesson& lesson)
{
    if (user.role == SchoolUser::Teacher)
        return lesson.teacherId == user.id;
    if (user.role == SchoolUser::Student)
        return lesson.hasStudent(user.id);
    return false;
}

// Example: with 500 reports held, the 501st append is followed by removing the single oldest at
// index 0, leaving the newest 500. The counter keeps rising as old reports drop, so an id is not
// handed out twice.
int SchoolData::addReport(QJsonObject report)
{
    const int id = nextReportId++;
    report.insert(QStringLiteral("id"), id);
    reports.append(report);
    if (reports.size() > maxReports)
        reports.remove(0, reports.size() - maxReports);
    return id;
}

QString SchoolData::publicUrl(const QString& stored, const QString& baseUrl)
{
    if (stored.startsWith(QLatin1String("local:")))
        return baseUrl + stored.mid(6);
    return stored;
}

namespace {

// T must provide toJson(); used for users, lessons and materials.
template <typename T> QJsonArray toArray(const QVector<T>& items)
{
    QJsonArray array;
    for (const T& item : items)
        array.append(item.toJson());
    return array;
}

QJsonArray toArray(const QVector<QJsonObject>& objects)
{
    QJsonArray array;
    for (const QJsonObject& object : objects)
        array.append(object);
    return array;
}

// A value that is not an array gives an empty list; items that are not objects become empty
// objects.
QVector<QJsonObject> toObjects(const QJsonValue& value)
{
    QVector<QJsonObject> objects;
    for (const QJsonValue& item : value.toArray())
        objects.append(item.toObject());
    return objects;
}

} // namespace

// The version is written as 1 but fromJson does not read it; reports and nextReportId are left
// out.
QJsonObject SchoolData::toJson() const
{
    return QJsonObject{{QStringLiteral("version"), 1},
                       {QStringLiteral("generation"), generation},
                       {QStringLiteral("nextId"), nextId},
                       {QStringLiteral("users"), toArray(users)},
                       {QStringLiteral("lessons"), toArray(lessons)},
                       {QStringLiteral("materials"), toArray(materials)},
                       {QStringLiteral("trialComments"), toArray(trialComments)},
                       {QStringLiteral("regularComments"), toArray(regularComments)}};
}

SchoolData SchoolData::fromJson(const QJsonObject& object)
{
    SchoolData data;
    data.generation = object.value(QStringLiteral("generation")).toInt();
    // A missing nextId defaults to 1, and zero or negative values are raised to 1.
    data.nextId = qMax(1, object.value(QStringLiteral("nextId")).toInt(1));
    for (const QJsonValue& item : object.value(QStringLiteral("users")).toArray())
        data.users.append(SchoolUser::fromJson(item.toObject()));
    for (const QJsonValue& item : object.value(QStringLiteral("lessons")).toArray())
        data.lessons.append(SchoolLesson::fromJson(item.toObject()));
    for (const QJsonValue& item : object.value(QStringLiteral("materials")).toArray())
        data.materials.append(SchoolMaterial::fromJson(item.toObject()));
    data.trialComments = toObjects(object.value(QStringLiteral("trialComments")));
    data.regularComments = toObjects(object.value(QStringLiteral("regularComments")));
    // Each new evaluation takes the next id: one near the end of int (a file edited by hand) would
    // overflow. Past the bound it follows the evaluations held instead.
    if (data.nextId > maxId) {
        // Example: with evaluation ids 5 and 9 the scan leaves nextId at 10; ids that are zero,
        // negative, missing or at least maxId are skipped, and with no usable id it stays 1.
        data.nextId = 1;
        for (const QVector<QJsonObject>* comments : {&data.trialComments, &data.regularComments}) {
            for (const QJsonObject& comment : *comments) {
                const int id = comment.value(QStringLiteral("id")).toInt();
                if (id > 0 && id < maxId)
                    data.nextId = qMax(data.nextId, id + 1);
            }
        }
    }
    // nextReportId starts at 1 and ends one past the highest report id below maxId, e.g. ids 3 and
    // 7 give 8.
    data.reports = toObjects(object.value(QStringLiteral("reports")));
    for (const QJsonObject& report : data.reports) {
        const int id = report.value(QStringLiteral("id")).toInt();
        if (id < maxId)
            data.nextReportId = qMax(data.nextReportId, id + 1);
    }
    return data;
}
