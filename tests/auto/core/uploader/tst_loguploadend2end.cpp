// The log upload through the real upload worker: log archives of earlier runs and the current run land
// in devcloud's storage, and the address reported serves each archive.
#include "KLLogUploader.h"
#include "KLLogger.h"
#include "OssAliUploader.h"
#include "StorageFixture.h"

#include <QBuffer>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

namespace {

// Parent folders are made first, so a path several levels below the log root works; a failed
// mkpath or open, or a short write, gives false.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

// The content of one entry of a zip archive held in memory.
QByteArray entry(const QByteArray& archive, const QString& name)
{
    // The archive is read from memory through a QBuffer; an archive that does not open or lacks
    // the entry gives an empty array, so the comparison that follows fails instead of the test
    // crashing.
    QBuffer buffer;
    buffer.setData(archive);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(name)) {
        return QByteArray();
    }
    QuaZipFile file(&zip);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Both tests share one storage fixture and one logger set up once on m_root, so the current-log
// test runs against the folder the history test left in place.
class tst_LogUploadEnd2End : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void historyArchivesLandAtReportedAddress();
    void currentLogAnswersWithItsAddress();

private:
    QByteArray download(const QString& url);

    StorageFixture m_storage;
    QTemporaryDir m_root;
};

void tst_LogUploadEnd2End::initTestCase()
{
    // The folders the history test writes start with this name, "Teacher-".
    QCoreApplication::setApplicationName(QStringLiteral("Teacher"));
    QVERIFY(m_storage.start());
    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    // The logger is set up after the storage has started and the deployment points at it, so its
    // uploads reach the fixture's service.
    logger->init(m_root.path());
    // User name and ID make up the "Anna-1234" folder that every expected address contains.
    logger->setupUserName(QStringLiteral("Anna"));
    logger->setupUserID(QStringLiteral("1234"));
}

void tst_LogUploadEnd2End::cleanupTestCase()
{
    // Upload workers must all be gone before the storage stops, so none is left talking to a
    // stopped service.
    KLLogger::instance()->unInit();
    QTRY_COMPARE(OssAliUploader::liveCount(), 0);
    m_storage.stop();
}

QByteArray tst_LogUploadEnd2End::download(const QString& url)
{
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url)));
    // A reply that has already finished would never fire the spy, hence the isFinished check
    // before waiting up to 20 s; an error gives an empty body.
    QSignalSpy done(reply, &QNetworkReply::finished);
    if (!reply->isFinished()) {
        done.wait(20000);
    }
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    delete reply;
    return body;
}

void tst_LogUploadEnd2End::historyArchivesLandAtReportedAddress()
{
    // A small folder goes in one put; one whose archive passes 1,024,000 bytes goes in parts.
    const QString small = m_root.path() + QStringLiteral("/Teacher-3.4.3-2024-05-01-09");
    const QString large = m_root.path() + QStringLiteral("/Teacher-3.4.3-2024-05-01-10");
    QVERIFY(writeFile(small + QStringLiteral("/app.log"), "09:00:00:000  I [ main : 1] started\n"));
    // 1,200,000 bytes made from seed 31 go into the large folder, meant to push its archive past
    // the threshold named above.
    const QByteArray noise = StorageFixture::content(1200000, 31);
    QVERIFY(writeFile(large + QStringLiteral("/agora.log"), noise));

    KLLogger* logger = KLLogger::instance();
    // Each signal carries the local archive path first and the reported address second; the checks
    // below expect the small folder's signal first.
    QSignalSpy uploaded(logger->uploader(), &KLLogUploader::onLogUploaded);
    logger->uploadHistory();
    QTRY_COMPARE_WITH_TIMEOUT(uploaded.count(), 2, 30000);

    // The expected address is the default bucket's public base, then "/tolvane-log/", then user
    // name and ID joined by a dash, then the folder name with ".zip".
    const QString base = StorageService::publicBaseUrl(m_storage.baseUrl(), StorageFixture::kBucket);
    QCOMPARE(uploaded.at(0).at(0).toString(), small + QStringLiteral(".zip"));
    QCOMPARE(uploaded.at(0).at(1).toString(),
             base + QStringLiteral("/tolvane-log/Anna-1234/Teacher-3.4.3-2024-05-01-09.zip"));
    QCOMPARE(entry(download(uploaded.at(0).at(1).toString()), QStringLiteral("app.log")),
             QByteArray("09:00:00:000  I [ main : 1] started\n"));
    QCOMPARE(entry(download(uploaded.at(1).at(1).toString()), QStringLiteral("agora.log")), noise);
    // Over the whole test only the small archive goes in a single put; the large one takes two or
    // more parts.
    QCOMPARE(m_storage.count(QStringLiteral("PutObject")), 1);
    QVERIFY(m_storage.count(QStringLiteral("UploadPart")) >= 2);

    // Uploaded folders and their archives are gone; this run's folder stays.
    QTRY_VERIFY(!QFileInfo::exists(large));
    QVERIFY(!QFileInfo::exists(small));
    QVERIFY(!QFileInfo::exists(small + QStringLiteral(".zip")));
    QVERIFY(QFileInfo::exists(logger->getLogFolder()));
}

void tst_LogUploadEnd2End::currentLogAnswersWithItsAddress()
{
    KLLogger* logger = KLLogger::instance();
    // The line goes into the current run's log, so the archive downloaded below must contain it.
    qInfo() << "a line for the current log";
    QSignalSpy answered(logger, &KLLogger::onCurLogUploaded);
    // 77 is handed back as the second argument of onCurLogUploaded, so the answer can be matched
    // to the request.
    logger->uploadCurlog(77);
    QVERIFY(answered.wait(30000));
    QCOMPARE(answered.at(0).at(1).toInt(), 77);
    const QString url = answered.at(0).at(0).toString();
    // The current archive is named after the current run's log folder under the same user folder
    // as the history archives.
    QVERIFY(url.endsWith(QStringLiteral("/tolvane-log/Anna-1234/") + QFileInfo(logger->getLogFolder()).fileName() +
                         QStringLiteral(".zip")));
    QVERIFY(entry(download(url), QStringLiteral("app.log")).contains("a line for the current log"));
}

QTEST_GUILESS_MAIN(tst_LogUploadEnd2End)
#include "tst_loguploadend2end.moc"
