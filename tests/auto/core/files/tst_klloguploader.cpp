// The log upload on a fake upload worker: order, one upload at a time, clean-up, the current-log answer,
// and the folders of other copies of the program (processes of their own) that still write.
#include "KLDeployConfig.h"
#include "KLLogUploader.h"
#include "KLLogger.h"
#include "KLUploadWorker.h"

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
// it says "writing" once its log is open and writes each line read from standard input to app.log,
// answering "logged"; it stops its log and ends when its input closes.
int writeLogUntilInputEnds(const char* root, const char* time)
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
    logger->init(QString::fromLocal8Bit(root));
    // Warnings reach the file at once.
    qWarning().noquote() << "writer started";
    std::fputs("writing\n", stdout);
    std::fflush(stdout);
    std::string line;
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

    void startAsync(const QString& root, const QString& time)
    {
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--write-log"), root, time});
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

private:
    FakeWorker* worker(int index) const { return index < m_workers.size() ? m_workers.at(index).data() : nullptr; }
    QString oldFolder(const QString& name) const { return m_root->path() + QLatin1Char('/') + name; }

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

int main(int argc, char* argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--write-log") == 0)
        return writeLogUntilInputEnds(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    tst_KLLogUploader test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_klloguploader.moc"
