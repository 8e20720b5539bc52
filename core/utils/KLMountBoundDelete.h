#pragma once

#include <QString>

#include <functional>

// Recursive deletion that stays on the mount it starts on. Every folder tree the program deletes (the
// caches, a package's folder, old logs, a staging folder) goes through here.
//
// A folder below the given one is entered only when it lies on the same mount as the given folder, told
// by the mount id of the folder's open handle (statx() with STATX_MNT_ID, else the handle's entry in
// /proc/self/fdinfo), never by the device number (a bind mount of a folder of the same file system has
// the same device but another mount) nor by path (a folder renamed meanwhile would answer for another).
// A folder on another mount is left in place with everything in it, and so are the folders above it.
// A folder whose mount cannot be told is not entered. Nor is the given folder itself when it is a mount
// of its own (a bind mount, a tmpfs, a disk mounted there): its mount differs from that of the folder
// its ".." leads to, whatever path named it. Then nothing is touched and the deletion is unfinished. Symbolic links are
// removed as links and never followed, the given path included; the walk works in each folder through a handle opened
// on it, so a folder swapped for a link or a mount meanwhile is not entered either.
//
// The walk needs memory linear in the depth of the tree (a name and a few numbers a level) and a fixed
// number of descriptors whatever the depth: the folders above the deepest few are closed and opened
// again through ".." on the way back, and only when they are still the same folder on the same mount;
// otherwise the walk stops and reports the deletion unfinished.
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

    // The mount of an open folder (fd stays the caller's); kUnknownMount when it cannot be told.
    using MountIdOfHandle = std::function<quint64(int fd)>;
    static constexpr quint64 kUnknownMount = ~quint64(0);

    explicit KLMountBoundDelete(HiddenEntries hidden);

    // Called on the calling thread just before each file or link is removed, with its path.
    void setBeforeRemove(std::function<void(const QString& path)> beforeRemove);
    // Test seam: what statx() tells of an open folder's mount (mountIdByStatx unless set). Where it tells
    // kUnknownMount the handle's entry in /proc/self/fdinfo is read instead.
    void setStatxMountIdOf(MountIdOfHandle statxMountIdOf);

    // How many files and links remove() would remove one by one (folders are not counted): 1 for a link
    // given as the path, 0 for a path that is no folder or a folder that is a mount of its own.
    int count(const QString& path) const;

    // Removes a link given as the path (as a link); removes what lies in a folder on its mount, then the
    // folder (and, as asked, the parents this leaves empty). Returns whether that last removal succeeded:
    // false for an empty path, for a folder that is a mount of its own, when something remained or when
    // the tree changed under the walk so that it stopped; true when nothing is there, and for a path that
    // is neither a folder nor a link, which is left alone. Slashes at the end of the path are left out, so
    // "link/" is the link.
    bool remove(const QString& path, EmptyParents parents);

    // The mount of an open handle by statx(); kUnknownMount where the kernel does not tell it.
    static quint64 mountIdByStatx(int fd);
    // The mount of an open handle by its entry in /proc/self/fdinfo ("mnt_id:").
    static quint64 mountIdFromFdInfo(int fd);

private:
    struct Walked
    {
        int files = 0;
        bool finished = true; // false when the walk stopped before the end
    };
    Walked walk(int folderFd, const QString& folder, quint64 mount, bool removing) const;
    quint64 mountOf(int fd) const;
    // The open folder's mount, or kUnknownMount when the folder is a mount of its own (or its parent's
    // mount cannot be told).
    quint64 startMount(int fd, const QString& path) const;

    HiddenEntries m_hidden;
    std::function<void(const QString&)> m_beforeRemove;
    MountIdOfHandle m_statxMountIdOf;
};
