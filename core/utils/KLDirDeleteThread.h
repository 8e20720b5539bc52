#pragma once

#include <QStringList>
#include <QThread>

#include <functional>

class QFileInfo;

// Deletes a list of folders on a thread of its own, with progress. Create it with new, set the folders,
// connect the signals and start it once; it deletes itself when its thread has finished. The signals are
// emitted on the worker thread and reach receivers on other threads queued.
//
// Hidden entries (and everything inside hidden folders) are left alone, so a folder that holds them
// stays. Symbolic links are removed as links and never followed, and a folder on another file system
// than the given folder it lies in (something mounted inside the cache) is neither entered nor counted,
// so nothing outside the given folders is touched; empty parent folders of a removed folder are removed
// too.
class KLDirDeleteThread : public QThread
{
    Q_OBJECT
public:
    // The file system a path lies on (the device of the path itself, links not followed); kUnknownDevice
    // when it cannot be told.
    using DeviceOf = std::function<quint64(const QString& path)>;
    static constexpr quint64 kUnknownDevice = ~quint64(0);

    KLDirDeleteThread();

    // Call before start(); the list is not touched by the caller's thread while the thread runs.
    void setFolderList(QStringList folders);
    // Test seam, before start(): where the devices of paths come from (the file system unless set).
    void setDeviceOf(DeviceOf deviceOf);
    static quint64 deviceOfPath(const QString& path);

signals:
    // How many entries the deletion will remove: files and links, not folders.
    void onEnumFileTotalNums(int nums);
    // Just before each file or link is removed: removed so far (from 1, across all folders), total.
    void onDeleteFileNumsChanged(int nums, int total);
    void onDeleteComplete();

protected:
    void run() override;

private:
    int enumFiles(const QString& folder, quint64 device);
    bool rmdir(const QString& folder, quint64 device);
    bool removeEntry(const QString& path);
    // A real folder below a given one that lies on that one's file system.
    bool mayEnter(const QFileInfo& entry, quint64 device) const;

    QStringList m_folders;
    DeviceOf m_deviceOf;
    int m_deleted = 0;
    int m_total = 0;
};
