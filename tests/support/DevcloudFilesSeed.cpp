/*
 * Copies files prepared once into a new devcloud data folder's files folder so devcloud finds them
 * already made.
 */
#include "DevcloudFilesSeed.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool DevcloudFilesSeed::copyInto(const QString& dataDir)
{
    const QString prepared = qEnvironmentVariable("TOLVANE_TEST_DEVCLOUD_FILES");
    const QDir target(QDir(dataDir).filePath(QStringLiteral("files")));
    // An existing files folder is left alone, so the prepared set is never mixed into one devcloud
    // has filled.
    if (prepared.isEmpty() || !QFileInfo(prepared).isDir() || target.exists())
        return false;
    const QDir source(prepared);
    QDirIterator it(prepared, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Each file keeps its path below the prepared folder, e.g. prepared/a/b.png lands at
        // dataDir/files/a/b.png.
        const QString to = target.filePath(source.relativeFilePath(it.next()));
        if (!QDir().mkpath(QFileInfo(to).absolutePath()) || !QFile::copy(it.filePath(), to)) {
            // A part copied is worse than none: devcloud would keep a half set of packages.
            QDir(target).removeRecursively();
            return false;
        }
    }
    return true;
}
