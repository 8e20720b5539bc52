#include "KLDirDeleteThread.h"

#include <QtDebug>

KLDirDeleteThread::KLDirDeleteThread()
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    m_delete.setBeforeRemove([this](const QString&) {
        ++m_deleted;
        emit onDeleteFileNumsChanged(m_deleted, m_total);
    });
}

void KLDirDeleteThread::setFolderList(QStringList folders)
{
    m_folders = std::move(folders);
}

void KLDirDeleteThread::setStatxMountIdOf(KLMountBoundDelete::MountIdOfHandle statxMountIdOf)
{
    m_delete.setStatxMountIdOf(std::move(statxMountIdOf));
}

void KLDirDeleteThread::run()
{
    m_total = 0;
    for (const QString& folder : qAsConst(m_folders)) {
        m_total += enumFiles(folder);
    }
    emit onEnumFileTotalNums(m_total);

    // The dialog this serves closes on completion whatever happened; what is left is named in the log.
    for (const QString& folder : qAsConst(m_folders)) {
        if (!rmdir(folder))
            qWarning().noquote() << "folder not wholly deleted :" << folder;
    }
    emit onDeleteComplete();
}

// Counts exactly the entries that rmdir will remove one by one, so the progress ends at the total.
int KLDirDeleteThread::enumFiles(const QString& folder)
{
    return m_delete.count(folder);
}

bool KLDirDeleteThread::rmdir(const QString& folder)
{
    return m_delete.remove(folder, KLMountBoundDelete::EmptyParents::Remove);
}
