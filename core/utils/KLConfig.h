#pragma once

#include <QString>
#include <QVariant>

// Static helpers for the program's files: the data folders, the settings file config.ini, an MD5
// digest and recursive folder creation and deletion. No state of its own beyond a test override of the
// data root; every call opens what it needs, so any thread may call them.
//
// The per-edition folders live under the platform's application data location, whose last two
// components are the organisation and the application name (set at start-up from the role file). The
// organisation folder, shared by the three editions, is that location without its last component.
// Every folder getter creates the folder (and missing parents) and returns it without a trailing "/".
class KLConfig
{
public:
    // Per-edition folders.
    static QString appDataPath();
    static QString materialBasePath(); // appData + "/courseware"
    static QString materialPath();     // appData + "/courseware/material"
    static QString materialTempPath(); // appData + "/courseware/download"
    static QString logPath();          // appData + "/log"
    static QString tempPath();         // appData + "/temp"

    // Folders shared by the editions of one organisation.
    static QString orgDataPath();
    static QString recordPath();      // org + "/Record"
    static QString videoCachePath();  // org + "/Record-cache"
    static QString downloadPath();    // org + "/download"
    static QString materialOldPath(); // org + "/download/ppt"
    static QString iniPath();         // org + "/config/config.ini" (folder created, file not)
    static QString dbPath();          // org + "/config/config.db" (folder created, file not)

    // Makes sure the folder and its missing parents exist; returns the path. Failures are not
    // reported: the caller's first file operation in it fails instead.
    static QString mkdir(const QString& path);

    // config.ini, key "section/entry"; each call opens and closes the file, so a value set is on disk
    // when setIniValue returns. A missing key reads as an invalid QVariant.
    static void setIniValue(const QString& key, const QVariant& value);
    static QVariant getIniValue(const QString& key);
    static void removeIniValue(const QString& key);

    // MD5 of the UTF-8 bytes, 32 lower-case hex digits.
    static QString toMD5(QString text);

    // True when the folder is missing or lists no visible entry (hidden files do not count).
    static bool isDirEmpty(const QString& path);
    // Deletes the folder's visible files and subfolders (symbolic links are removed as links, never
    // entered; a folder on another mount inside it is left in place, KLMountBoundDelete), then the
    // folder and every parent this leaves empty. False for an empty path or when
    // the folder could not be removed (for instance because hidden entries remain); true when missing.
    static bool rmdir(const QString& path);

    static float devicePixelRatioF(); // always 1.0
    static void setDevicePixelF(float factor);

    // Test seam: when not empty, used in place of the platform's application data location. Its last
    // component then stands for the application folder.
    static void setAppDataPathOverride(const QString& path);
};
