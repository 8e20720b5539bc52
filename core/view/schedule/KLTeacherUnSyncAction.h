#pragma once

#include <QString>

// The one pending courseware preview or class entry of the lesson controller.
struct KLTeacherUnSyncAction
{
    unsigned char type = 0; // 0 courseware preview, 1 class entry
    int tchLessonId = 0;    // 0: nothing pending
    int materialId = 0;
    QString channelKey;   // once fetched
    QString lessonDetail; // the whole lesson detail reply, once fetched

    // Keeps type.
    void reset()
    {
        tchLessonId = 0;
        materialId = 0;
        channelKey.clear();
        lessonDetail.clear();
    }
};
