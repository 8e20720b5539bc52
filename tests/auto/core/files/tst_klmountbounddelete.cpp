// Every recursive deletion of the program against a real bind mount inside the tree it deletes: a folder
// from elsewhere, on the same file system (so the same device number), mounted into the tree.
//
// Bind mounts need root or a private user and mount namespace. The suite runs itself again inside a mount
// namespace of its own (unshare), so its mounts never show in the machine's mount table and go with the
// process whatever becomes of it; each test still unmounts what it mounted.
#include "KLConfig.h"
#include "KLDirDeleteThread.h"
#include "KLMountBoundDelete.h"

#include "PrivateMounts.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const char kPrivateMounts[] = "TST_KLMOUNTBOUNDDELETE_PRIVATE";

// A bind mount of source at target, unmounted when it goes.
class BindMount
{
public:
    BindMount(const QString& source, const QString& target) : m_target(QFile::encodeName(target))
    {
        if (::mount(QFile::encodeName(source).constData(), m_target.constData(), nullptr, MS_BIND, nullptr) == 0)
            m_mounted = true;
        else
            m_error = errno;
    }
    ~BindMount()
    {
        if (m_mounted)
            ::umount2(m_target.constData(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return m_mounted; }
    int error() const { return m_error; }

private:
    QByteArray m_target;
    bool m_mounted = false;
    int m_error = 0;
};

// A tmpfs of its own at target, unmounted when it goes.
class TmpfsMount
{
public:
    explicit TmpfsMount(const QString& target) : m_target(QFile::encodeName(target))
    {
        if (::mount("tolvane-test", m_target.constData(), "tmpfs", 0, "size=4m,mode=0700") == 0)
            m_mounted = true;
        else
            m_error = errno;
    }
    ~TmpfsMount()
    {
        if (m_mounted)
            ::umount2(m_target.constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return m_mounted; }
    int error() const { return m_error; }

private:
    QByteArray m_target;
    bool m_mounted = false;
    int m_error = 0;
};

bool writeFile(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Every file below root with its content, by relative path; folders as "name/" with no content.
QMap<QString, QByteArray> snapshot(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            out.insert(relative + '/', QByteArray());
        } else {
            QFile file(path);
            out.insert(relative, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?"));
        }
    }
    return out;
}

quint64 deviceOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_dev) : 0;
}

quint64 inodeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

// The mount of a folder, told by the kernel for its open handle.
quint64 mountOfFolder(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return KLMountBoundDelete::kUnknownMount;
    const quint64 id = KLMountBoundDelete::mountIdFromFdInfo(fd);
    ::close(fd);
    return id;
}

// A chain of folders "d" depth levels below root, with a file "f.txt" in every fileEvery-th of them and
// in the deepest; made through descriptors, as its paths pass PATH_MAX. Returns the number of files, or
// -1 when the tree could not be made.
int makeDeepTree(const QString& root, int depth, int fileEvery)
{
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int files = 0;
    for (int level = 1; fd >= 0 && level <= depth; ++level) {
        if (::mkdirat(fd, "d", 0700) != 0) {
            ::close(fd);
            return -1;
        }
        const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = sub;
        if (fd >= 0 && (level % fileEvery == 0 || level == depth)) {
            const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (file < 0)
                break;
            ::close(file);
            ++files;
        }
    }
    if (fd < 0)
        return -1;
    ::close(fd);
    return files;
}

// How many levels of folders "d" lie below root, counted through descriptors.
int depthOf(const QString& root)
{
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int depth = 0;
    for (;;) {
        const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (sub < 0)
            return depth;
        fd = sub;
        ++depth;
    }
}

// The soft limit on descriptors set for as long as it lives.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        m_ok = ::getrlimit(RLIMIT_NOFILE, &m_old) == 0;
        rlimit lowered = m_old;
        lowered.rlim_cur = std::min(soft, m_old.rlim_max);
        m_ok = m_ok && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        if (m_ok)
            ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_ok = false;
};

// The descriptors open now (the one listing them not among them).
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
               .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
               .size() -
           1;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), -1 when not found.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts the process's peak of resident memory afresh at what it holds now; false where the kernel
// does not allow it.
bool resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1 && refs.flush();
}

} // namespace

Q_DECLARE_METATYPE(KLMountBoundDelete::HiddenEntries)

class tst_KLMountBoundDelete : public QObject
{
    Q_OBJECT

private slots:
    void deletionStaysOnItsMount_data();
    void deletionStaysOnItsMount();
    void startFolderOnAMountOfItsOwn_data();
    void startFolderOnAMountOfItsOwn();
    void linksRemovedNotFollowed_data();
    void linksRemovedNotFollowed();
    void handleMountAgreesWithStatx();
    void exchangedFoldersWithoutStatx_data();
    void exchangedFoldersWithoutStatx();
    void deepTree_data();
    void deepTree();
    void folderMovedDuringTheWalk_data();
    void folderMovedDuringTheWalk();
};

void tst_KLMountBoundDelete::deletionStaysOnItsMount_data()
{
    QTest::addColumn<QString>("deleter");
    QTest::addColumn<QString>("mountAt"); // inside the cache

    for (const char* deleter : {"cache deletion thread", "settings store rmdir", "staging folder removal",
                                "staging folder removal without mount ids from statx"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, bind mount inside").arg(deleter)))
            << QString::fromLatin1(deleter) << QStringLiteral("mnt");
        QTest::newRow(qPrintable(QStringLiteral("%1, bind mount deeper").arg(deleter)))
            << QString::fromLatin1(deleter) << QStringLiteral("sub/deeper/mnt");
    }
}

// With a folder from outside bind-mounted into the cache, the deletion removes the cache's own files and
// leaves the outside folder whole, byte for byte.
void tst_KLMountBoundDelete::deletionStaysOnItsMount()
{
    QFETCH(QString, deleter);
    QFETCH(QString, mountAt);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString cache = tmp.filePath("cache");
    const QString outside = tmp.filePath("outside");
    for (const char* name : {"keep.txt", "sub/keep2.mp4", ".hidden", "sub/deeper/keep3.html"})
        QVERIFY(writeFile(outside + '/' + name, QByteArray("outside ") + name));
    for (const char* name : {"a.txt", "sub/b.mp4", "sub/deeper/c.html", "other/d.zip"})
        QVERIFY(writeFile(cache + '/' + name, QByteArray("cache ") + name));
    const QString mountPoint = cache + '/' + mountAt;
    QVERIFY(QDir().mkpath(mountPoint));
    const QMap<QString, QByteArray> before = snapshot(outside);

    const BindMount bind(outside, mountPoint);
    if (!bind.mounted()) {
        QSKIP(qPrintable(QStringLiteral("no bind mount can be made here (%1): the suite runs neither as root nor in "
                                        "a private user and mount namespace")
                             .arg(QString::fromLocal8Bit(strerror(bind.error())))));
    }
    // The fault this pins: a bind mount of the same file system shows the same device number.
    QCOMPARE(deviceOf(mountPoint), deviceOf(cache));
    QCOMPARE(QFile::exists(mountPoint + "/keep.txt"), true);

    if (deleter == "cache deletion thread") {
        auto* thread = new KLDirDeleteThread;
        QPointer<KLDirDeleteThread> alive(thread);
        int total = -1;
        int last = 0;
        connect(thread, &KLDirDeleteThread::onEnumFileTotalNums, this, [&](int nums) { total = nums; });
        connect(thread, &KLDirDeleteThread::onDeleteFileNumsChanged, this, [&](int nums, int) { last = nums; });
        thread->setFolderList({cache});
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 30000);
        // Only the cache's own four files are counted and removed.
        QCOMPARE(total, 4);
        QCOMPARE(last, 4);
    } else if (deleter == "settings store rmdir") {
        QVERIFY(!KLConfig::rmdir(cache)); // the mount point stays, so the cache does
    } else {
        KLMountBoundDelete remover(KLMountBoundDelete::HiddenEntries::Remove);
        if (deleter.endsWith("without mount ids from statx"))
            remover.setStatxMountIdOf([](int) { return KLMountBoundDelete::kUnknownMount; });
        QVERIFY(!remover.remove(cache, KLMountBoundDelete::EmptyParents::Keep));
    }

    QCOMPARE(snapshot(outside), before);
    // What is left of the cache is the way down to the mount point and the mounted folder.
    QMap<QString, QByteArray> expected;
    QString way;
    for (const QString& part : mountAt.split('/')) {
        way += part + '/';
        expected.insert(way, QByteArray());
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        expected.insert(mountAt + '/' + it.key(), it.value());
    QCOMPARE(snapshot(cache), expected);
}

void tst_KLMountBoundDelete::startFolderOnAMountOfItsOwn_data()
{
    QTest::addColumn<QString>("deleter");
    QTest::addColumn<QString>("kind");     // what is mounted at the folder given
    QTest::addColumn<bool>("throughLink"); // the folder is named through a link to the folder holding it

    for (const char* deleter : {"cache deletion thread", "settings store rmdir", "staging folder removal",
                                "staging folder removal without mount ids from statx"}) {
        for (const char* kind : {"bind mount", "tmpfs"}) {
            QTest::addRow("%s, %s at the folder", deleter, kind) << QString(deleter) << QString(kind) << false;
            QTest::addRow("%s, %s at the folder, named through a link", deleter, kind)
                << QString(deleter) << QString(kind) << true;
        }
    }
}

// The folder given to a deletion is itself a mount (a bind mount of a folder of the same file system, or
// a tmpfs): none of what is mounted there goes, the deletion reports it unfinished, and the mount stays.
void tst_KLMountBoundDelete::startFolderOnAMountOfItsOwn()
{
    QFETCH(QString, deleter);
    QFETCH(QString, kind);
    QFETCH(bool, throughLink);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    const QString holder = tmp.filePath("real");
    const QString start = holder + "/cache";
    QVERIFY(QDir().mkpath(start));
    QVERIFY(QDir().mkpath(outside));
    const QStringList names{"a.txt", "b.mp4", ".hidden", "sub/c.html", "sub/deeper/d.js", "sub/deeper/e.png"};
    std::unique_ptr<BindMount> bind;
    std::unique_ptr<TmpfsMount> tmpfs;
    int error = 0;
    if (kind == "bind mount") {
        for (const QString& name : names)
            QVERIFY(writeFile(outside + '/' + name, "outside " + name.toUtf8()));
        bind = std::make_unique<BindMount>(outside, start);
        error = bind->mounted() ? 0 : bind->error();
    } else {
        tmpfs = std::make_unique<TmpfsMount>(start);
        error = tmpfs->mounted() ? 0 : tmpfs->error();
    }
    if (error != 0) {
        QSKIP(qPrintable(QStringLiteral("nothing can be mounted here (%1): the suite runs neither as root nor in a "
                                        "private user and mount namespace")
                             .arg(QString::fromLocal8Bit(strerror(error)))));
    }
    if (kind == "tmpfs") {
        for (const QString& name : names)
            QVERIFY(writeFile(start + '/' + name, "mounted " + name.toUtf8()));
    }
    const quint64 mounted = mountOfFolder(start);
    QVERIFY(mounted != KLMountBoundDelete::kUnknownMount);
    QVERIFY(mounted != mountOfFolder(holder));
    const QMap<QString, QByteArray> before = snapshot(start);
    QVERIFY(before.size() > names.size());
    QString given = start;
    if (throughLink) {
        QVERIFY(QFile::link(holder, tmp.filePath("via")));
        given = tmp.filePath("via/cache");
    }

    if (deleter == "cache deletion thread") {
        auto* thread = new KLDirDeleteThread;
        QPointer<KLDirDeleteThread> alive(thread);
        int total = -1;
        int removed = 0;
        bool complete = false;
        connect(thread, &KLDirDeleteThread::onEnumFileTotalNums, this, [&](int nums) { total = nums; });
        connect(thread, &KLDirDeleteThread::onDeleteFileNumsChanged, this, [&](int, int) { ++removed; });
        connect(thread, &KLDirDeleteThread::onDeleteComplete, this, [&] { complete = true; });
        QTest::ignoreMessage(QtWarningMsg, qPrintable("folder not wholly deleted : " + given));
        thread->setFolderList({given});
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 30000);
        QVERIFY(complete);
        QCOMPARE(total, 0);
        QCOMPARE(removed, 0);
    } else if (deleter == "settings store rmdir") {
        QVERIFY(!KLConfig::rmdir(given));
    } else {
        KLMountBoundDelete remover(KLMountBoundDelete::HiddenEntries::Remove);
        if (deleter.endsWith("without mount ids from statx"))
            remover.setStatxMountIdOf([](int) { return KLMountBoundDelete::kUnknownMount; });
        QStringList removed;
        remover.setBeforeRemove([&](const QString& path) { removed << path; });
        QCOMPARE(remover.count(given), 0);
        QVERIFY(!remover.remove(given, KLMountBoundDelete::EmptyParents::Keep));
        QCOMPARE(removed, QStringList());
    }

    QCOMPARE(snapshot(start), before);
    QCOMPARE(mountOfFolder(start), mounted);
    if (kind == "bind mount")
        QCOMPARE(snapshot(outside), before);
}

void tst_KLMountBoundDelete::linksRemovedNotFollowed_data()
{
    QTest::addColumn<KLMountBoundDelete::HiddenEntries>("hidden");
    QTest::addColumn<QStringList>("left"); // of the tree, besides what lies outside
    QTest::newRow("hidden entries kept") << KLMountBoundDelete::HiddenEntries::Keep
                                         << QStringList{"tree/", "tree/.hid/", "tree/.hid/x.txt", "tree/.keep"};
    QTest::newRow("hidden entries removed") << KLMountBoundDelete::HiddenEntries::Remove << QStringList();
}

// Links in the tree, to a folder, to a file or to nothing, go as links; what they point at stays.
void tst_KLMountBoundDelete::linksRemovedNotFollowed()
{
    QFETCH(KLMountBoundDelete::HiddenEntries, hidden);
    QFETCH(QStringList, left);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    for (const char* name :
         {"outside/keep.txt", "outside/sub/keep2.txt", "tree/a.txt", "tree/sub/b.txt", "tree/.keep", "tree/.hid/x.txt"})
        QVERIFY(writeFile(root + '/' + name, name));
    QVERIFY(QFile::link(root + "/outside", root + "/tree/linkdir"));
    QVERIFY(QFile::link(root + "/outside/keep.txt", root + "/tree/sub/linkfile"));
    QVERIFY(QFile::link(root + "/nowhere", root + "/tree/dangling"));
    const QMap<QString, QByteArray> outside = snapshot(root + "/outside");

    KLMountBoundDelete remover(hidden);
    QStringList removed;
    remover.setBeforeRemove([&](const QString& path) { removed << QDir(root).relativeFilePath(path); });
    const int counted = remover.count(root + "/tree");
    QCOMPARE(remover.remove(root + "/tree", KLMountBoundDelete::EmptyParents::Keep), left.isEmpty());
    removed.sort();
    QStringList expected{"tree/a.txt", "tree/dangling", "tree/linkdir", "tree/sub/b.txt", "tree/sub/linkfile"};
    if (hidden == KLMountBoundDelete::HiddenEntries::Remove)
        expected << "tree/.hid/x.txt"
                 << "tree/.keep";
    expected.sort();
    QCOMPARE(removed, expected);
    QCOMPARE(counted, expected.size());
    QCOMPARE(snapshot(root + "/outside"), outside);
    QMap<QString, QByteArray> rest = snapshot(root);
    for (auto it = rest.begin(); it != rest.end();)
        it = it.key().startsWith("outside") ? rest.erase(it) : it + 1;
    QCOMPARE(QStringList(rest.keys()), left);

    // A link given as the tree is removed itself, a slash at its end or not.
    for (const QString& given : {root + "/linked", root + "/linked/", root + "/linked//"}) {
        QVERIFY(QFile::link(root + "/outside", root + "/linked"));
        QCOMPARE(remover.count(given), 1);
        QVERIFY(remover.remove(given, KLMountBoundDelete::EmptyParents::Keep));
        QVERIFY2(!QFileInfo(root + "/linked").isSymLink(), qPrintable(given));
        QCOMPARE(snapshot(root + "/outside"), outside);
    }
}

// The handle's entry in /proc/self/fdinfo, read where statx() gives no mount id, tells the same mounts.
void tst_KLMountBoundDelete::handleMountAgreesWithStatx()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    const QString mountPoint = tmp.filePath("cache/mnt");
    QVERIFY(writeFile(outside + "/sub/f.txt", "x"));
    QVERIFY(QDir().mkpath(mountPoint));
    const BindMount bind(outside, mountPoint);
    if (!bind.mounted())
        QSKIP("no bind mount can be made here: the suite runs neither as root nor in a private namespace");

    QSet<quint64> mounts;
    for (const QString& path : {tmp.path(), tmp.filePath("cache"), mountPoint, mountPoint + "/sub", outside}) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY2(fd >= 0, qPrintable(path));
        const quint64 byStatx = KLMountBoundDelete::mountIdByStatx(fd);
        const quint64 fromFdInfo = KLMountBoundDelete::mountIdFromFdInfo(fd);
        ::close(fd);
        QVERIFY2(fromFdInfo != KLMountBoundDelete::kUnknownMount, qPrintable(path));
        QCOMPARE(fromFdInfo, byStatx);
        mounts.insert(fromFdInfo);
    }
    QCOMPARE(mounts.size(), 2);
    QCOMPARE(KLMountBoundDelete::mountIdFromFdInfo(-1), KLMountBoundDelete::kUnknownMount);
}

void tst_KLMountBoundDelete::exchangedFoldersWithoutStatx_data()
{
    QTest::addColumn<QString>("exchangedAt"); // the folder whose mount is being told when the two swap
    QTest::newRow("exchanged while the mounted folder is told") << QStringLiteral("cache/p/mnt");
    QTest::newRow("exchanged while the folder holding the mount is told") << QStringLiteral("cache/p");
    QTest::newRow("exchanged while the plain twin is told") << QStringLiteral("cache/q/mnt");
    QTest::newRow("not exchanged") << QString();
}

// With statx() giving no mount ids, the folder that holds a bind mount and a plain twin are swapped
// (renameat2 with RENAME_EXCHANGE, as another process could at any moment) while the walk holds one of
// them open, at the moment the walk asks for a folder's mount: the mounted folder from outside stays
// whole, whatever name its mount point goes by.
void tst_KLMountBoundDelete::exchangedFoldersWithoutStatx()
{
    QFETCH(QString, exchangedAt);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    for (const char* name : {"keep.txt", "sub/keep2.txt", ".hidden", "sub/deeper/keep3.html"})
        QVERIFY(writeFile(outside + '/' + name, QByteArray("outside ") + name));
    // Hidden entries stay, so both folders and the plain twin's "mnt" are there to swap whichever the walk
    // comes to first.
    for (const char* name : {"cache/a.txt", "cache/p/b.txt", "cache/p/.stay", "cache/q/.stay", "cache/q/mnt/.stay",
                             "cache/q/mnt/c.txt", "cache/q/mnt/sub/d.txt"})
        QVERIFY(writeFile(tmp.filePath(name), name));
    QVERIFY(QDir().mkpath(tmp.filePath("cache/p/mnt")));
    const QMap<QString, QByteArray> before = snapshot(outside);

    const BindMount bind(outside, tmp.filePath("cache/p/mnt"));
    if (!bind.mounted())
        QSKIP("no bind mount can be made here: the suite runs neither as root nor in a private namespace");
    QCOMPARE(inodeOf(tmp.filePath("cache/p/mnt")), inodeOf(outside));
    const quint64 trigger = exchangedAt.isEmpty() ? 0 : inodeOf(tmp.filePath(exchangedAt));
    QVERIFY(exchangedAt.isEmpty() || trigger != 0);

    KLMountBoundDelete remover(KLMountBoundDelete::HiddenEntries::Keep);
    const QByteArray p = QFile::encodeName(tmp.filePath("cache/p"));
    const QByteArray q = QFile::encodeName(tmp.filePath("cache/q"));
    bool exchanged = false;
    int exchangeError = 0;
    remover.setStatxMountIdOf([&](int fd) {
        struct stat info;
        if (!exchanged && trigger != 0 && ::fstat(fd, &info) == 0 && quint64(info.st_ino) == trigger) {
            exchanged = ::renameat2(AT_FDCWD, p.constData(), AT_FDCWD, q.constData(), RENAME_EXCHANGE) == 0;
            exchangeError = exchanged ? 0 : errno;
        }
        return KLMountBoundDelete::kUnknownMount;
    });
    const bool removed = remover.remove(tmp.filePath("cache"), KLMountBoundDelete::EmptyParents::Keep);
    // The mount point went with its folder; it is taken down where it now is, whichever that is.
    const QString mountNow = exchanged ? tmp.filePath("cache/q/mnt") : tmp.filePath("cache/p/mnt");
    const bool stillMounted = inodeOf(mountNow) == inodeOf(outside);
    if (exchanged)
        ::umount2(QFile::encodeName(mountNow).constData(), MNT_DETACH);

    QCOMPARE(exchangeError, 0);
    QCOMPARE(exchanged, !exchangedAt.isEmpty());
    QVERIFY(stillMounted);
    QCOMPARE(snapshot(outside), before);
    QVERIFY(!removed); // the mount point stays, so the cache does
}

void tst_KLMountBoundDelete::deepTree_data()
{
    QTest::addColumn<QString>("deleter");
    for (const char* deleter : {"cache deletion thread", "settings store rmdir", "staging folder removal"})
        QTest::newRow(deleter) << QString::fromLatin1(deleter);
}

// A tree 100,000 folders deep, far past PATH_MAX and the descriptors a process may hold, made on a tmpfs
// of its own (on a journalled file system removing it takes minutes): with no descriptors to spare the
// deletion says it left the tree, which stays whole; under the default limit it goes, in memory that does
// not grow with the square of the depth.
void tst_KLMountBoundDelete::deepTree()
{
    QFETCH(QString, deleter);
    constexpr int kDepth = 100000;
    // Generous: the walk needs some tens of bytes a level; a whole path a level would take gigabytes.
    constexpr qint64 kMemoryBoundKiB = 64 * 1024;

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray mountPoint = QFile::encodeName(tmp.path());
    if (::mount("tolvane-test", mountPoint.constData(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
        QSKIP(qPrintable(QStringLiteral("no tmpfs can be mounted here (%1): the suite runs neither as root nor in a "
                                        "private user and mount namespace")
                             .arg(QString::fromLocal8Bit(strerror(errno)))));
    }
    const std::unique_ptr<const char, void (*)(const char*)> unmount(mountPoint.constData(),
                                                                     [](const char* at) { ::umount2(at, MNT_DETACH); });
    QVERIFY(writeFile(tmp.filePath("keep.txt"), "stays")); // so that removing empty parents stops here
    const QString cache = tmp.filePath("cache");
    QVERIFY(QDir().mkpath(cache));
    const int files = makeDeepTree(cache, kDepth, 10000);
    QCOMPARE(files, kDepth / 10000);

    // The thread's signals as they should come: a completion, and a count of what is removed one by one
    // that ends where its total does.
    bool signalsRight = true;
    auto remove = [&](bool finishes) {
        if (deleter == "settings store rmdir")
            return KLConfig::rmdir(cache);
        if (deleter == "staging folder removal") {
            return KLMountBoundDelete(KLMountBoundDelete::HiddenEntries::Remove)
                .remove(cache, KLMountBoundDelete::EmptyParents::Keep);
        }
        auto* thread = new KLDirDeleteThread;
        QPointer<KLDirDeleteThread> alive(thread);
        int total = -1;
        int last = 0;
        bool complete = false;
        connect(thread, &KLDirDeleteThread::onEnumFileTotalNums, this, [&](int nums) { total = nums; });
        connect(thread, &KLDirDeleteThread::onDeleteFileNumsChanged, this, [&](int nums, int) { last = nums; });
        connect(thread, &KLDirDeleteThread::onDeleteComplete, this, [&] { complete = true; });
        if (!finishes)
            QTest::ignoreMessage(QtWarningMsg, qPrintable("folder not wholly deleted : " + cache));
        thread->setFolderList({cache});
        thread->start();
        if (!QTest::qWaitFor([&] { return alive.isNull(); }, 600000))
            return false;
        // The deletion ends with its completion whatever was left, and what is counted is what goes: none
        // of the files where the walk ran out of descriptors near the top.
        signalsRight = signalsRight && complete && total == (finishes ? files : 0) && last == total;
        return !QFileInfo::exists(cache);
    };

    {
        // The descriptors open now and two more: the walk runs out a few levels down.
        const DescriptorLimit limit(rlim_t(openDescriptors() + 2));
        QVERIFY(limit.ok());
        QVERIFY(!remove(false));
    }
    QCOMPARE(depthOf(cache), kDepth);

    const bool peakReset = resetPeakMemory();
    const qint64 before = statusKiB(peakReset ? "VmHWM" : "VmRSS");
    {
        const DescriptorLimit limit(1024);
        QVERIFY(limit.ok());
        QVERIFY(remove(true));
    }
    const qint64 peak = statusKiB("VmHWM");
    qInfo().noquote() << QStringLiteral("peak resident memory %1 KiB, %2 KiB before the deletion%3")
                             .arg(peak)
                             .arg(before)
                             .arg(peakReset ? QString() : QStringLiteral(" (peak not reset: bound not checked)"));
    QVERIFY(signalsRight);
    QVERIFY(!QFileInfo::exists(cache));
    QVERIFY(QFileInfo::exists(tmp.filePath("keep.txt")));
    if (peakReset)
        QVERIFY2(peak - before < kMemoryBoundKiB, qPrintable(QStringLiteral("%1 KiB").arg(peak - before)));
}

void tst_KLMountBoundDelete::folderMovedDuringTheWalk_data()
{
    QTest::addColumn<int>("movedLevel"); // of 40 levels; the walk holds the deepest 16 open
    QTest::addColumn<bool>("removed");
    QTest::newRow("moved above the folders held open") << 10 << false;
    QTest::newRow("moved among the folders held open") << 30 << true;
}

// A folder of a tree deeper than the walk holds open is moved out of the tree, next to an empty folder of
// the same name as itself, while the walk works at the bottom: climbing back, the walk never takes the
// folder's new parent for the one it left, so nothing there is removed; where it cannot find its way back
// it says the deletion is unfinished.
void tst_KLMountBoundDelete::folderMovedDuringTheWalk()
{
    QFETCH(int, movedLevel);
    QFETCH(bool, removed);
    constexpr int kDepth = 40;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString cache = tmp.filePath("cache");
    const QString outside = tmp.filePath("outside");
    QVERIFY(writeFile(outside + "/keep.txt", "outside"));
    QVERIFY(QDir().mkpath(outside + "/d"));
    QVERIFY(QDir().mkpath(cache));
    QCOMPARE(makeDeepTree(cache, kDepth, kDepth), 1);
    const QMap<QString, QByteArray> before = snapshot(outside);
    QString moved = cache;
    for (int level = 1; level <= movedLevel; ++level)
        moved += "/d";

    KLMountBoundDelete remover(KLMountBoundDelete::HiddenEntries::Remove);
    bool movedAway = false;
    remover.setBeforeRemove([&](const QString& path) {
        if (path.endsWith("/f.txt"))
            movedAway = QDir().rename(moved, outside + "/moved");
    });
    QCOMPARE(remover.remove(cache, KLMountBoundDelete::EmptyParents::Keep), removed);
    QVERIFY(movedAway);
    QCOMPARE(QFileInfo::exists(cache), !removed);

    // Outside: what was there, and the moved folder, emptied at most.
    QMap<QString, QByteArray> after = snapshot(outside);
    for (auto it = after.begin(); it != after.end();)
        it = it.key().startsWith("moved/") ? after.erase(it) : it + 1;
    QCOMPARE(after, before);
}

// Mounts made here never show outside the suite's own mount namespace.
int main(int argc, char** argv)
{
    runInPrivateMounts(kPrivateMounts, argc, argv);
    QCoreApplication app(argc, argv);
    tst_KLMountBoundDelete test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_klmountbounddelete.moc"
