#pragma once

#include <QMetaType>
#include <QString>

// One local class recording, as the recordings tab lists it and its row shows it. A plain value;
// the path identifies the recording everywhere.
struct KLVideoRecordInfo
{
    QString folder;    // name of the folder that holds the file: the teacher-lesson id
    QString path;      // absolute path of the file
    int failCount = 0; // failed upload attempts
    int state = -1;    // a KLVideoUploadStates value
};

Q_DECLARE_METATYPE(KLVideoRecordInfo)
