#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

// One lesson of the schedule: a teacher-lesson (the class a teacher gives, its id names the live
// channel) of a course lesson, with its students, courseware and recordings. Plain value.
struct SchoolLesson
{
    int lessonId = 0;    // the course lesson
    int tchLessonId = 0; // the teacher-lesson; the live channel is its decimal text
    int tchCourseId = 0; // the teacher-course it belongs to
    int generation = 0;  // the devcloud start that scheduled it
    QString name;
    QString englishName;
    QString courseName;
    QString courseLevel;
    QString type;        // "regular" or "experience" (a trial lesson)
    QString poster;      // stored picture address (see SchoolData::publicUrl)
    QString previewPage; // stored address of the preview page; empty: none
    int materialId = 0;
    qint64 startMs = 0;
    qint64 endMs = 0;
    int teacherId = 0;
    QVector<int> studentIds;
    QStringList videoFiles; // addresses of uploaded class recordings
    QStringList audioFiles;
    QString teacherStatus;            // attendance key ("wait", "inclass", "temp_leave", ...)
    QMap<int, QString> studentStatus; // student id to attendance key

    bool hasStudent(int studentId) const { return studentIds.contains(studentId); }
    bool isRegular() const { return type == QLatin1String("regular"); }

    QJsonObject toJson() const;
    static SchoolLesson fromJson(const QJsonObject& object);
};
