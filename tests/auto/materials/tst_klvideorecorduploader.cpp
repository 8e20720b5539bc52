// One upload attempt of a class recording: the storage worker is a fake, the report goes to devcloud's
// school API. The local file goes only when the API confirms the report; the clean-up never leaves the
// recordings root.
#include "KLVideoRecordUploader.h"

#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "RequestLog.h"
#include "SchoolData.h"
#include "SchoolFixture.h"
#include "SchoolLesson.h"
#include "support/FakeRecordWorker.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// Creates the parent folders first, because init wipes the record root and every recording sits a
// few levels below it. The file is filled with size bytes of 'r' so tests can compare content byte
// for byte later. It returns false when the mkpath, the open or a full write fails. size is cast
// to int, so it has to fit in an int.
bool writeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly))
        return false;
    // Only a write of every byte counts as success; a short write returns false.
    return file.write(QByteArray(int(size), 'r')) == size;
}

} // namespace

// Each test slot builds its own uploader and its own fake workers. What the slots share is the
// school fixture, the temporary app data root and the two login tokens, all set up once in
// initTestCase.
class tst_KLVideoRecordUploader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void confirmedReportCarriesKeyAndBody_data();
    void confirmedReportCarriesKeyAndBody();
    void recordingChangedDuringUploadStays_data();
    void recordingChangedDuringUploadStays();
    void unconfirmedReportKeepsFile_data();
    void unconfirmedReportKeepsFile();
    void unreachableApiKeepsFile();
    void failedTransferSendsNoReport();
    void stopDuringTransferFails();
    void stopDuringReportChangesNothing();
    void startTwiceMakesOneWorker();
    void progressCarriesTheWorkersShare();
    void cleanupStopsAtRecordRoot_data();
    void cleanupStopsAtRecordRoot();

private:
    // Runs one attempt to its result with the fake worker reporting success; true when it succeeded.
    struct Outcome
    {
        // Either result signal sets finished, but only the success signal sets succeeded, so
        // finished without succeeded means the failure signal fired.
        bool finished = false;
        bool succeeded = false;
        // The path carried by whichever result signal arrived, so tests can check that it names
        // the recording they started.
        QString path;
        QString key; // what the worker was told to store the file as
    };
    // duringTransfer runs just before the worker reports success, duringReport just after (the report is
    // then on its way); stored is the name the worker says it stored the object under (empty: the key).
    Outcome runToResult(KLVideoRecordUploader& uploader, FakeRecordWorkers& workers, const QString& stored = QString(),
                        const std::function<void()>& duringTransfer = {},
                        const std::function<void()>& duringReport = {});
    // Keeps only the requests sent to the report endpoint, in the order the server logged them, so
    // other traffic never counts as a report.
    QList<RecordedRequest> reports() const;
    // Builds <record root>/tch_1001/<lesson>/<name>. The user folder is fixed, and
    // cleanupStopsAtRecordRoot's expected folders depend on that.
    QString recordingPath(int lesson, const QString& name) const;

    // Started once and shared by every test; init clears its request log, so report counts start
    // from zero in each test.
    SchoolFixture m_school;
    // A temporary directory under which the app data path is placed, so recordings written and
    // deleted here stay out of real folders.
    QTemporaryDir m_root;
    QString m_teacherToken;
    QString m_studentToken;
};

// The order matters. The server has to be running before its CA file and base URL are read from
// it. The deploy config has to be loaded before any test reads logBucketUrl. Both logins have to
// succeed, since the student token is used by one data row.
void tst_KLVideoRecordUploader::initTestCase()
{
    QVERIFY(m_school.start());
    QVERIFY(KLHttpManager::instance()->addCaFile(m_school.server().caFile()));
    KLHttpApi::setBaseUrl(m_school.server().baseUrl());
    KLDeployConfig::loadFromJson(m_school.server().clientDeploy());
    m_teacherToken = m_school.login(SchoolFixture::teacher, 0);
    m_studentToken = m_school.login(SchoolFixture::student1, 1);
    QVERIFY(!m_teacherToken.isEmpty());
    QVERIFY(!m_studentToken.isEmpty());
    // Set before any test asks KLConfig for the record path, so each recording path resolves
    // inside m_root.
    KLConfig::setAppDataPathOverride(m_root.filePath(QStringLiteral("org/Teacher")));
}

// The base URL and token are restored because unreachableApiKeepsFile points the API at a closed
// port and one row switches to the student token. Removing the record folder keeps files from
// earlier rows from affecting the cleanup checks.
void tst_KLVideoRecordUploader::init()
{
    KLHttpApi::setBaseUrl(m_school.server().baseUrl());
    KLHttpApi::setToken(m_teacherToken);
    m_school.server().requests().clear();
    QDir(KLConfig::recordPath()).removeRecursively();
}

void tst_KLVideoRecordUploader::cleanupTestCase()
{
    // Disposes the shared HTTP manager while the application is still alive, then clears the path
    // override.
    KLHttpManager::instance()->dispose();
    KLConfig::setAppDataPathOverride(QString());
}

QString tst_KLVideoRecordUploader::recordingPath(int lesson, const QString& name) const
{
    return QStringLiteral("%1/tch_1001/%2/%3").arg(KLConfig::recordPath()).arg(lesson).arg(name);
}

QList<RecordedRequest> tst_KLVideoRecordUploader::reports() const
{
    QList<RecordedRequest> found;
    // The const_cast is needed because this member function is const while the fixture's server
    // accessor is not.
    for (const RecordedRequest& request : const_cast<SchoolFixture&>(m_school).server().requests().all()) {
        if (request.path == "/serve/course/video/upload.json")
            found.append(request);
    }
    return found;
}

tst_KLVideoRecordUploader::Outcome tst_KLVideoRecordUploader::runToResult(KLVideoRecordUploader& uploader,
                                                                          FakeRecordWorkers& workers,
                                                                          const QString& stored,
                                                                          const std::function<void()>& duringTransfer,
                                                                          const std::function<void()>& duringReport)
{
    // The lambdas capture outcome by reference. The disconnect before returning is what stops a
    // late signal from writing into this frame after it is gone.
    Outcome outcome;
    connect(&uploader, &KLVideoRecordUploader::onRecordUploadSuccess, this, [&](const QString& path) {
        outcome.finished = outcome.succeeded = true;
        outcome.path = path;
    });
    connect(&uploader, &KLVideoRecordUploader::onRecordUploadFailed, this, [&](const QString& path) {
        outcome.finished = true;
        outcome.path = path;
    });
    // The factory has to be installed before start. When start creates no worker, the outcome
    // comes back unfinished and the caller's QVERIFY on finished fails.
    uploader.setWorkerFactory(workers.factory());
    uploader.start();
    if (workers.last() == nullptr)
        return outcome;
    // The key the uploader asked the worker to store the file as, captured before the worker
    // reports anything.
    outcome.key = workers.last()->remote;
    // Set before succeed so the report can use the worker's own name. Empty means the key itself.
    workers.last()->stored = stored;
    if (duringTransfer)
        duringTransfer();
    // succeed runs synchronously, so a duringReport hook runs after the uploader has already
    // reacted and sent its report.
    workers.last()->succeed();
    if (duringReport)
        duringReport();
    // Spins the event loop so the HTTP reply can arrive. On timeout it only warns, and the
    // caller's check on finished then fails.
    if (!QTest::qWaitFor([&] { return outcome.finished; }, SchoolFixture::waitMs))
        qWarning("no result in time");
    uploader.disconnect(this);
    return outcome;
}

// Each name holds %1 for the lesson id. Size 1 covers the smallest file, and the last row's stored
// name also carries the id.
void tst_KLVideoRecordUploader::confirmedReportCarriesKeyAndBody_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("stored"); // what the worker stored the object as; empty: the key
    QTest::addRow("ordinary recording") << QStringLiteral("2019-06-07-10-00-00-%1.mp4") << qint64(70000) << QString();
    QTest::addRow("experience recording") << QStringLiteral("2019-06-07-11-00-00-%1-exp.mp4") << qint64(1) << QString();
    QTest::addRow("name with a space") << QStringLiteral("class %1.mp4") << qint64(4096) << QString();
    QTest::addRow("stored under a name of the worker's own")
        << QStringLiteral("2019-06-07-12-00-00-%1.mp4") << qint64(5000)
        << QStringLiteral("dorn/tolvane-record/video/%1/2019-06-07-12-00-00-%1/0123456789abcdef0123456789abcdef.mp4");
}

void tst_KLVideoRecordUploader::confirmedReportCarriesKeyAndBody()
{
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(QString, stored);
    const int lesson = m_school.lessonId(1);
    const QString fileName = name.arg(lesson);
    // replace is used instead of arg because QString::arg on the empty stored string of the first
    // three rows would warn about a missing argument.
    const QString storedName = QString(stored).replace(QLatin1String("%1"), QString::number(lesson));
    const QString path = recordingPath(lesson, fileName);
    QVERIFY(writeFile(path, size));

    KLVideoRecordUploader uploader;
    uploader.setNodeName(QStringLiteral("China (Shanghai)"));
    uploader.setVideoPath(path);
    uploader.setEndPoint(QStringLiteral("https://oss.example"));
    uploader.setBucketName(QStringLiteral("records"));
    uploader.setRemotePrefix(QStringLiteral("tolvane-record/video/%1").arg(lesson));
    uploader.setWebUrl(KLDeployConfig::current().logBucketUrl());
    FakeRecordWorkers workers;
    const Outcome outcome = runToResult(uploader, workers, storedName);

    // The key is prefix plus file name. For example, lesson 42 and "class %1.mp4" give
    // "tolvane-record/video/42/class 42.mp4". The report uses the worker's stored name instead
    // when there is one.
    const QString key = QStringLiteral("tolvane-record/video/%1/%2").arg(lesson).arg(fileName);
    const QString address = storedName.isEmpty() ? key : storedName;
    QCOMPARE(outcome.key, key);
    QCOMPARE(workers.count(), 1);
    // A retrying compare, because the worker is freed only after its signal has returned.
    QTRY_COMPARE(workers.alive(), 0);
    QVERIFY(outcome.finished);
    QVERIFY(outcome.succeeded);
    QCOMPARE(outcome.path, path);
    QVERIFY(!QFile::exists(path));

    const QList<RecordedRequest> sent = reports();
    QCOMPARE(sent.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(sent.first().body).object();
    // The report carries the address with a leading slash in url and the bucket URL separately in
    // host. The server joins them into the videoFiles entry checked below.
    QCOMPARE(body.value(QStringLiteral("url")).toString(), QLatin1Char('/') + address);
    QCOMPARE(body.value(QStringLiteral("fileName")).toString(), fileName);
    QCOMPARE(body.value(QStringLiteral("host")).toString(), KLDeployConfig::current().logBucketUrl());
    // teacherLessonId has to arrive as a JSON string while fileSize is a JSON number, which Qt
    // reads as a double.
    QVERIFY(body.value(QStringLiteral("teacherLessonId")).isString());
    QCOMPARE(body.value(QStringLiteral("teacherLessonId")).toString(), QString::number(lesson));
    QVERIFY(body.value(QStringLiteral("fileSize")).isDouble());
    QCOMPARE(qint64(body.value(QStringLiteral("fileSize")).toDouble()), size);

    // devcloud kept the recording for the lesson.
    bool listed = false;
    // The loop does not stop at a match, so if the lesson appeared twice, the last entry would
    // decide.
    for (const SchoolLesson& candidate : m_school.server().snapshot().lessons) {
        if (candidate.tchLessonId == lesson)
            listed = candidate.videoFiles.contains(KLDeployConfig::current().logBucketUrl() + QLatin1Char('/') + address);
    }
    QVERIFY(listed);
}

void tst_KLVideoRecordUploader::recordingChangedDuringUploadStays_data()
{
    // true runs the change just after the worker succeeds, when the report is already under way.
    QTest::addColumn<bool>("duringReport"); // else during the transfer
    QTest::addColumn<bool>("replaced");     // else grown by 1 MiB
    QTest::addRow("grew during the transfer") << false << false;
    QTest::addRow("replaced during the transfer") << false << true;
    QTest::addRow("grew while the report was under way") << true << false;
    QTest::addRow("replaced while the report was under way") << true << true;
}

// The recorder may still be writing a recording, or a new one may take its name, while it uploads: the
// bytes that exist only on this machine must never be deleted, and no report may point at an object
// that mixes two files.
void tst_KLVideoRecordUploader::recordingChangedDuringUploadStays()
{
    QFETCH(bool, duringReport);
    QFETCH(bool, replaced);
    const int lesson = m_school.lessonId(1);
    const QString path = recordingPath(lesson, QStringLiteral("growing.mp4"));
    // The replacement file in the replaced rows has the same 300000 bytes, so the uploader cannot
    // tell the change from the size alone.
    const qint64 size = 300000;
    QVERIFY(writeFile(path, size));
    QByteArray changed;
    // A QVERIFY or QCOMPARE inside this lambda returns only from the lambda on failure. The test
    // is still marked failed.
    const auto change = [&] {
        QFile file(path);
        if (replaced) {
            // Another file of the same size moved in under the name, written a little later.
            const QString other = path + QStringLiteral(".new");
            QFile next(other);
            changed = QByteArray(int(size), 'n');
            // Ten seconds later than the original, so the replacement's modification time differs
            // even when both files are written within the same second.
            const QDateTime later = QFileInfo(path).lastModified().addSecs(10);
            QVERIFY(next.open(QIODevice::WriteOnly) && next.write(changed) == size);
            QVERIFY(next.setFileTime(later, QFileDevice::FileModificationTime));
            next.close();
            // QFile::rename does not overwrite an existing file, so the original is removed first.
            QVERIFY(QFile::remove(path) && QFile::rename(other, path));
        } else {
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(QByteArray(1 << 20, 'g')), qint64(1 << 20));
            file.close();
            // Expected content after growth: the original 300000 'r' bytes followed by 1 MiB of
            // 'g', 1348576 bytes in all.
            changed = QByteArray(int(size), 'r') + QByteArray(1 << 20, 'g');
        }
    };

    KLVideoRecordUploader uploader;
    uploader.setVideoPath(path);
    uploader.setRemotePrefix(QStringLiteral("tolvane-record/video/%1").arg(lesson));
    uploader.setWebUrl(KLDeployConfig::current().logBucketUrl());
    FakeRecordWorkers workers;
    const Outcome outcome = duringReport ? runToResult(uploader, workers, QString(), {}, change)
                                         : runToResult(uploader, workers, QString(), change, {});

    QVERIFY(outcome.finished);
    QVERIFY(!outcome.succeeded);
    QCOMPARE(outcome.path, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == changed);
    const QList<RecordedRequest> sent = reports();
    // A change during the transfer sends no report. A change during the report cannot stop the
    // report already sent, but the file still stays.
    QCOMPARE(sent.size(), duringReport ? 1 : 0);
    if (duringReport) {
        // The report names what was sent: the file as it was when the transfer started.
        const QJsonObject body = QJsonDocument::fromJson(sent.first().body).object();
        QCOMPARE(qint64(body.value(QStringLiteral("fileSize")).toDouble()), size);
    }

    // Once the file holds still, the next attempt uploads and reports it, and only then it goes.
    QFile::remove(path + QStringLiteral(".new"));
    m_school.server().requests().clear();
    KLVideoRecordUploader again;
    again.setVideoPath(path);
    again.setRemotePrefix(QStringLiteral("tolvane-record/video/%1").arg(lesson));
    again.setWebUrl(KLDeployConfig::current().logBucketUrl());
    FakeRecordWorkers next;
    // The second attempt sends the file as it now is. For example, the grown rows must report
    // 1348576 bytes.
    QVERIFY(runToResult(again, next).succeeded);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(reports().size(), 1);
    QCOMPARE(qint64(QJsonDocument::fromJson(reports().first().body).object().value("fileSize").toDouble()),
             qint64(changed.size()));
}

void tst_KLVideoRecordUploader::unconfirmedReportKeepsFile_data()
{
    QTest::addColumn<int>("lessonNumber");
    QTest::addColumn<bool>("asStudent");
    QTest::addColumn<int>("lessonOverride");
    // The three rows fail for different reasons: the lesson belongs to another teacher, the lesson
    // id is unknown, or the report comes from a student token.
    QTest::addRow("lesson of another teacher") << 5 << false << 0;
    QTest::addRow("unknown lesson") << 1 << false << 99999999;
    QTest::addRow("reported by a student") << 1 << true << 0;
}

void tst_KLVideoRecordUploader::unconfirmedReportKeepsFile()
{
    QFETCH(int, lessonNumber);
    QFETCH(bool, asStudent);
    QFETCH(int, lessonOverride);
    // A nonzero override replaces the fixture's lesson id with one the school does not have.
    const int lesson = lessonOverride != 0 ? lessonOverride : m_school.lessonId(lessonNumber);
    if (asStudent)
        KLHttpApi::setToken(m_studentToken);
    const QString path = recordingPath(lesson, QStringLiteral("a.mp4"));
    QVERIFY(writeFile(path, 10));

    KLVideoRecordUploader uploader;
    uploader.setVideoPath(path);
    uploader.setRemotePrefix(QStringLiteral("tolvane-record/video/%1").arg(lesson));
    uploader.setWebUrl(KLDeployConfig::current().logBucketUrl());
    FakeRecordWorkers workers;
    const Outcome outcome = runToResult(uploader, workers);

    QVERIFY(outcome.finished);
    QVERIFY(!outcome.succeeded);
    QCOMPARE(outcome.path, path);
    // Exactly one report reached the server, so the failure comes from the server's refusal and
    // not from the network.
    QCOMPARE(reports().size(), 1); // the API answered, and refused
    QVERIFY(QFile::exists(path));
}

void tst_KLVideoRecordUploader::unreachableApiKeepsFile()
{
    // Listening and then closing yields a local port on which nothing listens, so the report's
    // connection is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    KLHttpApi::setBaseUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port));
    const QString path = recordingPath(m_school.lessonId(1), QStringLiteral("b.mp4"));
    QVERIFY(writeFile(path, 10));

    KLVideoRecordUploader uploader;
    uploader.setVideoPath(path);
    // No web URL is set here; the report fails on the connection, whatever its body holds.
    uploader.setRemotePrefix(QStringLiteral("tolvane-record/video/x"));
    FakeRecordWorkers workers;
    const Outcome outcome = runToResult(uploader, workers);
    QVERIFY(outcome.finished);
    QVERIFY(!outcome.succeeded);
    QVERIFY(QFile::exists(path));
}

void tst_KLVideoRecordUploader::failedTransferSendsNoReport()
{
    const QString path = recordingPath(m_school.lessonId(1), QStringLiteral("c.mp4"));
    QVERIFY(writeFile(path, 10));
    KLVideoRecordUploader uploader;
    uploader.setVideoPath(path);
    FakeRecordWorkers workers;
    uploader.setWorkerFactory(workers.factory());
    QSignalSpy failed(&uploader, &KLVideoRecordUploader::onRecordUploadFailed);
    QSignalSpy succeeded(&uploader, &KLVideoRecordUploader::onRecordUploadSuccess);
    uploader.start();
    // Still transferring right after start, because the fake worker has not finished.
    QVERIFY(uploader.isTransferring());
    workers.last()->fail();
    // The fake's fail signal is delivered synchronously, so the count can be checked without
    // waiting.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), path);
    QVERIFY(!uploader.isTransferring());
    // The finished worker is freed once its signal has returned.
    QTRY_COMPARE(workers.alive(), 0);
    QCOMPARE(succeeded.count(), 0);
    QCOMPARE(reports().size(), 0);
    QVERIFY(QFile::exists(path));

    // A second attempt gets a new worker.
    uploader.start();
    // A count of 2 shows that the failed worker is not reused.
    QCOMPARE(workers.count(), 2);
}

void tst_KLVideoRecordUploader::stopDuringTransferFails()
{
    const QString path = recordingPath(m_school.lessonId(1), QStringLiteral("d.mp4"));
    QVERIFY(writeFile(path, 10));
    KLVideoRecordUploader uploader;
    // Stopping an uploader that never started must not fail or emit anything.
    uploader.stop(); // before start: nothing to stop
    uploader.setVideoPath(path);
    FakeRecordWorkers workers;
    uploader.setWorkerFactory(workers.factory());
    QSignalSpy failed(&uploader, &KLVideoRecordUploader::onRecordUploadFailed);
    uploader.start();
    uploader.stop();
    // The stop reaches the worker exactly once. The failure signal comes later, hence the wait.
    QCOMPARE(workers.last()->stops, 1);
    QVERIFY(failed.wait());
    QCOMPARE(reports().size(), 0);
    QVERIFY(QFile::exists(path));
    QTRY_COMPARE(workers.alive(), 0);
}

void tst_KLVideoRecordUploader::stopDuringReportChangesNothing()
{
    const int lesson = m_school.lessonId(1);
    const QString path = recordingPath(lesson, QStringLiteral("e.mp4"));
    QVERIFY(writeFile(path, 10));
    KLVideoRecordUploader uploader;
    uploader.setVideoPath(path);
    uploader.setRemotePrefix(QStringLiteral("tolvane-record/video/%1").arg(lesson));
    uploader.setWebUrl(KLDeployConfig::current().logBucketUrl());
    FakeRecordWorkers workers;
    uploader.setWorkerFactory(workers.factory());
    QSignalSpy succeeded(&uploader, &KLVideoRecordUploader::onRecordUploadSuccess);
    uploader.start();
    FakeRecordWorker* worker = workers.last();
    worker->succeed();
    // Once the worker has succeeded, stop does not reach the worker and start does not create a
    // second one; the report still completes and the file goes.
    uploader.stop();  // the report is under way: nothing to stop
    uploader.start(); // nor to start again
    QCOMPARE(worker->stops, 0);
    QCOMPARE(workers.count(), 1);
    QVERIFY(succeeded.wait(SchoolFixture::waitMs));
    QVERIFY(!QFile::exists(path));
}

void tst_KLVideoRecordUploader::startTwiceMakesOneWorker()
{
    KLVideoRecordUploader uploader;
    // The file is never written. start creates a worker anyway, and a second start while it is
    // transferring neither creates another nor restarts it.
    uploader.setVideoPath(recordingPath(1, QStringLiteral("f.mp4")));
    FakeRecordWorkers workers;
    uploader.setWorkerFactory(workers.factory());
    uploader.start();
    uploader.start();
    QCOMPARE(workers.count(), 1);
    QCOMPARE(workers.last()->starts, 1);
}

void tst_KLVideoRecordUploader::progressCarriesTheWorkersShare()
{
    const QString path = recordingPath(1, QStringLiteral("g.mp4"));
    KLVideoRecordUploader uploader;
    uploader.setVideoPath(path);
    FakeRecordWorkers workers;
    uploader.setWorkerFactory(workers.factory());
    QSignalSpy progress(&uploader, &KLVideoRecordUploader::onRecordUploadProgress);
    uploader.start();
    QCOMPARE(workers.last()->file, path);
    // The fake's progress is forwarded synchronously with the recording path and the same
    // fraction.
    workers.last()->progress(0.25f);
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.first().at(0).toString(), path);
    QCOMPARE(progress.first().at(1).toFloat(), 0.25f);
}

void tst_KLVideoRecordUploader::cleanupStopsAtRecordRoot_data()
{
    QTest::addColumn<QStringList>("others");    // further files, relative to the Record folder
    QTest::addColumn<QStringList>("remaining"); // folders left, relative to the organisation folder
    QTest::addColumn<QStringList>("gone");
    // With no other files, the lesson and user folders are removed but Record stays.
    QTest::addRow("only recording") << QStringList{} << QStringList{QStringLiteral("Record")}
                                    << QStringList{QStringLiteral("Record/tch_1001/%1"),
                                                   QStringLiteral("Record/tch_1001")};
    QTest::addRow("sibling recording keeps the lesson folder")
        << QStringList{QStringLiteral("tch_1001/%1/other.mp4")} << QStringList{QStringLiteral("Record/tch_1001/%1")}
        << QStringList{};
    QTest::addRow("other lesson keeps the user folder")
        << QStringList{QStringLiteral("tch_1001/7/other.mp4")} << QStringList{QStringLiteral("Record/tch_1001")}
        << QStringList{QStringLiteral("Record/tch_1001/%1")};
    // A hidden file counts as content, so the lesson folder stays.
    QTest::addRow("hidden entry keeps the lesson folder")
        << QStringList{QStringLiteral("tch_1001/%1/.keep")} << QStringList{QStringLiteral("Record/tch_1001/%1")}
        << QStringList{};
}

void tst_KLVideoRecordUploader::cleanupStopsAtRecordRoot()
{
    QFETCH(QStringList, others);
    QFETCH(QStringList, remaining);
    QFETCH(QStringList, gone);
    const int lesson = m_school.lessonId(1);
    const QString path = recordingPath(lesson, QStringLiteral("h.mp4"));
    QVERIFY(writeFile(path, 10));
    // Extra files of 3 bytes each, with %1 replaced by the lesson id, placed under the record
    // root.
    for (const QString& other : others)
        QVERIFY(writeFile(KLConfig::recordPath() + QLatin1Char('/') +
                              QString(other).replace(QLatin1String("%1"), QString::number(lesson)),
                          3));

    KLVideoRecordUploader uploader;
    uploader.setVideoPath(path);
    uploader.setRemotePrefix(QStringLiteral("tolvane-record/video/%1").arg(lesson));
    uploader.setWebUrl(KLDeployConfig::current().logBucketUrl());
    FakeRecordWorkers workers;
    QVERIFY(runToResult(uploader, workers).succeeded);

    const QString org = KLConfig::orgDataPath();
    QVERIFY(!QFile::exists(path));
    for (const QString& folder : remaining)
        QVERIFY2(
            QFileInfo(org + QLatin1Char('/') + QString(folder).replace(QLatin1String("%1"), QString::number(lesson)))
                .isDir(),
            qPrintable(folder));
    for (const QString& folder : gone)
        QVERIFY2(!QFileInfo::exists(org + QLatin1Char('/') +
                                    QString(folder).replace(QLatin1String("%1"), QString::number(lesson))),
                 qPrintable(folder));
    // The organisation folder itself must always survive the clean-up.
    QVERIFY(QFileInfo(org).isDir());
}

// A GUI-less application still runs an event loop, which qWaitFor, QTRY_COMPARE and the spies'
// wait need.
QTEST_GUILESS_MAIN(tst_KLVideoRecordUploader)
#include "tst_klvideorecorduploader.moc"
