#include "KLMountBoundDelete.h"

#include "KLUniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <dirent.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Folders of one walk held open at once at most: the deepest ones. Those above are opened again when the
// walk climbs back to them, so a tree of any depth takes no more descriptors than this.
constexpr std::size_t kOpenFolders = 16;


// Appends the names in a folder just opened, each ended by a NUL, without "." and ".." and, unless
// hidden is true, without the names that start with ".". One buffer for the whole walk keeps the heap
// still while a deep tree is read folder by folder. False when the folder could not be read to the end.
bool appendNames(int folderFd, bool hidden, std::vector<char>& buffer, std::string& names)
{
    for (;;) {
        const ssize_t got = ::getdents64(folderFd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || (!hidden && name[0] == '.'))
                continue;
            names.append(name, std::strlen(name) + 1);
        }
    }
}

quint64 mountIdOfStatx(int dirFd, const char* path, int flags)
{
    struct statx info = {};
    if (::statx(dirFd, path, flags, STATX_MNT_ID, &info) != 0 || !(info.stx_mask & STATX_MNT_ID))
        return KLMountBoundDelete::kUnknownMount;
    return quint64(info.stx_mnt_id);
}

// The path as given, without slashes at its end: "link/" would name what the link leads to.
QString withoutTrailingSlashes(const QString& path)
{
    int length = path.size();
    while (length > 1 && path.at(length - 1) == QLatin1Char('/'))
        --length;
    return path.left(length);
}

} // namespace

KLMountBoundDelete::KLMountBoundDelete(HiddenEntries hidden) : m_hidden(hidden) {}

void KLMountBoundDelete::setBeforeRemove(std::function<void(const QString&)> beforeRemove)
{
    m_beforeRemove = std::move(beforeRemove);
}

void KLMountBoundDelete::setStatxMountIdOf(MountIdOfHandle statxMountIdOf)
{
    m_statxMountIdOf = std::move(statxMountIdOf);
}

quint64 KLMountBoundDelete::mountIdByStatx(int fd)
{
    return mountIdOfStatx(fd, "", AT_EMPTY_PATH);
}

quint64 KLMountBoundDelete::mountIdFromFdInfo(int fd)
{
    char file[64];
    std::snprintf(file, sizeof file, "/proc/self/fdinfo/%d", fd);
    const KLUniqueFd info(::open(file, O_RDONLY | O_CLOEXEC));
    if (info.get() < 0)
        return kUnknownMount;
    // A few short "key:\tvalue" lines; "mnt_id:" comes among the first.
    char text[4096];
    std::size_t length = 0;
    for (;;) {
        const ssize_t got = ::read(info.get(), text + length, sizeof text - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += std::size_t(got);
        if (length == sizeof text - 1)
            break;
    }
    text[length] = '\0';
    for (const char* line = text; *line;) {
        const char* next = std::strchr(line, '\n');
        if (std::strncmp(line, "mnt_id:", 7) == 0) {
            char* endOfNumber = nullptr;
            errno = 0;
            const unsigned long long id = std::strtoull(line + 7, &endOfNumber, 10);
            if (errno != 0 || endOfNumber == line + 7 || (*endOfNumber != '\n' && *endOfNumber != '\0'))
                return kUnknownMount;
            return quint64(id);
        }
        if (!next)
            break;
        line = next + 1;
    }
    return kUnknownMount;
}

quint64 KLMountBoundDelete::mountOf(int fd) const
{
    // Asked of the open folder itself, so the answer is about the folder the walk then enters, whatever
    // its path has come to name meanwhile.
    const quint64 id = m_statxMountIdOf ? m_statxMountIdOf(fd) : mountIdByStatx(fd);
    return id != kUnknownMount ? id : mountIdFromFdInfo(fd);
}

quint64 KLMountBoundDelete::startMount(int fd, const QString& path) const
{
    const quint64 mount = mountOf(fd);
    if (mount == kUnknownMount)
        return kUnknownMount;
    // The folder ".." leads to from the open folder is its real parent, on the mount above when the
    // folder is a mount's root, whatever links or renames the path went through.
    const KLUniqueFd parent(::openat(fd, "..", kOpenFolder));
    const quint64 above = parent.get() >= 0 ? mountOf(parent.get()) : kUnknownMount;
    if (above == mount)
        return mount;
    // A folder mounted there belongs to whoever mounted it: emptying it would reach into what was
    // mounted, even where it is the given folder itself.
    qInfo().noquote() << "a mount of its own, not entered :" << path;
    return kUnknownMount;
}

int KLMountBoundDelete::count(const QString& given) const
{
    if (given.isEmpty())
        return 0;
    const QString path = withoutTrailingSlashes(given);
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    if (S_ISLNK(info.st_mode))
        return 1;
    KLUniqueFd folder(::open(QFile::encodeName(path).constData(), kOpenFolder));
    if (folder.get() < 0)
        return 0;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const quint64 mount = startMount(folder.get(), absolute);
    if (mount == kUnknownMount)
        return 0;
    return walk(folder.release(), absolute, mount, false).files;
}

bool KLMountBoundDelete::remove(const QString& given, EmptyParents parents)
{
    if (given.isEmpty())
        return false;
    const QString path = withoutTrailingSlashes(given);
    const QByteArray encoded = QFile::encodeName(path);
    const QString absolute = QFileInfo(path).absoluteFilePath();
    struct stat info;
    if (::lstat(encoded.constData(), &info) != 0)
        return errno == ENOENT;
    if (S_ISLNK(info.st_mode)) {
        // A link given as the folder is removed; what it points at belongs to someone else.
        if (m_beforeRemove)
            m_beforeRemove(absolute);
        return ::unlink(encoded.constData()) == 0;
    }
    if (!S_ISDIR(info.st_mode))
        return true;
    KLUniqueFd folder(::open(encoded.constData(), kOpenFolder));
    if (folder.get() < 0)
        return false;
    const quint64 mount = startMount(folder.get(), absolute);
    if (mount == kUnknownMount || !walk(folder.release(), absolute, mount, true).finished)
        return false;
    if (parents == EmptyParents::Remove)
        return QDir().rmpath(absolute);
    return ::rmdir(QFile::encodeName(absolute).constData()) == 0;
}

// Counts (removing false) or removes (removing true) the files and links below an open folder, entering
// the folders on the given mount; takes the descriptor over. Counting and removing take the same way, so
// the count is what goes.
//
// Depth first without recursion. The names of the folders on the way down lie in one list, each folder's
// right after those of the folder above it, and their paths in one path; a level keeps only where its
// names end, the one being done (in the level below: the folder itself), its folder's inode and its
// descriptor while open.
KLMountBoundDelete::Walked KLMountBoundDelete::walk(int folderFd, const QString& folder, quint64 mount,
                                                    bool removing) const
{
    struct Level
    {
        int fd; // -1 while closed
        int pathLength;
        ino_t inode;
        std::size_t next; // the name being done, or the first still to do
        std::size_t end;
    };
    Walked walked;
    std::vector<Level> levels;
    std::string names;
    std::vector<char> buffer(32 * 1024);
    QString path = folder;
    const bool hidden = m_hidden == HiddenEntries::Remove;
    // All of the tree the walk enters lies on one mount, so on one device.
    dev_t device = 0;

    // Takes fd over; false (fd closed) when the folder cannot be read.
    auto enter = [&](int fd) {
        struct stat info;
        const std::size_t begin = names.size();
        if (::fstat(fd, &info) != 0 || !appendNames(fd, hidden, buffer, names)) {
            ::close(fd);
            names.resize(begin);
            return false;
        }
        if (levels.empty())
            device = info.st_dev;
        levels.push_back(Level{fd, path.size(), info.st_ino, begin, names.size()});
        if (levels.size() > kOpenFolders) {
            Level& above = levels[levels.size() - 1 - kOpenFolders];
            if (above.fd >= 0) {
                ::close(above.fd);
                above.fd = -1;
            }
        }
        return true;
    };
    // The folder above an open one, opened again, when it is still the folder the walk came from.
    auto reopenAbove = [&](int fd, const Level& above) {
        const int parent = ::openat(fd, "..", kOpenFolder);
        if (parent < 0)
            return -1;
        struct stat info;
        if (::fstat(parent, &info) != 0 || info.st_dev != device || info.st_ino != above.inode ||
            mountOf(parent) != mount) {
            ::close(parent);
            return -1;
        }
        return parent;
    };
    auto skipName = [&](Level& level) { level.next += std::strlen(names.data() + level.next) + 1; };
    // Plain names, the most of them, go into the path without a decoded copy each.
    auto appendToPath = [&](const char* name) {
        path += QLatin1Char('/');
        const std::size_t length = std::strlen(name);
        if (std::all_of(name, name + length, [](char c) { return uchar(c) < 0x80; }))
            path += QLatin1String(name, int(length));
        else
            path += QFile::decodeName(name);
    };

    if (!enter(folderFd)) {
        walked.finished = false;
        return walked;
    }
    while (!levels.empty()) {
        const std::size_t top = levels.size() - 1;
        if (levels[top].next == levels[top].end) {
            // This folder is done: back to the one above, which then removes it.
            const Level done = levels[top];
            levels.pop_back();
            if (levels.empty()) {
                ::close(done.fd);
                break;
            }
            Level& above = levels.back();
            names.resize(above.end);
            path.truncate(above.pathLength);
            if (above.fd < 0)
                above.fd = reopenAbove(done.fd, above);
            ::close(done.fd);
            if (above.fd < 0) {
                // Moved, swapped or mounted over meanwhile (or out of descriptors): the walk cannot be sure of
                // going on in the tree it started in.
                qWarning().noquote() << "folder not found again unchanged, deletion stopped :" << path;
                walked.finished = false;
                break;
            }
            if (removing)
                ::unlinkat(above.fd, names.data() + above.next, AT_REMOVEDIR);
            skipName(above);
            continue;
        }

        Level& level = levels[top];
        const char* name = names.data() + level.next;
        appendToPath(name);
        struct stat info;
        if (::fstatat(level.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            path.truncate(level.pathLength);
            skipName(level);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            // Files and links alike: unlinkat() removes a link, never what it points at.
            ++walked.files;
            if (removing) {
                if (m_beforeRemove)
                    m_beforeRemove(path);
                ::unlinkat(level.fd, name, 0);
            }
            path.truncate(level.pathLength);
            skipName(level);
            continue;
        }
        // What cannot be opened or read stays, and with it the folders above it, whose removal then fails.
        const int sub = ::openat(level.fd, name, kOpenFolder);
        const quint64 own = sub >= 0 ? mountOf(sub) : kUnknownMount;
        if (sub >= 0 && (mount == kUnknownMount || own != mount)) {
            // A mount inside the tree (a disk, a share, a bind mount of a folder from elsewhere) belongs to
            // someone else: its mount point stays, and with it the folders above it.
            if (removing)
                qInfo().noquote() << "another mount, left in place :" << path;
            ::close(sub);
        } else if (sub >= 0 && enter(sub)) {
            continue; // level may be gone: the levels grew
        }
        path.truncate(levels[top].pathLength);
        skipName(levels[top]);
    }
    for (const Level& level : levels) {
        if (level.fd >= 0)
            ::close(level.fd);
    }
    return walked;
}
