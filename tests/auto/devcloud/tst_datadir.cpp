/*
 * Tests DataDir: prepare must make the data folder, or narrow an existing one, to owner-only 0700,
 * narrow the named private files (log, secrets, state, reports, keys) to 0600, leave other files
 * and link targets alone, and refuse a plain file where the folder should be. The port record must
 * round-trip, and any malformed record must read back as no ports at all. Modes are read with
 * lstat through modeOf, so a planted link's target is never followed when checking.
 */
#include "DataDir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// The mode bits as the file system holds them (QFileInfo mixes in the current user's access).
int modeOf(const QString& path)
{
    // Zero-initialised so nothing is read from an unfilled struct.
    struct stat info = {};
    // lstat reports on a link itself rather than its target; -1 means the path could not be read.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    return int(info.st_mode & 07777);
}

bool makeFile(const QString& path, int mode)
{
    QFile file(path);
    // The contents are arbitrary non-empty text; chmod runs after writing because the mode a file
    // is created with depends on the umask.
    return file.open(QIODevice::WriteOnly) && file.write("verification code for 13800000001: 123456\n") > 0 &&
           ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

} // namespace

class tst_DataDir : public QObject
{
    Q_OBJECT
private slots:
    void folderIsOwnerOnly_data();
    void folderIsOwnerOnly();
    void privateFilesMadeByOthersAreNarrowed_data();
    void privateFilesMadeByOthersAreNarrowed();
    void otherFilesKeepTheirMode();
    void symlinkedLogIsLeftAlone();
    void fileInPlaceOfTheFolderIsRefused();
    void recordedPortsRoundTrip();
    void portRecordThatIsNoneAsksForNone_data();
    void portRecordThatIsNoneAsksForNone();
};

void tst_DataDir::folderIsOwnerOnly_data()
{
    QTest::addColumn<int>("existingMode"); // -1: the folder does not exist yet
    QTest::newRow("missing folder") << -1;
    QTest::newRow("existing 0755 folder") << 0755;
    QTest::newRow("existing 0777 folder") << 0777;
    QTest::newRow("existing 0700 folder") << 0700;
}

void tst_DataDir::folderIsOwnerOnly()
{
    QFETCH(int, existingMode);
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    // The path is nested, so in the missing-folder row prepare must also make the parent.
    const QString path = parent.filePath(QStringLiteral("data/nested"));
    if (existingMode >= 0) {
        QVERIFY(QDir().mkpath(path));
        // chmod sets the exact mode whatever the umask made mkpath use.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)) == 0);
    }
    QString error;
    QVERIFY2(DataDir(path).prepare(&error), qPrintable(error));
    QCOMPARE(modeOf(path), 0700);
}

void tst_DataDir::privateFilesMadeByOthersAreNarrowed_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("mode");
    // The run script opens the log before devcloud starts, with the user's umask.
    QTest::newRow("devcloud.log 0644") << "devcloud.log" << 0644;
    QTest::newRow("devcloud.log 0666") << "devcloud.log" << 0666;
    QTest::newRow("live-secret 0644") << "live-secret" << 0644;
    QTest::newRow("school-secrets.json 0640") << "school-secrets.json" << 0640;
    QTest::newRow("school-state.json 0604") << "school-state.json" << 0604;
    QTest::newRow("school-reports.jsonl 0644") << "school-reports.jsonl" << 0644;
    QTest::newRow("ca-key.pem 0644") << "ca-key.pem" << 0644;
    QTest::newRow("server-key.pem 0644") << "server-key.pem" << 0644;
    // A file that is already 0600 stays 0600.
    QTest::newRow("devcloud.log 0600") << "devcloud.log" << 0600;
}

void tst_DataDir::privateFilesMadeByOthersAreNarrowed()
{
    QFETCH(QString, name);
    QFETCH(int, mode);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The folder is widened to 0755 first, so the final check proves that prepare narrowed it.
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
    const QString path = folder.filePath(name);
    QVERIFY(makeFile(path, mode));
    QString error;
    QVERIFY2(DataDir(folder.path()).prepare(&error), qPrintable(error));
    QCOMPARE(modeOf(path), 0600);
    QCOMPARE(modeOf(folder.path()), 0700);
}

void tst_DataDir::otherFilesKeepTheirMode()
{
    // The CA certificate is what clients are pointed at; only secrets and the log are narrowed.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("ca.pem"));
    QVERIFY(makeFile(path, 0644));
    QString error;
    QVERIFY2(DataDir(folder.path()).prepare(&error), qPrintable(error));
    // ca.pem is not among the narrowed names, so its 0644 stays.
    QCOMPARE(modeOf(path), 0644);
}

void tst_DataDir::symlinkedLogIsLeftAlone()
{
    // A link planted in place of the log must not make devcloud change the mode of what it points at.
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    QVERIFY(folder.isValid() && elsewhere.isValid());
    const QString target = elsewhere.filePath(QStringLiteral("shared.txt"));
    QVERIFY(makeFile(target, 0644));
    QVERIFY(QFile::link(target, folder.filePath(QStringLiteral("devcloud.log"))));
    QString error;
    QVERIFY2(DataDir(folder.path()).prepare(&error), qPrintable(error));
    // The link's target keeps 0644 even though the link sits at the log's name.
    QCOMPARE(modeOf(target), 0644);
    QCOMPARE(modeOf(folder.path()), 0700);
}

void tst_DataDir::fileInPlaceOfTheFolderIsRefused()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString path = parent.filePath(QStringLiteral("data"));
    QVERIFY(makeFile(path, 0644));
    QString error;
    // prepare refuses, reports why, and leaves the file's mode unchanged.
    QVERIFY(!DataDir(path).prepare(&error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(modeOf(path), 0644);
}

void tst_DataDir::recordedPortsRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const DataDir data(dir.path());
    // With no record written yet, both ports read as 0.
    QCOMPARE(data.lastPorts().live, quint16(0));
    QCOMPARE(data.lastPorts().https, quint16(0));
    DataDir::Ports ports;
    // The two ends of the valid range, 1 and 65535, must survive the round trip unchanged.
    ports.live = 1;
    ports.https = 65535;
    QString error;
    QVERIFY2(data.recordPorts(ports, &error), qPrintable(error));
    QCOMPARE(data.lastPorts().live, quint16(1));
    QCOMPARE(data.lastPorts().https, quint16(65535));
}

// A record edited by hand or cut off asks for no port rather than for a wrong one.
void tst_DataDir::portRecordThatIsNoneAsksForNone_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::newRow("not JSON") << QByteArray("live=4000");
    QTest::newRow("cut off") << QByteArray(R"({"live": 4000, "ht)");
    QTest::newRow("ports as text") << QByteArray(R"({"live": "4000", "https": "4001"})");
    QTest::newRow("port 0 and negative") << QByteArray(R"({"live": 0, "https": -4001})");
    QTest::newRow("past 65535") << QByteArray(R"({"live": 65536, "https": 4294971297})");
    QTest::newRow("fractions") << QByteArray(R"({"live": 4000.5, "https": 1e-3})");
    // More than 8192 bytes, so the record is too long even though its ports are valid.
    QTest::newRow("larger than a record")
        << QByteArray(R"({"live": 4000, "https": 4001, "pad": ")") + QByteArray(8192, 'x') + QByteArray("\"}");
}

void tst_DataDir::portRecordThatIsNoneAsksForNone()
{
    QFETCH(QByteArray, record);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("devcloud-ports.json")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(record) == record.size());
    file.close();
    // Every row must read back as 0 for both ports, never as a partly parsed value.
    const DataDir::Ports ports = DataDir(dir.path()).lastPorts();
    QCOMPARE(ports.live, quint16(0));
    QCOMPARE(ports.https, quint16(0));
}

QTEST_GUILESS_MAIN(tst_DataDir)
#include "tst_datadir.moc"
