// The log upload on a fake upload worker: order, one upload at a time, clean-up, the current-log answer.
#include "KLDeployConfig.h"
#include "KLLogUploader.h"
#include "KLLogger.h"
#include "KLUploadWorker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <quazip.h>

#include <algorithm>
#include <memory>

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

QTEST_GUILESS_MAIN(tst_KLLogUploader)
#include "tst_klloguploader.moc"
