/*
 * Converts a lesson to and from the JSON object the state file holds, one key per field; startMs
 * and endMs travel as "startTime" and "endTime". fromJson tolerates missing keys, leaving zeros,
 * empty texts and empty lists, so a partial object still yields a lesson.
 */
#include "SchoolLesson.h"

#include <QJsonArray>

namespace {

QJsonArray toArray(const QStringList& texts)
{
    QJsonArray array;
    for (const QString& text : texts)
        array.append(text);
    return array;
}

// Items that are not strings become empty strings rather than being dropped, so positions in the
// list are kept.
QStringList toTexts(const QJsonValue& value)
{
    QStringList texts;
    for (const QJsonValue& item : value.toArray())
        texts.append(item.toString());
    return texts;
}

} // namespace

QJsonObject SchoolLesson::toJson() const
{
    QJsonArray students;
    for (int id : studentIds)
        students.append(id);
    // JSON object keys must be strings, so each student id is written as its decimal text, e.g. 42
    // becomes "42"; QMap yields them in ascending id order.
    QJsonObject statuses;
    for (auto it = studentStatus.cbegin(); it != studentStatus.cend(); ++it)
        statuses.insert(QString::number(it.key()), it.value());
    // Millisecond times go out as JSON numbers, which are doubles; any value below 2^53, which
    // covers epoch milliseconds, converts back exactly.
    return QJsonObject{{QStringLiteral("lessonId"), lessonId},
                       {QStringLiteral("tchLessonId"), tchLessonId},
                       {QStringLiteral("tchCourseId"), tchCourseId},
                       {QStringLiteral("generation"), generation},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("englishName"), englishName},
                       {QStringLiteral("courseName"), courseName},
                       {QStringLiteral("courseLevel"), courseLevel},
                       {QStringLiteral("type"), type},
                       {QStringLiteral("poster"), poster},
                       {QStringLiteral("previewPage"), previewPage},
                       {QStringLiteral("materialId"), materialId},
                       {QStringLiteral("startTime"), double(startMs)},
                       {QStringLiteral("endTime"), double(endMs)},
                       {QStringLiteral("teacherId"), teacherId},
                       {QStringLiteral("studentIds"), students},
                       {QStringLiteral("videoFiles"), toArray(videoFiles)},
                       {QStringLiteral("audioFiles"), toArray(audioFiles)},
                       {QStringLiteral("teacherStatus"), teacherStatus},
                       {QStringLiteral("studentStatus"), statuses}};
}

SchoolLesson SchoolLesson::fromJson(const QJsonObject& object)
{
    SchoolLesson lesson;
    lesson.lessonId = object.value(QStringLiteral("lessonId")).toInt();
    lesson.tchLessonId = object.value(QStringLiteral("tchLessonId")).toInt();
    lesson.tchCourseId = object.value(QStringLiteral("tchCourseId")).toInt();
    lesson.generation = object.value(QStringLiteral("generation")).toInt();
    lesson.name = object.value(QStringLiteral("name")).toString();
    lesson.englishName = object.value(QStringLiteral("englishName")).toString();
    lesson.courseName = object.value(QStringLiteral("courseName")).toString();
    lesson.courseLevel = object.value(QStringLiteral("courseLevel")).toString();
    lesson.type = object.value(QStringLiteral("type")).toString();
    lesson.poster = object.value(QStringLiteral("poster")).toString();
    lesson.previewPage = object.value(QStringLiteral("previewPage")).toString();
    lesson.materialId = object.value(QStringLiteral("materialId")).toInt();
    // Truncating the double to qint64 restores the exact millisecond for any value toJson wrote.
    lesson.startMs = qint64(object.value(QStringLiteral("startTime")).toDouble());
    lesson.endMs = qint64(object.value(QStringLiteral("endTime")).toDouble());
    lesson.teacherId = object.value(QStringLiteral("teacherId")).toInt();
    // Ids that are not integers read as 0.
    for (const QJsonValue& id : object.value(QStringLiteral("studentIds")).toArray())
        lesson.studentIds.append(id.toInt());
    lesson.videoFiles = toTexts(object.value(QStringLiteral("videoFiles")));
    lesson.audioFiles = toTexts(object.value(QStringLiteral("audioFiles")));
    lesson.teacherStatus = object.value(QStringLiteral("teacherStatus")).toString();
    const QJsonObject statuses = object.value(QStringLiteral("studentStatus")).toObject();
    // A key that is not decimal text reads as student 0; several such keys collapse into one
    // entry, the last in key order winning.
    for (auto it = statuses.begin(); it != statuses.end(); ++it)
        lesson.studentStatus.insert(it.key().toInt(), it.value().toString());
    return lesson;
}
