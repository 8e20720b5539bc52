#include "KLDirDeleteThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Hidden entries are not listed; System brings dangling symbolic links, which Qt hides otherwise.
QFileInfoList visibleEntries(const QString& folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
}

bool isRealFolder(const QFileInfo& info)
{
    return info.isDir() && !info.isSymLink();
}

} // namespace

KLDirDeleteThread::KLDirDeleteThread()
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void KLDirDeleteThread::setFolderList(QStringList folders)
{
    m_folders = std::move(folders);
}

void KLDirDeleteThread::run()
{
    m_total = 0;
    for (const QString& folder : qAsConst(m_folders)) {
        m_total += enumFiles(folder);
    }
    emit onEnumFileTotalNums(m_total);

    for (const QString& folder : qAsConst(m_folders)) {
        rmdir(folder);
    }
    emit onDeleteComplete();
}

// Counts exactly the entries that rmdir will remove one by one, so the progress ends at the total.
int KLDirDeleteThread::enumFiles(const QString& folder)
{
    if (folder.isEmpty()) {
        return 0;
    }
    const QFileInfo info(folder);
    if (info.isSymLink()) {
        return 1;
    }
    if (!info.isDir()) {
        return 0;
    }
    int count = 0;
    for (const QFileInfo& entry : visibleEntries(folder)) {
        count += isRealFolder(entry) ? enumFiles(entry.absoluteFilePath()) : 1;
    }
    return count;
}

bool KLDirDeleteThread::rmdir(const QString& folder)
{
    if (folder.isEmpty()) {
        return false;
    }
    const QFileInfo info(folder);
    if (info.isSymLink()) {
        // A link given as a folder is removed itself; what it points at belongs to someone else.
        return removeEntry(info.absoluteFilePath());
    }
    if (!info.isDir()) {
        return true;
    }
    for (const QFileInfo& entry : visibleEntries(folder)) {
        if (isRealFolder(entry)) {
            rmdir(entry.absoluteFilePath());
        } else {
            removeEntry(entry.absoluteFilePath());
        }
    }
    return QDir().rmpath(info.absoluteFilePath());
}

bool KLDirDeleteThread::removeEntry(const QString& path)
{
    ++m_deleted;
    emit onDeleteFileNumsChanged(m_deleted, m_total);
    // unlink(): a link goes, its target stays.
    return QFile::remove(path);
}
