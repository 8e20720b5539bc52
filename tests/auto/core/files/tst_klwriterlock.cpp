// The writer's lock: held while its holder (or the child given it) lives, free the moment the last of
// them is gone, however it ended, and never taken twice.
#include "KLWriterLock.h"

#include "ChildKeepingLock.h"
#include "LockNameAdversary.h"
#include "WithoutFileAccessOverride.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A second process takes the lock itself and holds it until it is ended: flock(1) has no part of ours.
bool startForeignHolder(QProcess& holder, const QString& lockPath)
{
    holder.start("flock", {"--exclusive", "--nonblock", lockPath, "sleep", "60"});
    if (!holder.waitForStarted(30000))
        return false;
    return QTest::qWaitFor([&] { return KLWriterLock::isHeld(lockPath); }, 30000);
}

} // namespace

Q_DECLARE_METATYPE(KLWriterLock::Holding)
Q_DECLARE_METATYPE(KLWriterLock::Attempt)

class tst_KLWriterLock : public QObject
{
    Q_OBJECT

private slots:
    void heldUntilUnlocked();
    void secondHolderIsRefused();
    void childKeepsItAfterTheParentLetsGo();
    void otherChildrenDoNotInheritIt();
    void holderKilledFreesIt_data();
    void holderKilledFreesIt();
    void notALockFile_data();
    void notALockFile();
    void answerForWhatStandsAtTheName_data();
    void answerForWhatStandsAtTheName();
    void lockFileThatCannotBeRemoved();
    void missingFileNotCreatedWhenAskedSo();
    void childrenStartedWhileInherited_data();
    void childrenStartedWhileInherited();
    void removedByItsHolderIsNeverHeldTwice();
    void ownLockFileGoesWithItsHolder_data();
    void ownLockFileGoesWithItsHolder();
    void endedRunsLockFilesGoAtTheNextStart_data();
    void endedRunsLockFilesGoAtTheNextStart();
};

void tst_KLWriterLock::heldUntilUnlocked()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    QVERIFY(!KLWriterLock::isHeld(path));
    KLWriterLock lock;
    QVERIFY(lock.tryLock(path));
    QVERIFY(lock.isLocked());
    QVERIFY(KLWriterLock::isHeld(path));
    // Asking does not take it away from the holder.
    QVERIFY(KLWriterLock::isHeld(path));
    lock.unlock(KLWriterLock::LockFile::Remove);
    QVERIFY(!lock.isLocked());
    QVERIFY(!QFile::exists(path));
    QVERIFY(!KLWriterLock::isHeld(path));
}

void tst_KLWriterLock::secondHolderIsRefused()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    KLWriterLock first;
    KLWriterLock second;
    QVERIFY(first.tryLock(path));
    QVERIFY(!second.tryLock(path));
    QVERIFY(!second.isLocked());

    QProcess foreign;
    foreign.start("flock", {"--exclusive", "--nonblock", path, "true"});
    QVERIFY(foreign.waitForFinished(30000));
    QVERIFY2(foreign.exitCode() != 0, "another process took a lock that is held");

    first.unlock();
    QVERIFY(second.tryLock(path));
}

void tst_KLWriterLock::childKeepsItAfterTheParentLetsGo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    KLWriterLock lock;
    QVERIFY(lock.tryLock(path));
    ChildKeepingLock child(lock);
    child.start("sleep", {"60"});
    QVERIFY(child.waitForStarted(30000));
    lock.unlock();
    QVERIFY2(KLWriterLock::isHeld(path), "the child's copy of the lock went with the parent's");
    child.kill();
    QVERIFY(child.waitForFinished(30000));
    QVERIFY(!KLWriterLock::isHeld(path));
}

void tst_KLWriterLock::otherChildrenDoNotInheritIt()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    KLWriterLock lock;
    QVERIFY(lock.tryLock(path));
    QProcess other;
    other.start("sleep", {"60"});
    QVERIFY(other.waitForStarted(30000));
    lock.unlock();
    const bool heldByOther = KLWriterLock::isHeld(path);
    other.kill();
    QVERIFY(other.waitForFinished(30000));
    QVERIFY2(!heldByOther, "a child not given the lock kept it");
}

void tst_KLWriterLock::holderKilledFreesIt_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("killed") << int(SIGKILL);
    QTest::newRow("terminated") << int(SIGTERM);
    QTest::newRow("interrupted") << int(SIGINT);
}

void tst_KLWriterLock::holderKilledFreesIt()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    QProcess holder;
    QVERIFY(startForeignHolder(holder, path));
    KLWriterLock lock;
    QVERIFY(!lock.tryLock(path));
    // flock(1) passes the lock to sleep; the signal goes to the one that holds it last.
    QProcess::execute("pkill", {"-" + QString::number(signalNumber), "-P", QString::number(holder.processId())});
    ::kill(pid_t(holder.processId()), signalNumber);
    QVERIFY(holder.waitForFinished(30000));
    QTRY_VERIFY_WITH_TIMEOUT(!KLWriterLock::isHeld(path), 30000);
    QVERIFY(lock.tryLock(path));
}

void tst_KLWriterLock::notALockFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file") << "link";
    QTest::newRow("folder") << "folder";
}

void tst_KLWriterLock::notALockFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    const QString target = dir.filePath("elsewhere");
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::link(target, path));
    } else {
        QVERIFY(QDir(dir.path()).mkdir("w.lock"));
    }
    KLWriterLock lock;
    QVERIFY2(!lock.tryLock(path), "a lock was taken through something that is no lock file");
    // Nothing certain: whoever deletes what the lock guards keeps it.
    QVERIFY(KLWriterLock::isHeld(path));
}

// The three answers, for every kind of thing that can stand at a lock's name: only a lock file that can
// be tried (or nothing at all) answers for certain; whatever else stands there is Unknown, never "not
// held", and is neither locked through, nor replaced, nor followed to create what a link names.
void tst_KLWriterLock::answerForWhatStandsAtTheName_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<KLWriterLock::Holding>("holding");
    QTest::addColumn<KLWriterLock::Attempt>("attempt");

    using H = KLWriterLock::Holding;
    using A = KLWriterLock::Attempt;
    QTest::newRow("missing") << "missing" << H::NotHeld << A::Taken;
    QTest::newRow("lock file nobody holds") << "lock file nobody holds" << H::NotHeld << A::Taken;
    QTest::newRow("lock file held by another process") << "lock file held by another process" << H::Held << A::Held;
    for (const char* kind : {"link to a file", "link to a lock file held", "link to a folder", "dangling link",
                             "link loop", "folder", "FIFO", "file of another user", "file without read permission"})
        QTest::newRow(kind) << kind << H::Unknown << A::Unknown;
}

void tst_KLWriterLock::answerForWhatStandsAtTheName()
{
    QFETCH(QString, kind);
    QFETCH(KLWriterLock::Holding, holding);
    QFETCH(KLWriterLock::Attempt, attempt);
    QTemporaryDir dir;
    const QString path = dir.filePath(".writer-1.lock");
    const QString placed = placeAtLockName(kind, path, dir.path());
    if (!placed.isEmpty() && placed.startsWith("only root"))
        QSKIP(qPrintable(placed));
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    QProcess holder;
    if (kind == "lock file held by another process")
        QVERIFY(startForeignHolder(holder, path));
    if (kind == "link to a lock file held")
        QVERIFY(startForeignHolder(holder, dir.filePath("file")));
    // Mode bits hold for root too only while root's override is lowered (this thread alone).
    WithoutFileAccessOverride noOverride;
    if (kind == "file without read permission" && !noOverride.modeBitsHold())
        QSKIP("run as root, whose power to read any file could not be lowered here");
    const QFileInfo before(path);

    QCOMPARE(KLWriterLock::holding(path), holding);
    QCOMPARE(KLWriterLock::isHeld(path), holding != KLWriterLock::Holding::NotHeld);
    KLWriterLock lock;
    QCOMPARE(lock.attempt(path), attempt);
    QCOMPARE(lock.isLocked(), attempt == KLWriterLock::Attempt::Taken);
    KLWriterLock again;
    QCOMPARE(again.tryLock(path), false);
    if (attempt != KLWriterLock::Attempt::Taken) {
        // What stood there stays as it was, and nothing was made where a link points.
        const QFileInfo after(path);
        QCOMPARE(after.isSymLink(), before.isSymLink());
        QCOMPARE(after.isDir(), before.isDir());
        QCOMPARE(after.symLinkTarget(), before.symLinkTarget());
        QVERIFY(!QFileInfo::exists(dir.filePath("nothing-there")));
        QCOMPARE(KLWriterLock::holding(path), holding);
    } else {
        QCOMPARE(KLWriterLock::holding(path), KLWriterLock::Holding::Held);
        lock.unlock();
        QCOMPARE(KLWriterLock::holding(path), KLWriterLock::Holding::NotHeld);
    }
    if (holder.state() != QProcess::NotRunning) {
        holder.kill();
        holder.waitForFinished(30000);
    }
}

// Unlocked all the same, and says that its file stays.
void tst_KLWriterLock::lockFileThatCannotBeRemoved()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("kept");
    QVERIFY(QDir(dir.path()).mkdir("kept"));
    const QString path = folder + "/.writer-1.lock";
    KLWriterLock lock;
    QVERIFY(lock.tryLock(path));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    {
        WithoutFileAccessOverride noOverride;
        if (!noOverride.modeBitsHold()) {
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QSKIP("run as root, whose power to change any folder could not be lowered here");
        }
        QVERIFY(!lock.unlock(KLWriterLock::LockFile::Remove));
    }
    QVERIFY(!lock.isLocked());
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(KLWriterLock::holding(path), KLWriterLock::Holding::NotHeld);
    QVERIFY(lock.tryLock(path));
    QVERIFY(lock.unlock());
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// A writer's own file (a recording) is locked only while it is there: the lock never brings back a
// file someone moved away.
void tst_KLWriterLock::missingFileNotCreatedWhenAskedSo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(".recording.part");
    KLWriterLock lock;
    QVERIFY(!lock.tryLock(path, KLWriterLock::IfMissing::Fail));
    QVERIFY(!lock.isLocked());
    QVERIFY(!QFileInfo::exists(path));

    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("recorded"), qint64(8));
    file.close();
    QVERIFY(lock.tryLock(path, KLWriterLock::IfMissing::Fail));
    QVERIFY(KLWriterLock::isHeld(path));
    // Moved away while held: the lock goes with the file, and nobody holds the old name.
    QVERIFY(QFile::rename(path, dir.filePath("recording.mp4")));
    QVERIFY(KLWriterLock::isHeld(dir.filePath("recording.mp4")));
    KLWriterLock other;
    QVERIFY(!other.tryLock(path, KLWriterLock::IfMissing::Fail));
    QVERIFY(!QFileInfo::exists(path));
    lock.unlock();
    QVERIFY(!KLWriterLock::isHeld(dir.filePath("recording.mp4")));
}

// A child someone else starts (a library's encoder) holds the lock only when started while the holder
// let new children inherit it.
void tst_KLWriterLock::childrenStartedWhileInherited_data()
{
    QTest::addColumn<bool>("inherit");
    QTest::addColumn<bool>("childHolds");
    QTest::newRow("started while inherited") << true << true;
    QTest::newRow("started after inheriting ended") << false << false;
}

void tst_KLWriterLock::childrenStartedWhileInherited()
{
    QFETCH(bool, inherit);
    QFETCH(bool, childHolds);
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    KLWriterLock lock;
    QVERIFY(lock.tryLock(path));
    lock.setNewChildren(KLWriterLock::NewChildren::Inherit);
    if (!inherit)
        lock.setNewChildren(KLWriterLock::NewChildren::DoNotInherit);
    QProcess child;
    child.start("sleep", {"60"});
    QVERIFY(child.waitForStarted(30000));
    lock.setNewChildren(KLWriterLock::NewChildren::DoNotInherit);
    // Children started afterwards never get it.
    QProcess later;
    later.start("sleep", {"60"});
    QVERIFY(later.waitForStarted(30000));
    lock.unlock();
    const bool held = KLWriterLock::isHeld(path);
    child.kill();
    QVERIFY(child.waitForFinished(30000));
    const bool heldAfterChild = KLWriterLock::isHeld(path);
    later.kill();
    QVERIFY(later.waitForFinished(30000));
    QCOMPARE(held, childHolds);
    QVERIFY2(!heldAfterChild, "a child started after inheriting ended kept the lock");
}

// Holders that remove the lock file as they let go, and takers that open it just before: a taker whose
// lock landed on the removed file must not count as a holder beside the one that created the file anew.
void tst_KLWriterLock::removedByItsHolderIsNeverHeldTwice()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("w.lock");
    constexpr int kThreads = 4;
    constexpr int kRoundsPerThread = 2000;
    std::atomic<int> inside{0};
    std::atomic<int> twice{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRoundsPerThread; ++round) {
                KLWriterLock lock;
                if (!lock.tryLock(path)) {
                    std::this_thread::yield();
                    continue;
                }
                taken += 1;
                if (inside.fetch_add(1) != 0)
                    twice += 1;
                std::this_thread::yield();
                inside.fetch_sub(1);
                lock.unlock(KLWriterLock::LockFile::Remove);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QVERIFY(taken > 0);
    QCOMPARE(twice.load(), 0);
}

// A lock file made for the lock goes when its holder ends cleanly, and only that file: a writer's own
// file, another file put at its name, a file a child still holds, or one unlocked and kept, stays.
void tst_KLWriterLock::ownLockFileGoesWithItsHolder_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("stays");
    QTest::newRow("made for the lock") << "made" << false;
    QTest::newRow("a writer's own file") << "writer's own" << true;
    QTest::newRow("another file put at its name") << "replaced" << true;
    QTest::newRow("held by a child given it") << "child" << true;
    QTest::newRow("unlocked and kept") << "kept" << true;
}

void tst_KLWriterLock::ownLockFileGoesWithItsHolder()
{
    QFETCH(QString, how);
    QFETCH(bool, stays);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".writer-%1.lock").arg(::getpid()));
    if (how == "writer's own") {
        QFile written(path);
        QVERIFY(written.open(QIODevice::WriteOnly) && written.write("recording") == 9);
    }
    ChildKeepingLock* child = nullptr;
    {
        KLWriterLock lock;
        QVERIFY(lock.tryLock(path, how == "writer's own" ? KLWriterLock::IfMissing::Fail
                                                          : KLWriterLock::IfMissing::Create));
        if (how == "replaced") {
            QFile other(dir.filePath("other"));
            QVERIFY(other.open(QIODevice::WriteOnly) && other.write("someone else's") == 14);
            other.close();
            QVERIFY(::rename(QFile::encodeName(other.fileName()).constData(), QFile::encodeName(path).constData()) ==
                    0);
        } else if (how == "child") {
            child = new ChildKeepingLock(lock);
            child->start("sleep", {"60"});
            QVERIFY(child->waitForStarted(30000));
        } else if (how == "kept") {
            QVERIFY(lock.unlock(KLWriterLock::LockFile::Keep));
        }
    }
    const bool there = QFileInfo::exists(path);
    if (child != nullptr) {
        QVERIFY2(KLWriterLock::isHeld(path), "the child's lock went with its parent's");
        child->kill();
        child->waitForFinished(30000);
        delete child;
    }
    QCOMPARE(there, stays);
    if (how == "writer's own" || how == "replaced") {
        QFile left(path);
        QVERIFY(left.open(QIODevice::ReadOnly));
        QCOMPARE(left.readAll(), how == "writer's own" ? QByteArray("recording") : QByteArray("someone else's"));
    }
}

// A run takes its lock beside the lock files of earlier runs: those nobody holds are taken and removed;
// one a live run holds stays, and so does anything at such a name that is no lock file (a link, a FIFO,
// a device, a folder: never opened, blocked on nor followed) and any file of another name.
void tst_KLWriterLock::endedRunsLockFilesGoAtTheNextStart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("stays");
    QTest::newRow("lock file nobody holds") << ".writer-2147483646.lock" << "lock file nobody holds" << false;
    QTest::newRow("lock file held by another process")
        << ".writer-2147483645.lock" << "lock file held by another process" << true;
    QTest::newRow("link to a file") << ".writer-2147483644.lock" << "link to a file" << true;
    QTest::newRow("dangling link") << ".writer-2147483643.lock" << "dangling link" << true;
    QTest::newRow("FIFO") << ".writer-2147483642.lock" << "FIFO" << true;
    QTest::newRow("device") << ".writer-2147483641.lock" << "device" << true;
    QTest::newRow("folder") << ".writer-2147483640.lock" << "folder" << true;
    QTest::newRow("another name, nobody holds it") << ".reader-2147483646.lock" << "lock file nobody holds" << true;
}

void tst_KLWriterLock::endedRunsLockFilesGoAtTheNextStart()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, stays);
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    const QString other = dir.filePath(name);
    if (kind == "device") {
        QVERIFY(::mknod(QFile::encodeName(other).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0);
    } else {
        const QString placed = placeAtLockName(kind, other, elsewhere.path());
        QVERIFY2(placed.isEmpty(), qPrintable(placed));
    }
    QProcess holder;
    if (kind == "lock file held by another process")
        QVERIFY(startForeignHolder(holder, other));

    const QString own = dir.filePath(QStringLiteral(".writer-%1.lock").arg(::getpid()));
    KLWriterLock lock;
    QVERIFY(lock.tryLock(own));
    struct stat status;
    const bool there = ::lstat(QFile::encodeName(other).constData(), &status) == 0;
    const bool stillHeld = kind == "lock file held by another process" && KLWriterLock::isHeld(other);
    if (holder.state() != QProcess::NotRunning) {
        QProcess::execute("pkill", {"-KILL", "-P", QString::number(holder.processId())});
        holder.kill();
        holder.waitForFinished(30000);
    }
    QCOMPARE(there, stays);
    if (kind == "lock file held by another process")
        QVERIFY2(stillHeld, "a live run's lock was taken");
    if (kind.startsWith("link to a file"))
        QVERIFY(QFileInfo::exists(elsewhere.filePath("file")));
    QVERIFY(QFileInfo::exists(own));
}

QTEST_GUILESS_MAIN(tst_KLWriterLock)
#include "tst_klwriterlock.moc"
