// Deleting folder trees: what is counted, what is removed, and that links and hidden entries are left be.
#include "KLDirDeleteThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Collects the warnings logged, on any thread, while it lives; the messages still reach the log.
class WarningLog
{
public:
    // Only one WarningLog may live at a time, because the static s_self points at the newest one.
    WarningLog()
    {
        s_self = this;
        m_previous = qInstallMessageHandler(&WarningLog::handle);
    }
    ~WarningLog()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;
    QStringList warnings() const
    {
        QMutexLocker lock(&m_mutex);
        return m_warnings;
    }

private:
    // Runs on whichever thread logs, so the list is guarded by the mutex; every message, warning
    // or not, is passed on to the previous handler.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg) {
            QMutexLocker lock(&s_self->m_mutex);
            s_self->m_warnings << message;
        }
        s_self->m_previous(type, context, message);
    }

    // The live instance the static handler writes into.
    static WarningLog* s_self;
    QtMessageHandler m_previous = nullptr;
    // Mutable so that the const warnings() can lock it.
    mutable QMutex m_mutex;
    QStringList m_warnings;
};

WarningLog* WarningLog::s_self = nullptr;

// Layout items: "f:path" a file, "d:path" an empty folder, "l:path>target" a symbolic link to
// target (relative to the root). Every layout also holds outside/keep.txt and outside/sub/keep2.txt.
bool buildLayout(const QString& root, const QStringList& items)
{
    // The outside files are created first, so link items can point into outside.
    const QStringList all = QStringList{"f:outside/keep.txt", "f:outside/sub/keep2.txt"} + items;
    for (const QString& item : all) {
        // The first two characters give the kind, the rest the path.
        const QString kind = item.left(2);
        const QString rest = item.mid(2);
        if (kind == "d:") {
            // d: creates the folder along with all its parents.
            if (!QDir().mkpath(root + '/' + rest)) {
                return false;
            }
            continue;
        }
        // For l: items the part before > is the link's path, for example l:cache/linkdir>outside
        // gives root/cache/linkdir; for f: items that part is the whole rest.
        const QString path = root + '/' + rest.section('>', 0, 0);
        // Parent folders are made for files and links alike.
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            return false;
        }
        if (kind == "f:") {
            QFile file(path);
            // Each file holds the four bytes data.
            if (!file.open(QIODevice::WriteOnly) || file.write("data") != 4) {
                return false;
            }
        } else if (kind == "l:") {
            // The link's target is an absolute path under root; the nowhere row leaves the link
            // dangling.
            if (!QFile::link(root + '/' + rest.section('>', 1), path)) {
                return false;
            }
        } else {
            // Any other kind makes the whole layout fail.
            return false;
        }
    }
    return true;
}

// Everything below root as sorted relative paths, hidden entries included, links not followed.
QStringList listTree(const QString& root, const QString& prefix = QString())
{
    QStringList out;
    // Entries are sorted by name, and each folder is listed with a trailing slash followed by its
    // contents, for example outside/, outside/keep.txt, outside/sub/, outside/sub/keep2.txt.
    for (const QFileInfo& info :
         QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString name = prefix + info.fileName();
        // A link to a folder is listed as a plain name and not descended into.
        if (info.isDir() && !info.isSymLink()) {
            out << name + '/';
            out << listTree(info.absoluteFilePath(), name + '/');
        } else {
            out << name;
        }
    }
    return out;
}

// The tree buildLayout always adds, which must survive every deletion.
const QStringList kOutside{"outside/", "outside/keep.txt", "outside/sub/", "outside/sub/keep2.txt"};

} // namespace

// One data-driven test: each row builds a layout, deletes some folders, and checks the signals,
// the warnings and what remains.
class tst_KLDirDeleteThread : public QObject
{
    Q_OBJECT

private slots:
    void deleteFolders_data();
    void deleteFolders();
};

void tst_KLDirDeleteThread::deleteFolders_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<int>("total");
    QTest::addColumn<QStringList>("remaining");  // besides the outside folder
    QTest::addColumn<QStringList>("mounts");     // folders that stand for file systems mounted there
    QTest::addColumn<QStringList>("unfinished"); // folders named in the log as not wholly deleted

    // total is the number of entries the thread is expected to count and delete, excluding
    // folders: here a.txt, b.mp4 and c.html give 3, emptydir adds nothing, and other.txt lies
    // outside the given folder and stays.
    QTest::newRow("plain tree") << QStringList{"f:cache/a.txt", "f:cache/sub/b.mp4", "f:cache/sub/deeper/c.html",
                                               "d:cache/emptydir", "f:other.txt"}
                                << QStringList{"cache"} << 3 << QStringList{"other.txt"} << QStringList()
                                << QStringList();
    // The given folder's parent, left empty by the deletion, is removed as well.
    QTest::newRow("empty parent removed") << QStringList{"f:parent/cache/a.txt"} << QStringList{"parent/cache"} << 1
                                          << QStringList() << QStringList() << QStringList();
    QTest::newRow("parent with other entries kept")
        << QStringList{"f:parent/cache/a.txt", "f:parent/b.txt"} << QStringList{"parent/cache"} << 1
        << QStringList{"parent/", "parent/b.txt"} << QStringList() << QStringList();
    QTest::newRow("names without dots") << QStringList{"f:cache/README", "f:cache/sub/LICENSE", "f:cache/x.txt"}
                                        << QStringList{"cache"} << 3 << QStringList() << QStringList() << QStringList();
    // Hidden entries are neither counted nor removed: 2 files go, and since cache still holds
    // entries, the folder is reported as unfinished.
    QTest::newRow("hidden entries stay") << QStringList{"f:cache/.DS_Store", "f:cache/a.txt", "f:cache/.hid/inner.txt",
                                                        "f:cache/sub/.keep", "f:cache/sub/b.txt"}
                                         << QStringList{"cache"} << 2
                                         << QStringList{"cache/",      "cache/.DS_Store",
                                                        "cache/.hid/", "cache/.hid/inner.txt",
                                                        "cache/sub/",  "cache/sub/.keep"}
                                         << QStringList() << QStringList{"cache"};
    // Each link counts as one entry and is removed without being followed: a.txt plus three links
    // gives 4, and outside stays whole.
    QTest::newRow("links not entered") << QStringList{"f:cache/a.txt", "l:cache/linkdir>outside",
                                                      "l:cache/sub/linkfile>outside/keep.txt",
                                                      "l:cache/dangling>nowhere"}
                                       << QStringList{"cache"} << 4 << QStringList() << QStringList() << QStringList();
    // A given folder that is itself a link is removed as one entry, and its target is left alone.
    QTest::newRow("folder given as a link") << QStringList{"l:linkcache>outside"} << QStringList{"linkcache"} << 1
                                            << QStringList() << QStringList() << QStringList();
    // A missing folder produces no warning, and the other folder is still handled.
    QTest::newRow("missing folder") << QStringList{"f:cache/a.txt"} << QStringList{"missing", "cache"} << 1
                                    << QStringList() << QStringList() << QStringList();
    QTest::newRow("two folders") << QStringList{"f:cache/a.txt", "f:video/b.mp4", "f:video/c.mp4"}
                                 << QStringList{"cache", "video"} << 3 << QStringList() << QStringList()
                                 << QStringList();
    // Something mounted inside the cache is another file system: neither entered nor counted.
    QTest::newRow("file system mounted inside")
        << QStringList{"f:cache/a.txt", "f:cache/mnt/disk.txt", "f:cache/mnt/sub/x.txt"} << QStringList{"cache"} << 1
        << QStringList{"cache/", "cache/mnt/", "cache/mnt/disk.txt", "cache/mnt/sub/", "cache/mnt/sub/x.txt"}
        << QStringList{"cache/mnt"} << QStringList{"cache"};
    QTest::newRow("file system mounted deeper")
        << QStringList{"f:cache/a/b.txt", "f:cache/a/m/c.txt", "f:cache/d.txt"} << QStringList{"cache"} << 2
        << QStringList{"cache/", "cache/a/", "cache/a/m/", "cache/a/m/c.txt"} << QStringList{"cache/a/m"}
        << QStringList{"cache"};
    // A folder that is a mount of its own belongs to whoever mounted it: nothing in it is counted or
    // removed, and the deletion is unfinished.
    QTest::newRow("given folder on a file system of its own")
        << QStringList{"f:cache/a.txt", "f:cache/sub/b.txt"} << QStringList{"cache"} << 0
        << QStringList{"cache/", "cache/a.txt", "cache/sub/", "cache/sub/b.txt"} << QStringList{"cache"}
        << QStringList{"cache"};
    QTest::newRow("given folder on a file system of its own, beside a plain one")
        << QStringList{"f:cache/a.txt", "f:video/b.mp4"} << QStringList{"cache", "video"} << 1
        << QStringList{"cache/", "cache/a.txt"} << QStringList{"cache"} << QStringList{"cache"};
    // The link via resolves to real, so real/cache is the mount: nothing is counted, the link
    // remains, and the warning names the path as it was given.
    QTest::newRow("given folder reached through a link to a file system of its own")
        << QStringList{"f:real/cache/a.txt", "l:via>real"} << QStringList{"via/cache"} << 0
        << QStringList{"real/", "real/cache/", "real/cache/a.txt", "via"} << QStringList{"real/cache"}
        << QStringList{"via/cache"};
}

void tst_KLDirDeleteThread::deleteFolders()
{
    QFETCH(QStringList, layout);
    QFETCH(QStringList, folders);
    QFETCH(int, total);
    QFETCH(QStringList, remaining);
    QFETCH(QStringList, mounts);
    QFETCH(QStringList, unfinished);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    QVERIFY(buildLayout(root, layout));
    QStringList absolute;
    for (const QString& folder : folders) {
        absolute << root + '/' + folder;
    }

    // One receiver for all three signals keeps their order as emitted.
    QStringList events;
    // Created without a parent; the test expects the thread to delete itself when done, which the
    // QPointer watches.
    auto* thread = new KLDirDeleteThread;
    QPointer<KLDirDeleteThread> alive(thread);
    QObject receiver;
    connect(thread, &KLDirDeleteThread::onEnumFileTotalNums, &receiver,
            [&](int nums) { events << QStringLiteral("total %1").arg(nums); });
    connect(thread, &KLDirDeleteThread::onDeleteFileNumsChanged, &receiver,
            [&](int nums, int all) { events << QStringLiteral("%1/%2").arg(nums).arg(all); });
    connect(thread, &KLDirDeleteThread::onDeleteComplete, &receiver, [&] { events << "complete"; });
    // Folders are passed as absolute paths under the temporary root.
    thread->setFolderList(absolute);
    if (!mounts.isEmpty()) {
        // Everything at or below a mount lies on that mount; all else on the cache's. The open folder is
        // told by where it really is.
        const QString real = QFileInfo(root).canonicalFilePath();
        // Every path at or below a listed mount gets one id and every other path another, so a
        // change of id marks a mount boundary.
        thread->setStatxMountIdOf([real, mounts](int fd) -> quint64 {
            const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
            for (const QString& mount : mounts) {
                const QString at = real + '/' + mount;
                if (path == at || path.startsWith(at + '/')) {
                    return 2;
                }
            }
            return 1;
        });
    }
    // Installed just before start, so only the thread's warnings are collected.
    const WarningLog log;
    thread->start();
    // Waits up to 10 seconds for the thread to finish and delete itself.
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 10000);
    QStringList expectedWarnings;
    for (const QString& folder : unfinished) {
        // For the cache rows this expects folder not wholly deleted : followed by root/cache.
        expectedWarnings << QStringLiteral("folder not wholly deleted : %1/%2").arg(root, folder);
    }
    QCOMPARE(log.warnings(), expectedWarnings);

    // Expected order: the total first, then one progress signal per entry, then complete; a total
    // of 2 gives total 2, 1/2, 2/2, complete, and a total of 0 gives only total 0 and complete.
    QStringList expected{QStringLiteral("total %1").arg(total)};
    for (int i = 1; i <= total; ++i) {
        expected << QStringLiteral("%1/%2").arg(i).arg(total);
    }
    expected << "complete";
    QCOMPARE(events, expected);

    // What remains must be exactly outside plus the row's remaining entries, sorted to match
    // listTree's output.
    QStringList tree = kOutside + remaining;
    tree.sort();
    QCOMPARE(listTree(root), tree);
}

QTEST_GUILESS_MAIN(tst_KLDirDeleteThread)
#include "tst_kldirdeletethread.moc"
