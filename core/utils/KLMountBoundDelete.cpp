#include "KLMountBoundDelete.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtDebug>

#include <dirent.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes a descriptor when it goes out of scope.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The names in an open folder, without "." and "..". The descriptor stays the caller's.
std::vector<QByteArray> namesIn(int folderFd)
{
    std::vector<QByteArray> names;
    const int own = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return names;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

quint64 mountIdOfStatx(int dirFd, const char* path, int flags)
{
    struct statx info = {};
    if (::statx(dirFd, path, flags, STATX_MNT_ID, &info) != 0 || !(info.stx_mask & STATX_MNT_ID))
        return KLMountBoundDelete::kUnknownMount;
    return quint64(info.stx_mnt_id);
}

// The mount table escapes blanks, tabs, line breaks and backslashes in paths as "\ooo".
QByteArray unescapeMountPath(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code >= 0 && code < 256) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field.at(i));
    }
    return out;
}

bool liesBelow(const QByteArray& path, const QByteArray& mountPoint)
{
    if (mountPoint == "/")
        return path.startsWith('/');
    return path == mountPoint || path.startsWith(mountPoint + '/');
}

} // namespace

KLMountBoundDelete::KLMountBoundDelete(HiddenEntries hidden) : m_hidden(hidden) {}

void KLMountBoundDelete::setBeforeRemove(std::function<void(const QString&)> beforeRemove)
{
    m_beforeRemove = std::move(beforeRemove);
}

void KLMountBoundDelete::setMountIdOf(MountIdOf mountIdOf)
{
    m_mountIdOf = std::move(mountIdOf);
}

quint64 KLMountBoundDelete::mountIdOfPath(const QString& path)
{
    const quint64 id = mountIdOfStatx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW);
    return id != kUnknownMount ? id : mountIdFromTable(path);
}

quint64 KLMountBoundDelete::mountIdFromTable(const QString& path)
{
    // The real path of the entry itself: its folder resolved, a final link not followed.
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return kUnknownMount;
    QString real;
    if (info.isSymLink()) {
        const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
        real = folder.isEmpty() ? QString() : QDir(folder).filePath(info.fileName());
    } else {
        real = info.canonicalFilePath();
    }
    if (real.isEmpty())
        return kUnknownMount;
    const QByteArray target = QFile::encodeName(real);

    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return kUnknownMount;
    quint64 found = kUnknownMount;
    int foundLength = -1;
    // Later lines were mounted later: of two mounts on one point the later one is what the path shows.
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        bool ok = false;
        const quint64 id = fields.at(0).toULongLong(&ok);
        const QByteArray mountPoint = unescapeMountPath(fields.at(4));
        if (!ok || !liesBelow(target, mountPoint) || mountPoint.size() < foundLength)
            continue;
        found = id;
        foundLength = mountPoint.size();
    }
    return found;
}

quint64 KLMountBoundDelete::mountOf(int fd, const QString& path) const
{
    if (m_mountIdOf)
        return m_mountIdOf(path);
    // Asked of the open folder itself, so the answer is about the folder the walk then enters.
    const quint64 id = mountIdOfStatx(fd, "", AT_EMPTY_PATH);
    return id != kUnknownMount ? id : mountIdFromTable(path);
}

bool KLMountBoundDelete::skipped(const QString& name) const
{
    return m_hidden == HiddenEntries::Keep && name.startsWith(QLatin1Char('.'));
}

int KLMountBoundDelete::count(const QString& path) const
{
    if (path.isEmpty())
        return 0;
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    if (S_ISLNK(info.st_mode))
        return 1;
    const Fd folder(::open(QFile::encodeName(path).constData(), kOpenFolder));
    if (folder.get() < 0)
        return 0;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    return walk(folder.get(), absolute, mountOf(folder.get(), absolute), false);
}

bool KLMountBoundDelete::remove(const QString& path, EmptyParents parents)
{
    if (path.isEmpty())
        return false;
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
    {
        const Fd folder(::open(encoded.constData(), kOpenFolder));
        if (folder.get() < 0)
            return false;
        walk(folder.get(), absolute, mountOf(folder.get(), absolute), true);
    }
    if (parents == EmptyParents::Remove)
        return QDir().rmpath(absolute);
    return ::rmdir(QFile::encodeName(absolute).constData()) == 0;
}

// Counts (removing false) or removes (removing true) the files and links below an open folder, entering
// the folders on the given mount. Counting and removing take the same way, so the count is what goes.
int KLMountBoundDelete::walk(int folderFd, const QString& folder, quint64 mount, bool removing) const
{
    int done = 0;
    for (const QByteArray& name : namesIn(folderFd)) {
        const QString decoded = QFile::decodeName(name);
        if (skipped(decoded))
            continue;
        const QString entry = folder + QLatin1Char('/') + decoded;
        struct stat info;
        if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(info.st_mode)) {
            // Files and links alike: unlinkat() removes a link, never what it points at.
            ++done;
            if (removing) {
                if (m_beforeRemove)
                    m_beforeRemove(entry);
                ::unlinkat(folderFd, name.constData(), 0);
            }
            continue;
        }
        const Fd sub(::openat(folderFd, name.constData(), kOpenFolder));
        if (sub.get() < 0)
            continue;
        const quint64 own = mountOf(sub.get(), entry);
        if (mount == kUnknownMount || own != mount) {
            // A mount inside the tree (a disk, a share, a bind mount of a folder from elsewhere) belongs to
            // someone else: its mount point stays, and with it the folders above it.
            if (removing)
                qInfo().noquote() << "another mount, left in place :" << entry;
            continue;
        }
        done += walk(sub.get(), entry, mount, removing);
        if (removing)
            ::unlinkat(folderFd, name.constData(), AT_REMOVEDIR);
    }
    return done;
}
