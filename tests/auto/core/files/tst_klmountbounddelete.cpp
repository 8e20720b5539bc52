// Every recursive deletion of the program against a real bind mount inside the tree it deletes: a folder
// from elsewhere, on the same file system (so the same device number), mounted into the tree.
//
// Bind mounts need root or a private user and mount namespace. The suite runs itself again inside a mount
// namespace of its own (unshare), so its mounts never show in the machine's mount table and go with the
// process whatever becomes of it; each test still unmounts what it mounted.
#include "KLConfig.h"
#include "KLDirDeleteThread.h"
#include "KLMountBoundDelete.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

} // namespace

Q_DECLARE_METATYPE(KLMountBoundDelete::HiddenEntries)

class tst_KLMountBoundDelete : public QObject
{
    Q_OBJECT

private slots:
    void deletionStaysOnItsMount_data();
    void deletionStaysOnItsMount();
    void mountTableAgreesWithTheKernel();
    void linksRemovedNotFollowed_data();
    void linksRemovedNotFollowed();
};

void tst_KLMountBoundDelete::deletionStaysOnItsMount_data()
{
    QTest::addColumn<QString>("deleter");
    QTest::addColumn<QString>("mountAt"); // inside the cache

    for (const char* deleter : {"cache deletion thread", "settings store rmdir", "staging folder removal",
                                "staging folder removal by the mount table"}) {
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
        if (deleter.endsWith("by the mount table"))
            remover.setMountIdOf(&KLMountBoundDelete::mountIdFromTable);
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

// The mount table, where the kernel gives no mount id, tells the same mounts apart.
void tst_KLMountBoundDelete::mountTableAgreesWithTheKernel()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    const QString mountPoint = tmp.filePath("cache/m\\n t"); // a backslash and a blank, escaped in the table
    QVERIFY(writeFile(outside + "/f.txt", "x"));
    QVERIFY(writeFile(tmp.filePath("cache/g.txt"), "y"));
    QVERIFY(QDir().mkpath(mountPoint));
    QVERIFY(QFile::link(mountPoint, tmp.filePath("cache/link")));
    const BindMount bind(outside, mountPoint);
    if (!bind.mounted())
        QSKIP("no bind mount can be made here: the suite runs neither as root nor in a private namespace");

    const QStringList paths{tmp.filePath("cache"), tmp.filePath("cache/g.txt"), tmp.filePath("cache/link"), mountPoint,
                            mountPoint + "/f.txt"};
    for (const QString& path : paths) {
        QVERIFY2(KLMountBoundDelete::mountIdOfPath(path) != KLMountBoundDelete::kUnknownMount, qPrintable(path));
        QCOMPARE(KLMountBoundDelete::mountIdFromTable(path), KLMountBoundDelete::mountIdOfPath(path));
    }
    QVERIFY(KLMountBoundDelete::mountIdOfPath(mountPoint) != KLMountBoundDelete::mountIdOfPath(tmp.filePath("cache")));
    // A link lies on the mount of its folder, whatever it points at.
    QCOMPARE(KLMountBoundDelete::mountIdOfPath(tmp.filePath("cache/link")),
             KLMountBoundDelete::mountIdOfPath(tmp.filePath("cache")));
    QCOMPARE(KLMountBoundDelete::mountIdFromTable(tmp.filePath("cache/missing")), KLMountBoundDelete::kUnknownMount);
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

    // A link given as the tree is removed itself.
    QVERIFY(QFile::link(root + "/outside", root + "/linked"));
    QCOMPARE(remover.count(root + "/linked"), 1);
    QVERIFY(remover.remove(root + "/linked", KLMountBoundDelete::EmptyParents::Keep));
    QVERIFY(!QFileInfo(root + "/linked").isSymLink());
    QCOMPARE(snapshot(root + "/outside"), outside);
}

// Runs the suite again in a mount namespace of its own when it can: as root a mount namespace, else a user
// namespace that maps this user to root as well. Where neither can be made the suite runs as it is and
// the tests that need a bind mount skip.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty(kPrivateMounts)) {
        qputenv(kPrivateMounts, "1");
        for (const char* kind : {"-m", "-Urm"}) {
            const pid_t probe = ::fork();
            if (probe == 0) {
                ::execlp("unshare", "unshare", kind, "--propagation", "private", "true", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                continue;
            std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>(kind),
                                    const_cast<char*>("--propagation"), const_cast<char*>("private"),
                                    const_cast<char*>("--")};
            // The program itself by its file, whatever its name was given as.
            char self[4096] = {};
            const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
            args.push_back(length > 0 ? self : argv[0]);
            for (int i = 1; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            ::execvp("unshare", args.data());
        }
        qputenv(kPrivateMounts, "0");
    }
    QCoreApplication app(argc, argv);
    tst_KLMountBoundDelete test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_klmountbounddelete.moc"
