// The object-storage workers against devcloud's storage: defaults for bucket and end point, resume after
// a part, cancel in flight and before the start, more than 1000 parts, existing objects and unfinished
// uploads that do or do not fit the file (by size and by content), listings over several pages, a
// listing that lies at completion, a failing stat, and the resumable upload's checkpoint.
#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssAppendUploader.h"
#include "OssMutipartUploader.h"
#include "OssSigleObjectUploader.h"
#include "OssUploadThread.h"
#include "StorageFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// One worker's result as the tests see it; anything but exactly one success or exactly one failure
// counts as NoResult.
enum class Outcome
{
    Succeeded,
    Failed,
    NoResult // neither signal came in time: the worker may still be running
};

// One worker's results, collected from its signal object.
struct Results
{
    // The spies attach to the worker's signal object when Results is built, so it must be built
    // before startUpload or an early signal is lost.
    explicit Results(OssAliUploader* worker)
        : success(worker->object(), &OssSignalObject::onUploadSuccess),
          failure(worker->object(), &OssSignalObject::onUploadFailed),
          progress(worker->object(), &OssSignalObject::onUploadProgress)
    {
    }
    // Waits for the one result; true for a success.
    bool succeeded() { return outcome() == Outcome::Succeeded; }
    // Waits for the one result. A failure is a failure signal, not merely the lack of a success.
    // The limit only ends a run that hangs: a thousand parts under a sanitizer on a loaded machine
    // took over 30 s.
    Outcome outcome()
    {
        // Waits up to 300 s until either signal has come.
        if (!QTest::qWaitFor([this] { return success.count() + failure.count() > 0; }, 300000)) {
            return Outcome::NoResult;
        }
        if (success.count() == 1 && failure.count() == 0) {
            return Outcome::Succeeded;
        }
        // A success and a failure together, or more than one of either, give NoResult, so a
        // doubled result fails the test.
        return success.count() == 0 && failure.count() == 1 ? Outcome::Failed : Outcome::NoResult;
    }
    // The second argument of each progress signal, in the order the signals came.
    QList<float> progressValues() const
    {
        QList<float> values;
        for (const QList<QVariant>& args : progress) {
            values << args.at(1).toFloat();
        }
        return values;
    }

    QSignalSpy success;
    QSignalSpy failure;
    QSignalSpy progress;
};

} // namespace

// init gives each test no faults, no recorded requests, 1000 entries per listing page and no clock
// of its own; cleanup waits until no request is in flight and no worker is alive.
class tst_OssObjectWorkers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void defaultsWhenBucketOrEndPointEmpty_data();
    void defaultsWhenBucketOrEndPointEmpty();
    void multipartResumesAfterAPart();
    void cancelWhilePartInFlight();
    void stopBeforeStartIsNotLost_data();
    void stopBeforeStartIsNotLost();
    void moreThan1000Parts();
    void existingObject_data();
    void existingObject();
    void unfinishedUploadThatDoesNotFitIsPassedOver_data();
    void unfinishedUploadThatDoesNotFitIsPassedOver();
    void wrongKeyPairFails();
    void resumableUploadKeepsCheckpoint();
    void unfinishedUploadOnALaterPageIsResumed();
    void partPastTheFileIsNotAdopted();
    void completionWithFewerPartsListedFails();
    void statErrorOtherThanNoSuchKeyFails_data();
    void statErrorOtherThanNoSuchKeyFails();

private:
    // A null end point means the fixture's; an empty but non-null string is passed on as it is,
    // which the defaults test uses to send no end point. The worker is not deleted here: cleanup
    // waits for liveCount to fall to zero.
    template <typename Worker>
    Worker* newWorker(const QString& path, const QString& key, const QString& bucket = StorageFixture::kBucket,
                      const QString& endPoint = QString())
    {
        auto* worker = new Worker;
        worker->setFileName(path.toLocal8Bit().toStdString());
        worker->setRemoteName(key.toUtf8().toStdString());
        worker->setBucketName(bucket.toLocal8Bit().toStdString());
        worker->setEndPoint((endPoint.isNull() ? m_storage.endPoint() : endPoint).toLocal8Bit().toStdString());
        return worker;
    }
    // Runs a multipart upload with small parts.
    Outcome runMultipart(const QString& path, const QString& key, qint64 partSize, QList<float>* progress = nullptr);
    QString writeFile(const QString& name, const QByteArray& content) const;
    QByteArray stored(const QString& key) const
    {
        return m_storage.stored(StorageService::Area::Oss, StorageFixture::kBucket, key);
    }
    void failNth(const QString& operation, int nth);

    StorageFixture m_storage;
};

void tst_OssObjectWorkers::initTestCase()
{
    // The SDK is set up before the first worker and torn down only after the storage has stopped.
    OssUploadThread::initSDK();
    QVERIFY(m_storage.start());
}

void tst_OssObjectWorkers::cleanupTestCase()
{
    m_storage.stop();
    OssUploadThread::unInitSDK();
}

void tst_OssObjectWorkers::init()
{
    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    m_storage.service().setListPageLimit(1000);
    // Clears any clock set by an earlier test, such as the listing-page test.
    m_storage.service().setClock(nullptr);
}

void tst_OssObjectWorkers::cleanup()
{
    // Held requests from the stall tests are released so their workers can end and liveCount can
    // reach zero.
    m_storage.service().releaseStalls();
    // A released request is answered before the next test counts requests.
    QTRY_COMPARE(m_storage.service().requestsInFlight(), 0);
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
}

void tst_OssObjectWorkers::failNth(const QString& operation, int nth)
{
    // The nth request of the operation is answered with status 500; earlier requests of it are
    // answered normally.
    m_storage.addFault(StorageFault::Kind::Fail, operation, nth, 500);
}

Outcome tst_OssObjectWorkers::runMultipart(const QString& path, const QString& key, qint64 partSize,
                                           QList<float>* progress)
{
    auto* worker = newWorker<OssMutipartUploader>(path, key);
    worker->setPartSizeBytes(partSize);
    // Results is built before the start so no signal is missed; the progress values are copied out
    // only when a list is given.
    Results results(worker);
    worker->startUpload();
    const Outcome outcome = results.outcome();
    if (progress) {
        *progress = results.progressValues();
    }
    return outcome;
}

QString tst_OssObjectWorkers::writeFile(const QString& name, const QByteArray& content) const
{
    const QString path = m_storage.files() + QLatin1Char('/') + name;
    QFile file(path);
    // Truncate lets a test rewrite a name it used before; an empty path tells the caller the write
    // failed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        return QString();
    }
    return path;
}

void tst_OssObjectWorkers::defaultsWhenBucketOrEndPointEmpty_data()
{
    QTest::addColumn<bool>("multipart");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<bool>("withEndPoint");
    // storedIn is the bucket the object must land in; the "no end point" row names another bucket
    // yet expects the default one, so an empty end point makes both settings fall back to the
    // deployment's defaults.
    QTest::addColumn<QString>("storedIn");

    QTest::newRow("single put, no bucket") << false << "" << true << StorageFixture::kBucket;
    QTest::newRow("single put, no end point") << false << "other-bucket" << false << StorageFixture::kBucket;
    QTest::newRow("single put, both given") << false << "other-bucket" << true << "other-bucket";
    QTest::newRow("multipart, no bucket") << true << "" << true << StorageFixture::kBucket;
    QTest::newRow("multipart, neither") << true << "" << false << StorageFixture::kBucket;
    QTest::newRow("multipart, both given") << true << "other-bucket" << true << "other-bucket";
}

void tst_OssObjectWorkers::defaultsWhenBucketOrEndPointEmpty()
{
    QFETCH(bool, multipart);
    QFETCH(QString, bucket);
    QFETCH(bool, withEndPoint);
    QFETCH(QString, storedIn);

    // The data tag makes a key of its own for each row, so rows never find each other's objects.
    const QString key = QStringLiteral("defaults/%1.bin").arg(QTest::currentDataTag());
    // 3000 bytes from seed 7; with parts of 1000 bytes the multipart rows send three parts.
    const QString path = m_storage.makeFile(QStringLiteral("defaults.bin"), 3000, false, 7);
    // QStringLiteral("") is empty but not null, so newWorker passes it on instead of the fixture's
    // end point.
    const QString endPoint = withEndPoint ? m_storage.endPoint() : QStringLiteral("");
    OssAliUploader* worker = nullptr;
    if (multipart) {
        auto* w = newWorker<OssMutipartUploader>(path, key, bucket, endPoint);
        w->setPartSizeBytes(1000);
        worker = w;
    } else {
        worker = newWorker<OssSigleObjectUploader>(path, key, bucket, endPoint);
    }
    Results results(worker);
    worker->startUpload();
    QVERIFY(results.succeeded());
    // The success signal carries the local path and the key.
    QCOMPARE(results.success.at(0), (QVariantList{path, key}));
    QCOMPARE(m_storage.stored(StorageService::Area::Oss, storedIn, key), StorageFixture::readFile(path));
}

void tst_OssObjectWorkers::multipartResumesAfterAPart()
{
    // 2500 bytes in parts of 1000 make parts of 1000, 1000 and 500 bytes; failing the second
    // UploadPart leaves part 1 stored in an unfinished upload.
    const QString path = m_storage.makeFile(QStringLiteral("resume.bin"), 2500, false, 3);
    const QString key = QStringLiteral("resume.bin");
    // Earlier tests leave unfinished uploads in the bucket, so the count is taken as a baseline.
    const int pending = m_storage.service().pendingUploads(StorageFixture::kBucket);
    failNth(QStringLiteral("UploadPart"), 2);
    QCOMPARE(runMultipart(path, key, 1000), Outcome::Failed);
    QVERIFY(stored(key).isEmpty());
    QCOMPARE(m_storage.service().pendingUploads(StorageFixture::kBucket), pending + 1);

    // The next upload of the key sends the parts not stored yet and nothing twice.
    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    QList<float> progress;
    QCOMPARE(runMultipart(path, key, 1000, &progress), Outcome::Succeeded);
    QCOMPARE(m_storage.parts(QStringLiteral("UploadPart")), (QList<int>{2, 3}));
    // No InitiateMultipartUpload means the second run adopted the unfinished upload instead of
    // starting a new one; completing it brings the pending count back to the baseline.
    QCOMPARE(m_storage.count(QStringLiteral("InitiateMultipartUpload")), 0);
    QCOMPARE(stored(key), StorageFixture::readFile(path));
    QCOMPARE(m_storage.service().pendingUploads(StorageFixture::kBucket), pending);

    // Progress never goes back, never drops below what the stored parts stand for, and ends at 1.
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), 1.0f);
    for (int i = 0; i < progress.size(); ++i) {
        // 1000 / 2500 = 0.4 is the share of the file that the stored part 1 already stands for.
        QVERIFY(progress.at(i) >= 1000.0f / 2500.0f);
        QVERIFY(i == 0 || progress.at(i) >= progress.at(i - 1));
    }
}

void tst_OssObjectWorkers::cancelWhilePartInFlight()
{
    // Part 1 is answered and part 2 is held, so the stop comes while a part is in flight.
    m_storage.addFault(StorageFault::Kind::Stall, QStringLiteral("UploadPart"), 2);

    const QString path = m_storage.makeFile(QStringLiteral("cancel.bin"), 3000, false, 4);
    auto* worker = newWorker<OssMutipartUploader>(path, QStringLiteral("cancel.bin"));
    worker->setPartSizeBytes(1000);
    Results results(worker);
    worker->startUpload();
    // The stop is sent only once the service holds the request.
    QTRY_COMPARE(m_storage.service().stalledRequests(), 1);
    worker->stopUpload();
    // succeeded() waits for the result, which must be one failure naming the local path, before
    // the held part is released.
    QVERIFY(!results.succeeded());
    QCOMPARE(results.failure.count(), 1);
    QCOMPARE(results.failure.at(0).at(0).toString(), path);
    // After the release the worker must still send no completion and give no success before it
    // goes away.
    m_storage.service().releaseStalls();
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
    QCOMPARE(results.success.count(), 0);
    QVERIFY(stored(QStringLiteral("cancel.bin")).isEmpty());
    QCOMPARE(m_storage.count(QStringLiteral("CompleteMultipartUpload")), 0);
}

void tst_OssObjectWorkers::stopBeforeStartIsNotLost_data()
{
    // 0, 1 and 2 stand for the single-put, multipart and resumable (append) workers in the test
    // below.
    QTest::addColumn<int>("kind");
    QTest::newRow("single put") << 0;
    QTest::newRow("multipart") << 1;
    QTest::newRow("resumable") << 2;
}

void tst_OssObjectWorkers::stopBeforeStartIsNotLost()
{
    QFETCH(int, kind);
    const QString path = m_storage.makeFile(QStringLiteral("early.bin"), 100);
    const QString key = QStringLiteral("early.bin");
    OssAliUploader* worker = kind == 0   ? static_cast<OssAliUploader*>(newWorker<OssSigleObjectUploader>(path, key))
                             : kind == 1 ? static_cast<OssAliUploader*>(newWorker<OssMutipartUploader>(path, key))
                                         : static_cast<OssAliUploader*>(newWorker<OssAppendUploader>(path, key));
    Results results(worker);
    // A stop sent before the start must make the start fail once, with no request reaching the
    // service.
    worker->stopUpload();
    worker->startUpload();
    QVERIFY(!results.succeeded());
    QCOMPARE(results.failure.count(), 1);
    QVERIFY(m_storage.service().requests().isEmpty());
}

void tst_OssObjectWorkers::moreThan1000Parts()
{
    // 1003 parts of 100 bytes; the first run stops after 1001 of them, more than one page lists.
    const QString path = m_storage.makeFile(QStringLiteral("many.bin"), 100250, false, 5);
    const QString key = QStringLiteral("many/parts.bin");
    failNth(QStringLiteral("UploadPart"), 1002);
    QCOMPARE(runMultipart(path, key, 100), Outcome::Failed);

    // Resuming must read every page of the stored parts to send only the last two, and complete with
    // all 1003.
    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    QCOMPARE(runMultipart(path, key, 100), Outcome::Succeeded);
    // Only the parts missing after the first run are sent.
    QCOMPARE(m_storage.parts(QStringLiteral("UploadPart")), (QList<int>{1002, 1003}));
    QCOMPARE(stored(key), StorageFixture::readFile(path));
}

void tst_OssObjectWorkers::existingObject_data()
{
    QTest::addColumn<bool>("resumable");
    QTest::addColumn<qint64>("storedSize");
    QTest::addColumn<int>("storedSeed");
    QTest::addColumn<bool>("storedInParts");
    // uploaded tells whether the file is sent in three parts or the existing object is taken as
    // this file and left alone.
    QTest::addColumn<bool>("uploaded");

    // The file uploaded is 2500 bytes made from seed 2, by the multipart or the resumable worker.
    for (const bool resumable : {false, true}) {
        const char* worker = resumable ? "resumable" : "multipart";
        QTest::addRow("%s, same content, one put", worker) << resumable << 2500LL << 2 << false << false;
        QTest::addRow("%s, same content, in parts", worker) << resumable << 2500LL << 2 << true << false;
        QTest::addRow("%s, same size, other content, one put", worker) << resumable << 2500LL << 1 << false << true;
        QTest::addRow("%s, same size, other content, in parts", worker) << resumable << 2500LL << 1 << true << true;
        QTest::addRow("%s, other size", worker) << resumable << 2400LL << 1 << false << true;
    }
}

void tst_OssObjectWorkers::existingObject()
{
    QFETCH(bool, resumable);
    QFETCH(qint64, storedSize);
    QFETCH(int, storedSeed);
    QFETCH(bool, storedInParts);
    QFETCH(bool, uploaded);

    const QString key = QStringLiteral("existing/%1.bin").arg(QTest::currentDataTag());
    const QString earlier = m_storage.makeFile(QStringLiteral("earlier.bin"), storedSize, false, storedSeed);
    if (storedInParts) {
        // A multipart object's ETag is no digest of its content.
        QCOMPARE(runMultipart(earlier, key, 1000), Outcome::Succeeded);
    } else {
        // A single put of the earlier file stores the object in one piece.
        auto* put = newWorker<OssSigleObjectUploader>(earlier, key);
        Results first(put);
        put->startUpload();
        QVERIFY(first.succeeded());
    }
    // Requests are cleared so the counts below cover only the second upload.
    m_storage.service().clearRequests();

    const QString path = m_storage.makeFile(QStringLiteral("existing.bin"), 2500, false, 2);
    QList<float> progress;
    if (resumable) {
        auto* worker = newWorker<OssAppendUploader>(path, key);
        worker->setPartSizeBytes(1000);
        Results results(worker);
        worker->startUpload();
        QCOMPARE(results.outcome(), Outcome::Succeeded);
        progress = results.progressValues();
    } else {
        QCOMPARE(runMultipart(path, key, 1000, &progress), Outcome::Succeeded);
    }
    // Progress reaches 1 even when no part was sent.
    QCOMPARE(progress.last(), 1.0f);
    // 2500 bytes in parts of 1000 give three parts; zero when the existing object matches by size
    // and content.
    QCOMPARE(m_storage.count(QStringLiteral("UploadPart")), uploaded ? 3 : 0);
    // When nothing is uploaded the earlier object must still be there unchanged.
    QCOMPARE(stored(key), StorageFixture::readFile(uploaded ? path : earlier));
}

void tst_OssObjectWorkers::unfinishedUploadThatDoesNotFitIsPassedOver_data()
{
    QTest::addColumn<qint64>("secondFileSize");
    QTest::addColumn<qint64>("secondPartSize");

    // The first run stored parts 1 to 3 of a 2500-byte file in parts of 1000 (the last of 500 bytes).
    QTest::newRow("other part size") << 2500LL << 1250LL;
    // 2501 bytes make a last part of 501 bytes; 1900 bytes make two parts, of 1000 and 900.
    QTest::newRow("file grew by a byte") << 2501LL << 1000LL;
    QTest::newRow("file shrank to two parts") << 1900LL << 1000LL;
    // Parts of the size this file gives them, but of other bytes.
    QTest::newRow("same size and part size, other content") << 2500LL << 1000LL;
}

void tst_OssObjectWorkers::unfinishedUploadThatDoesNotFitIsPassedOver()
{
    QFETCH(qint64, secondFileSize);
    QFETCH(qint64, secondPartSize);

    const QString key = QStringLiteral("unfit/%1.bin").arg(QTest::currentDataTag());
    const QString first = m_storage.makeFile(QStringLiteral("unfit-1.bin"), 2500, false, 8);
    // Failing only the completion leaves the first upload unfinished with all three parts stored.
    failNth(QStringLiteral("CompleteMultipartUpload"), 1);
    QCOMPARE(runMultipart(first, key, 1000), Outcome::Failed);
    // The count is taken after the failed run, so it includes the upload that does not fit.
    const int pending = m_storage.service().pendingUploads(StorageFixture::kBucket);

    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    const QString second = m_storage.makeFile(QStringLiteral("unfit-2.bin"), secondFileSize, false, 9);
    QCOMPARE(runMultipart(second, key, secondPartSize), Outcome::Succeeded);
    // One new InitiateMultipartUpload shows the old upload was not adopted; the unchanged pending
    // count shows the new upload completed and the old one was neither completed nor removed.
    QCOMPARE(m_storage.count(QStringLiteral("InitiateMultipartUpload")), 1);
    QCOMPARE(stored(key), StorageFixture::readFile(second));
    // The upload that did not fit is left alone.
    QCOMPARE(m_storage.service().pendingUploads(StorageFixture::kBucket), pending);
}

void tst_OssObjectWorkers::wrongKeyPairFails()
{
    // Only the secret is changed, so the key ID still matches but the signature does not.
    m_storage.loadDeployment(QStringLiteral("ossAccessKeySecret"), QStringLiteral("not-the-secret"));
    const QString path = m_storage.makeFile(QStringLiteral("denied.bin"), 10);
    auto* worker = newWorker<OssSigleObjectUploader>(path, QStringLiteral("denied.bin"));
    Results results(worker);
    worker->startUpload();
    const Outcome outcome = results.outcome();
    // The deployment is put back before any check, since a failing QCOMPARE returns at once and
    // would leave the wrong secret for the tests that follow.
    KLDeployConfig::loadFromJson(m_storage.deployment());
    QCOMPARE(outcome, Outcome::Failed);
    // Exactly one PutObject answered with 403: the worker does not retry after the refusal.
    QCOMPARE(m_storage.parts(QStringLiteral("PutObject"), 403).size(), 1);
    QVERIFY(stored(QStringLiteral("denied.bin")).isEmpty());
}

void tst_OssObjectWorkers::resumableUploadKeepsCheckpoint()
{
    const QString path = m_storage.makeFile(QStringLiteral("append.bin"), 2500, false, 6);
    const QString key = QStringLiteral("append.bin");
    // Checkpoint files are looked for in files(), hidden ones included.
    const auto checkpoints = [this] {
        return QDir(m_storage.files()).entryList({QStringLiteral("*checkpoint*")}, QDir::Files | QDir::Hidden);
    };
    failNth(QStringLiteral("UploadPart"), 2);
    auto* first = newWorker<OssAppendUploader>(path, key);
    first->setPartSizeBytes(1000);
    Results failed(first);
    first->startUpload();
    QCOMPARE(failed.outcome(), Outcome::Failed);
    // After the failed run exactly one checkpoint stays behind.
    QCOMPARE(checkpoints().size(), 1);

    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    auto* second = newWorker<OssAppendUploader>(path, key);
    second->setPartSizeBytes(1000);
    Results results(second);
    second->startUpload();
    QVERIFY(results.succeeded());
    // The second worker resumes from the checkpoint, sending parts 2 and 3 only, and removes the
    // checkpoint once done.
    QCOMPARE(m_storage.parts(QStringLiteral("UploadPart")), (QList<int>{2, 3}));
    QCOMPARE(results.progressValues().last(), 1.0f);
    QCOMPARE(stored(key), StorageFixture::readFile(path));
    QVERIFY(checkpoints().isEmpty());
}

void tst_OssObjectWorkers::unfinishedUploadOnALaterPageIsResumed()
{
    // Two unfinished uploads of the key that do not fit fill the first listing page; the one that fits is
    // started last and comes on the second page.
    const QString key = QStringLiteral("pages/later.bin");
    const QString path = m_storage.makeFile(QStringLiteral("later.bin"), 2500, false, 11);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With two uploads per page, the listing needs a second page to reach a third upload.
    m_storage.service().setListPageLimit(2);
    const int pending = m_storage.service().pendingUploads(StorageFixture::kBucket);
    for (int i = 0; i < 2; ++i) {
        // Each run gets its own clock: the two unfit uploads start at now - 30 and now - 29, the
        // fitting one below at now - 10, so it is started last.
        m_storage.service().setClock([now, i] { return now - 30 + i; });
        // 1500 and 1600 bytes in parts of 1000 make two parts each, which do not fit the 2500-byte
        // file.
        const QString unfit = m_storage.makeFile(QStringLiteral("unfit-%1.bin").arg(i), 1500 + i * 100, false, 12);
        failNth(QStringLiteral("CompleteMultipartUpload"), 1);
        QCOMPARE(runMultipart(unfit, key, 1000), Outcome::Failed);
        m_storage.service().clearFaults();
    }
    m_storage.service().setClock([now] { return now - 10; });
    failNth(QStringLiteral("UploadPart"), 2);
    // Failing the second UploadPart leaves part 1 of the fitting upload stored.
    QCOMPARE(runMultipart(path, key, 1000), Outcome::Failed);
    QCOMPARE(m_storage.service().pendingUploads(StorageFixture::kBucket), pending + 3);

    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    m_storage.service().setClock(nullptr);
    QCOMPARE(runMultipart(path, key, 1000), Outcome::Succeeded);
    // Two listing requests mean both pages were read; no InitiateMultipartUpload means the upload
    // on the second page was adopted.
    QCOMPARE(m_storage.count(QStringLiteral("ListMultipartUploads")), 2);
    QCOMPARE(m_storage.count(QStringLiteral("InitiateMultipartUpload")), 0);
    QCOMPARE(m_storage.parts(QStringLiteral("UploadPart")), (QList<int>{2, 3}));
    QCOMPARE(stored(key), StorageFixture::readFile(path));
}

void tst_OssObjectWorkers::partPastTheFileIsNotAdopted()
{
    // An unfinished upload of a 4000-byte file; the file to upload is its first 3000 bytes, so parts 1 to
    // 3 hold this file's bytes and part 4 lies past its end.
    const QString key = QStringLiteral("past/end.bin");
    // 4000 bytes from seed 13 in parts of 1000 give four parts; failing the completion leaves them
    // all stored.
    const QByteArray longer = StorageFixture::content(4000, 13);
    const QString first = writeFile(QStringLiteral("past-1.bin"), longer);
    failNth(QStringLiteral("CompleteMultipartUpload"), 1);
    QCOMPARE(runMultipart(first, key, 1000), Outcome::Failed);
    const int pending = m_storage.service().pendingUploads(StorageFixture::kBucket);

    m_storage.service().clearFaults();
    m_storage.service().clearRequests();
    const QString second = writeFile(QStringLiteral("past-2.bin"), longer.left(3000));
    QCOMPARE(runMultipart(second, key, 1000), Outcome::Succeeded);
    QCOMPARE(m_storage.count(QStringLiteral("InitiateMultipartUpload")), 1);
    // Parts 1 to 3 would match, yet the stored part 4 past the file's end keeps the whole upload
    // from being adopted: a new one starts and all three parts are sent.
    QCOMPARE(m_storage.parts(QStringLiteral("UploadPart")), (QList<int>{1, 2, 3}));
    QCOMPARE(stored(key), longer.left(3000));
    QCOMPARE(m_storage.service().pendingUploads(StorageFixture::kBucket), pending);
}

void tst_OssObjectWorkers::completionWithFewerPartsListedFails()
{
    // The listing before completion lies: it names part 1 only, though all three were stored.
    const QString path = m_storage.makeFile(QStringLiteral("fewer.bin"), 2500, false, 14);
    // The hex MD5 of the first 1000 bytes, the digest stored for part 1.
    const QByteArray partOne =
        QCryptographicHash::hash(StorageFixture::readFile(path).left(1000), QCryptographicHash::Md5).toHex();
    // The first ListParts is answered with status 200 and a body naming part 1 only, with 1000
    // bytes and that digest.
    m_storage.addFault(StorageFault::Kind::Fail, QStringLiteral("ListParts"), 1, 200, "1 1000 " + partOne + "\n");

    QCOMPARE(runMultipart(path, QStringLiteral("fewer.bin"), 1000), Outcome::Failed);
    // All three parts were sent, yet with the listing naming one part the worker fails without
    // completing.
    QCOMPARE(m_storage.count(QStringLiteral("UploadPart")), 3);
    QCOMPARE(m_storage.count(QStringLiteral("CompleteMultipartUpload")), 0);
    QVERIFY(stored(QStringLiteral("fewer.bin")).isEmpty());
}

void tst_OssObjectWorkers::statErrorOtherThanNoSuchKeyFails_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("500 from the stat") << 500;
    QTest::newRow("403 from the stat") << 403;
    QTest::newRow("503 from the stat") << 503;
}

void tst_OssObjectWorkers::statErrorOtherThanNoSuchKeyFails()
{
    QFETCH(int, status);
    // Only the first StatObject fails, with the row's status.
    m_storage.addFault(StorageFault::Kind::Fail, QStringLiteral("StatObject"), 1, status);

    const QString key = QStringLiteral("stat/%1.bin").arg(status);
    const QString path = m_storage.makeFile(QStringLiteral("stat.bin"), 2500, false, 15);
    // Any such status ends the multipart upload before it starts a multipart upload or sends a
    // part.
    QCOMPARE(runMultipart(path, key, 1000), Outcome::Failed);
    QCOMPARE(m_storage.count(QStringLiteral("InitiateMultipartUpload")), 0);
    QCOMPARE(m_storage.count(QStringLiteral("UploadPart")), 0);
    QVERIFY(stored(key).isEmpty());
}

QTEST_GUILESS_MAIN(tst_OssObjectWorkers)
#include "tst_ossobjectworkers.moc"
