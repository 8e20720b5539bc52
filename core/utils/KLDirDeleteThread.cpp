#include "KLDirDeleteThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVector>
#include <QtDebug>

#include <sys/stat.h>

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

KLDirDeleteThread::KLDirDeleteThread() : m_deviceOf(&KLDirDeleteThread::deviceOfPath)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void KLDirDeleteThread::setFolderList(QStringList folders)
{
    m_folders = std::move(folders);
}

void KLDirDeleteThread::setDeviceOf(DeviceOf deviceOf)
{
    m_deviceOf = deviceOf ? std::move(deviceOf) : DeviceOf(&KLDirDeleteThread::deviceOfPath);
}

quint64 KLDirDeleteThread::deviceOfPath(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return kUnknownDevice;
    }
    return quint64(info.st_dev);
}

void KLDirDeleteThread::run()
{
    QVector<quint64> devices;
    for (const QString& folder : qAsConst(m_folders)) {
        devices.append(folder.isEmpty() ? kUnknownDevice : m_deviceOf(folder));
    }
    m_total = 0;
    for (int i = 0; i < m_folders.size(); ++i) {
        m_total += enumFiles(m_folders.at(i), devices.at(i));
    }
    emit onEnumFileTotalNums(m_total);

    for (int i = 0; i < m_folders.size(); ++i) {
        rmdir(m_folders.at(i), devices.at(i));
    }
    emit onDeleteComplete();
}

bool KLDirDeleteThread::mayEnter(const QFileInfo& entry, quint64 device) const
{
    // A file system mounted inside the cache (a disk, a share, a bind mount of the home folder) belongs
    // to someone else: its mount point stays, and with it the folders above it.
    const quint64 own = m_deviceOf(entry.absoluteFilePath());
    return own != kUnknownDevice && own == device;
}

// Counts exactly the entries that rmdir will remove one by one, so the progress ends at the total.
int KLDirDeleteThread::enumFiles(const QString& folder, quint64 device)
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
        if (!isRealFolder(entry)) {
            count += 1;
        } else if (mayEnter(entry, device)) {
            count += enumFiles(entry.absoluteFilePath(), device);
        }
    }
    return count;
}

bool KLDirDeleteThread::rmdir(const QString& folder, quint64 device)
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
        if (!isRealFolder(entry)) {
            removeEntry(entry.absoluteFilePath());
        } else if (mayEnter(entry, device)) {
            rmdir(entry.absoluteFilePath(), device);
        } else {
            qInfo().noquote() << "another file system, left in place :" << entry.absoluteFilePath();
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
