/*
 * Builds one staff course from one entry of the course-list reply, including its student list.
 * Keys that are missing convert to empty strings or zero, so a bare object gives a course with
 * lessonId 0 and no students.
 */
#include "KLSuperCourseInfo.h"

#include "KLScheduleReply.h"

#include <QJsonArray>

KLSuperCourseInfo KLSuperCourseInfo::fromJson(const QJsonObject& course)
{
    KLSuperCourseInfo info;
    info.courseLessonName = course.value(QStringLiteral("courseLessonName")).toString();
    info.courseType = course.value(QStringLiteral("courseType")).toString();
    // The key is "courseWare" here (capital W); the material id comes from its text through
    // KLScheduleReply.
    info.materialId = KLScheduleReply::materialIdFromText(course.value(QStringLiteral("courseWare")).toString());
    // Times go through roundedMs, while the student delegate uses truncatedMs for its times.
    info.startTime = KLScheduleReply::roundedMs(course.value(QStringLiteral("startTime")));
    info.endTime = KLScheduleReply::roundedMs(course.value(QStringLiteral("endTime")));
    info.lessonId = course.value(QStringLiteral("lessonId")).toInt();
    info.tchCourseId = course.value(QStringLiteral("tchCourseId")).toInt();
    info.teacherName = course.value(QStringLiteral("teacherName")).toString();
    info.teacherStatus = course.value(QStringLiteral("teacherStatus")).toString();
    for (const QJsonValue& value : course.value(QStringLiteral("studentList")).toArray()) {
        const QJsonObject student = value.toObject();
        KLSuperUserInfo user;
        user.englishName = student.value(QStringLiteral("englishName")).toString();
        user.phoneNum = student.value(QStringLiteral("phoneNum")).toString();
        user.studentStatus = student.value(QStringLiteral("studentStatus")).toString();
        user.studyConsultantName = student.value(QStringLiteral("studyConsultantName")).toString();
        user.name = student.value(QStringLiteral("name")).toString();
        // Students keep the reply's order; the painter shows only the first two, and only when
        // there are one or two.
        info.students.append(user);
    }
    return info;
}
