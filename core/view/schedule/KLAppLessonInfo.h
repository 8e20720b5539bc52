#pragma once

#include "KLAppUserInfo.h"

#include <QString>
#include <QStringList>
#include <QVector>

// One lesson of a schedule list, as the lists build it from the API's replies and the rows show it.
// Plain value: copies are independent.
struct KLAppLessonInfo
{
    QString name;
    int id = -1; // the lesson id; -1 none
    int materialId = 0;
    int tchLessonId = 0;  // the teacher-lesson: key of the detail, entry, preview and evaluations; the channel
    qint64 startTime = 0; // ms since the epoch
    qint64 endTime = 0;   // ms since the epoch
    QString posterUrl;
    QString courseLevel;
    QString previewUrl;           // the student list's preview page; empty: none
    bool hasDetail = false;       // the student list merged the lesson detail
    bool isRegular = false;       // the teacher list: the detail's "type" is "regular"
    QVector<KLAppUserInfo> users; // the teacher first, then the students in reply order
    QStringList videoFiles;       // addresses of the lesson's recordings
};
