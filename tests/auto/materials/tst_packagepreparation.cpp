/*
 * Runs KLMaterialManager against a local DevcloudSchool server that is started once for the whole
 * suite and logged into once, with the token handed to KLHttpApi::setToken. For each test, init()
 * makes a fresh temporary folder, points the program's data path into it and builds a new manager.
 * The test then starts a material with syncDownload or queueDownload and waits in settle() until
 * its state is 3, 5 or 6. Here 5 is what a complete package reaches and 6 is what cancel() leaves.
 * The server's files, faults and recorded requests outlast each test, so init() clears requests,
 * cleanup() lifts faults and stalls, and tests that replace a server file put the original back.
 * Mounts made by the staging tests are detached in cleanup() before the folder goes, and main()
 * first moves the process into private mounts.
 */
#include "DevcloudSchool.h"
#include "KLMaterialManager.h"
#include "KLMaterialTrans.h"

#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"

#include "CoursewarePackage.h"
#include "DownloadFault.h"
#include "FileService.h"
#include "SchoolServer.h"
#include "ZipWriter.h"

#include "PrivateMounts.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The name handed to runInPrivateMounts in main(), before any Qt object exists.
const char kPrivateMounts[] = "TST_PACKAGEPREPARATION_PRIVATE";

// The mount points below root, deepest and latest first, as the kernel's table of this process lists them.
QStringList mountsBelow(const QString& root)
{
    QStringList points;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    // An unreadable table yields an empty list, and cleanup() then unmounts nothing.
    if (!table.open(QIODevice::ReadOnly))
        return points;
    // The prefix ends in '/', so root itself is never listed, only what lies strictly below it:
    // for root /tmp/x, both /tmp/x/a and /tmp/x/a/b match but /tmp/xy does not.
    const QString prefix = QFileInfo(root).canonicalFilePath() + QLatin1Char('/');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Field 4 of a mountinfo line, counting from 0, is the mount point.
        if (fields.size() > 4 && QString::fromLocal8Bit(fields.at(4)).startsWith(prefix))
            points.prepend(QString::fromLocal8Bit(fields.at(4)));
    }
    return points;
}

// Every file below root whose content is bytes, mounts crossed.
QStringList filesHolding(const QString& root, const QByteArray& bytes)
{
    QStringList found;
    // QDir::System takes in entries that are neither plain files nor folders; the walk goes into
    // mounted folders like any other folder.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // The size is compared first, so only files of exactly the planted length are opened and
        // read whole.
        if (file.size() == bytes.size() && file.open(QIODevice::ReadOnly) && file.readAll() == bytes)
            found << it.filePath();
    }
    return found;
}

} // namespace

// Preparing the sample packages of devcloud's school, in this process, with the program's steps: the
// address request, the resumable download, the unpacking and the audio conversion.
class tst_PackagePreparation : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs initTestCase once, then init and cleanup around each other slot and around each
    // row of a _data table.
    void initTestCase();
    void init();
    void cleanup();

    void packageBecomesReady();
    void resumeAfterCancel_data();
    void resumeAfterCancel();
    void damagedZipOnDiskDownloadedAgain();
    void failingConversionLeavesItsMp3Missing();
    void restartRightAfterCancel_data();
    void restartRightAfterCancel();
    void entryLeavingTheFolderRefused();
    void linkAtTheStagingFolderNotFollowed();
    void stagingFolderNotEmptiedFailsThePackage_data();
    void stagingFolderNotEmptiedFailsThePackage();

private:
    // Waits until the material settles in 3, 5 or 6; returns that state.
    int settle(int materialId);
    // The bytes of a file in the server's files folder, or an empty array when it cannot be
    // opened.
    QByteArray serverFile(const QString& relativePath) const;
    // The recorded requests whose path is the download address of that package file.
    QList<RecordedRequest> zipRequests(const QString& relativePath) const;

    // Started once in initTestCase and kept for the whole run, so its files and recorded requests
    // carry over from test to test.
    DevcloudSchool m_devcloud;
    // Renewed in init() for each test and reset last in cleanup(), after the mounts below it are
    // detached.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Built in init() after the overrides are set, and reset first in cleanup(), so no manager
    // remains while mounts and folders are removed.
    std::unique_ptr<KLMaterialManager> m_manager;
};

void tst_PackagePreparation::initTestCase()
{
    QString error;
    // The error text from start() becomes the failure message.
    QVERIFY2(m_devcloud.start(&error), qPrintable(error));
    // Staff may read every lesson's package.
    const QString account = QStringLiteral("staff@tolvane.test");
    // The reply arrives as text on onSuccess; the token is read from data.token of that JSON, and
    // an empty one fails the whole suite before any test runs.
    KLHttpRequest* login = KLHttpApi::login(account, m_devcloud.password(account), KLDeployConfig::current().appKey(3),
                                            QStringLiteral("employee"), QStringLiteral("00:11:22:33:44:55"));
    QSignalSpy done(login, &KLHttpRequest::onSuccess);
    QVERIFY(done.wait(30000));
    const QJsonObject reply = QJsonDocument::fromJson(done.first().first().toString().toUtf8()).object();
    const QString token = reply.value("data").toObject().value("token").toString();
    QVERIFY(!token.isEmpty());
    // Set once here; no test sets it again.
    KLHttpApi::setToken(token);
}

void tst_PackagePreparation::init()
{
    // A new folder for each test, so one test's downloads, staging folders and mounts never meet
    // the next test's.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The program's data path lies inside this test's folder until cleanup() clears the override.
    KLConfig::setAppDataPathOverride(m_dir->filePath(QStringLiteral("org/app")));
    // The real ffmpeg by default; tests that need a failing or blocking conversion swap in
    // FAKE_FFMPEG, and cleanup() clears the override.
    KLMaterialTrans::setProgramOverride(QStringLiteral("/usr/bin/ffmpeg"));
    // Built after both overrides, so it is made while they are in force.
    m_manager = std::make_unique<KLMaterialManager>();
    // Otherwise requests recorded by earlier tests would count in zipRequests() and in the request
    // checks.
    m_devcloud.clearRequests();
}

void tst_PackagePreparation::cleanup()
{
    // The manager goes first; umount2 with MNT_DETACH then takes each mount off the tree even
    // while it is busy.
    m_manager.reset();
    // Unmounted before the temporary folder goes, so its removal never reaches into what was mounted.
    for (const QString& point : mountsBelow(m_dir->path()))
        ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);
    // A fault left by a test that failed part way would stall the next test's download, and a
    // request still held by a stall is let go.
    m_devcloud.server().files().clearFaults();
    m_devcloud.server().files().releaseStalls();
    // Both overrides are cleared before the folder they point into is removed.
    KLMaterialTrans::setProgramOverride(QString());
    KLConfig::setAppDataPathOverride(QString());
    m_dir.reset();
}

int tst_PackagePreparation::settle(int materialId)
{
    // Read on every poll; between polls qWaitFor processes events, so the manager's queued work
    // goes on.
    const auto settled = [&] {
        const int state = m_manager->getMaterialInfo(materialId).state;
        return state == 3 || state == 5 || state == 6;
    };
    // After 90 s without settling the result is -1, which no QCOMPARE here expects, so a hang
    // shows as a wrong state.
    if (!QTest::qWaitFor(settled, 90000))
        return -1;
    // Read again rather than taken from the lambda, which returns only whether the state has
    // settled.
    return m_manager->getMaterialInfo(materialId).state;
}

QByteArray tst_PackagePreparation::serverFile(const QString& relativePath) const
{
    // server() is reached through a const_cast because this method is const.
    QFile file(const_cast<DevcloudSchool&>(m_devcloud).server().filesDir() + QLatin1Char('/') + relativePath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<RecordedRequest> tst_PackagePreparation::zipRequests(const QString& relativePath) const
{
    QList<RecordedRequest> result;
    for (const RecordedRequest& request : m_devcloud.requests()) {
        // Only requests for this package's file count; the address request and requests for other
        // files are left out.
        if (request.path == FileService::urlPath(relativePath).toUtf8())
            result << request;
    }
    return result;
}

void tst_PackagePreparation::packageBecomesReady()
{
    // Sample 0 is the package served for material 501 in these tests.
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().at(0);
    QSignalSpy unzipped(m_manager.get(), &KLMaterialManager::onMaterialUnzip);
    QList<int> states;
    // Each change signal records 501's state at that moment, so the list traces its path from the
    // first change to the last.
    connect(m_manager.get(), &KLMaterialManager::onMaterialInfoChanged, this,
            [&](int) { states << m_manager->getMaterialInfo(501).state; });
    m_manager->syncDownload(501);
    // Reaching 5 with neither 3 nor 6 along the way is the whole success path.
    QCOMPARE(settle(501), 5);

    const KLMaterialInfo info = m_manager->getMaterialInfo(501);
    QCOMPARE(info.name, QStringLiteral("Greetings"));
    QCOMPARE(info.htmlPath, KLConfig::materialPath() + QStringLiteral("/501/template.html"));
    QCOMPARE(info.zipPath, KLConfig::materialTempPath() + QStringLiteral("/501.zip"));
    QVERIFY(info.downloadUrl.startsWith(QStringLiteral("https://")));
    QCOMPARE(info.progress, 1.0f);
    QCOMPARE(states.first(), 2);
    QCOMPARE(states.last(), 5);
    QVERIFY(!states.contains(3) && !states.contains(6));

    const QString folder = KLConfig::materialPath() + QStringLiteral("/501");
    QVERIFY(QFileInfo(info.htmlPath).isFile());
    QVERIFY(QFileInfo(folder + "/plugins/index.json").isFile());
    // The video is unpacked, and the .mp3 beside it, made by the conversion, is not empty.
    QVERIFY(QFileInfo(folder + "/data/pres/" + sample.videoId + ".mp4").isFile());
    QVERIFY(QFileInfo(folder + "/data/pres/" + sample.videoId + ".mp3").size() > 0);
    // The program's player files lie over the package.
    QVERIFY(QFileInfo(folder + "/presentation.js").isFile());
    QVERIFY(!unzipped.isEmpty());
    QCOMPARE(unzipped.last().at(0).toInt(), 501);
    // Nothing of the staging is left.
    QCOMPARE(QDir(KLConfig::materialTempPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());

    // The address request names the material.
    bool asked = false;
    for (const RecordedRequest& request : m_devcloud.requests()) {
        // The body of the address request must be exactly {"id": 501}, with no other field.
        if (request.path == "/serve/course/file/getmaterial.json") {
            QCOMPARE(QJsonDocument::fromJson(request.body).object(), (QJsonObject{{"id", 501}}));
            asked = true;
        }
    }
    QVERIFY(asked);

    // A later run finds it complete on disk.
    KLMaterialManager later;
    // Built with no download of its own, so its 5 comes only from the files the first manager
    // left.
    QCOMPARE(later.getMaterialInfo(501).state, 5);
}

void tst_PackagePreparation::resumeAfterCancel_data()
{
    QTest::addColumn<bool>("changed");
    QTest::newRow("same file") << false;
    QTest::newRow("file replaced between attempts") << true;
}

void tst_PackagePreparation::resumeAfterCancel()
{
    QFETCH(bool, changed);
    // Sample 1 is material 502's package.
    const QString relative = CoursewarePackage::samples().at(1).relativePath;
    const QByteArray original = serverFile(relative);
    QVERIFY(original.size() > 1000);
    // The server stalls part way through the file: with a file of 10000 bytes, the stall comes
    // after 5000.
    m_devcloud.server().files().addFault(DownloadFault::stallAfter(original.size() / 2));
    m_manager->syncDownload(502);
    // Waiting for both the stall and some progress puts cancel() after part of the file has
    // arrived.
    QVERIFY(QTest::qWaitFor([&] { return m_devcloud.server().files().stalledCount() == 1; }, 30000));
    QVERIFY(QTest::qWaitFor([&] { return m_manager->getMaterialInfo(502).progress > 0.0f; }, 30000));
    m_manager->cancel();
    // cancel() sets state 6 before it returns.
    QCOMPARE(m_manager->getMaterialInfo(502).state, 6);
    const QString zip = KLConfig::materialTempPath() + QStringLiteral("/502.zip");
    // The partial download lies beside the zip with a .temp suffix; its size is where the resumed
    // request must start.
    const qint64 partial = QFileInfo(zip + ".temp").size();
    QVERIFY(partial > 0);
    // Released only after the cancel, so the first attempt cannot finish the file.
    m_devcloud.server().files().releaseStalls();

    QByteArray expected = original;
    if (changed) {
        // A publisher replaces the package: the resumed download must not splice old and new.
        expected = serverFile(CoursewarePackage::samples().at(2).relativePath);
        QVERIFY(expected != original);
        QVERIFY(m_devcloud.server().files().replaceFile(relative, expected));
    }
    // Only the second attempt's requests are counted.
    m_devcloud.clearRequests();
    m_manager->syncDownload(502);
    QCOMPARE(settle(502), 5);
    const QList<RecordedRequest> requests = zipRequests(relative);
    QVERIFY(!requests.isEmpty());
    // The first request resumes at the partial size: a .temp of 4096 bytes gives "bytes=4096-".
    QCOMPARE(requests.first().header("Range"), QByteArray("bytes=") + QByteArray::number(partial) + "-");
    QFile file(zip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The finished zip must equal the server's current file byte for byte; in the replaced case
    // none of the old half may remain.
    QVERIFY(file.readAll() == expected);
    if (changed)
        QVERIFY(m_devcloud.server().files().replaceFile(relative, original));
}

void tst_PackagePreparation::damagedZipOnDiskDownloadedAgain()
{
    const QString zip = KLConfig::materialTempPath() + QStringLiteral("/501.zip");
    {
        QFile file(zip);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Starts with a zip's local header signature and then holds plain text, so unpacking it
        // fails.
        file.write("PK\x03\x04 not an archive");
    }
    QList<QPair<int, float>> changes;
    connect(m_manager.get(), &KLMaterialManager::onMaterialInfoChanged, this, [&](int) {
        const KLMaterialInfo info = m_manager->getMaterialInfo(501);
        changes << qMakePair(info.state, info.progress);
    });
    // QtTest also fails the test if this expected warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("material 501 : unpacking failed"));
    m_manager->syncDownload(501);
    QCOMPARE(settle(501), 5);
    // The package file is fetched exactly once after the bad zip, no more.
    QCOMPARE(zipRequests(CoursewarePackage::samples().at(0).relativePath).size(), 1);
    QFile file(zip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bad file was replaced by the server's bytes.
    QVERIFY(file.readAll() == serverFile(CoursewarePackage::samples().at(0).relativePath));
    // 2 twice (reply, preparation), then the download's progress in state 4, then 5; never a failure.
    QVERIFY(changes.size() >= 4);
    QCOMPARE(changes.at(0).first, 2);
    QCOMPARE(changes.at(1).first, 2);
    QCOMPARE(changes.at(2).first, 4);
    QCOMPARE(changes.last().first, 5);
    for (const auto& change : changes)
        QVERIFY(change.first != 3 && change.first != 6);
}

void tst_PackagePreparation::failingConversionLeavesItsMp3Missing()
{
    // A video whose sound cannot be made only goes without its MP3 (nor a partial one): the package is
    // still put in place and complete.
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().at(0);
    // FAKE_FFMPEG is a program path given at build time; FAKE_FFMPEG_MODE set to fail selects its
    // failing run.
    KLMaterialTrans::setProgramOverride(QStringLiteral(FAKE_FFMPEG));
    // The variable stays set after this test; restartRightAfterCancel sets it again before using
    // the fake program.
    qputenv("FAKE_FFMPEG_MODE", "fail");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("audio conversion failed"));
    m_manager->syncDownload(501);
    QCOMPARE(settle(501), 5);
    const QString pres = KLConfig::materialPath() + QStringLiteral("/501/data/pres");
    QVERIFY(QFileInfo::exists(KLConfig::materialPath() + QStringLiteral("/501/template.html")));
    const QStringList videos = QDir(pres).entryList({QStringLiteral("*.mp4")}, QDir::Files);
    QVERIFY(videos.contains(sample.videoId + ".mp4"));
    // Every video in the folder, not only the sample's, must be without an MP3.
    for (const QString& video : videos)
        QVERIFY2(!QFileInfo::exists(pres + "/" + QFileInfo(video).baseName() + ".mp3"), qPrintable(video));
    KLMaterialManager later;
    // A missing MP3 does not stop a fresh manager from reading the package as complete.
    QCOMPARE(later.getMaterialInfo(501).state, 5);
}

void tst_PackagePreparation::restartRightAfterCancel_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("unpacking") << QStringLiteral("unpacking");
    QTest::newRow("conversion") << QStringLiteral("conversion");
}

// The caller cancels and starts the same package again at once, while the stopped step's thread may
// still be at work in the staging folder.
void tst_PackagePreparation::restartRightAfterCancel()
{
    QFETCH(QString, step);
    const CoursewarePackage::Sample sample = CoursewarePackage::samples().at(0);
    // The fake program writes its log here, in the test's own folder.
    const QString log = m_dir->filePath(QStringLiteral("ffmpeg.log"));
    KLMaterialTrans::setProgramOverride(QStringLiteral(FAKE_FFMPEG));
    qputenv("FAKE_FFMPEG_LOG", log.toLocal8Bit());
    // For conversion, "block:" followed by the video id makes the fake program block on that
    // video; for unpacking it converts normally.
    qputenv("FAKE_FFMPEG_MODE",
            step == QLatin1String("conversion") ? QByteArray("block:") + sample.videoId.toUtf8() : QByteArray("ok"));
    // The unpacking case restarts only on the first onMaterialUnzip; the conversion case sets the
    // counter to 1 by hand, so the check below covers both.
    int restarts = 0;
    if (step == QLatin1String("unpacking")) {
        // From inside the first count of unpacked files, as a lesson row reacting to it would.
        connect(m_manager.get(), &KLMaterialManager::onMaterialUnzip, this, [&](int id, int) {
            // Later emissions, from the restarted run, pass through untouched.
            if (restarts++ == 0) {
                m_manager->cancel();
                // cancel() inside the signal still sets state 6 before syncDownload starts the
                // same id again.
                QCOMPARE(m_manager->getMaterialInfo(id).state, 6);
                m_manager->syncDownload(id);
            }
        });
    }
    m_manager->syncDownload(501);
    if (step == QLatin1String("conversion")) {
        // The log gains "blocked" once the fake program reaches the blocking video, so the cancel
        // comes while conversion is under way.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QFile file(log);
                return file.open(QIODevice::ReadOnly) && file.readAll().contains("blocked");
            },
            60000));
        m_manager->cancel();
        QCOMPARE(m_manager->getMaterialInfo(501).state, 6);
        // The restarted run's conversion must finish, so the mode goes back to ok before
        // syncDownload.
        qputenv("FAKE_FFMPEG_MODE", "ok");
        m_manager->syncDownload(501);
        restarts = 1;
    }
    QCOMPARE(settle(501), 5);
    QVERIFY(restarts > 0);
    const QString folder = KLConfig::materialPath() + QStringLiteral("/501/");
    // Each entry the sample's package holds must be a file in the finished folder, so nothing was
    // lost to the cancelled run's work.
    for (const QString& entry : CoursewarePackage::entryNames(sample))
        QVERIFY2(QFileInfo(folder + entry).isFile(), qPrintable(entry));
    QVERIFY(QFileInfo(folder + "data/pres/" + sample.videoId + ".mp3").size() > 0);
    // No folder is left in the download folder, stale staging folders included.
    QCOMPARE(QDir(KLConfig::materialTempPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
}

void tst_PackagePreparation::entryLeavingTheFolderRefused()
{
    // Sample 2 is served for material 503.
    const QString relative = CoursewarePackage::samples().at(2).relativePath;
    const QByteArray original = serverFile(relative);
    const QString crafted = m_dir->filePath(QStringLiteral("crafted.zip"));
    // A two-entry archive, both entries stored uncompressed: a page, and an entry whose path
    // climbs four levels up from data, three past the package's root.
    ZipWriter writer(crafted);
    QVERIFY(writer.open());
    QVERIFY(writer.addFile("template.html", "<html></html>", ZipWriter::Method::Store));
    QVERIFY(writer.addFile("data/../../../../escaped.txt", "outside", ZipWriter::Method::Store));
    QVERIFY(writer.close());
    QFile file(crafted);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The crafted archive takes the place of sample 2 on the server.
    QVERIFY(m_devcloud.server().files().replaceFile(relative, file.readAll()));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("material 503 : unpacking failed"));
    m_manager->syncDownload(503);
    const int state = settle(503);
    // Restored before the QCOMPARE, since a failed comparison returns from the test at once.
    QVERIFY(m_devcloud.server().files().replaceFile(relative, original));
    QCOMPARE(state, 6);
    // The whole test folder is searched for escaped.txt, wherever the climb would have led.
    QDirIterator it(m_dir->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(!it.next().endsWith(QStringLiteral("escaped.txt")), qPrintable(it.filePath()));
    // A refused package leaves no page in the package folder.
    QVERIFY(!QFileInfo::exists(KLConfig::materialPath() + QStringLiteral("/503/template.html")));
}

// Another local user or program puts a link where the package is unpacked before it moves into place.
void tst_PackagePreparation::linkAtTheStagingFolderNotFollowed()
{
    // A folder outside the cache holding one known file, to show whether anything reached it.
    const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    {
        QFile kept(elsewhere + QStringLiteral("/keep.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("not the cache's");
    }
    QVERIFY(QDir().mkpath(KLConfig::materialTempPath()));
    // A link at 501's staging folder, pointing at that outside folder, made before the download
    // starts.
    QVERIFY(QFile::link(elsewhere, KLConfig::materialTempPath() + QStringLiteral("/501.unpack")));

    m_manager->syncDownload(501);
    const int state = settle(501);
    // What the link led to is untouched, and nothing of the package went there.
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("keep.txt")});
    QFile kept(elsewhere + QStringLiteral("/keep.txt"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("not the cache's"));
    // The link is gone, and the package is prepared in a folder of the cache's own.
    QCOMPARE(state, 5);
    const QString package = KLConfig::materialPath() + QStringLiteral("/501");
    // The package folder is a real folder, not a link.
    QVERIFY(!QFileInfo(package).isSymLink());
    QVERIFY(QFileInfo(package + QStringLiteral("/template.html")).isFile());
}

void tst_PackagePreparation::stagingFolderNotEmptiedFailsThePackage_data()
{
    QTest::addColumn<QString>("kind"); // what is mounted, or "read-only" and what lies at the staging folder
    QTest::addColumn<QString>("at");   // where, inside the staging folder (empty: the folder itself)
    QTest::addColumn<bool>("zipOnDisk");
    QTest::addColumn<bool>("nextWhole"); // whether the next package is followed to its end (it takes a while)
    // Only this row waits for 502 to complete.
    QTest::newRow("folder bind-mounted on a package folder, downloaded zip")
        << QStringLiteral("folder") << QStringLiteral("plugins") << false << true;
    QTest::newRow("folder bind-mounted on a package folder, zip on disk")
        << QStringLiteral("folder") << QStringLiteral("plugins") << true << false;
    QTest::newRow("folder bind-mounted on a folder of its own")
        << QStringLiteral("folder") << QStringLiteral("old/kept") << false << false;
    QTest::newRow("tmpfs on a package folder")
        << QStringLiteral("tmpfs") << QStringLiteral("data/pres") << false << false;
    QTest::newRow("tmpfs on a package folder, zip on disk")
        << QStringLiteral("tmpfs") << QStringLiteral("data/pres") << true << false;
    // The staging folder itself a mount: emptying it would reach into what is mounted there.
    QTest::newRow("folder bind-mounted as the staging folder")
        << QStringLiteral("folder") << QString() << false << false;
    QTest::newRow("folder bind-mounted as the staging folder, zip on disk")
        << QStringLiteral("folder") << QString() << true << false;
    QTest::newRow("tmpfs as the staging folder") << QStringLiteral("tmpfs") << QString() << false << false;
    QTest::newRow("file bind-mounted on the package page")
        << QStringLiteral("file") << QStringLiteral("template.html") << false << false;
    QTest::newRow("file bind-mounted on a file of its own")
        << QStringLiteral("file") << QStringLiteral("stale.js") << true << false;
    // The download folder made read-only: nothing in it can go.
    QTest::newRow("read-only, a stale file in the staging folder")
        << QStringLiteral("read-only folder") << QStringLiteral("stale.js") << true << false;
    QTest::newRow("read-only, a file as the staging folder")
        << QStringLiteral("read-only file") << QString() << true << false;
    // For the link row, at names the stale file inside the link's target, not a place in the
    // staging folder.
    QTest::newRow("read-only, a link as the staging folder")
        << QStringLiteral("read-only link") << QStringLiteral("stale.js") << true << false;
}

// Something the deletion must leave lies in the staging folder, with a stale file of an earlier run (or
// planted) in it: the package fails at once and is never unpacked there, nothing of what lies there
// reaches the package folder, and the next package in the queue starts.
void tst_PackagePreparation::stagingFolderNotEmptiedFailsThePackage()
{
    QFETCH(QString, kind);
    QFETCH(QString, at);
    QFETCH(bool, zipOnDisk);
    QFETCH(bool, nextWhole);
    // Text no package file holds, so any copy of it found later came from what was planted.
    const QByteArray planted("planted by an earlier run, not the package's");
    const QString staging = KLConfig::materialTempPath() + QStringLiteral("/501.unpack");
    // Where the mount or the stale file goes: the staging folder itself when at is empty.
    const QString point = at.isEmpty() ? staging : staging + QLatin1Char('/') + at;
    const QString outside = m_dir->filePath(QStringLiteral("outside"));
    // True only when the whole planted text was written.
    const auto writeFile = [&](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(planted) == planted.size();
    };
    // Each branch sets this from mount(); a nonzero value skips the row, with errno's text from
    // the failed call.
    int result = -1;
    const QString relative = CoursewarePackage::samples().at(0).relativePath;
    const QString zip = KLConfig::materialTempPath() + QStringLiteral("/501.zip");
    // A whole, correct package zip is put where a downloaded one lies, to check it is kept rather
    // than fetched again.
    if (zipOnDisk) {
        QFile file(zip);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(serverFile(relative)) > 0);
    }
    // What the planted file is read from afterwards.
    QString plantedAt = point;
    if (kind.startsWith(QLatin1String("read-only"))) {
        if (kind == QLatin1String("read-only folder")) {
            // A real staging folder with the stale file in it; the download folder above it is
            // then made read-only.
            QVERIFY(QDir().mkpath(staging));
            QVERIFY(writeFile(point));
        } else if (kind == QLatin1String("read-only file")) {
            // A plain file where the staging folder should be.
            QVERIFY(writeFile(staging));
            plantedAt = staging;
        } else {
            // A link as the staging folder, pointing at a folder outside that holds the stale
            // file.
            QVERIFY(QDir().mkpath(outside));
            QVERIFY(writeFile(outside + QLatin1Char('/') + at));
            QVERIFY(QFile::link(outside, staging));
            plantedAt = outside + QLatin1Char('/') + at;
        }
        const QByteArray folder = QFile::encodeName(KLConfig::materialTempPath());
        // Binding the folder onto itself gives it a mount of its own; a bind mount takes the
        // read-only flag only through a remount.
        result = ::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr);
        if (result == 0)
            result = ::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    } else if (kind == QLatin1String("file")) {
        // The outside file is bind-mounted onto an empty file at point, so point reads as the
        // planted text.
        QVERIFY(QDir().mkpath(QFileInfo(point).absolutePath()));
        QVERIFY(writeFile(outside));
        QFile target(point);
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.close();
        result = ::mount(QFile::encodeName(outside).constData(), QFile::encodeName(point).constData(), nullptr, MS_BIND,
                         nullptr);
    } else if (kind == QLatin1String("folder")) {
        // The outside folder, with stale.js in it, is bound onto point.
        QVERIFY(QDir().mkpath(point));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(outside + QStringLiteral("/stale.js")));
        result = ::mount(QFile::encodeName(outside).constData(), QFile::encodeName(point).constData(), nullptr, MS_BIND,
                         nullptr);
    } else {
        QVERIFY(QDir().mkpath(point));
        // A fresh tmpfs of 4 MiB at point, with the stale file then written inside it.
        result = ::mount("tolvane-test", QFile::encodeName(point).constData(), "tmpfs", 0, "size=4m,mode=0700");
        if (result == 0)
            QVERIFY(writeFile(point + QStringLiteral("/stale.js")));
    }
    if (result != 0) {
        QSKIP(qPrintable(QStringLiteral("nothing can be mounted here (%1): the suite runs neither as root nor in a "
                                        "private namespace")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    }
    QSignalSpy unzipped(m_manager.get(), &KLMaterialManager::onMaterialUnzip);

    // The warning must name the staging path, escaped for the pattern and anchored at the
    // message's start.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^material 501 : the staging folder %1 could not be emptied")
                                                .arg(QRegularExpression::escape(staging))));
    // Queued in this order, so 502's start below shows the queue moved past the failed 501.
    m_manager->queueDownload(501);
    m_manager->queueDownload(502);
    QCOMPARE(settle(501), 6);
    // The failure moved the queue on: the next package has started.
    QVERIFY(m_manager->getMaterialInfo(502).state != 0);
    if (nextWhole) {
        QCOMPARE(settle(502), 5);
        QVERIFY(QFileInfo(KLConfig::materialPath() + QStringLiteral("/502/template.html")).isFile());
    }

    // Never unpacked, nor moved into place.
    for (const QList<QVariant>& count : unzipped)
        QCOMPARE(count.at(0).toInt(), 502);
    // No package folder exists at all for 501.
    QVERIFY(!QFileInfo::exists(KLConfig::materialPath() + QStringLiteral("/501")));
    // No file anywhere under the package folders holds the planted text, 502's included.
    QCOMPARE(filesHolding(KLConfig::materialPath(), planted), QStringList());
    // What is mounted holds what it held, nothing of the package.
    if (kind.startsWith(QLatin1String("read-only"))) {
        QFile file(plantedAt);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), planted);
        // The link's target still holds the stale file alone; nothing was added there or removed.
        if (kind == QLatin1String("read-only link"))
            QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                     QStringList{at});
    } else if (kind == QLatin1String("file")) {
        // The bind-mounted file still reads as the planted text.
        QFile file(point);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), planted);
    } else {
        // The mounted folder still holds stale.js alone, with its planted content.
        QCOMPARE(QDir(point).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("stale.js")});
        QCOMPARE(filesHolding(point, planted), QStringList{point + QStringLiteral("/stale.js")});
    }
    // The zip was not at fault: a zip found on disk is kept and not fetched again.
    if (zipOnDisk) {
        // With a zip already on disk, no request for the package file was made.
        QVERIFY(zipRequests(relative).isEmpty());
        QFile file(zip);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == serverFile(relative));
    }
}

// Mounts made here never show outside the suite's own mount namespace.
int main(int argc, char** argv)
{
    // Runs before QCoreApplication is made, so the application and the test object are created
    // only after it returns.
    runInPrivateMounts(kPrivateMounts, argc, argv);
    QCoreApplication app(argc, argv);
    tst_PackagePreparation test;
    // Records this file's folder for QtTest's lookups of test data, as QTEST_MAIN would.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_packagepreparation.moc"
