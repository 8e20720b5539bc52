#pragma once

#include <QString>

// One lesson of the teacher's list as the materials tab shows it; a plain value shared by the tab and
// its rows.
struct KLCoursewareInfo
{
    QString name;        // the lesson's name, shown in the row
    int materialId = 0;  // the courseware package, the material manager's key
    int tchLessonId = 0; // carried along; neither the tab nor the rows use it
};
