#pragma once

#include <QString>

// One student of a staff course-list entry. Plain value.
struct KLSuperUserInfo
{
    QString englishName;
    QString name;
    QString phoneNum;
    QString studyConsultantName;
    QString studentStatus; // attendance key, see KLSuperCourseDelegate
};
