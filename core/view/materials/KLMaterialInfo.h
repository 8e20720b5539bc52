#pragma once

#include <QMetaType>
#include <QString>

// The record of one courseware package (a material): where it comes from, where it lies on disk, how far
// its preparation got. A plain value, copied out to callers by KLMaterialManager.
struct KLMaterialInfo
{
    // Preparation states, as stored in `state`.
    enum State
    {
        Known = 0,         // known, nothing done
        InfoRequested = 1, // the package's address was asked for
        Preparing = 2,     // the address is known; preparation runs
        InfoFailed = 3,    // the address request, or copying the player files, failed or was stopped
        Downloading = 4,   // downloading; stays so while the zip is unpacked and converted
        Complete = 5,      // ready to open at htmlPath
        Failed = 6         // download, unpacking or conversion failed or was stopped
    };

    QString url;         // "url" of the address reply, as received
    QString downloadUrl; // the address the package zip is downloaded from
    QString zipPath;     // material download folder + "/<id>.zip"
    QString htmlPath;    // material folder + "/<id>/template.html"
    int materialId = 0;
    QString name;          // base name of the reply's "fileName"
    int state = Known;     // a State
    float progress = 0.0f; // download progress, 0 to 1, resumed bytes included

    // The file name without folders and without everything from its first '.': "a/lesson.part2.zip" gives
    // "lesson".
    static QString baseName(const QString& fileName);
};

Q_DECLARE_METATYPE(KLMaterialInfo)
