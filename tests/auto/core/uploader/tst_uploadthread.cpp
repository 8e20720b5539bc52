// The resumable Upyun upload thread against devcloud: a whole upload, resume from the resume file, a stale
// resume file and the lifetime's edge, a record of a file that changed since, a refused part id, stop
// before and during a step, a step that times out, an initiate answer without an upload id, the bound on
// sending a part again, and the deployment's bucket. The connection that carries the parts has Nagle's
// algorithm off. A resume after a part's answer was lost, against devcloud's storage on the school's origin.
#include "Connections.h"
#include "KLDeployConfig.h"
#include "SchoolServer.h"
#include "SchoolStorageOrigin.h"
#include "StorageFixture.h"
#include "UploadThread.h"
#include "UpyunAuth.h"

#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QtTest>

#include <memory>

namespace {

// Part size in bytes; startByHand cuts content at this size, so hand-sent parts line up with the
// part ids the resume tests expect. For example, a 3 * kPart file yields parts 0, 1 and 2, and 2 *
// kPart + 100 yields a third part of 100 bytes.
constexpr qint64 kPart = 1048576;

} // namespace

// Each case builds a file through the storage fixture, runs one UploadThread to its end and then
// checks what the thread emitted together with the requests the fixture's service recorded.
class tst_UploadThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void uploadsAndDropsResumeFile();
    void resumesFromResumeFile();
    void staleResumeFileStartsOver();
    void refusedPartIdMovesOn();
    void stopBeforeStartIsNotLost();
    void stopDuringWait();
    void stepThatTimesOutFails();
    void partSentAgainAtMostFiveTimes();
    void resumeRecordOfChangedFileStartsOver_data();
    void resumeRecordOfChangedFileStartsOver();
    void resumeLifetimeBoundary_data();
    void resumeLifetimeBoundary();
    void initiateReplyWithoutUploadIdFails();
    void bucketComesFromDeployment();
    void partsWaitedOnNagle();
    void resumeAfterLostPartAnswer_data();
    void resumeAfterLostPartAnswer();

private:
    // Holds every emission in the order it came; ended stays false when the thread was still alive
    // at the end of the wait, so each case checks ended before anything else.
    struct Outcome
    {
        QStringList statuses;
        QStringList speeds;
        QList<QVariantList> finished;
        QList<float> progress;
        bool ended = false;
    };
    // Collects what the thread reports until it has deleted itself.
    struct Watch
    {
        // The spies connect before the caller starts the thread, so no early status or progress
        // emission is missed; the QPointer turns null once the thread deletes itself.
        explicit Watch(UploadThread* thread)
            : thread(thread), status(thread, &UploadThread::signal_statusChange),
              speed(thread, &UploadThread::signal_speed), finish(thread, &UploadThread::signal_finishUpload),
              progress(thread, &UploadThread::signal_uploadProcess)
        {
        }
        // Polls the QPointer for up to 60000 ms while events are processed, so queued emissions
        // reach the spies, then keeps the first argument of each status, speed and progress
        // emission and the whole argument list of each finish.
        Outcome wait()
        {
            Outcome outcome;
            outcome.ended = QTest::qWaitFor([this] { return thread.isNull(); }, 60000);
            for (const auto& args : status) {
                outcome.statuses << args.at(0).toString();
            }
            for (const auto& args : speed) {
                outcome.speeds << args.at(0).toString();
            }
            for (const auto& args : finish) {
                // Finish arguments as the cases read them: index 0 is the local path, index 1 the
                // stored key.
                outcome.finished << args;
            }
            for (const auto& args : progress) {
                outcome.progress << args.at(0).toFloat();
            }
            return outcome;
        }
        QPointer<UploadThread> thread;
        QSignalSpy status;
        QSignalSpy speed;
        QSignalSpy finish;
        QSignalSpy progress;
    };

    // Starts the upload and waits until it has ended (the thread deletes itself).
    static Outcome run(UploadThread* thread)
    {
        // Built before start for the same reason as in the constructor: the spies must exist when
        // the first signal fires.
        Watch watch(thread);
        thread->start();
        return watch.wait();
    }

    // Drops the last four characters and adds ".ini", so ".../resume.mp4" gives ".../resume.ini";
    // this assumes a four-character extension such as ".mp4".
    QString resumeFile(const QString& video) const { return video.left(video.size() - 4) + QStringLiteral(".ini"); }
    // Starts an upload on the deployment's service by hand and sends its first parts: the upload id.
    QByteArray startByHand(const QString& key, const QByteArray& content, int parts = 1);
    // A resume record of the upload under key, for the file as it is now, with partId the next part to send.
    void writeResumeRecord(const QString& video, const QString& key, const QByteArray& uuid, qint64 lastTimeSecs,
                           int partId = 1);
    // Answered part requests for keys holding the text.
    int partRequestsFor(const QString& keyText);

    StorageFixture m_storage;
    // devcloud's storage on the school's origin, started by the first case that needs it.
    std::unique_ptr<SchoolStorageOrigin> m_devcloud;
};

void tst_UploadThread::initTestCase()
{
    // One fixture serves all cases; init clears what each case leaves behind.
    QVERIFY(m_storage.start());
}

void tst_UploadThread::cleanupTestCase()
{
    // Resetting an empty pointer does nothing, so this also holds when no case started devcloud.
    m_devcloud.reset();
    m_storage.stop();
}

void tst_UploadThread::init()
{
    // Faults and the request log are per case: counts such as count("UpyunInitiate") and
    // partRequestsFor must only see the current case's traffic.
    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
}

void tst_UploadThread::cleanup()
{
    // Frees requests that stall faults held (stopDuringWait, stepThatTimesOutFails), so they do
    // not stay pending into the next case.
    m_storage.service().releaseStalls();
    // A released request is answered before the next test counts requests.
    QTRY_COMPARE(m_storage.service().requestsInFlight(), 0);
}

// Each PUT is signed with the deployment's operator password and carries the deployment's CA
// certificates when there are any. It waits up to 10 s for each answer. The uuid comes from the
// initiate answer's header and is empty when that header is absent or no answer came in time;
// callers check for an empty uuid.
QByteArray tst_UploadThread::startByHand(const QString& key, const QByteArray& content, int parts)
{
    const QString password = KLDeployConfig::current().upyunOperatorPassword();
    const QUrl url(KLDeployConfig::current().upyunBaseUrl() + key);
    QNetworkAccessManager manager;
    // The request is taken by value, so signing and TLS setup change only this copy.
    const auto send = [&](QNetworkRequest request, const QByteArray& body) {
        UpyunAuth::sign(&request, QStringLiteral("PUT"), key, QStringLiteral("upload"), password,
                        QDateTime::currentDateTimeUtc());
        if (!KLDeployConfig::current().caCertificates().isEmpty()) {
            QSslConfiguration tls = request.sslConfiguration();
            tls.addCaCertificates(KLDeployConfig::current().caCertificates());
            request.setSslConfiguration(tls);
        }
        QNetworkReply* reply = manager.put(request, body);
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait(10000);
        // deleteLater defers deletion to the event loop, so the header can still be read on the
        // next line.
        reply->deleteLater();
        return reply->rawHeader("x-upyun-multi-uuid");
    };
    QNetworkRequest initiate(url);
    initiate.setRawHeader("x-upyun-multi-stage", "initiate");
    initiate.setRawHeader("x-upyun-multi-type", "video/mp4");
    // Announces the whole file's size up front, although only the first parts are sent here.
    initiate.setRawHeader("x-upyun-multi-length", QByteArray::number(content.size()));
    // Initiate has no body; its answer only has to carry the upload id.
    const QByteArray uuid = send(initiate, QByteArray());
    // Part ids count from 0, and mid truncates the last slice. For example, 3 * kPart - 7 bytes
    // sent with parts = 3 gives a final part of kPart - 7 bytes.
    for (int id = 0; id < parts; ++id) {
        QNetworkRequest part(url);
        part.setRawHeader("x-upyun-multi-stage", "upload");
        part.setRawHeader("x-upyun-multi-uuid", uuid);
        part.setRawHeader("x-upyun-part-id", QByteArray::number(id));
        send(part, content.mid(int(id * kPart), int(kPart)));
    }
    return uuid;
}

void tst_UploadThread::writeResumeRecord(const QString& video, const QString& key, const QByteArray& uuid,
                                         qint64 lastTimeSecs, int partId)
{
    const QFileInfo file(video);
    // QSettings writes its values out when it is destroyed at the end of this function, so the
    // record is on disk before any thread is created.
    QSettings resume(resumeFile(video), QSettings::IniFormat);
    resume.setValue("partId", partId);
    resume.setValue("uuid", QString::fromLatin1(uuid));
    resume.setValue("lastTime", lastTimeSecs);
    resume.setValue("path", key);
    // A fixed progress value; no case checks that the thread reads it back.
    resume.setValue("pos", 0.33);
    // Size and modification time come from the file as it is now, so the record matches the file
    // unless the case changes the file afterwards.
    resume.setValue("size", file.size());
    resume.setValue("modified", file.lastModified().toMSecsSinceEpoch());
}

// Counts part requests with any answer status, retries and refusals included, filtered by key so
// late requests from other cases do not count.
int tst_UploadThread::partRequestsFor(const QString& keyText)
{
    int count = 0;
    for (const StorageRequestRecord& request : m_storage.service().requests()) {
        if (request.operation == QLatin1String("UpyunPart") && request.key.contains(keyText)) {
            ++count;
        }
    }
    return count;
}

void tst_UploadThread::uploadsAndDropsResumeFile()
{
    // The space in "my class" is expected to vanish from the stored key ("upload_myclass_"). At 2
    // * kPart + 100 bytes the file goes as three parts.
    const QString path = m_storage.makeFile(QStringLiteral("my class.mp4"), 2 * kPart + 100, false, 21);
    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);

    QCOMPARE(outcome.finished.size(), 1);
    const QString stored = outcome.finished.at(0).at(1).toString();
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy/MM/dd"));
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(
                                    QStringLiteral("dorn/%1/upload_myclass_[0-9a-f]{32}\\.mp4").arg(today)))
                 .match(stored)
                 .hasMatch(),
             qPrintable(stored));
    QCOMPARE(outcome.finished.at(0).at(0).toString(), path);
    // One "uploading" status per emission the test expects, and "saved" once the upload completes.
    QCOMPARE(outcome.statuses, (QStringList{"uploading", "uploading", "saved"}));
    QCOMPARE(outcome.progress.last(), 1.0f);
    // Each speed must look like "12.34k/s"; the test allows at most two such reports.
    QVERIFY(outcome.speeds.size() <= 2);
    for (const QString& speed : outcome.speeds) {
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d\\dk/s$")).match(speed).hasMatch(), qPrintable(speed));
    }
    // A successful upload removes its resume file.
    QVERIFY(!QFile::exists(resumeFile(path)));
    QCOMPARE(m_storage.stored(StorageService::Area::Upyun, StorageFixture::kBucket, stored),
             StorageFixture::readFile(path));
}

void tst_UploadThread::resumesFromResumeFile()
{
    const QString path = m_storage.makeFile(QStringLiteral("resume.mp4"), 3 * kPart, false, 22);
    const QString key = QStringLiteral("/tolvane/dorn/2024/05/07/upload_resume_0123456789abcdef0123456789abcdef.mp4");
    const QByteArray uuid = startByHand(key, StorageFixture::readFile(path));
    QVERIFY(!uuid.isEmpty());
    // The record is 86000 s old, below the 86099 s that resumeLifetimeBoundary still accepts;
    // partId defaults to 1 because part 0 was just sent by hand.
    writeResumeRecord(path, key, uuid, QDateTime::currentSecsSinceEpoch() - 86000);
    // Clears the hand-sent initiate and part 0, so the counts below see only the thread's own
    // requests.
    m_storage.service().clearRequests();

    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.finished.size(), 1);
    // mid(9) removes the nine characters "/tolvane/": the thread reports the key without the
    // bucket.
    QCOMPARE(outcome.finished.at(0).at(1).toString(), key.mid(9));
    QCOMPARE(m_storage.count(QStringLiteral("UpyunInitiate")), 0);
    // Only parts 1 and 2, both answered 204: the thread went on from the recorded part instead of
    // starting again.
    QCOMPARE(m_storage.parts(QStringLiteral("UpyunPart"), 204), (QList<int>{1, 2}));
    QCOMPARE(m_storage.stored(StorageService::Area::Upyun, StorageFixture::kBucket, key.mid(9)),
             StorageFixture::readFile(path));
    QVERIFY(!QFile::exists(resumeFile(path)));
}

void tst_UploadThread::staleResumeFileStartsOver()
{
    // The file is 100 bytes, so a fresh upload has only part 0.
    const QString path = m_storage.makeFile(QStringLiteral("stale.mp4"), 100, false, 23);
    const QString staleKey = QStringLiteral("/tolvane/dorn/2024/01/01/upload_stale_old.mp4");
    {
        QSettings resume(resumeFile(path), QSettings::IniFormat);
        resume.setValue("partId", 3);
        resume.setValue("uuid", "gone");
        resume.setValue("lastTime", QDateTime::currentSecsSinceEpoch() - 86100);
        resume.setValue("path", staleKey);
    }
    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.finished.size(), 1);
    QVERIFY(outcome.finished.at(0).at(1).toString() != staleKey.mid(9));
    QCOMPARE(m_storage.count(QStringLiteral("UpyunInitiate")), 1);
    // A fresh upload: one initiate and part 0 again, under a new key.
    QCOMPARE(m_storage.parts(QStringLiteral("UpyunPart"), 204), (QList<int>{0}));
}

void tst_UploadThread::refusedPartIdMovesOn()
{
    // The fault answers one part request with 400 and the service's part-id error code; the
    // expected order below shows part 1 being refused.
    m_storage.addFault(StorageFault::Kind::Fail, QStringLiteral("UpyunPart"), 2, 400,
                       R"({"code":40011061,"msg":"part id error"})");

    const QString path = m_storage.makeFile(QStringLiteral("restore.mp4"), 3 * kPart, false, 24);
    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QVERIFY(outcome.statuses.contains(QStringLiteral("restoring")));
    // Part 1 was refused, so part 2 went next; the service then asked for part 1 again.
    QList<int> sent;
    for (const StorageRequestRecord& request : m_storage.service().requests()) {
        if (request.operation == QLatin1String("UpyunPart")) {
            sent << request.partNumber;
        }
    }
    // Part 1 appears twice: it was refused the first time and then sent again after part 2.
    QCOMPARE(sent, (QList<int>{0, 1, 2, 1}));
    QCOMPARE(outcome.finished.size(), 1);
}

void tst_UploadThread::stopBeforeStartIsNotLost()
{
    const QString path = m_storage.makeFile(QStringLiteral("early.mp4"), 100, false, 25);
    auto* thread = new UploadThread(path);
    Watch watch(thread);
    // Calling stop before start must still count: the thread ends as failed without any request
    // reaching the service.
    thread->stop();
    thread->start();
    const Outcome outcome = watch.wait();
    QVERIFY(outcome.ended);
    QVERIFY(outcome.finished.isEmpty());
    QCOMPARE(outcome.statuses.last(), QStringLiteral("failed"));
    QVERIFY(m_storage.service().requests().isEmpty());
}

void tst_UploadThread::stopDuringWait()
{
    // Holds the second part request without answering it, so the thread is waiting on it when stop
    // comes.
    m_storage.addFault(StorageFault::Kind::Stall, QStringLiteral("UpyunPart"), 2);

    const QString path = m_storage.makeFile(QStringLiteral("stop.mp4"), 3 * kPart, false, 26);
    auto* thread = new UploadThread(path);
    Watch watch(thread);
    thread->start();
    // Waits until the thread is blocked on the stalled request before stopping it.
    QTRY_COMPARE(m_storage.service().stalledRequests(), 1);
    thread->stop();
    const Outcome outcome = watch.wait();
    QVERIFY(outcome.ended);
    QVERIFY(outcome.finished.isEmpty());
    QCOMPARE(outcome.statuses.last(), QStringLiteral("failed"));
    // After a stop the last speed reported is "0k/s" rather than the last measured rate.
    QCOMPARE(outcome.speeds.last(), QStringLiteral("0k/s"));
    // A failure while sending parts drops the resume file.
    QVERIFY(!QFile::exists(resumeFile(path)));
}

void tst_UploadThread::stepThatTimesOutFails()
{
    m_storage.addFault(StorageFault::Kind::Stall, QStringLiteral("UpyunPart"));

    const QString path = m_storage.makeFile(QStringLiteral("timeout.mp4"), 100, false, 27);
    auto* thread = new UploadThread(path);
    // The single part request is held forever, so only a timeout can end the upload within Watch's
    // 60 s; the small second value keeps the case short.
    thread->setTimeoutsMs(10000, 50);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QVERIFY(outcome.finished.isEmpty());
    QCOMPARE(outcome.statuses.last(), QStringLiteral("failed"));
    // No complete request is sent after a part failed.
    QCOMPARE(m_storage.count(QStringLiteral("UpyunComplete")), 0);
}

void tst_UploadThread::partSentAgainAtMostFiveTimes()
{
    // Every part answer comes without the upload headers.
    m_storage.addFault(StorageFault::Kind::Refuse, QStringLiteral("UpyunPart"), 1, 204);

    const QString path = m_storage.makeFile(QStringLiteral("again.mp4"), 100, false, 28);
    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QVERIFY(outcome.finished.isEmpty());
    // Only this upload's requests: a part an earlier test gave up on may still reach the service late.
    QCOMPARE(partRequestsFor(QStringLiteral("/upload_again_")), UploadThread::kMaxPartRetries + 1);
}

void tst_UploadThread::resumeRecordOfChangedFileStartsOver_data()
{
    // Each row breaks the resume record another way; in every case the thread must drop the record
    // and initiate anew.
    QTest::addColumn<QString>("change");
    QTest::newRow("file grew") << "grow";
    QTest::newRow("same size, rewritten later") << "rewrite";
    QTest::newRow("record without the file's size and time") << "old record";
    QTest::newRow("record of another bucket") << "bucket";
}

void tst_UploadThread::resumeRecordOfChangedFileStartsOver()
{
    QFETCH(QString, change);
    // qHash gives each row its own file and key, so the rows do not reuse one another's uploads or
    // records.
    const QString name = QStringLiteral("changed-%1.mp4").arg(QString::number(qHash(change)));
    const QString path = m_storage.makeFile(name, 3 * kPart, false, 29);
    const QString key = QStringLiteral("/tolvane/dorn/2024/05/08/upload_changed_%1.mp4").arg(qHash(change));
    const QByteArray uuid = startByHand(key, StorageFixture::readFile(path));
    QVERIFY(!uuid.isEmpty());
    writeResumeRecord(path, key, uuid, QDateTime::currentSecsSinceEpoch() - 60);

    // Another recording now lies under the same name.
    QByteArray now = StorageFixture::content(3 * kPart, 30);
    if (change == QLatin1String("grow")) {
        now += "more";
    }
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(now), qint64(now.size()));
    }
    if (change == QLatin1String("rewrite")) {
        QFile file(path);
        // The file is opened because setFileTime works on an open file. Moving the time back an
        // hour keeps the size but no longer matches the recorded modification time.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QFileInfo(path).lastModified().addSecs(-3600), QFileDevice::FileModificationTime));
    } else if (change == QLatin1String("old record")) {
        QSettings resume(resumeFile(path), QSettings::IniFormat);
        // A record without size and modified cannot be checked against the file, and it must still
        // not be resumed.
        resume.remove("size");
        resume.remove("modified");
    } else if (change == QLatin1String("bucket")) {
        // The deployment's bucket changed since: the record names an upload this deployment does not hold.
        now = StorageFixture::content(3 * kPart, 29);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(now), qint64(now.size()));
        file.close();
        writeResumeRecord(path, QStringLiteral("/archive/dorn/2024/05/08/upload_changed_bucket.mp4"), uuid,
                          QDateTime::currentSecsSinceEpoch() - 60);
    }
    // Requests from startByHand are cleared, so the initiate count below is the thread's alone.
    m_storage.service().clearRequests();

    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.finished.size(), 1);
    const QString stored = outcome.finished.at(0).at(1).toString();
    QVERIFY(stored != key.mid(9));
    QCOMPARE(m_storage.count(QStringLiteral("UpyunInitiate")), 1);
    // What is stored is the file's new content, not the content the hand-started upload had
    // announced.
    QCOMPARE(m_storage.stored(StorageService::Area::Upyun, StorageFixture::kBucket, stored), now);
}

void tst_UploadThread::resumeLifetimeBoundary_data()
{
    QTest::addColumn<qint64>("ageSecs");
    QTest::addColumn<bool>("resumed");
    // 86099 s is the oldest age still resumed; one second more starts over.
    QTest::newRow("record 86098 s old") << 86098LL << true;
    QTest::newRow("record exactly 86099 s old") << 86099LL << true;
    QTest::newRow("record 86100 s old") << 86100LL << false;
}

void tst_UploadThread::resumeLifetimeBoundary()
{
    QFETCH(qint64, ageSecs);
    QFETCH(bool, resumed);
    const QString path = m_storage.makeFile(QStringLiteral("age-%1.mp4").arg(ageSecs), 2 * kPart, false, 31);
    const QString key = QStringLiteral("/tolvane/dorn/2024/05/09/upload_age_%1.mp4").arg(ageSecs);
    const QByteArray uuid = startByHand(key, StorageFixture::readFile(path));
    QVERIFY(!uuid.isEmpty());
    // The time is taken once: the record's age and the thread's clock both use it, so the age the
    // thread sees is exactly ageSecs, even if a second passes during the setup.
    const QDateTime fixed = QDateTime::currentDateTime();
    writeResumeRecord(path, key, uuid, fixed.toSecsSinceEpoch() - ageSecs);
    m_storage.service().clearRequests();

    auto* thread = new UploadThread(path);
    thread->setClock([fixed] { return fixed; });
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.finished.size(), 1);
    QCOMPARE(outcome.finished.at(0).at(1).toString() == key.mid(9), resumed);
    // A resumed upload sends no initiate; one that starts over sends exactly one.
    QCOMPARE(m_storage.count(QStringLiteral("UpyunInitiate")), resumed ? 0 : 1);
}

void tst_UploadThread::initiateReplyWithoutUploadIdFails()
{
    // The initiate answer is 204 without the upload id header.
    m_storage.addFault(StorageFault::Kind::Fail, QStringLiteral("UpyunInitiate"), 1, 204);

    const QString path = m_storage.makeFile(QStringLiteral("noid.mp4"), 100, false, 32);
    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QVERIFY(outcome.finished.isEmpty());
    QCOMPARE(outcome.statuses.last(), QStringLiteral("failed"));
    // No part goes out without an upload id.
    QCOMPARE(m_storage.count(QStringLiteral("UpyunPart")), 0);
}

void tst_UploadThread::bucketComesFromDeployment()
{
    // Only the bucket in the deployment is changed; the stored key must still start at "dorn/",
    // with the bucket left out.
    m_storage.loadDeployment(QStringLiteral("ossDefaultBucket"), QStringLiteral("recordings"));
    const QString path = m_storage.makeFile(QStringLiteral("bucket.mp4"), 100, false, 33);
    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    // Restores the default deployment before any check, so a failing check cannot leave
    // "recordings" in place for later cases.
    KLDeployConfig::loadFromJson(m_storage.deployment());
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.finished.size(), 1);
    const QString stored = outcome.finished.at(0).at(1).toString();
    QVERIFY2(stored.startsWith(QLatin1String("dorn/")), qPrintable(stored));
    QCOMPARE(m_storage.stored(StorageService::Area::Upyun, QStringLiteral("recordings"), stored),
             StorageFixture::readFile(path));
}

void tst_UploadThread::partsWaitedOnNagle()
{
    // The parts go one at a time on one connection, each after the answer to the one before: there, while
    // the upload runs, every connection to the service must send without waiting for acknowledgements.
    const int port = QUrl(KLDeployConfig::current().upyunBaseUrl()).port();
    QVERIFY(port > 0);
    const QString path = m_storage.makeFile(QStringLiteral("nagle.mp4"), 3 * kPart, false, 34);
    auto* thread = new UploadThread(path);
    struct Seen
    {
        QMutex mutex;
        QList<Connections> connections;
    };
    // Shared: a thread this test gave up waiting for may still report.
    const auto seen = std::make_shared<Seen>();
    // Direct: the thread reports between one part's answer and the next part, while its connection is open.
    connect(
        thread, &UploadThread::signal_uploadProcess, this,
        [seen, port](float progress) {
            // Skipped at 1.0, when the upload has finished and the connection's state no longer
            // tells anything.
            if (progress < 1.0f) {
                const Connections now = connectionsTo(port);
                QMutexLocker lock(&seen->mutex);
                seen->connections << now;
            }
        },
        Qt::DirectConnection);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.finished.size(), 1);
    // Locked because the lambda runs on the upload thread.
    QMutexLocker lock(&seen->mutex);
    // The case expects two samples from a three-part file, with progress below 1.0 before the last
    // part. Every connection open at each sample must have Nagle's algorithm off.
    QCOMPARE(seen->connections.size(), 2);
    for (const Connections& each : qAsConst(seen->connections)) {
        QVERIFY(each.open >= 1);
        QCOMPARE(each.withoutNagle, each.open);
    }
}

void tst_UploadThread::resumeAfterLostPartAnswer_data()
{
    QTest::addColumn<int>("lostPart"); // the part the service stored and whose answer never came
    QTest::newRow("answer to the middle part lost") << 1;
    QTest::newRow("answer to the last part lost") << 2;
}

// The program ended while a part's answer was on its way: the service holds the part, the resume record
// names it as the next to send. Started again against devcloud (the storage on the school's origin, as
// devcloud serves it), the upload is told the part is in, goes on past it and completes.
void tst_UploadThread::resumeAfterLostPartAnswer()
{
    QFETCH(int, lostPart);
    // devcloud is started once and kept for the second row. started only moves into the member
    // after a successful start, so a failed start is tried again by the next row.
    if (!m_devcloud) {
        auto started = std::make_unique<SchoolStorageOrigin>();
        QString error;
        QVERIFY2(started->start(&error), qPrintable(error));
        m_devcloud = std::move(started);
    }
    SchoolStorageOrigin& devcloud = *m_devcloud;
    KLDeployConfig::loadFromJson(devcloud.school().clientDeploy());
    // Brings back the fixture's deployment on every exit, including a failed check.
    const auto restore = qScopeGuard([this] { KLDeployConfig::loadFromJson(m_storage.deployment()); });

    const QString name = QStringLiteral("lost-%1.mp4").arg(lostPart);
    // Three parts, the last one 7 bytes short of kPart; the seed differs per row.
    const QString path = m_storage.makeFile(name, 3 * kPart - 7, false, 31 + lostPart);
    const QString bucket = KLDeployConfig::current().ossDefaultBucket();
    // The key lies under the deployment's bucket; mid(bucket.size() + 2) later removes the leading
    // slash, the bucket and the slash after it.
    const QString key = QStringLiteral("/%1/dorn/2024/05/09/upload_lost_%2.mp4").arg(bucket).arg(lostPart);
    // Sends parts 0 up to lostPart, so the service holds the lost part; the record then names
    // lostPart as the next part to send.
    const QByteArray uuid = startByHand(key, StorageFixture::readFile(path), lostPart + 1);
    QVERIFY(!uuid.isEmpty());
    writeResumeRecord(path, key, uuid, QDateTime::currentSecsSinceEpoch() - 60, lostPart);
    devcloud.storage().clearRequests();

    auto* thread = new UploadThread(path);
    const Outcome outcome = run(thread);
    QVERIFY(outcome.ended);
    QList<QPair<int, int>> parts; // part id and status, as the service answered the thread
    int completions = 0;
    for (const StorageRequestRecord& request : devcloud.storage().requests()) {
        if (request.operation == QLatin1String("UpyunPart"))
            parts << qMakePair(request.partNumber, request.status);
        if (request.operation == QLatin1String("UpyunComplete") && request.status == 204)
            ++completions;
    }
    // The lost part once, answered "in already", then only the parts the service did not hold.
    QList<QPair<int, int>> expected{qMakePair(lostPart, 400)};
    // With lostPart 1 this expects (1, 400) then (2, 204); with lostPart 2 only (2, 400), after
    // which the upload goes straight to complete.
    for (int id = lostPart + 1; id < 3; ++id)
        expected << qMakePair(id, 204);
    QCOMPARE(parts, expected);
    QCOMPARE(completions, 1);
    QCOMPARE(outcome.statuses.last(), QStringLiteral("saved"));
    QCOMPARE(outcome.finished.size(), 1);
    QCOMPARE(outcome.finished.at(0).at(1).toString(), key.mid(bucket.size() + 2));
    QCOMPARE(StorageFixture::readFile(
                 devcloud.storage().storedFile(StorageService::Area::Upyun, bucket, key.mid(bucket.size() + 2))),
             StorageFixture::readFile(path));
    QVERIFY(!QFile::exists(resumeFile(path)));
}

QTEST_GUILESS_MAIN(tst_UploadThread)
#include "tst_uploadthread.moc"
