#include "FileSizeLimit.h"
#include "NamedFileAdversary.h"
#include "NamedFileLock.h"
#include "NamedFileOpen.h"
#include "NamedFileReader.h"
#include "NamedFileWriter.h"
#include "WarningRecorder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Small files read and written by name: whatever stands at the name, a read neither waits, nor follows a
// link, nor takes more than its bound, and a write never goes through a link.
class tst_NamedFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readsARegularFileWithinItsBound_data();
    void readsARegularFileWithinItsBound();
    void refusesWhatIsNoRegularFile_data();
    void refusesWhatIsNoRegularFile();
    void aMissingFileIsNoRefusal();
    void openRegularKeepsOnlyARegularFile_data();
    void openRegularKeepsOnlyARegularFile();
    void replaceNeverWritesThroughTheName_data();
    void replaceNeverWritesThroughTheName();
    void replaceMakesAPrivateFilePrivateFromTheStart();
    void replaceLeavesNoPartialFileBehind();
    void appendAddsToARegularFile();
    void appendThatFailsLeavesTheFileAsItWas();
    void replaceRemovesWhatKilledWritersLeftOnly();
    void appendRefusesWhatIsNoRegularFile_data();
    void appendRefusesWhatIsNoRegularFile();
    void lockWaitsForAnotherHolderUpToItsLimit();
    void lockRefusesWhatIsNoRegularFile_data();
    void lockRefusesWhatIsNoRegularFile();
    void clearOddNameLeavesOnlyARegularFile_data();
    void clearOddNameLeavesOnlyARegularFile();

private:
    QTemporaryDir m_dir;
    QString m_elsewhere;
};

namespace {

bool writeText(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList namedFileLines(const QStringList& lines, const QString& path)
{
    QStringList matching;
    for (const QString& line : lines) {
        if (line.contains(path))
            matching << line;
    }
    return matching;
}

mode_t modeOf(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode : 0;
}

// The adversaries of NamedFileAdversary and the kinds placed at the name itself; with calls, a "call"
// column too and the rows once for each call.
void addKindColumns(const QStringList& calls = {})
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    if (!calls.isEmpty())
        QTest::addColumn<QString>("call");
    QList<QPair<QString, QString>> kinds;
    for (const QString& kind : NamedFileAdversary::kinds())
        kinds.append({kind, kind == QLatin1String("FIFO") ? QStringLiteral("it is a FIFO")
                                                          : QStringLiteral("it is a symbolic link")});
    kinds.append({QStringLiteral("zero device"), QStringLiteral("it is a character device")});
    kinds.append({QStringLiteral("folder"), QStringLiteral("it is a folder")});
    kinds.append({QStringLiteral("socket"), QStringLiteral("it is a socket")});
    kinds.append({QStringLiteral("dangling link"), QStringLiteral("it is a symbolic link")});
    const auto rowName = [](const QString& kind) {
        return kind == QLatin1String("zero device") ? QStringLiteral("zero device at the name") : kind;
    };
    if (calls.isEmpty()) {
        for (const auto& [kind, reason] : kinds)
            QTest::newRow(qPrintable(rowName(kind))) << kind << reason;
        return;
    }
    for (const QString& call : calls) {
        for (const auto& [kind, reason] : kinds)
            QTest::newRow(qPrintable(call + QStringLiteral(": ") + rowName(kind))) << kind << reason << call;
    }
}

// Places kind at path; empty when done, else why not.
QString placeKind(const QString& kind, const QString& path, const QString& elsewhere, NamedFileAdversary* placed,
                  int* socketFd)
{
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("zero device"))
        return ::mknod(name.constData(), S_IFCHR | 0644, makedev(1, 5)) == 0
                   ? QString()
                   : QStringLiteral("only root can make a device node");
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path) ? QString() : QStringLiteral("cannot make a folder");
    if (kind == QLatin1String("dangling link"))
        return ::symlink("nothing-there", name.constData()) == 0 ? QString() : QStringLiteral("cannot link");
    if (kind == QLatin1String("socket")) {
        *socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (name.size() >= int(sizeof address.sun_path))
            return QStringLiteral("the folder's name is too long for a socket");
        qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
        return ::bind(*socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                   ? QString()
                   : QStringLiteral("cannot bind a socket");
    }
    return NamedFileAdversary::place(kind, path, elsewhere, placed);
}

} // namespace

void tst_NamedFiles::init()
{
    QVERIFY(m_dir.isValid());
    m_elsewhere = QDir(m_dir.path())
                      .filePath(QStringLiteral("elsewhere-%1")
                                    .arg(QTest::currentDataTag())
                                    .replace(QLatin1Char(' '), QLatin1Char('-')));
    QDir(m_elsewhere).removeRecursively();
    QVERIFY(QDir().mkpath(m_elsewhere));
}

void tst_NamedFiles::readsARegularFileWithinItsBound_data()
{
    QTest::addColumn<int>("sizeBytes");
    QTest::addColumn<int>("boundBytes");
    QTest::addColumn<bool>("read");
    QTest::newRow("empty") << 0 << 16 << true;
    QTest::newRow("one byte under its bound") << 15 << 16 << true;
    QTest::newRow("at its bound") << 16 << 16 << true;
    QTest::newRow("one byte over its bound") << 17 << 16 << false;
    QTest::newRow("100 KB within 1 MB") << 100000 << 1048576 << true;
    QTest::newRow("1 MB and a byte over 1 MB") << 1048577 << 1048576 << false;
}

void tst_NamedFiles::readsARegularFileWithinItsBound()
{
    QFETCH(int, sizeBytes);
    QFETCH(int, boundBytes);
    QFETCH(bool, read);
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("record.json"));
    QByteArray bytes(sizeBytes, Qt::Uninitialized);
    for (int i = 0; i < sizeBytes; ++i)
        bytes[i] = char('a' + i % 26);
    QVERIFY(writeText(path, bytes));
    WarningRecorder warnings;
    const NamedFileReader::Result result = NamedFileReader::read(path, boundBytes);
    QCOMPARE(result.isRead(), read);
    if (read) {
        QCOMPARE(result.bytes, bytes);
        QCOMPARE(namedFileLines(warnings.warnings(), path).size(), 0);
    } else {
        QVERIFY(result.isRefused());
        QVERIFY(result.bytes.isEmpty());
        QCOMPARE(result.reason, QStringLiteral("it holds more than %1 bytes").arg(boundBytes));
        QCOMPARE(namedFileLines(warnings.warnings(), path).size(), 1);
    }
}

// Each kind is refused at once, with one line naming the file and why, and nothing is read from it.
void tst_NamedFiles::refusesWhatIsNoRegularFile_data()
{
    addKindColumns();
}

void tst_NamedFiles::refusesWhatIsNoRegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("school-sessions.json"));
    NamedFileAdversary placed;
    int socketFd = -1;
    const QString why = placeKind(kind, path, m_elsewhere, &placed, &socketFd);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    WarningRecorder warnings;
    // A FIFO without a writer would hold a blocking open for good: the call must come back by itself.
    const NamedFileReader::Result result = NamedFileReader::read(path, 16 * 1024 * 1024);
    if (socketFd >= 0)
        ::close(socketFd);
    QVERIFY(result.isRefused());
    QCOMPARE(result.reason, reason);
    QVERIFY(result.bytes.isEmpty());
    const QStringList lines = namedFileLines(warnings.warnings(), path);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(reason), qPrintable(lines.first()));
    QCOMPARE(placed.targetChange(), QString());
}

// The one open every reader, writer and lock by name goes through: for reading (nothing is made) and for
// writing (a missing file is made), each kind is refused with what it is, and a regular file is kept open
// without O_NONBLOCK, so that a slow file system is read and written in full.
void tst_NamedFiles::openRegularKeepsOnlyARegularFile_data()
{
    addKindColumns({QStringLiteral("for reading"), QStringLiteral("for writing")});
    QTest::newRow("for reading: a regular file")
        << QStringLiteral("regular") << QString() << QStringLiteral("for reading");
    QTest::newRow("for writing: a regular file")
        << QStringLiteral("regular") << QString() << QStringLiteral("for writing");
}

void tst_NamedFiles::openRegularKeepsOnlyARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QFETCH(QString, call);
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("devcloud-ports.json"));
    NamedFileAdversary placed;
    int socketFd = -1;
    const QString why = kind == QLatin1String("regular")
                            ? (writeText(path, "{}") ? QString() : QStringLiteral("no file"))
                            : placeKind(kind, path, m_elsewhere, &placed, &socketFd);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const int flags = call == QLatin1String("for reading") ? O_RDONLY : O_WRONLY | O_APPEND | O_CREAT;
    const namedfiles::RegularFile file = namedfiles::openRegular(QFile::encodeName(path), flags, 0600);
    if (socketFd >= 0)
        ::close(socketFd);
    QCOMPARE(namedfiles::refusalOf(file), reason);
    QCOMPARE(file.isOpen(), reason.isEmpty());
    if (file.isOpen()) {
        QCOMPARE(::fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(file.fd);
    }
    QCOMPARE(placed.targetChange(), QString());
}

void tst_NamedFiles::aMissingFileIsNoRefusal()
{
    WarningRecorder warnings;
    const NamedFileReader::Result result =
        NamedFileReader::read(QDir(m_elsewhere).filePath(QStringLiteral("none")), 16);
    QVERIFY(result.isMissing());
    QVERIFY(warnings.warnings().isEmpty());
}

// What stands at the name is replaced by a regular file; a link's target stays as it was.
void tst_NamedFiles::replaceNeverWritesThroughTheName_data()
{
    addKindColumns();
}

void tst_NamedFiles::replaceNeverWritesThroughTheName()
{
    QFETCH(QString, kind);
    if (kind == QLatin1String("folder") || kind == QLatin1String("socket"))
        QSKIP("a rename does not replace a folder, and a socket is covered by the FIFO");
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("devcloud-last-week.json"));
    NamedFileAdversary placed;
    int socketFd = -1;
    const QString why = placeKind(kind, path, m_elsewhere, &placed, &socketFd);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QByteArray text = QByteArrayLiteral("{\"lastWeek\": 12345}\n");
    QString reason;
    QVERIFY2(NamedFileWriter::replace(path, text, NamedFileWriter::Access::OwnerOnly, &reason), qPrintable(reason));
    QVERIFY(S_ISREG(modeOf(path)));
    QCOMPARE(modeOf(path) & 07777, mode_t(0600));
    QCOMPARE(NamedFileReader::read(path, 4096).bytes, text);
    QCOMPARE(placed.targetChange(), QString());
    // Nothing but the file and the adversary's targets is left in the folder.
    const QStringList left =
        QDir(m_elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : left)
        QVERIFY2(!name.endsWith(QLatin1String(".part")), qPrintable(name));
}

void tst_NamedFiles::replaceMakesAPrivateFilePrivateFromTheStart()
{
    // A umask that would leave the file readable by all, and a readable file at the name already.
    const mode_t previous = ::umask(0);
    const QString privatePath = QDir(m_elsewhere).filePath(QStringLiteral("school-secrets.json"));
    const QString readablePath = QDir(m_elsewhere).filePath(QStringLiteral("devcloud-ports.json"));
    QVERIFY(writeText(privatePath, "old"));
    QVERIFY(::chmod(QFile::encodeName(privatePath).constData(), 0644) == 0);
    const bool privateWritten = NamedFileWriter::replace(privatePath, "secret", NamedFileWriter::Access::OwnerOnly);
    const bool readableWritten = NamedFileWriter::replace(readablePath, "ports", NamedFileWriter::Access::Readable);
    ::umask(previous);
    QVERIFY(privateWritten);
    QVERIFY(readableWritten);
    QCOMPARE(modeOf(privatePath) & 07777, mode_t(0600));
    QCOMPARE(modeOf(readablePath) & 07777, mode_t(0644));
}

void tst_NamedFiles::replaceLeavesNoPartialFileBehind()
{
    // A folder where the new file cannot be made: the write fails, and the name keeps what it held.
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("school-state.json"));
    QVERIFY(writeText(path, "kept"));
    QString reason;
    QVERIFY(!NamedFileWriter::replace(QDir(m_elsewhere).filePath(QStringLiteral("no-folder/state.json")), "new",
                                      NamedFileWriter::Access::OwnerOnly, &reason));
    QVERIFY(!reason.isEmpty());
    QCOMPARE(NamedFileReader::read(path, 16).bytes, QByteArray("kept"));
}

void tst_NamedFiles::appendAddsToARegularFile()
{
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("school-reports.jsonl"));
    QVERIFY(NamedFileWriter::append(path, "{\"id\":1}\n", NamedFileWriter::Access::OwnerOnly));
    QCOMPARE(modeOf(path) & 07777, mode_t(0600));
    QVERIFY(NamedFileWriter::append(path, "{\"id\":2}\n", NamedFileWriter::Access::OwnerOnly));
    QCOMPARE(NamedFileReader::read(path, 4096).bytes, QByteArray("{\"id\":1}\n{\"id\":2}\n"));
    {
        QFile file;
        QVERIFY(NamedFileWriter::openForAppend(&file, path, NamedFileWriter::Access::OwnerOnly));
        QCOMPARE(file.write("{\"id\":3}\n"), qint64(9));
    }
    QCOMPARE(NamedFileReader::read(path, 4096).bytes, QByteArray("{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n"));
    {
        QFile file;
        QVERIFY(NamedFileWriter::openForWrite(&file, path, NamedFileWriter::Access::OwnerOnly));
        QCOMPARE(file.write("{\"id\":4}\n"), qint64(9));
    }
    QCOMPARE(NamedFileReader::read(path, 4096).bytes, QByteArray("{\"id\":4}\n"));
    const QString fresh = QDir(m_elsewhere).filePath(QStringLiteral("fresh.jsonl"));
    QFile made;
    QVERIFY(NamedFileWriter::openForWrite(&made, fresh, NamedFileWriter::Access::OwnerOnly));
    QCOMPARE(modeOf(fresh) & 07777, mode_t(0600));
}

namespace {

// The parts replace() leaves beside name in folder, by their names.
QStringList partsOf(const QString& folder, const QString& name)
{
    return QDir(folder).entryList({QStringLiteral(".%1.*.part").arg(name)},
                                  QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// On a full disk an append used to leave what went in before the disk filled (a file of 11 bytes became
// 24,576): the next append then went on from the torn line.
void tst_NamedFiles::appendThatFailsLeavesTheFileAsItWas()
{
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("school-reports.jsonl"));
    const QByteArray before = "{\"id\":1}\n";
    QVERIFY(writeText(path, before + "ab"));
    const QByteArray kept = NamedFileReader::read(path, 4096).bytes;
    QCOMPARE(kept.size(), 11);
    const QByteArray line = "{\"id\":2,\"text\":\"" + QByteArray(24000, 'x') + "\"}\n";
    QString reason;
    bool appended = true;
    {
        const FileSizeLimit full(4096);
        QVERIFY(full.isSet());
        appended = NamedFileWriter::append(path, line, NamedFileWriter::Access::OwnerOnly, &reason);
    }
    QVERIFY(!appended);
    QVERIFY2(reason.startsWith(QStringLiteral("it cannot be written (")), qPrintable(reason));
    QCOMPARE(QFileInfo(path).size(), qint64(11));
    QCOMPARE(NamedFileReader::read(path, 4096).bytes, kept);
    // With room again the line follows what was there, whole.
    QVERIFY(NamedFileWriter::append(path, line, NamedFileWriter::Access::OwnerOnly));
    QCOMPARE(NamedFileReader::read(path, 1 << 20).bytes, kept + line);
}

// replace() killed while it writes used to leave its part for good (62 of them, 10 MB each, after 200
// kills). The first replace() of a process into the folder removes what a killed writer left, and nothing
// else of such a name: not the part of a live writer (stopped, or holding it), not one named after a live
// process, not a FIFO, a link (nor its target), a device, a folder or another user's file.
void tst_NamedFiles::replaceRemovesWhatKilledWritersLeftOnly()
{
    const QString folder = QDir(m_elsewhere).filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = QDir(folder).filePath(QStringLiteral("state.json"));
    const QByteArray big(8 * 1024 * 1024, 's');

    // A writer replacing the file again and again, stopped while its part stands.
    const pid_t writer = ::fork();
    QVERIFY(writer >= 0);
    if (writer == 0) {
        for (;;)
            NamedFileWriter::replace(path, big, NamedFileWriter::Access::OwnerOnly);
    }
    const QString writersPart = QStringLiteral(".state.json.%1.").arg(writer);
    QString stoppedPart;
    QElapsedTimer waited;
    waited.start();
    // A sanity bound: each replace() of 8 MB keeps its part for most of its run, caught within a few tries.
    while (stoppedPart.isEmpty() && waited.elapsed() < 60000) {
        if (partsOf(folder, QStringLiteral("state.json")).isEmpty())
            continue;
        ::kill(writer, SIGSTOP);
        int status = 0;
        ::waitpid(writer, &status, WUNTRACED);
        for (const QString& part : partsOf(folder, QStringLiteral("state.json"))) {
            if (part.startsWith(writersPart))
                stoppedPart = part;
        }
        if (stoppedPart.isEmpty())
            ::kill(writer, SIGCONT);
    }
    if (stoppedPart.isEmpty())
        ::kill(writer, SIGKILL);
    QVERIFY2(!stoppedPart.isEmpty(), "the writer's part was never seen");
    // A live writer, though stopped: its part stays.
    QCOMPARE(NamedFileWriter::removeLeftovers(folder), 0);
    QVERIFY(QFileInfo::exists(QDir(folder).filePath(stoppedPart)));
    ::kill(writer, SIGKILL);
    int status = 0;
    QCOMPARE(::waitpid(writer, &status, 0), writer);
    QVERIFY(QFileInfo::exists(QDir(folder).filePath(stoppedPart)));

    // Beside it, of the same pattern: things a sweep must leave.
    const auto partName = [](const QString& name, qint64 pid, const char* random) {
        return QStringLiteral(".%1.%2.%3.part").arg(name).arg(pid).arg(QLatin1String(random));
    };
    const QString outside = QDir(m_elsewhere).filePath(QStringLiteral("outside.json"));
    QVERIFY(writeText(outside, "outside"));
    QStringList staying;
    const auto plant = [&](const QString& name) {
        staying << name;
        return QFile::encodeName(QDir(folder).filePath(name));
    };
    // Held by a live writer of this process.
    const QByteArray held = plant(partName(QStringLiteral("ports.json"), ::getpid(), "held1"));
    const int heldFd = ::open(held.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    QVERIFY(heldFd >= 0);
    QCOMPARE(::flock(heldFd, LOCK_EX), 0);
    // Named after a live process (the first one), unlocked: maybe between making and locking it.
    QVERIFY(writeText(QFile::decodeName(plant(partName(QStringLiteral("ports.json"), 1, "live1"))), "x"));
    QCOMPARE(::mkfifo(plant(partName(QStringLiteral("fifo.json"), writer, "fifo1")).constData(), 0600), 0);
    QCOMPARE(::symlink(QFile::encodeName(outside).constData(),
                       plant(partName(QStringLiteral("link.json"), writer, "link1")).constData()),
             0);
    QVERIFY(QDir().mkdir(QFile::decodeName(plant(partName(QStringLiteral("dir.json"), writer, "dir1")))));
    // Not of the pattern: an older writer's name without its process, and names that only look alike.
    QVERIFY(writeText(QFile::decodeName(plant(QStringLiteral(".state.json.k2x9.part"))), "x"));
    QVERIFY(writeText(QFile::decodeName(plant(QStringLiteral("state.json.%1.abc.part").arg(writer))), "x"));
    QVERIFY(writeText(QFile::decodeName(plant(QStringLiteral(".%1.abc.part").arg(writer))), "x"));
    QVERIFY(writeText(QFile::decodeName(plant(QStringLiteral(".state.json.0%1.abc.part").arg(writer))), "x"));
    if (::geteuid() == 0) {
        // Where even root may make no device node (a container without the right), there is none to keep.
        if (::mknod(plant(partName(QStringLiteral("dev.json"), writer, "dev1")).constData(), S_IFCHR | 0600,
                    makedev(1, 5)) != 0)
            staying.removeLast();
        const QByteArray others = plant(partName(QStringLiteral("other.json"), writer, "other1"));
        QVERIFY(writeText(QFile::decodeName(others), "x"));
        // Root of a user namespace that maps this user alone has no other user to give it to.
        if (::chown(others.constData(), 65534, 65534) != 0)
            staying.removeLast();
    }
    // What a killed writer of another name left too.
    const QString deadPart = partName(QStringLiteral("ports.json"), writer, "dead1");
    QVERIFY(writeText(QDir(folder).filePath(deadPart), "dead"));

    // This process's first replace() into the folder.
    WarningRecorder log(WarningRecorder::Kinds::Everything);
    QVERIFY(NamedFileWriter::replace(path, "new", NamedFileWriter::Access::OwnerOnly));
    ::close(heldFd);
    QCOMPARE(NamedFileReader::read(path, 16).bytes, QByteArray("new"));
    QVERIFY(!QFileInfo::exists(QDir(folder).filePath(stoppedPart)));
    QVERIFY(!QFileInfo::exists(QDir(folder).filePath(deadPart)));
    QCOMPARE(namedFileLines(log.lines(), stoppedPart).size(), 1);
    QCOMPARE(namedFileLines(log.lines(), deadPart).size(), 1);
    for (const QString& name : qAsConst(staying)) {
        QFileInfo left(QDir(folder).filePath(name));
        QVERIFY2(left.exists() || left.isSymLink(), qPrintable(name));
    }
    QCOMPARE(NamedFileReader::read(outside, 16).bytes, QByteArray("outside"));
    // Once the live writer let go, its part goes at the next sweep; a second replace() sweeps no more.
    QCOMPARE(NamedFileWriter::removeLeftovers(folder), 1);
    QVERIFY(!QFileInfo::exists(QFile::decodeName(held)));
}

void tst_NamedFiles::appendRefusesWhatIsNoRegularFile_data()
{
    addKindColumns({QStringLiteral("append"), QStringLiteral("openForAppend"), QStringLiteral("openForWrite")});
}

// append(), and the two opens for many writes: whatever is no regular file at the name is refused.
void tst_NamedFiles::appendRefusesWhatIsNoRegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, call);
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("school-reports.jsonl"));
    NamedFileAdversary placed;
    int socketFd = -1;
    const QString why = placeKind(kind, path, m_elsewhere, &placed, &socketFd);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // A reader on the FIFO, so that an open for writing would succeed and a write would reach it.
    int reader = -1;
    if (kind == QLatin1String("FIFO"))
        reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    WarningRecorder warnings;
    bool appended = false;
    if (call == QLatin1String("append")) {
        appended = NamedFileWriter::append(path, "{\"id\":3}\n", NamedFileWriter::Access::OwnerOnly);
    } else {
        QFile file;
        const bool opened = call == QLatin1String("openForAppend")
                                ? NamedFileWriter::openForAppend(&file, path, NamedFileWriter::Access::OwnerOnly)
                                : NamedFileWriter::openForWrite(&file, path, NamedFileWriter::Access::OwnerOnly);
        appended = opened && file.write("{\"id\":3}\n") == 9 && file.flush();
        QCOMPARE(file.isOpen(), opened);
    }
    char byte = 0;
    const ssize_t reached = reader >= 0 ? ::read(reader, &byte, 1) : -1;
    if (reader >= 0)
        ::close(reader);
    if (socketFd >= 0)
        ::close(socketFd);
    QVERIFY(!appended);
    QVERIFY(reached <= 0);
    QCOMPARE(namedFileLines(warnings.warnings(), path).size(), 1);
    QCOMPARE(placed.targetChange(), QString());
}

void tst_NamedFiles::lockWaitsForAnotherHolderUpToItsLimit()
{
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("devcloud-last-week.lock"));
    NamedFileLock first;
    QVERIFY(first.lock(path, 0));
    QCOMPARE(modeOf(path) & 07777, mode_t(0600));
    // flock locks belong to an open file: a second open of the same file waits like another process.
    NamedFileLock second;
    QElapsedTimer waited;
    waited.start();
    QString reason;
    QVERIFY(!second.lock(path, 300, &reason));
    QVERIFY2(waited.elapsed() >= 300, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(reason, QStringLiteral("another process holds it"));
    first.unlock();
    QVERIFY(second.lock(path, 0));
}

void tst_NamedFiles::lockRefusesWhatIsNoRegularFile_data()
{
    addKindColumns();
}

void tst_NamedFiles::lockRefusesWhatIsNoRegularFile()
{
    QFETCH(QString, kind);
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("devcloud-last-week.lock"));
    NamedFileAdversary placed;
    int socketFd = -1;
    const QString why = placeKind(kind, path, m_elsewhere, &placed, &socketFd);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    WarningRecorder warnings;
    NamedFileLock lock;
    const bool locked = lock.lock(path, 0);
    if (socketFd >= 0)
        ::close(socketFd);
    QVERIFY(!locked);
    QCOMPARE(namedFileLines(warnings.warnings(), path).size(), 1);
    QCOMPARE(placed.targetChange(), QString());
}

// For files QSettings opens itself: what is no regular file goes from the name (a link's target stays),
// a regular file stays as it is.
void tst_NamedFiles::clearOddNameLeavesOnlyARegularFile_data()
{
    addKindColumns();
    QTest::newRow("regular file") << QStringLiteral("regular file") << QString();
}

void tst_NamedFiles::clearOddNameLeavesOnlyARegularFile()
{
    QFETCH(QString, kind);
    const QString path = QDir(m_elsewhere).filePath(QStringLiteral("config.ini"));
    NamedFileAdversary placed;
    int socketFd = -1;
    const QString why = kind == QLatin1String("regular file")
                            ? (writeText(path, "[General]\nkey=1\n") ? QString() : QStringLiteral("cannot write"))
                            : placeKind(kind, path, m_elsewhere, &placed, &socketFd);
    if (why.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(why));
    QVERIFY2(why.isEmpty(), qPrintable(why));
    WarningRecorder warnings;
    const bool cleared = NamedFileWriter::clearOddName(path);
    if (socketFd >= 0)
        ::close(socketFd);
    QCOMPARE(placed.targetChange(), QString());
    if (kind == QLatin1String("regular file")) {
        QVERIFY(cleared);
        QCOMPARE(NamedFileReader::read(path, 64).bytes, QByteArray("[General]\nkey=1\n"));
        QCOMPARE(namedFileLines(warnings.warnings(), path).size(), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(!cleared);
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(namedFileLines(warnings.warnings(), path).size(), 1);
    } else {
        QVERIFY(cleared);
        QCOMPARE(modeOf(path), mode_t(0));
        QCOMPARE(namedFileLines(warnings.warnings(), path).size(), 1);
    }
}

QTEST_GUILESS_MAIN(tst_NamedFiles)
#include "tst_namedfiles.moc"
