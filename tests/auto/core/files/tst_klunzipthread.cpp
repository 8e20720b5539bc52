// Unpacking archives made here: nested folders, hostile names, unreadable entries, replaced files, cancel,
// links already in the target, entry size limits and lying records, memory held per entry.
#include "KLUnzipThread.h"

#include "FileBytes.h"
#include "KLDeployConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

#include <sys/stat.h>

#include <quacrc32.h>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; GCC ships the runtime without this header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// One member for makeArchive. A name ending in "/" is a folder entry, as the unpack rows use it.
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
        // 22 bytes: the 4-byte signature plus 18 zero bytes, so every count, size and offset in
        // the end record is zero.
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')) == 22;
    }
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate)) {
        return false;
    }
    for (const Entry& entry : entries) {
        QuaZipFile file(&zip);
        // A null password writes the entry unencrypted.
        const char* password = entry.password.isEmpty() ? nullptr : entry.password.constData();
        QuaCrc32 crc;
        // The trailing 0, 0 choose method 0 and level 0, which store the bytes as they are. That
        // is what lets flipFirst find them.
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.name), password, crc.calculate(entry.data), 0, 0)) {
            return false;
        }
        file.write(entry.data);
        file.close();
        // Each entry's close is checked, so a failed write returns false instead of leaving a
        // short archive.
        if (file.getZipError() != UNZ_OK) {
            return false;
        }
    }
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

// XORs one byte of needle's first occurrence with 0x5a, so the stored data no longer matches its
// CRC. Returns false when the file cannot be opened or holds no needle. The size is unchanged, so
// rewriting from offset 0 replaces everything.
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

// Everything below root as sorted relative paths, folders with a trailing "/".
QStringList listTree(const QString& root)
{
    // Links are listed by name and never descended into, even a link to a folder, so the listing
    // stays below root. Hidden and System also show hidden files, dangling links and FIFOs.
    // Sorting is per level by name, with a folder's own entry just before its children.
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

// success is true only for exactly one success signal and no failure signal.
struct Outcome
{
    bool success = false;
    // The second argument of each unzipFileNums, in order, with -1 before any count whose material
    // id differs. A final -100 marks a run that did not end with exactly one result signal.
    // Comparing against an expected list catches both.
    QList<int> counts;
};

// Runs thread (a plain unpacker unless given) to its end.
Outcome runUnzip(const QString& archive, const QString& savePath, int materialId = 7,
                 KLUnzipThread* thread = new KLUnzipThread)
{
    // The wait ends only when the thread object is destroyed, which this code never does itself.
    // The QPointer turns null then, and qWaitFor processes events for up to 10 seconds meanwhile.
    // A thread that hangs aborts the whole run through qFatal instead of blocking it.
    Outcome outcome;
    thread->setFilePathName(archive);
    thread->setSavePath(savePath);
    thread->setMaterialID(materialId);
    QPointer<KLUnzipThread> alive(thread);
    // The spies are made before start(), so no early signal is missed.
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

// A stored (uncompressed) entry whose records may lie about its size: QuaZip writes only honest ones.
struct RawEntry
{
    QByteArray name;
    QByteArray data;
    qint64 declaredSize = -1;   // uncompressed size in both records; -1 for the real size
    bool crcOfDeclared = false; // CRC over only the first declaredSize bytes of data
    quint16 flags = 0;          // general purpose flags of both records (0x0800: the name is UTF-8)
};

// Little-endian, as ZIP stores its numbers: put16(0x0102) appends 0x02 then 0x01.
void put16(QByteArray& out, quint32 v)
{
    out.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
}

void put32(QByteArray& out, quint32 v)
{
    // Low half first, so the four bytes come out least significant first.
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

void put64(QByteArray& out, quint64 v)
{
    put32(out, quint32(v & 0xffffffffu));
    put32(out, quint32(v >> 32));
}

// Stored entries only; a declared size of 4 GiB or more goes into a zip64 extra field. The end record
// counts claimedEntries records (-1: as many as there are).
QByteArray rawArchive(const QList<RawEntry>& entries, int claimedEntries = -1)
{
    // Each entry gets a local record followed by its name, extra field and data. A matching
    // central record points back at that local record's offset. The end record follows both.
    const quint32 counted = quint32(claimedEntries < 0 ? entries.size() : claimedEntries);
    QByteArray body;
    QByteArray central;
    for (const RawEntry& e : entries) {
        // With declaredSize -1 the records tell the truth.
        const quint64 declared = e.declaredSize < 0 ? quint64(e.data.size()) : quint64(e.declaredSize);
        const QByteArray crcOver =
            e.crcOfDeclared ? e.data.left(int(qMin<quint64>(declared, quint64(e.data.size())))) : e.data;
        QuaCrc32 crcOf;
        const quint32 crc = quint32(crcOf.calculate(crcOver));
        // The 32-bit size field can't hold this value. It gets 0xffffffff, and the true value goes
        // into an extra field with tag 0x0001 and 8 bytes of data. 5 GiB takes this path; 3 GiB
        // (3221225472) fits in 32 bits and does not.
        const bool zip64 = declared >= 0xffffffffu;
        QByteArray extra;
        if (zip64) {
            put16(extra, 0x0001);
            put16(extra, 8);
            put64(extra, declared);
        }
        const quint32 offset = quint32(body.size());
        put32(body, 0x04034b50);
        put16(body, zip64 ? 45 : 10);
        put16(body, e.flags);
        put16(body, 0); // stored
        put32(body, 0); // time and date
        put32(body, crc);
        // The stored-size field always holds the bytes really present, so only the uncompressed
        // size can lie.
        put32(body, quint32(e.data.size()));
        put32(body, zip64 ? 0xffffffffu : quint32(declared));
        put16(body, quint32(e.name.size()));
        put16(body, quint32(extra.size()));
        body.append(e.name).append(extra).append(e.data);

        put32(central, 0x02014b50);
        put16(central, 0x031e); // made on Unix
        put16(central, zip64 ? 45 : 10);
        put16(central, e.flags);
        put16(central, 0);
        put32(central, 0);
        put32(central, crc);
        put32(central, quint32(e.data.size()));
        put32(central, zip64 ? 0xffffffffu : quint32(declared));
        put16(central, quint32(e.name.size()));
        put16(central, quint32(extra.size()));
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        // External attributes: Unix mode 0100644, a regular file, in the high 16 bits.
        put32(central, 0100644u << 16);
        put32(central, offset);
        central.append(e.name).append(extra);
    }
    QByteArray out = body + central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // counted is written as both the entries on this disk and the total, so claimedEntries can
    // exceed the records present.
    put16(out, counted);
    put16(out, counted);
    put32(out, quint32(central.size()));
    // The central records start right after the body, so their offset is the body's size.
    put32(out, quint32(body.size()));
    put16(out, 0);
    return out;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Writes the entries as an archive into folder and unpacks it into save.
Outcome runRawUnzip(const QList<RawEntry>& entries, const QString& folder, const QString& save)
{
    // Always material id 7, through runUnzip's default.
    const QString archive = folder + QStringLiteral("/package.zip");
    if (!writeFile(archive, rawArchive(entries))) {
        qFatal("cannot write the archive");
    }
    return runUnzip(archive, save);
}

// Heap bytes in use by the whole process right now.
qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own allocator count, because under it glibc's malloc is not the one in use.
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts bytes in use in the malloc arena and hblkhd bytes in mmap'd blocks, so large
    // buffers are counted too.
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// Sets the deployment configuration through a deploy.json for one test, and back to none afterwards.
class DeployLimit
{
public:
    // A load that fails aborts the run. A limit test without its limit would pass or fail for the
    // wrong reason.
    explicit DeployLimit(const QByteArray& json)
    {
        const QString path = m_dir.filePath(QStringLiteral("deploy.json"));
        if (!writeFile(path, json) || KLDeployConfig::loadFromFile(path) != KLDeployConfig::Status::Loaded) {
            qFatal("cannot load the test deploy.json");
        }
    }
    // Loading an empty object sets the configuration back to none.
    ~DeployLimit() { KLDeployConfig::loadFromJson(QJsonObject()); }

private:
    // Holds deploy.json for as long as the object lives.
    QTemporaryDir m_dir;
};

} // namespace

// Let Entries and QList<RawEntry> be used as QTest column types.
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(QList<RawEntry>)

class tst_KLUnzipThread : public QObject
{
    Q_OBJECT

private slots:
    void unpack_data();
    void unpack();
    void replacesExistingFiles();
    void linkedFolderLeadingOutIsRefused();
    void linkInTargetRefusedBeforeAnythingIsCreated_data();
    void linkInTargetRefusedBeforeAnythingIsCreated();
    void entrySizeAgainstLimitAndRecord_data();
    void entrySizeAgainstLimitAndRecord();
    void entryIsStreamedNotHeldWhole();
    void endRecordCountingMoreRecords();
    void cancelStopsBeforeNextEntry();
    void cancelStopsInsideAnEntry();
    void nameTakenWhileUnpacking_data();
    void nameTakenWhileUnpacking();
    void entryNamesAsTheFormatReadsThem_data();
    void entryNamesAsTheFormatReadsThem();
    void saveFolderThatIsALinkRefused_data();
    void saveFolderThatIsALinkRefused();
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

    // One count per file entry; folder entries add none. So five entries with one folder report 1
    // to 4. "dir/sub/" is never an entry but appears because a file path implies it.
    QTest::newRow("nested folders") << Entries{{"top.txt", "top"},
                                               {"dir/", {}},
                                               {"dir/sub/deep.html", "<html/>"},
                                               {"dir/media.mp3", QByteArray(70000, 'm')},
                                               {"noext", "x"}}
                                    << QByteArray() << true
                                    << QStringList{"dir/",  "dir/media.mp3", "dir/sub/", "dir/sub/deep.html",
                                                   "noext", "top.txt"}
                                    << QList<int>{1, 2, 3, 4};
    // Folder entries alone create nothing on disk and report no count, yet the unpack succeeds.
    QTest::newRow("folder entries only") << Entries{{"a/", {}}, {"a/b/", {}}} << QByteArray() << true << QStringList()
                                         << QList<int>();
    QTest::newRow("empty archive") << Entries() << QByteArray() << true << QStringList() << QList<int>();
    // A name leading out of the save folder fails the whole unpack before anything is written. The
    // earlier ok.txt is absent too, so the tree is empty.
    QTest::newRow("../ entry") << Entries{{"ok.txt", "ok"}, {"../evil.txt", "evil"}} << QByteArray() << false
                               << QStringList() << QList<int>();
    QTest::newRow("nested ../ entry") << Entries{{"ok.txt", "ok"}, {"a/../../evil.txt", "evil"}} << QByteArray()
                                      << false << QStringList() << QList<int>();
    // @ABS@ is replaced in unpack() by the outside folder's absolute path.
    QTest::newRow("absolute entry") << Entries{{"ok.txt", "ok"}, {"@ABS@/evil.txt", "evil"}} << QByteArray() << false
                                    << QStringList() << QList<int>();
    // A backslash counts as a separator, so "..\" leads out as "../" does.
    QTest::newRow("backslash ..\\ entry") << Entries{{"ok.txt", "ok"}, {"..\\evil.txt", "evil"}} << QByteArray()
                                          << false << QStringList() << QList<int>();
    // QuaZip's own name list comes back empty when one name is, so the names must be checked in the walk.
    QTest::newRow("../ entry before an empty name") << Entries{{"ok.txt", "ok"}, {"../evil.txt", "evil"}, {"", "x"}}
                                                    << QByteArray() << false << QStringList() << QList<int>();
    // The absolute name must be caught during the walk even though an empty name follows it.
    QTest::newRow("absolute entry before an empty name")
        << Entries{{"ok.txt", "ok"}, {"@ABS@/evil.txt", "evil"}, {"", "x"}} << QByteArray() << false << QStringList()
        << QList<int>();
    // An empty name fails everything as well, even after a good entry.
    QTest::newRow("empty name after a safe entry")
        << Entries{{"ok.txt", "ok"}, {"", "x"}} << QByteArray() << false << QStringList() << QList<int>();
    // Bad data is only found while the entry is read. first.txt is already written and counted,
    // the corrupt entry leaves no file, and the third is never reached.
    QTest::newRow("corrupt second entry")
        << Entries{{"first.txt", "first"}, {"second.txt", "CORRUPT-ME-PLEASE"}, {"third.txt", "third"}}
        << QByteArray("CORRUPT-ME-PLEASE") << false << QStringList{"first.txt"} << QList<int>{1};
    // An encrypted entry is handled like an unreadable one: the earlier file stays and the unpack
    // fails.
    QTest::newRow("encrypted entry") << Entries{{"first.txt", "first"}, {"locked.txt", "locked", "pw"}} << QByteArray()
                                     << false << QStringList{"first.txt"} << QList<int>{1};
    {
        // The archive is read through cached windows of the file: entries and records well past them.
        Entries many;
        QStringList tree{"pages/"};
        QList<int> counts;
        // Sizes grow from 700 to 1597 bytes plus the number prefix. The three-digit padding makes
        // name order equal numeric order (p007 before p010), so the tree built here matches
        // listTree's sorted output.
        for (int i = 0; i < 300; ++i) {
            QByteArray data(700 + i * 3, char('a' + i % 26));
            // The number prefix keeps entries that share a fill letter (i and i + 26) different.
            data.prepend(QByteArray::number(i));
            many << Entry{QStringLiteral("pages/p%1.html").arg(i, 3, 10, QLatin1Char('0')), data};
            tree << many.last().name;
            counts << i + 1;
        }
        QTest::newRow("300 entries past several reads") << many << QByteArray() << true << tree << counts;
    }
    // "PK" in the corrupt column replaces the whole archive with junk that starts like one.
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
    // Save sits below "out", so "../evil.txt" taken from save would land at out/evil.txt, which is
    // checked below.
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
    // Names leading outside must never create anything there.
    QCOMPARE(listTree(outside), QStringList());
    QVERIFY(!QFile::exists(tmp.filePath("out/evil.txt")));
    for (const Entry& entry : qAsConst(entries)) {
        // Contents are checked only for files the row expects.
        if (tree.contains(entry.name) && !entry.name.endsWith('/')) {
            QCOMPARE(fileBytes(save + entry.name), entry.data);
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
        // The stale file is longer than "fresh", so a writer that did not truncate would leave
        // stale bytes behind and the comparison would fail.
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
    QCOMPARE(fileBytes(save + "index.html"), QByteArray("fresh"));
    // The link is replaced by a regular file holding the entry, and the file it pointed at stays
    // as it was.
    QVERIFY(!QFileInfo(save + "media/a.mp3").isSymLink());
    QCOMPARE(fileBytes(save + "media/a.mp3"), QByteArray("sound"));
    QCOMPARE(fileBytes(victim), QByteArray("untouched"));
}

void tst_KLUnzipThread::linkedFolderLeadingOutIsRefused()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(save));
    QVERIFY(QDir().mkpath(outside));
    // save/media leads to outside, so writing media/a.mp3 through it would land outside the save
    // folder.
    QVERIFY(QFile::link(outside, save + "media"));
    const QString archive = tmp.filePath("package.zip");
    QVERIFY(makeArchive(archive, {{"media/a.mp3", "sound"}}));

    const Outcome outcome = runUnzip(archive, save);
    QVERIFY(!outcome.success);
    QCOMPARE(listTree(outside), QStringList());
}

void tst_KLUnzipThread::linkInTargetRefusedBeforeAnythingIsCreated_data()
{
    // Each link is written as "name=target". @OUT@ becomes the outside folder's absolute path.
    QTest::addColumn<QStringList>("folders"); // made in the save folder first
    QTest::addColumn<QStringList>("links");   // "name=target" made in the save folder; @OUT@ is the outside folder
    QTest::addColumn<QString>("entry");       // the entry that would pass through a link
    QTest::addColumn<bool>("success");

    QTest::newRow("file below a link out") << QStringList() << QStringList{"media=@OUT@"} << "media/a.mp3" << false;
    QTest::newRow("folders below a link out")
        << QStringList() << QStringList{"media=@OUT@"} << "media/sub/deep/a.mp3" << false;
    // A relative target resolves from the link's own folder: material/media with ../outside
    // reaches tmp/outside.
    QTest::newRow("relative link out") << QStringList() << QStringList{"media=../outside"} << "media/sub/a.mp3"
                                       << false;
    QTest::newRow("link out below a real folder")
        << QStringList{"real"} << QStringList{"real/media=@OUT@"} << "real/media/sub/a.mp3" << false;
    // hop resolves relative to material and leads out. media leads to hop, so the way out takes
    // two links.
    QTest::newRow("link to a link out") << QStringList() << QStringList{"hop=@OUT@", "media=hop"} << "media/sub/a.mp3"
                                        << false;
    // The target does not exist; following the link would create outside/new, which is checked
    // for.
    QTest::newRow("dangling link out") << QStringList() << QStringList{"media=@OUT@/new"} << "media/sub/a.mp3" << false;
    // outside.txt is a file, so the link leads out to something that is not a folder.
    QTest::newRow("link to a file out") << QStringList() << QStringList{"media=@OUT@.txt"} << "media/sub/a.mp3"
                                        << false;
    // A link whose target stays inside the save folder is followed. The entry lands in
    // real/sub/a.mp3 and reads back through media.
    QTest::newRow("link staying inside") << QStringList{"real"} << QStringList{"media=real"} << "media/sub/a.mp3"
                                         << true;
}

void tst_KLUnzipThread::linkInTargetRefusedBeforeAnythingIsCreated()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, links);
    QFETCH(QString, entry);
    QFETCH(bool, success);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    const QString outside = tmp.filePath("outside");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(outside + ".txt", "outside file"));
    QVERIFY(QDir().mkpath(save));
    for (const QString& folder : qAsConst(folders)) {
        QVERIFY(QDir().mkpath(save + folder));
    }
    for (const QString& link : qAsConst(links)) {
        const QStringList sides = link.split('=');
        QString target = sides.at(1);
        target.replace("@OUT@", outside);
        QVERIFY(QFile::link(target, save + sides.at(0)));
    }
    const QStringList before = listTree(save);
    const QString archive = tmp.filePath("package.zip");
    // first.txt comes first, so the check shows nothing at all was written, not just the entry
    // behind the link.
    QVERIFY(makeArchive(archive, {{"first.txt", "first"}, {entry, "sound"}}));

    const Outcome outcome = runUnzip(archive, save);
    QCOMPARE(outcome.success, success);
    QCOMPARE(listTree(outside), QStringList());
    QCOMPARE(fileBytes(outside + ".txt"), QByteArray("outside file"));
    QVERIFY(!QFileInfo::exists(outside + "/new"));
    if (success) {
        QCOMPARE(outcome.counts, (QList<int>{1, 2}));
        QCOMPARE(fileBytes(save + entry), QByteArray("sound"));
    } else {
        // Refused before anything was written, not only before the entry through the link.
        QCOMPARE(outcome.counts, QList<int>());
        QCOMPARE(listTree(save), before);
    }
}

void tst_KLUnzipThread::entrySizeAgainstLimitAndRecord_data()
{
    QTest::addColumn<QByteArray>("deploy"); // deploy.json, empty for none
    QTest::addColumn<QList<RawEntry>>("entries");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("tree");

    const RawEntry first{"first.txt", "first"};
    // The entry size limit, set through deploy.json.
    const QByteArray limit1000 = R"({"unzipEntryMaxBytes": 1000})";
    // 1001 bytes against a limit of 1000 fails before first.txt is written.
    QTest::newRow("entry over the configured limit")
        << limit1000 << QList<RawEntry>{first, {"big.bin", QByteArray(1001, 'b')}} << false << QStringList();
    // The limit is inclusive: exactly 1000 bytes passes.
    QTest::newRow("entry at the configured limit")
        << limit1000 << QList<RawEntry>{first, {"big.bin", QByteArray(1000, 'b')}} << true
        << QStringList{"big.bin", "first.txt"};
    // The declared 3 GiB is refused from the record alone, before any data is read or first.txt
    // written.
    QTest::newRow("record declares more than the limit over 3 bytes")
        << limit1000 << QList<RawEntry>{first, {"liar.bin", "abc", 3LL << 30}} << false << QStringList();
    // The 5 GiB size arrives through the zip64 extra field and is refused up front.
    QTest::newRow("record declares 5 GiB, default limit")
        << QByteArray() << QList<RawEntry>{first, {"liar.bin", "abc", 5LL << 30}} << false << QStringList();
    // The declared size is not refused up front, since first.txt is written. The entry fails on
    // its own bytes, only 3 of which exist.
    QTest::newRow("record declares 3 GiB over 3 bytes, default limit")
        << QByteArray() << QList<RawEntry>{first, {"liar.bin", "abc", 3LL << 30}} << false << QStringList{"first.txt"};
    // The CRC covers all 100 stored bytes, so the 10 bytes the record declares don't match it and
    // the entry fails.
    QTest::newRow("record declares fewer bytes than stored")
        << QByteArray() << QList<RawEntry>{first, {"liar.bin", QByteArray(100, 'x'), 10}} << false
        << QStringList{"first.txt"};
    // With the CRC over the 10 declared bytes, the entry passes and its file holds only those 10
    // bytes.
    QTest::newRow("record declares fewer bytes, CRC of those")
        << QByteArray() << QList<RawEntry>{first, {"short.bin", QByteArray(100, 'x'), 10, true}} << true
        << QStringList{"first.txt", "short.bin"};
}

void tst_KLUnzipThread::entrySizeAgainstLimitAndRecord()
{
    QFETCH(QByteArray, deploy);
    QFETCH(QList<RawEntry>, entries);
    QFETCH(bool, success);
    QFETCH(QStringList, tree);

    // The unique_ptr restores the configuration even when a failed QCOMPARE returns early, so a
    // limit never reaches the next row.
    std::unique_ptr<DeployLimit> limit;
    if (!deploy.isEmpty()) {
        limit.reset(new DeployLimit(deploy));
    }
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    // Save is not made here; the unpack has to create it.
    const Outcome outcome = runRawUnzip(entries, tmp.path(), save);
    QCOMPARE(outcome.success, success);
    QCOMPARE(listTree(save), tree);
    for (const RawEntry& entry : qAsConst(entries)) {
        if (tree.contains(QString::fromUtf8(entry.name))) {
            const qint64 size = entry.declaredSize < 0 ? entry.data.size() : entry.declaredSize;
            QCOMPARE(fileBytes(save + entry.name), entry.data.left(int(size)));
        }
    }
}

void tst_KLUnzipThread::entryIsStreamedNotHeldWhole()
{
    // Zeros compress to almost nothing: a small archive whose entry would be large in memory.
    const int entryBytes = 24 << 20;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archive = tmp.filePath("package.zip");
    {
        QuaZip zip(archive);
        QVERIFY(zip.open(QuaZip::mdCreate));
        QuaZipFile file(&zip);
        QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo("zeros.bin")));
        // 24 writes of 1 MiB. The entry uses QuaZipNewInfo's default method, not the stored one.
        const QByteArray block(1 << 20, '\0');
        for (int i = 0; i < entryBytes / block.size(); ++i) {
            QCOMPARE(file.write(block), qint64(block.size()));
        }
        file.close();
        zip.close();
        QCOMPARE(zip.getZipError(), UNZ_OK);
    }
    // The archive must be under 1% of the entry, 251658 bytes, so its size can't account for heap
    // growth.
    QVERIFY(QFileInfo(archive).size() < entryBytes / 100);

    const QString save = tmp.filePath("material/");
    // runUnzip is not used because another connection must be made before start().
    auto* thread = new KLUnzipThread;
    thread->setFilePathName(archive);
    thread->setSavePath(save);
    QPointer<KLUnzipThread> alive(thread);
    QSignalSpy success(thread, &KLUnzipThread::unZipFileSuccess);
    // Sampled on the worker, right after the entry was written and before the next one starts.
    std::atomic<qint64> heapAtEntryEnd{-1};
    // A DirectConnection runs the lambda on the worker when it emits. The atomic carries the value
    // to the test thread.
    connect(
        thread, &KLUnzipThread::unzipFileNums, thread, [&heapAtEntryEnd] { heapAtEntryEnd = heapInUse(); },
        Qt::DirectConnection);
    // The baseline is taken before start(), so everything the thread allocates counts.
    const qint64 heapBefore = heapInUse();
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 60000);
    QCOMPARE(success.count(), 1);
    QCOMPARE(QFileInfo(save + "zeros.bin").size(), qint64(entryBytes));
    QVERIFY(heapAtEntryEnd.load() >= 0);
    const qint64 grown = heapAtEntryEnd.load() - heapBefore;
    // Growth must stay under a quarter of the entry, 6 MiB. Holding the whole entry in memory
    // would add at least 24 MiB.
    QVERIFY2(grown < entryBytes / 4, qPrintable(QStringLiteral("heap grew by %1 bytes").arg(grown)));
}

void tst_KLUnzipThread::endRecordCountingMoreRecords()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    const QString archive = tmp.filePath("package.zip");
    // The end record claims 3 entries over 2 central records. The unpack must fail before writing
    // or counting anything.
    QVERIFY(writeFile(archive, rawArchive({{"first.txt", "first"}, {"second.txt", "second"}}, 3)));

    const Outcome outcome = runUnzip(archive, save);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.counts, QList<int>());
    QCOMPARE(listTree(save), QStringList());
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

// Stops itself after the first chunk of one entry has been written, as a cancel arriving then would, and
// counts the chunks of that entry it saw.
class StoppingUnzip : public KLUnzipThread
{
public:
    StoppingUnzip(const QString& entry, std::atomic<int>* chunks) : m_entry(entry), m_chunks(chunks) {}

protected:
    // Called for each chunk written. Only chunks of m_entry with bytes written are counted, and
    // the first one cancels.
    void chunkWritten(const QString& entryName, qint64 writtenBytes) override
    {
        if (entryName == m_entry && writtenBytes > 0) {
            // Incremented on the worker and read on the test thread afterwards, hence the atomic.
            ++*m_chunks;
            cancel();
        }
    }

private:
    const QString m_entry;
    std::atomic<int>* m_chunks;
};

void tst_KLUnzipThread::cancelStopsInsideAnEntry()
{
    // A large media entry takes long to write: a cancel must not wait for its end.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archive = tmp.filePath("package.zip");
    {
        QuaZip zip(archive);
        QVERIFY(zip.open(QuaZip::mdCreate));
        const auto add = [&zip](const QString& name, const QByteArray& block, int blocks) {
            QuaZipFile file(&zip);
            if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)))
                return false;
            for (int i = 0; i < blocks; ++i) {
                if (file.write(block) != block.size())
                    return false;
            }
            file.close();
            return file.getZipError() == UNZ_OK;
        };
        QVERIFY(add("first.txt", "first", 1));
        // 8 MiB of zeros, large enough to take long to write, between two small entries.
        QVERIFY(add("video.mp4", QByteArray(1 << 20, '\0'), 8));
        QVERIFY(add("last.txt", "last", 1));
        zip.close();
        QCOMPARE(zip.getZipError(), UNZ_OK);
    }
    const QString save = tmp.filePath("material/");
    std::atomic<int> chunks{0};
    // The subclass runs in place of the plain thread, with material id 4.
    const Outcome outcome = runUnzip(archive, save, 4, new StoppingUnzip(QStringLiteral("video.mp4"), &chunks));
    QVERIFY(!outcome.success);
    // first.txt is counted. The stopped video is not, and last.txt is never reached.
    QCOMPARE(outcome.counts, QList<int>{1});
    QCOMPARE(chunks.load(), 1); // stopped right after the chunk the cancel arrived in
    // The entry that was stopped leaves no file of its own.
    QCOMPARE(listTree(save), QStringList{"first.txt"});
}

// Once the first entry is written, plants planted ("link", "dangling link" or "fifo") at the second
// entry's name, leading to victim: another local program racing the unpack.
class PlantingUnzip : public KLUnzipThread
{
public:
    PlantingUnzip(const QString& planted, const QString& name, const QString& victim)
        : m_planted(planted), m_name(name), m_victim(victim)
    {
    }

protected:
    void chunkWritten(const QString& entryName, qint64 writtenBytes) override
    {
        // Plants only once, on first.txt's first chunk with bytes, so the second entry's name is
        // taken before that entry starts.
        if (entryName != QLatin1String("first.txt") || writtenBytes <= 0 || m_done)
            return;
        m_done = true;
        // A FIFO at the name; an open for writing on it would wait for a reader.
        if (m_planted == QLatin1String("fifo"))
            ::mkfifo(QFile::encodeName(m_name).constData(), 0600);
        else
            QFile::link(m_victim, m_name);
    }

private:
    const QString m_planted;
    const QString m_name;
    const QString m_victim;
    bool m_done = false;
};

void tst_KLUnzipThread::nameTakenWhileUnpacking_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("link to a file") << "link";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("fifo") << "fifo";
}

// Something put at an entry's name after the folder was looked at: the entry is never written through a
// link (its target neither made nor written) nor into a FIFO, which would hold the unpack for ever.
void tst_KLUnzipThread::nameTakenWhileUnpacking()
{
    QFETCH(QString, planted);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    const QString victim = tmp.filePath("victim.txt");
    if (planted == "link") {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("untouched"), qint64(9));
    }
    const QString archive = tmp.filePath("package.zip");
    QVERIFY(makeArchive(archive, {{"first.txt", "first"}, {"second.txt", "second"}}));

    const Outcome outcome =
        runUnzip(archive, save, 4, new PlantingUnzip(planted, save + QStringLiteral("second.txt"), victim));
    // The victim must keep its content. Where it never existed, it must still not exist, since
    // writing through a dangling link would create it.
    if (planted == "link")
        QCOMPARE(fileBytes(victim), QByteArray("untouched"));
    else
        QVERIFY(!QFileInfo::exists(victim));
    // In every case the unpack fails rather than writing over what was planted.
    QVERIFY(!outcome.success);
}

void tst_KLUnzipThread::entryNamesAsTheFormatReadsThem_data()
{
    QTest::addColumn<QList<RawEntry>>("entries");
    QTest::addColumn<QStringList>("tree"); // empty: the unpack fails and writes nothing

    // General purpose flag bit marking the name as UTF-8.
    const quint16 utf8 = 0x0800;
    // Names without the UTF-8 flag are code page 437, whatever the machine's locale.
    QTest::newRow("two code page 437 names")
        << QList<RawEntry>{{"\201ber.txt", "small"}, {"\232ber.txt", "capital"}}
        << QStringList{QString::fromUtf8("\303\234ber.txt"), QString::fromUtf8("\303\274ber.txt")};
    QTest::newRow("GBK bytes without the UTF-8 flag")
        << QList<RawEntry>{{"\xd6\xd0\xce\xc4.txt", "a"}, {"\xd3\xa2\xce\xc4.txt", "b"}}
        << QStringList{QString::fromUtf8("\xe2\x95\x93\xe2\x95\xa8\xe2\x95\xac\xe2\x94\x80.txt"),
                       QString::fromUtf8("\xe2\x95\x99\xc3\xb3\xe2\x95\xac\xe2\x94\x80.txt")};
    QTest::newRow("UTF-8 name with the flag")
        << QList<RawEntry>{{"\xe4\xb8\xad\xe6\x96\x87.txt", "zh", -1, false, utf8}}
        << QStringList{QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87.txt")};
    // Two entries for one file: one would silently replace the other.
    QTest::newRow("one name twice") << QList<RawEntry>{{"a.txt", "one"}, {"a.txt", "two"}} << QStringList();
    // "d/./a.txt" and "d//a.txt" name the same file as "d/a.txt". They count as duplicates and
    // fail the whole unpack with nothing written.
    QTest::newRow("one file through ./") << QList<RawEntry>{{"d/a.txt", "one"}, {"d/./a.txt", "two"}} << QStringList();
    QTest::newRow("one file through //") << QList<RawEntry>{{"d/a.txt", "one"}, {"d//a.txt", "two"}} << QStringList();
    // Both raw names decode to one name, so this is a duplicate as well.
    QTest::newRow("code page 437 and UTF-8 spellings of one name")
        << QList<RawEntry>{{"\201ber.txt", "437"}, {"\303\274ber.txt", "utf-8", -1, false, utf8}} << QStringList();
}

void tst_KLUnzipThread::entryNamesAsTheFormatReadsThem()
{
    QFETCH(QList<RawEntry>, entries);
    QFETCH(QStringList, tree);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString save = tmp.filePath("material/");
    const Outcome outcome = runRawUnzip(entries, tmp.path(), save);
    // The unpack succeeds exactly when the row expects files.
    QCOMPARE(outcome.success, !tree.isEmpty());
    QStringList found = listTree(save);
    // Both lists are sorted the same way, so only the sets of names are compared.
    found.sort();
    tree.sort();
    QCOMPARE(found, tree);
    if (!tree.isEmpty()) {
        // One count per entry, with no entry dropped or merged.
        QCOMPARE(outcome.counts.size(), entries.size());
        // Each file holds its own entry's bytes.
        QStringList contents;
        for (const QString& name : qAsConst(tree))
            contents << QString::fromUtf8(fileBytes(save + name));
        contents.sort();
        QStringList expected;
        for (const RawEntry& entry : qAsConst(entries))
            expected << QString::fromUtf8(entry.data);
        expected.sort();
        // Contents are compared as sorted sets, since a row gives no name for each content.
        QCOMPARE(contents, expected);
    }
}

void tst_KLUnzipThread::saveFolderThatIsALinkRefused_data()
{
    QTest::addColumn<bool>("dangling");
    QTest::newRow("link to a folder elsewhere") << false;
    QTest::newRow("link to a folder not there yet") << true;
}

// The folder the package goes into replaced by a link: nothing may be written where it leads.
void tst_KLUnzipThread::saveFolderThatIsALinkRefused()
{
    QFETCH(bool, dangling);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString outside = tmp.filePath("outside");
    if (!dangling) {
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(outside + "/keep.txt", "keep"));
    }
    // The save folder is a link to outside; in the dangling row outside does not exist yet.
    QVERIFY(QFile::link(outside, tmp.filePath("staging")));
    const QString archive = tmp.filePath("package.zip");
    QVERIFY(makeArchive(archive, {{"index.html", "page"}, {"media/a.mp3", "sound"}}));

    // The trailing "/" gives a save path that passes through the link.
    const Outcome outcome = runUnzip(archive, tmp.filePath("staging/"));
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.counts, QList<int>());
    // Nothing is added where the link leads, and a missing target is not created.
    QCOMPARE(listTree(outside), dangling ? QStringList() : QStringList{"keep.txt"});
    // The link is left as it is, not replaced by a real folder.
    QVERIFY(QFileInfo(tmp.filePath("staging")).isSymLink());
}

void tst_KLUnzipThread::entryNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "a.txt" << true;
    QTest::newRow("nested") << "a/b/c.txt" << true;
    // Dots inside a component are fine; only a whole ".." component is refused.
    QTest::newRow("dots inside a name") << "a..b/c...txt" << true;
    // A "." component is accepted.
    QTest::newRow("current folder") << "./a.txt" << true;
    QTest::newRow("leading ..") << "../a.txt" << false;
    QTest::newRow("inner ..") << "a/../../b" << false;
    QTest::newRow("trailing ..") << "a/.." << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    // A leading backslash counts as absolute, as a leading "/" does.
    QTest::newRow("backslash absolute") << "\\x" << false;
    QTest::newRow("backslash ..") << "a\\..\\..\\b" << false;
    // A drive-letter prefix is refused.
    QTest::newRow("drive letter") << "C:x.txt" << false;
    QTest::newRow("empty") << "" << false;
    // The explicit length of 8 keeps the NUL after "a"; without a length, fromUtf8 would stop at
    // it.
    QTest::newRow("NUL inside") << QString::fromUtf8("a\0/b.txt", 8) << false;
}

void tst_KLUnzipThread::entryNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(KLUnzipThread::isSafeEntryName(name), safe);
}

// Gives the test a QCoreApplication event loop, which the waits use while the worker's signals
// arrive.
QTEST_GUILESS_MAIN(tst_KLUnzipThread)
#include "tst_klunzipthread.moc"
