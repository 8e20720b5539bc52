/*
 * Checks KLConfig's static path getters, its config.ini access and its folder helpers against a
 * temporary data root. Before any getter runs, initTestCase names the organisation and application
 * and points XDG_DATA_HOME below a temporary folder, so the platform's data location resolves
 * under m_root. init clears the path override before each test. Folder paths are checked from one
 * table of getter and expected relative path, and the helper tests build their own trees under the
 * temporary folder.
 */
#include "KLConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

namespace {

using Getter = QString (*)();

// Pairs a static getter with the path it must return.
struct Folder
{
    const char* name;
    Getter getter;
    const char* relative; // below the test's data root
    bool isFile;          // the getter names a file whose folder it creates
};

// Built once as a function-local static, so folders_data and folders index the same rows.
const std::vector<Folder>& folderTable()
{
    static const std::vector<Folder> table = {
        {"appDataPath", &KLConfig::appDataPath, "School/Teacher", false},
        {"orgDataPath", &KLConfig::orgDataPath, "School", false},
        {"materialBasePath", &KLConfig::materialBasePath, "School/Teacher/courseware", false},
        {"materialPath", &KLConfig::materialPath, "School/Teacher/courseware/material", false},
        {"materialTempPath", &KLConfig::materialTempPath, "School/Teacher/courseware/download", false},
        {"logPath", &KLConfig::logPath, "School/Teacher/log", false},
        {"tempPath", &KLConfig::tempPath, "School/Teacher/temp", false},
        {"recordPath", &KLConfig::recordPath, "School/Record", false},
        {"videoCachePath", &KLConfig::videoCachePath, "School/Record-cache", false},
        {"downloadPath", &KLConfig::downloadPath, "School/download", false},
        {"materialOldPath", &KLConfig::materialOldPath, "School/download/ppt", false},
        {"iniPath", &KLConfig::iniPath, "School/config/config.ini", true},
        {"dbPath", &KLConfig::dbPath, "School/config/config.db", true},
    };
    return table;
}

// Writes one byte so the file is not empty; a failed open is ignored, and the later checks then
// fail.
void touch(const QString& path)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write("x");
}

} // namespace

// Data folders, config.ini and the folder helpers.
class tst_KLConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void folders_data();
    void folders();
    void organisationDropsOnlyTheLastComponent();
    void iniRoundTrip_data();
    void iniRoundTrip();
    void iniMissingAndRemovedKeys();
    void md5_data();
    void md5();
    void mkdirEndsForAnyPath_data();
    void mkdirEndsForAnyPath();
    void hiddenFilesOnly();
    void rmdirRemovesEmptiedParents();
    void rmdirDoesNotFollowLinks();
    void rmdirEdgeCases();
    void pixelRatio();

private:
    QTemporaryDir m_dir;
    QString m_root; // the platform's data location for this test; it holds a folder named like the app
};

void tst_KLConfig::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Organisation "School" and application "Teacher" make the data location end in
    // /School/Teacher, as the table expects.
    QCoreApplication::setOrganizationName(QStringLiteral("School"));
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    // The root itself ends in /Teacher, which organisationDropsOnlyTheLastComponent depends on.
    m_root = m_dir.path() + QStringLiteral("/Teacher");
    // Must be set before the first getter call; on XDG platforms the data location is read from
    // it.
    qputenv("XDG_DATA_HOME", m_root.toLocal8Bit());
}

void tst_KLConfig::init()
{
    // An empty override falls back to the location from the environment; clearing it each time
    // keeps one test's override out of the next.
    KLConfig::setAppDataPathOverride(QString());
}

void tst_KLConfig::folders_data()
{
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < folderTable().size(); ++i)
        QTest::newRow(folderTable()[i].name) << int(i);
}

void tst_KLConfig::folders()
{
    QFETCH(int, index);
    const Folder& f = folderTable()[size_t(index)];
    const QString expected = m_root + QLatin1Char('/') + QLatin1String(f.relative);
    // The getter creates the folder as a side effect, and the checks below test that, not only the
    // returned text.
    QCOMPARE(f.getter(), expected);
    if (f.isFile) {
        QVERIFY(QFileInfo(QFileInfo(expected).path()).isDir());
        // For a file path only its parent folder is created, never the file.
        QVERIFY(!QFile::exists(expected));
    } else {
        QVERIFY(QFileInfo(expected).isDir());
    }
}

void tst_KLConfig::organisationDropsOnlyTheLastComponent()
{
    // Regression: removing every "/Teacher" would also cut the data root, which has one as well.
    QCOMPARE(KLConfig::appDataPath(), m_root + QStringLiteral("/School/Teacher"));
    QCOMPARE(KLConfig::orgDataPath(), m_root + QStringLiteral("/School"));

    // The trailing slash is dropped from the result, and recordPath becomes a sibling of the app
    // folder: /o/Teacher/ gives /o/Teacher and /o/Record.
    KLConfig::setAppDataPathOverride(m_dir.path() + QStringLiteral("/o/Teacher/"));
    QCOMPARE(KLConfig::appDataPath(), m_dir.path() + QStringLiteral("/o/Teacher"));
    QCOMPARE(KLConfig::recordPath(), m_dir.path() + QStringLiteral("/o/Record"));
}

void tst_KLConfig::iniRoundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("entry");

    QTest::newRow("number under devices/audio") << "devices/audio" << QVariant(42) << "42"
                                                << "devices"
                                                << "audio";
    QTest::newRow("text with non-ASCII") << "class/roomId" << QVariant(QStringLiteral("课堂 7")) << "课堂 7"
                                         << "class"
                                         << "roomId";
    QTest::newRow("volume text") << "devices/recordVolume" << QVariant(QStringLiteral("0.25")) << "0.25"
                                 << "devices"
                                 << "recordVolume";
    QTest::newRow("comma list") << "class/micDisList" << QVariant(QStringLiteral("1001,1009")) << "1001,1009"
                                << "class"
                                << "micDisList";
}

void tst_KLConfig::iniRoundTrip()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, expectedText);
    QFETCH(QString, section);
    QFETCH(QString, entry);

    KLConfig::setIniValue(key, value);
    QCOMPARE(KLConfig::getIniValue(key).toString(), expectedText);
    // On disk at once, in its section.
    QSettings raw(KLConfig::iniPath(), QSettings::IniFormat);
    // A "section/entry" key is stored as an entry under [section], e.g. devices/audio as audio in
    // [devices].
    raw.beginGroup(section);
    QCOMPARE(raw.value(entry).toString(), expectedText);
}

void tst_KLConfig::iniMissingAndRemovedKeys()
{
    // A key never written gives an invalid QVariant, and its text is empty.
    QVERIFY(!KLConfig::getIniValue(QStringLiteral("never/written")).isValid());
    QCOMPARE(KLConfig::getIniValue(QStringLiteral("never/written")).toString(), QString());
    KLConfig::setIniValue(QStringLiteral("tmp/key"), QStringLiteral("v"));
    // After removal the key reads as if it had never been written.
    KLConfig::removeIniValue(QStringLiteral("tmp/key"));
    QVERIFY(!KLConfig::getIniValue(QStringLiteral("tmp/key")).isValid());
}

void tst_KLConfig::md5_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("digest");
    // toMD5 returns lowercase hex; the non-ASCII rows pin which encoding the text is hashed in.
    QTest::newRow("empty") << ""
                           << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("Latin-1 letter") << QStringLiteral("pässword") << "8e1843033a0f6ee52e2f618aa8ebbef4";
    QTest::newRow("CJK") << QStringLiteral("中文课") << "5d0ae8eab94eb8bf8b7f2c7e6e808d93";
}

void tst_KLConfig::md5()
{
    QFETCH(QString, text);
    QFETCH(QString, digest);
    QCOMPARE(KLConfig::toMD5(text), digest);
}

void tst_KLConfig::mkdirEndsForAnyPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("created");
    QTest::newRow("nested absolute") << m_dir.path() + "/a/b/c" << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("trailing slash") << m_dir.path() + "/d/e/" << true;
}

void tst_KLConfig::mkdirEndsForAnyPath()
{
    QFETCH(QString, path);
    QFETCH(bool, created);
    // mkdir hands back its argument unchanged, even the empty path it cannot create; only the
    // folder check differs between rows.
    QCOMPARE(KLConfig::mkdir(path), path);
    QCOMPARE(QFileInfo(path).isDir(), created);
}

void tst_KLConfig::hiddenFilesOnly()
{
    const QString folder = KLConfig::mkdir(m_dir.path() + "/hidden");
    touch(folder + "/.DS_Store");
    // A folder holding only a hidden file counts as empty, yet rmdir returns false and leaves the
    // folder and its hidden file in place.
    QVERIFY(KLConfig::isDirEmpty(folder));
    QVERIFY(!KLConfig::rmdir(folder));
    QVERIFY(QFile::exists(folder + "/.DS_Store"));
    // A folder that does not exist also counts as empty.
    QVERIFY(KLConfig::isDirEmpty(m_dir.path() + "/no-such-folder"));
    touch(folder + "/visible");
    QVERIFY(!KLConfig::isDirEmpty(folder));
}

void tst_KLConfig::rmdirRemovesEmptiedParents()
{
    const QString record = KLConfig::mkdir(m_dir.path() + "/Record");
    const QString lesson = KLConfig::mkdir(record + "/tch_1/lesson");
    touch(lesson + "/a.mp4");
    touch(lesson + "/b.mp4");
    touch(record + "/keep");
    // Removing the lesson folder also removes tch_1, which it leaves empty, but stops at Record,
    // which still holds keep.
    QVERIFY(KLConfig::rmdir(lesson));
    QVERIFY(!QFile::exists(record + "/tch_1"));
    QVERIFY(QFile::exists(record + "/keep"));
}

void tst_KLConfig::rmdirDoesNotFollowLinks()
{
    const QString outside = KLConfig::mkdir(m_dir.path() + "/outside");
    touch(outside + "/precious");
    const QString folder = KLConfig::mkdir(m_dir.path() + "/cache/x");
    // keep holds cache back, so only x goes and the upward removal stops there.
    touch(m_dir.path() + "/cache/keep");
    QVERIFY(QFile::link(outside, folder + "/link-to-outside"));
    QVERIFY(QFile::link(outside + "/precious", folder + "/file-link"));
    // Both links inside x are removed as entries, while the folder and file they point to survive.
    QVERIFY(KLConfig::rmdir(folder));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(QFile::exists(outside + "/precious"));
}

void tst_KLConfig::rmdirEdgeCases()
{
    // An empty path is refused with false, while a missing folder counts as already removed and
    // returns true.
    QVERIFY(!KLConfig::rmdir(QString()));
    QVERIFY(KLConfig::rmdir(m_dir.path() + "/missing"));
}

void tst_KLConfig::pixelRatio()
{
    // The test runs under QCoreApplication (QTEST_GUILESS_MAIN) and expects a ratio of exactly 1.0
    // there.
    QCOMPARE(KLConfig::devicePixelRatioF(), 1.0f);
}

QTEST_GUILESS_MAIN(tst_KLConfig)
#include "tst_klconfig.moc"
