#pragma once

#include "KLMountBoundDelete.h"

#include <QStringList>
#include <QThread>

// Deletes a list of folders on a thread of its own, with progress. Create it with new, set the folders,
// connect the signals and start it once; it deletes itself when its thread has finished. The signals are
// emitted on the worker thread and reach receivers on other threads queued.
//
// Hidden entries (and everything inside hidden folders) are left alone, so a folder that holds them
// stays. Symbolic links are removed as links and never followed, and a folder on another mount than the
// given folder it lies in (a disk or a bind mount inside the cache) is neither entered nor counted, so
// nothing outside the given folders is touched (KLMountBoundDelete); a given folder that is a mount of
// its own is not entered at all. Empty parent folders of a removed folder are removed too. A folder that is not wholly
// deleted is named in a warning in the log; onDeleteComplete comes all the same.
class KLDirDeleteThread : public QThread
{
    Q_OBJECT
public:
    KLDirDeleteThread();

    // Call before start(); the list is not touched by the caller's thread while the thread runs.
    void setFolderList(QStringList folders);
    // Test seam, before start(): what statx() tells of an open folder's mount
    // (KLMountBoundDelete::setStatxMountIdOf); called on the worker thread.
    void setStatxMountIdOf(KLMountBoundDelete::MountIdOfHandle statxMountIdOf);

signals:
    // How many entries the deletion will remove: files and links, not folders.
    void onEnumFileTotalNums(int nums);
    // Just before each file or link is removed: removed so far (from 1, across all folders), total.
    void onDeleteFileNumsChanged(int nums, int total);
    void onDeleteComplete();

protected:
    void run() override;

private:
    int enumFiles(const QString& folder);
    bool rmdir(const QString& folder);

    QStringList m_folders;
    KLMountBoundDelete m_delete{KLMountBoundDelete::HiddenEntries::Keep};
    int m_deleted = 0;
    int m_total = 0;
};
