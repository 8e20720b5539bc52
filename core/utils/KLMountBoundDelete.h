#pragma once

#include <QString>

#include <functional>

// Recursive deletion that stays on the mount it starts on. Every folder tree the program deletes (the
// caches, a package's folder, old logs, a staging folder) goes through here.
//
// A folder below the given one is entered only when it lies on the same mount as the given folder, told
// by the mount id (statx() with STATX_MNT_ID, else the mount table /proc/self/mountinfo), never by the
// device number: a bind mount of a folder of the same file system has the same device but another mount.
// A folder on another mount is left in place with everything in it, and so are the folders above it.
// A folder whose mount cannot be told is not entered. Symbolic links are removed as links and never
// followed, the given path included; the walk holds each folder open while it works in it, so a folder
// swapped for a link or a mount meanwhile is not entered either.
//
// Not thread-safe itself; any thread may use its own instance.
class KLMountBoundDelete
{
public:
    enum class HiddenEntries
    {
        Keep,  // entries whose names start with "." are neither removed nor entered (as QDir lists them)
        Remove // everything goes (as QDir::removeRecursively)
    };
    enum class EmptyParents
    {
        Keep,  // only the given folder itself is removed at the end
        Remove // the parents this leaves empty go too (as QDir::rmpath)
    };

    // The mount a path lies on (the path itself, a final link not followed); kUnknownMount when it cannot
    // be told.
    using MountIdOf = std::function<quint64(const QString& path)>;
    static constexpr quint64 kUnknownMount = ~quint64(0);

    explicit KLMountBoundDelete(HiddenEntries hidden);

    // Called on the calling thread just before each file or link is removed, with its path.
    void setBeforeRemove(std::function<void(const QString& path)> beforeRemove);
    // Test seam: where the mounts of paths come from (the folder's open handle unless set).
    void setMountIdOf(MountIdOf mountIdOf);

    // How many files and links remove() would remove one by one (folders are not counted): 1 for a link
    // given as the path, 0 for a path that is no folder.
    int count(const QString& path) const;

    // Removes a link given as the path (as a link); removes what lies in a folder on its mount, then the
    // folder (and, as asked, the parents this leaves empty). Returns whether that last removal succeeded:
    // false for an empty path or when something remained; true when nothing is there, and for a path that
    // is neither a folder nor a link, which is left alone.
    bool remove(const QString& path, EmptyParents parents);

    // The mount of a path by statx(), else by the mount table.
    static quint64 mountIdOfPath(const QString& path);
    // The mount of a path by the mount table alone: the last mounted of those whose mount point is the
    // longest leading part of the path's real path.
    static quint64 mountIdFromTable(const QString& path);

private:
    int walk(int folderFd, const QString& folder, quint64 mount, bool removing) const;
    quint64 mountOf(int fd, const QString& path) const;
    bool skipped(const QString& name) const;

    HiddenEntries m_hidden;
    std::function<void(const QString&)> m_beforeRemove;
    MountIdOf m_mountIdOf;
};
