/*
 * Prepares a sample package folder: the archive's files are written under the folder, then every
 * file of the html folder beside the program is copied over them, replacing files of the same
 * name. Each step stops at its first failure and returns false, leaving behind what it already
 * wrote.
 */
#include "SamplePackage.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <quazip.h>
#include <quazipfile.h>

namespace {

bool unpack(const QString& zipPath, const QString& target)
{
    QuaZip zip(zipPath);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        // Entries whose names end in a slash are folders and are skipped; the folders a file needs
        // are made from its own path below.
        if (name.endsWith(QLatin1Char('/')))
            continue;
        QuaZipFile entry(&zip);
        const QString path = QDir(target).filePath(name);
        QFile out(path);
        if (!entry.open(QIODevice::ReadOnly) || !QDir().mkpath(QFileInfo(path).absolutePath()) ||
            !out.open(QIODevice::WriteOnly) || out.write(entry.readAll()) < 0)
            return false;
    }
    return true;
}

bool copyOver(const QString& source, const QString& target)
{
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString to = QDir(target).filePath(QDir(source).relativeFilePath(file));
        // QFile::copy does not overwrite, so an existing file is removed first.
        QFile::remove(to);
        if (!QDir().mkpath(QFileInfo(to).absolutePath()) || !QFile::copy(file, to))
            return false;
    }
    return true;
}

} // namespace

namespace EngineSuite {

bool preparePackage(const QString& zipPath, const QString& folder)
{
    return unpack(zipPath, folder) &&
           copyOver(QCoreApplication::applicationDirPath() + QStringLiteral("/html"), folder);
}

} // namespace EngineSuite
