// Unpacking archives made here: nested folders, hostile names, unreadable entries, replaced files, cancel.
#include "KLUnzipThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <quacrc32.h>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

namespace {

struct Entry
{
    Entry() = default;
    Entry(const QString& n, const QByteArray& d, const QByteArray& p = QByteArray()) : name(n), data(d), password(p) {}

    QString name;
    QByteArray data;
    QByteArray password; // encrypts the entry when not empty
};
using Entries = QList<Entry>;

// Stored entries (no compression) keep their bytes findable in the archive, so a test can corrupt one.
bool makeArchive(const QString& path, const Entries& entries)
{
    if (entries.isEmpty()) {
        // QuaZip writes no file for an archive without entries; this is the bare end record.
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')) == 22;
    }
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate)) {
        return false;
    }
    for (const Entry& entry : entries) {
        QuaZipFile file(&zip);
        const char* password = entry.password.isEmpty() ? nullptr : entry.password.constData();
        QuaCrc32 crc;
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.name), password, crc.calculate(entry.data), 0, 0)) {
            return false;
        }
        file.write(entry.data);
        file.close();
        if (file.getZipError() != UNZ_OK) {
            return false;
        }
    }
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

bool flipFirst(const QString& path, const QByteArray& needle)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        return false;
    }
    QByteArray bytes = file.readAll();
    const int at = bytes.indexOf(needle);
    if (at < 0) {
        return false;
    }
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    file.seek(0);
    return file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything below root as sorted relative paths, folders with a trailing "/".
QStringList listTree(const QString& root)
{
    QStringList out;
    QDir dir(root);
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (info.isDir() && !info.isSymLink()) {
            out << info.fileName() + QLatin1Char('/');
            for (const QString& sub : listTree(info.absoluteFilePath())) {
                out << info.fileName() + QLatin1Char('/') + sub;
            }
        } else {
            out << info.fileName();
        }
    }
    return out;
}

struct Outcome
{
    bool success = false;
    QList<int> counts;
};

Outcome runUnzip(const QString& archive, const QString& savePath, int materialId = 7)
{
    Outcome outcome;
    auto* thread = new KLUnzipThread;
    thread->setFilePathName(archive);
    thread->setSavePath(savePath);
    thread->setMaterialID(materialId);
    QPointer<KLUnzipThread> alive(thread);
    QSignalSpy success(thread, &KLUnzipThread::unZipFileSuccess);
    QSignalSpy failure(thread, &KLUnzipThread::unZipFileFailed);
    QSignalSpy nums(thread, &KLUnzipThread::unzipFileNums);
    thread->start();
    if (!QTest::qWaitFor([&] { return alive.isNull(); }, 10000)) {
        qFatal("unzip thread did not finish");
    }
    outcome.success = success.count() == 1 && failure.isEmpty();
    for (const QList<QVariant>& args : nums) {
        if (args.at(0).toInt() != materialId) {
            outcome.counts << -1;
        }
        outcome.counts << args.at(1).toInt();
    }
    if (success.count() + failure.count() != 1) {
        outcome.counts << -100;
    }
    return outcome;
}

} // namespace

Q_DECLARE_METATYPE(Entries)

class tst_KLUnzipThread : public QObject
{
    Q_OBJECT

private slots:
    void unpack_data();
    void unpack();
    void replacesExistingFiles();
    void linkedFolderLeadingOutIsRefused();
    void cancelStopsBeforeNextEntry();
    void entryNames_data();
    void entryNames();
};

void tst_KLUnzipThread::unpack_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QByteArray>("corrupt"); // bytes flipped in the archive, empty for none
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("tree");  // what the save folder holds afterwards
    QTest::addColumn<QList<int>>("counts"); // unzipFileNums in order

    QTest::newRow("nested folders") << Entries{{"top.txt", "top"},
                                               {"dir/", {}},
                                               {"dir/sub/deep.html", "<html/>"},
                                               {"dir/media.mp3", QByteArray(70000, 'm')},
                                               {"noext", "x"}}
                                    << QByteArray() << true
                                    << QStringList{"dir/",  "dir/media.mp3", "dir/sub/", "dir/sub/deep.html",
                                                   "noext", "top.txt"}
                                    << QList<int>{1, 2, 3, 4};
    QTest::newRow("folder entries only") << Entries{{"a/", {}}, {"a/b/", {}}} << QByteArray() << true << QStringList()
                                         << QList<int>();
    QTest::newRow("empty archive") << Entries() << QByteArray() << true << QStringList() << QList<int>();
    QTest::newRow("../ entry") << Entries{{"ok.txt", "ok"}, {"../evil.txt", "evil"}} << QByteArray() << false
                               << QStringList() << QList<int>();
    QTest::newRow("nested ../ entry") << Entries{{"ok.txt", "ok"}, {"a/../../evil.txt", "evil"}} << QByteArray()
                                      << false << QStringList() << QList<int>();
    QTest::newRow("absolute entry") << Entries{{"ok.txt", "ok"}, {"@ABS@/evil.txt", "evil"}} << QByteArray() << false
                                    << QStringList() << QList<int>();
    QTest::newRow("backslash ..\\ entry") << Entries{{"ok.txt", "ok"}, {"..\\evil.txt", "evil"}} << QByteArray()
                                          << false << QStringList() << QList<int>();
    QTest::newRow("corrupt second entry")
        << Entries{{"first.txt", "first"}, {"second.txt", "CORRUPT-ME-PLEASE"}, {"third.txt", "third"}}
        << QByteArray("CORRUPT-ME-PLEASE") << false << QStringList{"first.txt"} << QList<int>{1};
    QTest::newRow("encrypted entry") << Entries{{"first.txt", "first"}, {"locked.txt", "locked", "pw"}} << QByteArray()
                                     << false << QStringList{"first.txt"} << QList<int>{1};
    QTest::newRow("not an archive") << Entries() << QByteArray("PK") << false << QStringList() << QList<int>();
}

void tst_KLUnzipThread::unpack()
{
    QFETCH(Entries, entries);
    QFETCH(QByteArray, corrupt);
    QFETCH(bool, success);
    QFETCH(QStringList, tree);
    QFETCH(QList<int>, counts);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    const QString save = tmp.filePath("out/material/");
    QVERIFY(QDir().mkpath(save));
    QVERIFY(QDir().mkpath(outside));
    for (Entry& entry : entries) {
        entry.name.replace("@ABS@", outside);
    }
    const QString archive = tmp.filePath("package.zip");
    QVERIFY(makeArchive(archive, entries));
    if (corrupt == "PK") {
        QFile junk(archive);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("PK not really a zip archive");
    } else if (!corrupt.isEmpty()) {
        QVERIFY(flipFirst(archive, corrupt));
    }

    const Outcome outcome = runUnzip(archive, save);
    QCOMPARE(outcome.success, success);
    QCOMPARE(outcome.counts, counts);
    QCOMPARE(listTree(save), tree);
    QCOMPARE(listTree(outside), QStringList());
    QVERIFY(!QFile::exists(tmp.filePath("out/evil.txt")));
    for (const Entry& entry : qAsConst(entries)) {
        if (tree.contains(entry.name) && !entry.name.endsWith('/')) {
            QCOMPARE(readFile(save + entry.name), entry.data);
        }
    }
}

void tst_KLUnzipThread::replacesExistingFiles()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    QVERIFY(QDir().mkpath(save + "media"));
    const QString victim = tmp.filePath("victim.txt");
    {
        QFile stale(save + "index.html");
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("stale content from an earlier unpack that is longer");
        QFile outsideFile(victim);
        QVERIFY(outsideFile.open(QIODevice::WriteOnly));
        outsideFile.write("untouched");
    }
    // A link where a file will land must not carry the write outside the folder.
    QVERIFY(QFile::link(victim, save + "media/a.mp3"));

    const QString archive = tmp.filePath("package.zip");
    QVERIFY(makeArchive(archive, {{"index.html", "fresh"}, {"media/a.mp3", "sound"}}));

    const Outcome outcome = runUnzip(archive, save);
    QVERIFY(outcome.success);
    QCOMPARE(outcome.counts, (QList<int>{1, 2}));
    QCOMPARE(readFile(save + "index.html"), QByteArray("fresh"));
    QVERIFY(!QFileInfo(save + "media/a.mp3").isSymLink());
    QCOMPARE(readFile(save + "media/a.mp3"), QByteArray("sound"));
    QCOMPARE(readFile(victim), QByteArray("untouched"));
}

void tst_KLUnzipThread::linkedFolderLeadingOutIsRefused()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(save));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(QFile::link(outside, save + "media"));
    const QString archive = tmp.filePath("package.zip");
    QVERIFY(makeArchive(archive, {{"media/a.mp3", "sound"}}));

    const Outcome outcome = runUnzip(archive, save);
    QVERIFY(!outcome.success);
    QCOMPARE(listTree(outside), QStringList());
}

void tst_KLUnzipThread::cancelStopsBeforeNextEntry()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    Entries entries;
    for (int i = 0; i < 5; ++i) {
        entries << Entry{QStringLiteral("f%1.txt").arg(i), QByteArray(100, char('a' + i))};
    }
    const QString archive = tmp.filePath("package.zip");
    QVERIFY(makeArchive(archive, entries));
    const QString save = tmp.filePath("material/");

    auto* thread = new KLUnzipThread;
    thread->setFilePathName(archive);
    thread->setSavePath(save);
    thread->setMaterialID(3);
    QPointer<KLUnzipThread> alive(thread);
    QSignalSpy failure(thread, &KLUnzipThread::unZipFileFailed);
    QSignalSpy success(thread, &KLUnzipThread::unZipFileSuccess);
    QSignalSpy nums(thread, &KLUnzipThread::unzipFileNums);
    // Cancelling from inside the first progress report pins where the unpack stops.
    connect(
        thread, &KLUnzipThread::unzipFileNums, thread, [thread] { thread->cancel(); }, Qt::DirectConnection);
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 10000);

    QCOMPARE(failure.count(), 1);
    QCOMPARE(failure.first().first().toInt(), 3);
    QCOMPARE(success.count(), 0);
    QCOMPARE(nums.count(), 1);
    QCOMPARE(listTree(save), QStringList{"f0.txt"});
}

void tst_KLUnzipThread::entryNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "a.txt" << true;
    QTest::newRow("nested") << "a/b/c.txt" << true;
    QTest::newRow("dots inside a name") << "a..b/c...txt" << true;
    QTest::newRow("current folder") << "./a.txt" << true;
    QTest::newRow("leading ..") << "../a.txt" << false;
    QTest::newRow("inner ..") << "a/../../b" << false;
    QTest::newRow("trailing ..") << "a/.." << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("backslash absolute") << "\\x" << false;
    QTest::newRow("backslash ..") << "a\\..\\..\\b" << false;
    QTest::newRow("drive letter") << "C:x.txt" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_KLUnzipThread::entryNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(KLUnzipThread::isSafeEntryName(name), safe);
}

QTEST_GUILESS_MAIN(tst_KLUnzipThread)
#include "tst_klunzipthread.moc"
