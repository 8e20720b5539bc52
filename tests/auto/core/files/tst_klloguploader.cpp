// The log upload on a fake upload worker: order, one upload at a time, clean-up, the current-log answer,
// and the folders of other copies of the program (processes of their own) that still write.
#include "KLDeployConfig.h"
#include "KLLogUploader.h"
#include "KLLogger.h"
#include "KLUploadWorker.h"
#include "KLWriterLock.h"
#include "LockNameAdversary.h"
#include "WithoutFileAccessOverride.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <quazip.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FakeWorker : public KLUploadWorker
{
public:
    void setUploadNode(const QString& value) override { node = value; }
    void setFileName(const QString& value) override { file = value; }
    void setEndPoint(const QString& value) override { endPoint = value; }
    void setBucketName(const QString& value) override { bucket = value; }
    void setRemoteName(const QString& value) override { remote = value; }
    void start() override { ++starts; }
    void stop() override { ++stops; }

    void succeed() { emit onUploadSuccess(file, remote, node); }
    void fail() { emit onUploadFailed(file); }

    QString node, file, endPoint, bucket, remote;
    int starts = 0;
    int stops = 0;
};

const char kSecret[] = "secret-key-never-logged";

bool makeLogFolder(const QString& path, const QByteArray& content)
{
    QFile file(path + QStringLiteral("/app.log"));
    return QDir().mkpath(path) && file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QStringList archiveEntries(const QString& path)
{
    QuaZip zip(path);
    return zip.open(QuaZip::mdUnzip) ? zip.getFileNameList() : QStringList();
}

// Another copy of the program (this test run as a child): its log set up under root at the time given,
// it says where its app.log is and "writing" once its log is open and writes each line read from
// standard input to app.log, answering "logged"; it stops its log and ends when its input closes. With
// "--on-go" it first says "ready" and waits for a line before it sets up its log; with
// "--without-file-override", run as root, mode bits hold for it as for another user.
int writeLogUntilInputEnds(const char* root, const char* time, const QStringList& options)
{
    static int argc = 1;
    static char name[] = "log-writer";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    const QDateTime at = QDateTime::fromString(QString::fromLatin1(time), Qt::ISODate);
    logger->setClock([at] { return at; });
    std::string line;
    if (options.contains(QStringLiteral("--on-go"))) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        if (!std::getline(std::cin, line))
            return 1;
    }
    std::unique_ptr<WithoutFileAccessOverride> noOverride;
    if (options.contains(QStringLiteral("--without-file-override")))
        noOverride = std::make_unique<WithoutFileAccessOverride>();
    logger->init(QString::fromLocal8Bit(root));
    // Warnings reach the file at once.
    qWarning().noquote() << "writer started";
    std::printf("app.log at:%s\n", qPrintable(logger->getAppLogPath()));
    std::fputs("writing\n", stdout);
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
        qWarning().noquote() << QString::fromStdString(line);
        std::fputs("logged\n", stdout);
        std::fflush(stdout);
    }
    logger->unInit();
    return 0;
}

// A child writing a log, followed on its standard output.
struct Writer
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output;

    void startAsync(const QString& root, const QString& time, const QStringList& options = {})
    {
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(),
                       QStringList{QStringLiteral("--write-log"), root, time} + options);
    }
    // The app.log it writes, once it writes.
    QString appLog() const
    {
        const int at = output.indexOf("app.log at:");
        return at < 0 ? QString() : QString::fromLocal8Bit(output.mid(at + 11, output.indexOf('\n', at) - at - 11));
    }
    // Once its log is open.
    bool started() { return process->waitForStarted(60000) && waitFor("writing\n", 1); }
    bool start(const QString& root, const QString& time)
    {
        startAsync(root, time);
        return started();
    }
    bool waitFor(const QByteArray& what, int count)
    {
        return QTest::qWaitFor(
                   [&] {
                       output += process->readAllStandardOutput();
                       return output.count(what) >= count || process->state() == QProcess::NotRunning;
                   },
                   120000) &&
               output.count(what) >= count;
    }
    bool log(const QByteArray& line)
    {
        const int before = output.count("logged\n");
        process->write(line + '\n');
        return waitFor("logged\n", before + 1);
    }
    bool end()
    {
        process->closeWriteChannel();
        return process->waitForFinished(120000) && process->exitStatus() == QProcess::NormalExit &&
               process->exitCode() == 0;
    }
    bool kill()
    {
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        return process->waitForFinished(120000) && process->exitStatus() == QProcess::CrashExit;
    }
    ~Writer()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(30000);
        }
    }
};

bool fileHas(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
}

} // namespace

class tst_KLLogUploader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void historyInOrderWithCleanup();
    void currentLogQueuedBehindHistory();
    void currentLogNeedsALogFolder();
    void cancelStopsTheQueue();
    void folderThatCannotBeZippedIsSkipped();
    void objectKey_data();
    void objectKey();
    void foldersOfOtherCopies_data();
    void foldersOfOtherCopies();
    void folderWrittenAgainAfterItsUploadIsKept();
    void runningLogKeptWhateverStandsAtItsLockName_data();
    void runningLogKeptWhateverStandsAtItsLockName();
    void uploadedFolderWithALockThatCannotBeRemovedIsUploadedOnce();
    void uploadedFolderWithSomethingAtALockNameIsKept_data();
    void uploadedFolderWithSomethingAtALockNameIsKept();
    void endedRunsLeaveNoLockFiles();

private:
    FakeWorker* worker(int index) const { return index < m_workers.size() ? m_workers.at(index).data() : nullptr; }
    QString oldFolder(const QString& name) const { return m_root->path() + QLatin1Char('/') + name; }
    // Lets every upload queued succeed, one after the other; the archives uploaded.
    QStringList uploadAll();

    std::unique_ptr<QTemporaryDir> m_root;
    QList<QPointer<FakeWorker>> m_workers;
};

void tst_KLLogUploader::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    logger->uploader()->setWorkerFactory([this] {
        auto* fake = new FakeWorker;
        m_workers << fake;
        return fake;
    });
    KLDeployConfig::loadFromJson(QJsonObject{{"ossDefaultBucket", "log-bucket"},
                                             {"ossDefaultEndPoint", "oss.example.test"},
                                             {"logBucketUrl", "https://logs.example.test"},
                                             {"ossAccessKeySecret", kSecret},
                                             {"upyunOperatorPassword", kSecret}});
    KLLogger::instance()->setupUserName(QStringLiteral("Anna"));
    KLLogger::instance()->setupUserID(QStringLiteral("1234"));
}

void tst_KLLogUploader::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    m_workers.clear();
    KLLogger::instance()->setClock([] { return QDateTime::fromString("2024-05-01T13:05:00", Qt::ISODate); });
    KLLogger::instance()->init(m_root->path());
}

void tst_KLLogUploader::cleanup()
{
    KLLogUploader* uploader = KLLogger::instance()->uploader();
    QVERIFY2(!uploader->isUploading() && uploader->pendingFolders().isEmpty(), "a test left uploads behind");
    // Finished workers are released, not kept.
    QTRY_VERIFY(
        std::all_of(m_workers.begin(), m_workers.end(), [](const QPointer<FakeWorker>& w) { return w.isNull(); }));
    KLLogger::instance()->unInit();
    m_root.reset();
}

void tst_KLLogUploader::historyInOrderWithCleanup()
{
    KLLogger* logger = KLLogger::instance();
    const QString current = logger->getLogFolder();
    for (const char* name : {"b-old", "A-old", "c-old"}) {
        QVERIFY(makeLogFolder(oldFolder(name), name));
    }
    QSignalSpy uploaded(logger->uploader(), &KLLogUploader::onLogUploaded);
    QSignalSpy currentAnswered(logger, &KLLogger::onCurLogUploaded);

    logger->uploadHistory();
    // Sorted by name without regard to case; one upload at a time.
    QCOMPARE(m_workers.size(), 1);
    QCOMPARE(worker(0)->file, oldFolder("A-old.zip"));
    QCOMPARE(worker(0)->remote, QStringLiteral("tolvane-log/Anna-1234/A-old.zip"));
    QCOMPARE(worker(0)->bucket, QStringLiteral("log-bucket"));
    QCOMPARE(worker(0)->endPoint, QStringLiteral("oss.example.test"));
    QCOMPARE(worker(0)->node, QString());
    QCOMPARE(worker(0)->starts, 1);
    QCOMPARE(archiveEntries(worker(0)->file), QStringList{"app.log"});
    QCOMPARE(logger->uploader()->pendingFolders(), (QVector<QString>{oldFolder("b-old"), oldFolder("c-old")}));

    worker(0)->succeed();
    QCOMPARE(uploaded.count(), 1);
    QCOMPARE(uploaded.at(0).at(0).toString(), oldFolder("A-old.zip"));
    QCOMPARE(uploaded.at(0).at(1).toString(),
             QStringLiteral("https://logs.example.test/tolvane-log/Anna-1234/A-old.zip"));
    QVERIFY(!QFile::exists(oldFolder("A-old.zip")));
    QVERIFY(!QFile::exists(oldFolder("A-old")));
    QCOMPARE(m_workers.size(), 2);
    QCOMPARE(worker(1)->file, oldFolder("b-old.zip"));

    // A failure keeps the folder and its archive for the next run and goes on with the next folder.
    worker(1)->fail();
    QCOMPARE(uploaded.count(), 1);
    QVERIFY(QFile::exists(oldFolder("b-old/app.log")));
    QVERIFY(QFile::exists(oldFolder("b-old.zip")));
    QCOMPARE(m_workers.size(), 3);
    QCOMPARE(worker(2)->file, oldFolder("c-old.zip"));

    worker(2)->succeed();
    QCOMPARE(uploaded.count(), 2);
    QVERIFY(!QFile::exists(oldFolder("c-old")));
    QCOMPARE(m_workers.size(), 3);
    QVERIFY(QFile::exists(current + QStringLiteral("/app.log")));
    QVERIFY(currentAnswered.isEmpty());

    // Lines below warnings wait for the logger's interval; written now.
    logger->flush();
    QFile log(logger->getAppLogPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.contains("A-old.zip upload success !"));
    QVERIFY(text.contains("b-old.zip upload failed !"));
    QVERIFY(!text.contains(kSecret));
}

void tst_KLLogUploader::currentLogQueuedBehindHistory()
{
    KLLogger* logger = KLLogger::instance();
    const QString current = logger->getLogFolder();
    QVERIFY(makeLogFolder(oldFolder("x-old"), "x"));
    QVERIFY(makeLogFolder(oldFolder("y-old"), "y"));
    QSignalSpy currentAnswered(logger, &KLLogger::onCurLogUploaded);

    logger->uploadHistory();
    logger->uploadCurlog(42);
    QCOMPARE(m_workers.size(), 1);
    QCOMPARE(logger->uploader()->pendingFolders(), (QVector<QString>{oldFolder("y-old"), current}));

    worker(0)->succeed();
    worker(1)->succeed();
    QVERIFY(currentAnswered.isEmpty());
    QCOMPARE(m_workers.size(), 3);
    const QString archiveName = QFileInfo(current).fileName() + QStringLiteral(".zip");
    QCOMPARE(worker(2)->remote, QStringLiteral("tolvane-log/Anna-1234/") + archiveName);

    worker(2)->succeed();
    QCOMPARE(currentAnswered.count(), 1);
    QCOMPARE(currentAnswered.at(0).at(0).toString(),
             QStringLiteral("https://logs.example.test/tolvane-log/Anna-1234/") + archiveName);
    QCOMPARE(currentAnswered.at(0).at(1).toInt(), 42);

    // The running folder stays and keeps receiving lines; only its archive is gone.
    QVERIFY(!QFile::exists(current + QStringLiteral(".zip")));
    qDebug().noquote() << "still logging after the upload";
    logger->flush();
    QFile log(current + QStringLiteral("/app.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("still logging after the upload"));
}

void tst_KLLogUploader::currentLogNeedsALogFolder()
{
    KLLogger* logger = KLLogger::instance();
    QSignalSpy currentAnswered(logger, &KLLogger::onCurLogUploaded);
    logger->unInit();
    logger->uploadCurlog(7);
    QCOMPARE(m_workers.size(), 0);
    QVERIFY(logger->uploader()->pendingFolders().isEmpty());
    QVERIFY(currentAnswered.isEmpty());
}

void tst_KLLogUploader::cancelStopsTheQueue()
{
    KLLogger* logger = KLLogger::instance();
    QVERIFY(makeLogFolder(oldFolder("p-old"), "p"));
    QVERIFY(makeLogFolder(oldFolder("q-old"), "q"));
    logger->uploadHistory();
    QCOMPARE(m_workers.size(), 1);

    logger->cancel();
    QCOMPARE(worker(0)->stops, 1);
    worker(0)->fail();
    QCOMPARE(m_workers.size(), 1);
    QCOMPARE(logger->uploader()->pendingFolders(), QVector<QString>{oldFolder("q-old")});
    QVERIFY(QFile::exists(oldFolder("p-old/app.log")));

    // upload() resumes; a late result of the cancelled worker changes nothing.
    QSignalSpy uploaded(logger->uploader(), &KLLogUploader::onLogUploaded);
    logger->uploader()->upload();
    QCOMPARE(m_workers.size(), 2);
    QVERIFY(worker(0));
    worker(0)->succeed();
    QVERIFY(uploaded.isEmpty());
    QVERIFY(logger->uploader()->isUploading());
    QVERIFY(QFile::exists(oldFolder("p-old/app.log")));
    worker(1)->succeed();
    QCOMPARE(uploaded.count(), 1);
    QVERIFY(!QFile::exists(oldFolder("q-old")));
}

void tst_KLLogUploader::folderThatCannotBeZippedIsSkipped()
{
    KLLogUploader* uploader = KLLogger::instance()->uploader();
    QVERIFY(makeLogFolder(oldFolder("z-old"), "z"));
    uploader->push(oldFolder("missing"));
    uploader->push(oldFolder("z-old"));
    uploader->upload();
    QCOMPARE(m_workers.size(), 1);
    QCOMPARE(worker(0)->file, oldFolder("z-old.zip"));
    QVERIFY(!QFile::exists(oldFolder("missing.zip")));
    worker(0)->succeed();
}

void tst_KLLogUploader::objectKey_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("key");

    const QString archive = QStringLiteral("Teacher-3.4.3-2024-05-01-13.zip");
    QTest::newRow("plain") << "Anna"
                           << "1234" << archive << "tolvane-log/Anna-1234/" + archive;
    QTest::newRow("name with /") << "a/b"
                                 << "1234" << archive << "tolvane-log/ab-1234/" + archive;
    QTest::newRow("name with ../") << "../../etc"
                                   << "1234" << archive << "tolvane-log/etc-1234/" + archive;
    QTest::newRow("name ./. joins to ..") << "x./.y"
                                          << "1234" << archive << "tolvane-log/xy-1234/" + archive;
    QTest::newRow("name with backslash") << "a\\..\\b"
                                         << "1234" << archive << "tolvane-log/ab-1234/" + archive;
    QTest::newRow("id with ..") << "Anna"
                                << "1/../2" << archive << "tolvane-log/Anna-12/" + archive;
    QTest::newRow("empty name and id") << ""
                                       << "" << archive << "tolvane-log/-/" + archive;
    QTest::newRow("dots inside the archive name kept") << "Anna"
                                                       << "1"
                                                       << "a.b.zip"
                                                       << "tolvane-log/Anna-1/a.b.zip";
}

void tst_KLLogUploader::objectKey()
{
    QFETCH(QString, name);
    QFETCH(QString, id);
    QFETCH(QString, archive);
    QFETCH(QString, key);
    QCOMPARE(KLLogUploader::objectKey(name, id, archive), key);
}

void tst_KLLogUploader::foldersOfOtherCopies_data()
{
    // What became of each copy that wrote into the folder, and the hour that copy started in; the
    // copy that uploads started at 13:05.
    QTest::addColumn<QStringList>("writers");
    QTest::addColumn<QString>("started");
    QTest::addColumn<bool>("uploaded");

    const QString earlier = QStringLiteral("2024-05-01T11:40:00");
    QTest::newRow("none (an old folder)") << QStringList{} << earlier << true;
    QTest::newRow("running") << QStringList{"running"} << earlier << false;
    QTest::newRow("killed (SIGKILL)") << QStringList{"killed"} << earlier << true;
    QTest::newRow("ended") << QStringList{"ended"} << earlier << true;
    QTest::newRow("lock file of no running writer") << QStringList{"stale lock"} << earlier << true;
    QTest::newRow("killed and running") << QStringList{"killed", "running"} << earlier << false;
    QTest::newRow("running and killed") << QStringList{"running", "killed"} << earlier << false;
    QTest::newRow("ended and running") << QStringList{"ended", "running"} << earlier << false;
    QTest::newRow("killed twice") << QStringList{"killed", "killed"} << earlier << true;
    QTest::newRow("running, later hour (clock set back here)")
        << QStringList{"running"} << QStringLiteral("2024-05-01T15:00:00") << false;
    QTest::newRow("running, this run's hour")
        << QStringList{"running"} << QStringLiteral("2024-05-01T13:59:00") << false;
}

// A second copy of one edition logging in while other copies run, or after they ended or crashed.
void tst_KLLogUploader::foldersOfOtherCopies()
{
    QFETCH(QStringList, writers);
    QFETCH(QString, started);
    QFETCH(bool, uploaded);
    KLLogger* logger = KLLogger::instance();
    const QString folder = m_root->path() + QStringLiteral("/Teacher-3.4.3-") +
                           QDateTime::fromString(started, Qt::ISODate).toString(QStringLiteral("yyyy-MM-dd-hh"));
    const bool ownFolder = folder == logger->getLogFolder();
    QVERIFY(makeLogFolder(folder, "from an earlier run\n"));

    // The copies start together, and each meets its fate once all of them write.
    std::vector<std::unique_ptr<Writer>> copies;
    for (const QString& fate : writers) {
        if (fate == QLatin1String("stale lock")) {
            QFile lock(folder + QStringLiteral("/.writer-2147483646.lock"));
            QVERIFY(lock.open(QIODevice::WriteOnly));
            continue;
        }
        copies.push_back(std::make_unique<Writer>());
        copies.back()->startAsync(m_root->path(), started);
    }
    std::vector<std::unique_ptr<Writer>> running;
    int copy = 0;
    for (const QString& fate : writers) {
        if (fate == QLatin1String("stale lock"))
            continue;
        std::unique_ptr<Writer> writer = std::move(copies.at(copy++));
        QVERIFY2(writer->started(), writer->output.constData());
        if (fate == QLatin1String("killed")) {
            QVERIFY(writer->kill());
        } else if (fate == QLatin1String("ended")) {
            QVERIFY(writer->end());
        } else {
            running.push_back(std::move(writer));
        }
    }

    // A row that fails leaves no upload to the next one.
    struct Drain
    {
        tst_KLLogUploader& test;
        ~Drain()
        {
            while (KLLogger::instance()->uploader()->isUploading() && !test.m_workers.isEmpty() &&
                   test.m_workers.last())
                test.m_workers.last()->fail();
        }
    } drain{*this};
    QSignalSpy done(logger->uploader(), &KLLogUploader::onLogUploaded);
    logger->uploadHistory();
    if (uploaded) {
        QCOMPARE(m_workers.size(), 1);
        QCOMPARE(worker(0)->file, folder + QStringLiteral(".zip"));
        // The writers' lock files are no logs.
        QCOMPARE(archiveEntries(worker(0)->file), QStringList{"app.log"});
        worker(0)->succeed();
        QCOMPARE(done.count(), 1);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".zip")));
        QVERIFY2(!QFileInfo::exists(folder),
                 qPrintable(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden).join(' ')));
        return;
    }

    // Left alone: not queued, not zipped, and the copies go on writing into it.
    QCOMPARE(m_workers.size(), 0);
    QVERIFY(logger->uploader()->pendingFolders().isEmpty());
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".zip")));
    for (const std::unique_ptr<Writer>& writer : running)
        QVERIFY(writer->log("written after the second copy's login"));
    QVERIFY(fileHas(folder + QStringLiteral("/app.log"), "from an earlier run"));
    QVERIFY(fileHas(folder + QStringLiteral("/app.log"), "written after the second copy's login"));

    // Once the last copy has ended, the next login uploads it (unless it is the folder of this run).
    for (const std::unique_ptr<Writer>& writer : running)
        QVERIFY(writer->end());
    logger->uploadHistory();
    if (ownFolder) {
        QCOMPARE(m_workers.size(), 0);
        return;
    }
    QCOMPARE(m_workers.size(), 1);
    QCOMPARE(worker(0)->file, folder + QStringLiteral(".zip"));
    QCOMPARE(archiveEntries(worker(0)->file), QStringList{"app.log"});
    worker(0)->succeed();
    QVERIFY(!QFileInfo::exists(folder));
}

// A copy that starts writing into a folder while that folder's upload runs keeps it: it is uploaded,
// not deleted.
void tst_KLLogUploader::folderWrittenAgainAfterItsUploadIsKept()
{
    KLLogger* logger = KLLogger::instance();
    const QString started = QStringLiteral("2024-05-01T11:40:00");
    const QString folder = m_root->path() + QStringLiteral("/Teacher-3.4.3-2024-05-01-11");
    QVERIFY(makeLogFolder(folder, "from an earlier run\n"));
    logger->uploadHistory();
    QCOMPARE(m_workers.size(), 1);

    Writer writer;
    QVERIFY2(writer.start(m_root->path(), started), writer.output.constData());
    worker(0)->succeed();
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(".zip")));
    QVERIFY(writer.log("written during the upload"));
    QVERIFY(fileHas(folder + QStringLiteral("/app.log"), "written during the upload"));
    QVERIFY(writer.end());
}

QStringList tst_KLLogUploader::uploadAll()
{
    QStringList archives;
    while (KLLogger::instance()->uploader()->isUploading() && !m_workers.isEmpty() && m_workers.last()) {
        archives << m_workers.last()->file;
        m_workers.last()->succeed();
    }
    return archives;
}

void tst_KLLogUploader::runningLogKeptWhateverStandsAtItsLockName_data()
{
    QTest::addColumn<QString>("kind");
    for (const char* kind : {"link to a file", "link to a folder", "dangling link", "link loop", "folder", "FIFO",
                             "file of another user", "file without read permission"})
        QTest::newRow(kind) << kind;
}

// A copy that finds something else at the name of its lock in the hour's folder writes into a folder of
// its own that it marks, and another copy's upload neither deletes what it writes nor takes the thing at
// the lock's name for a writer that has ended.
void tst_KLLogUploader::runningLogKeptWhateverStandsAtItsLockName()
{
    QFETCH(QString, kind);
    KLLogger* logger = KLLogger::instance();
    const QString hourFolder = oldFolder(QStringLiteral("Teacher-3.4.3-2024-05-01-11"));
    QVERIFY(makeLogFolder(hourFolder, "from an earlier run\n"));
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());

    // Run as root, the copy must meet a file without read permission as another user would.
    Writer writer;
    QStringList options{QStringLiteral("--on-go")};
    if (kind == QLatin1String("file without read permission"))
        options << QStringLiteral("--without-file-override");
    writer.startAsync(m_root->path(), QStringLiteral("2024-05-01T11:40:00"), options);
    QVERIFY2(writer.process->waitForStarted(60000) && writer.waitFor("ready\n", 1), writer.output.constData());
    const QString lockName = QStringLiteral("/.writer-%1.lock").arg(writer.process->processId());
    const QString placed = placeAtLockName(kind, hourFolder + lockName, elsewhere.path());
    if (placed.startsWith(QLatin1String("only root")))
        QSKIP(qPrintable(placed));
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    writer.process->write("go\n");
    QVERIFY2(writer.waitFor("writing\n", 1), writer.output.constData());

    const QString appLog = writer.appLog();
    const QString written = QFileInfo(appLog).path();
    QVERIFY(fileHas(appLog, "writer started"));

    struct Drain
    {
        tst_KLLogUploader& test;
        ~Drain()
        {
            while (KLLogger::instance()->uploader()->isUploading() && !test.m_workers.isEmpty() &&
                   test.m_workers.last())
                test.m_workers.last()->fail();
        }
    } drain{*this};
    logger->uploadHistory();
    const QStringList uploaded = uploadAll();
    QVERIFY2(!uploaded.contains(written + QStringLiteral(".zip")), qPrintable(uploaded.join(' ')));
    QVERIFY(writer.log("written after the second copy's login"));
    QVERIFY(fileHas(appLog, "writer started"));
    QVERIFY(fileHas(appLog, "written after the second copy's login"));
    // It writes where it holds its lock: a folder of its own beside the hour's.
    QVERIFY2(written.startsWith(hourFolder + QStringLiteral("-w")), qPrintable(appLog));
    QCOMPARE(KLWriterLock::holding(written + lockName), KLWriterLock::Holding::Held);
    // Whatever stands at the lock's name answers nothing certain, so the hour's folder stays; unless it
    // is a lock file after all, as for root, which nobody holds.
    const bool certain = KLWriterLock::holding(hourFolder + lockName) == KLWriterLock::Holding::NotHeld;
    QCOMPARE(uploaded.contains(hourFolder + QStringLiteral(".zip")), certain);
    QCOMPARE(QFileInfo::exists(hourFolder + QStringLiteral("/app.log")), !certain);

    // Once it has ended, its folder is uploaded and goes.
    QVERIFY(writer.end());
    logger->uploadHistory();
    QVERIFY(uploadAll().contains(written + QStringLiteral(".zip")));
    QVERIFY(!QFileInfo::exists(written));
}

void tst_KLLogUploader::uploadedFolderWithSomethingAtALockNameIsKept_data()
{
    runningLogKeptWhateverStandsAtItsLockName_data();
}

// What appears at a writer's lock name while the folder is uploaded answers nothing certain: the folder
// is uploaded, not deleted, and not uploaded again while that stands there.
void tst_KLLogUploader::uploadedFolderWithSomethingAtALockNameIsKept()
{
    QFETCH(QString, kind);
    KLLogger* logger = KLLogger::instance();
    const QString folder = oldFolder(QStringLiteral("Teacher-3.4.3-2024-05-01-10"));
    QVERIFY(makeLogFolder(folder, "from an earlier run\n"));
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    logger->uploadHistory();
    QCOMPARE(m_workers.size(), 1);
    const QString placed = placeAtLockName(kind, folder + QStringLiteral("/.writer-2147483645.lock"), elsewhere.path());
    if (placed.startsWith(QLatin1String("only root"))) {
        worker(0)->fail();
        QSKIP(qPrintable(placed));
    }
    QVERIFY2(placed.isEmpty(), qPrintable(placed));
    WithoutFileAccessOverride noOverride;
    if (kind == QLatin1String("file without read permission") && !noOverride.modeBitsHold()) {
        worker(0)->fail();
        QSKIP("run as root, whose power to read any file could not be lowered here");
    }

    QCOMPARE(uploadAll(), QStringList{folder + QStringLiteral(".zip")});
    QVERIFY(fileHas(folder + QStringLiteral("/app.log"), "from an earlier run"));
    logger->uploadHistory();
    QCOMPARE(uploadAll(), QStringList{});
    QVERIFY(fileHas(folder + QStringLiteral("/app.log"), "from an earlier run"));
}

// An upload whose folder cannot be deleted afterwards, as a writer's lock nobody holds cannot be
// removed there, keeps the folder whole, says so once and does not upload it again until it changes.
void tst_KLLogUploader::uploadedFolderWithALockThatCannotBeRemovedIsUploadedOnce()
{
    KLLogger* logger = KLLogger::instance();
    const QString folder = oldFolder(QStringLiteral("Teacher-3.4.3-2024-05-01-09"));
    QVERIFY(makeLogFolder(folder, "from an earlier run\n"));
    {
        QFile stale(folder + QStringLiteral("/.writer-2147483646.lock"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    struct Writable
    {
        QString folder;
        ~Writable() { QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }
    } writable{folder};
    WithoutFileAccessOverride noOverride;
    if (!noOverride.modeBitsHold())
        QSKIP("run as root, whose power to change any folder could not be lowered here");

    const QByteArray said = "a lock file that nobody holds cannot be removed";
    for (int login = 0; login < 3; ++login) {
        logger->uploadHistory();
        QCOMPARE(uploadAll(), login == 0 ? QStringList{folder + QStringLiteral(".zip")} : QStringList{});
        QVERIFY(fileHas(folder + QStringLiteral("/app.log"), "from an earlier run"));
    }
    logger->flush();
    QFile log(logger->getAppLogPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll().count(said), 1);

    // Changed (here: it can be deleted now), it goes with the next upload.
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    logger->uploadHistory();
    QCOMPARE(uploadAll(), QStringList{folder + QStringLiteral(".zip")});
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY2(QDir(m_root->path()).entryList({".uploaded-*"}, QDir::Files | QDir::Hidden).isEmpty(),
             "the record of a folder deleted stays");
}

// Copies of the program writing one after another into the same hour's folder: one that ends cleanly
// takes its lock file with it; one that is killed leaves its own, which the next copy to write there
// removes, so the folder holds the lock of the copy running at most.
void tst_KLLogUploader::endedRunsLeaveNoLockFiles()
{
    const QString time = QStringLiteral("2024-05-01T09:10:00");
    const QString folder = m_root->path() + QStringLiteral("/Teacher-3.4.3-2024-05-01-09");
    const auto lockOf = [&](const Writer& writer) {
        return folder + QStringLiteral("/.writer-%1.lock").arg(writer.process->processId());
    };
    const auto locksIn = [&] {
        return QDir(folder).entryList({QStringLiteral(".writer-*.lock")}, QDir::AllEntries | QDir::Hidden | QDir::System);
    };

    Writer closed;
    QVERIFY2(closed.start(m_root->path(), time), closed.output.constData());
    QCOMPARE(QFileInfo(closed.appLog()).path(), folder);
    const QString closedLock = lockOf(closed);
    QCOMPARE(KLWriterLock::holding(closedLock), KLWriterLock::Holding::Held);
    QVERIFY(closed.end());
    QCOMPARE(locksIn(), QStringList());

    Writer killed;
    QVERIFY2(killed.start(m_root->path(), time), killed.output.constData());
    const QString killedLock = lockOf(killed);
    QVERIFY(killed.kill());
    QCOMPARE(locksIn(), QStringList{QFileInfo(killedLock).fileName()});

    Writer next;
    QVERIFY2(next.start(m_root->path(), time), next.output.constData());
    QCOMPARE(QFileInfo(next.appLog()).path(), folder);
    QCOMPARE(locksIn(), QStringList{QFileInfo(lockOf(next)).fileName()});
    QVERIFY(next.end());
    QCOMPARE(locksIn(), QStringList());
}

int main(int argc, char* argv[])
{
    if (argc >= 4 && std::strcmp(argv[1], "--write-log") == 0) {
        QStringList options;
        for (int i = 4; i < argc; ++i)
            options << QString::fromLocal8Bit(argv[i]);
        return writeLogUntilInputEnds(argv[2], argv[3], options);
    }
    QCoreApplication app(argc, argv);
    tst_KLLogUploader test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_klloguploader.moc"
