#pragma once

#include "KLSuperUserInfo.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QVector>

// One course lesson of the staff course list. Plain value, handed to the row painter as a variant.
struct KLSuperCourseInfo
{
    QString courseLessonName;
    QString courseType; // starting with "r" in any case: a regular course
    int tchCourseId = 0;
    int materialId = 0;
    int lessonId = 0; // entered as the teacher-lesson id
    qint64 startTime = 0;
    qint64 endTime = 0;
    QString teacherName;
    QString teacherStatus;
    QVector<KLSuperUserInfo> students;

    static KLSuperCourseInfo fromJson(const QJsonObject& course);
    bool isRegular() const { return courseType.startsWith(QLatin1Char('r'), Qt::CaseInsensitive); }
};

Q_DECLARE_METATYPE(KLSuperCourseInfo)
