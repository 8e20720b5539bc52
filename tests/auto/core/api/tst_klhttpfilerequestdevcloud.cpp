/*
 * Tests the resumable file download against a local test server that serves a generated file and
 * can inject faults: cut connections, stalls, redirects, and ignored Range or If-Range headers.
 * Each test calls download(), which starts a request through the manager singleton, records its
 * signals in an Outcome and waits for onFinish. The test then checks the target file, the ".temp"
 * partial file, the ".ini" side file and the requests the server logged. init clears that log and
 * bumps m_run so every test gets fresh paths, and cleanup drops faults and held stalls so none
 * reach the next test.
 */
#include "DownloadFault.h"
#include "FileBytes.h"
#include "FileService.h"
#include "KLHttpFileRequest.h"
#include "KLHttpManager.h"
#include "RequestLog.h"
#include "SchoolFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kFile = QStringLiteral("courseware/big-lesson.zip");
// Three of the client's write thresholds, so the file is written in several appends.
constexpr int kSize = 3 * 1024 * 1024 + 12345;

// Reads the total size the client stored in the side file under "download/<baseName>"; baseName
// drops the folder and every suffix, so target ".../cut/1.zip" is read as key "download/1" from
// ".../cut/1.zip.ini". A missing key gives an empty string, which toLongLong turns into 0.
qint64 iniTotal(const QString& target)
{
    QSettings ini(target + QStringLiteral(".ini"), QSettings::IniFormat);
    return ini.value(QStringLiteral("download/%1").arg(QFileInfo(target).baseName())).toString().toLongLong();
}

} // namespace

// The resumable KLHttpFileRequest against devcloud's file downloads and their injected faults.
class tst_KLHttpFileRequestDevcloud : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void completeDownload();
    void resumesAfterTheConnectionWasCut();
    void rangeAnsweredWithTheWholeFile();
    void followsARedirect();
    void refusesARedirectToHttp();
    void stallEndsAsTimeOutAndResumesLater();
    void writeFailure();
    void completePartialFileIsAnswered416();
    void fileReplacedBetweenAttempts_data();
    void fileReplacedBetweenAttempts();
    void partialLongerThanTheFileStartsOver();
    void wholeAnswerWithContentRangeFails();

private:
    // Filled by the lambdas connected in download(); fail stays empty unless onFail fired, so
    // value(n) then yields an invalid QVariant and the QVERIFY2 messages print an empty string.
    struct Outcome
    {
        bool finished = false;
        bool success = false;
        QList<QVariant> fail; // errType, errCode, err
        QList<float> progress;
    };
    Outcome download(const QString& target, const QString& file = kFile);
    QString url(const QString& file = kFile) const
    {
        return m_school.server().baseUrl() + QStringLiteral("files/") + file;
    }
    QList<RecordedRequest> downloads(const QString& file = kFile);

    SchoolFixture m_school;
    // Holds every target and partial file; it is removed with the test object, so nothing lingers
    // between runs of the binary.
    QTemporaryDir m_dir;
    QByteArray m_content;
    // Bumped in init, so each test and each data row writes to its own target path, e.g.
    // "complete/1.zip", and starts with no partial or side file.
    int m_run = 0;
};

void tst_KLHttpFileRequestDevcloud::initTestCase()
{
    QVERIFY(m_school.start());
    // The client must accept the server's certificate authority before any download, including the
    // redirect tests.
    QVERIFY(KLHttpManager::instance()->addCaFile(m_school.server().caFile()));
    // A stall shows after 0.8 s without growth, not five.
    KLHttpManager::instance()->setStallCheck(100, 800);
    m_content.resize(kSize);
    // A fixed seed gives the same content on every run.
    QRandomGenerator random(11);
    // Fills kSize / 4 whole 32-bit words of the buffer.
    random.fillRange(reinterpret_cast<quint32*>(m_content.data()), kSize / 4);
    // Written into the server's files folder, so url() serves it as
    // "files/courseware/big-lesson.zip".
    QFile file(QDir(m_school.server().filesDir()).filePath(kFile));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(m_content), qint64(kSize));
}

void tst_KLHttpFileRequestDevcloud::init()
{
    // Cleared before each test, so downloads() counts only the current test's requests.
    m_school.server().requests().clear();
    ++m_run;
}

void tst_KLHttpFileRequestDevcloud::cleanup()
{
    // cleanup runs even after a failed check, so a fault or held connection left by a failing test
    // cannot change later tests.
    m_school.server().files().clearFaults();
    m_school.server().files().releaseStalls();
}

void tst_KLHttpFileRequestDevcloud::cleanupTestCase()
{
    // As the program does at exit; it also closes the connections devcloud would wait for.
    KLHttpManager::instance()->dispose();
    m_school.stop();
}

tst_KLHttpFileRequestDevcloud::Outcome tst_KLHttpFileRequestDevcloud::download(const QString& target,
                                                                               const QString& file)
{
    Outcome outcome;
    // The returned request reports through the four signals below; each connection uses this as
    // context.
    KLHttpFileRequest* request = KLHttpManager::instance()->download(url(file), target, 0);
    connect(request, &KLHttpFileRequest::onSuccess, this, [&outcome] { outcome.success = true; });
    connect(request, &KLHttpFileRequest::onFail, this, [&outcome](int type, int code, const QString& err) {
        outcome.fail = {type, code, err};
    });
    connect(request, &KLHttpFileRequest::onProgress, this, [&outcome](float p) { outcome.progress.append(p); });
    connect(request, &KLHttpFileRequest::onFinish, this, [&outcome] { outcome.finished = true; });
    // A real event loop while waiting: qWaitFor's polling would slow the transfer down.
    QSignalSpy finished(request, &KLHttpFileRequest::onFinish);
    // If the lambda already set finished, the short-circuit skips the wait; otherwise wait()
    // returns false after waitMs, finished stays false, and the tests' QVERIFY(outcome.finished)
    // fails instead of hanging.
    outcome.finished = outcome.finished || finished.wait(SchoolFixture::waitMs);
    return outcome;
}

QList<RecordedRequest> tst_KLHttpFileRequestDevcloud::downloads(const QString& file)
{
    // Built the same way as url(), so it matches exactly the path the client requested.
    return m_school.server().requests().forPath(("/files/" + file).toUtf8());
}

void tst_KLHttpFileRequestDevcloud::completeDownload()
{
    const QString target = m_dir.filePath(QStringLiteral("complete/%1.zip").arg(m_run));
    const Outcome outcome = download(target);
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.success, qPrintable(outcome.fail.value(2).toString()));
    QVERIFY(fileBytes(target) == m_content);
    // A successful download leaves neither the partial file nor its side file behind.
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".temp")));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral(".ini")));
    QVERIFY(!outcome.progress.isEmpty());
    // The last progress report is exactly 1.0, not just close to it.
    QCOMPARE(outcome.progress.last(), 1.0f);

    // One request, with the client's one header for downloads: the range from byte 0, no token.
    const QList<RecordedRequest> requests = downloads();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().header("Range"), QByteArray("bytes=0-"));
    QVERIFY(!requests.first().hasHeader("Auth-Token"));
}

void tst_KLHttpFileRequestDevcloud::resumesAfterTheConnectionWasCut()
{
    const QString target = m_dir.filePath(QStringLiteral("cut/%1.zip").arg(m_run));
    const int cutAt = 1500000;
    // The server sends at most cutAt body bytes and then drops the connection.
    m_school.server().files().addFault(DownloadFault::cutAfter(cutAt));
    const Outcome cut = download(target);
    QVERIFY(cut.finished);
    QVERIFY(!cut.success);
    QCOMPARE(cut.fail.value(0).toInt(), 1);
    QCOMPARE(cut.fail.value(2).toString(), QStringLiteral("network error !"));

    // What arrived stays as the partial file, with the total beside it.
    const QByteArray partial = fileBytes(target + QStringLiteral(".temp"));
    // The partial can be shorter than cutAt but never longer, and it must be a prefix of the
    // content.
    QVERIFY(partial.size() > 0 && partial.size() <= cutAt);
    QVERIFY(partial == m_content.left(partial.size()));
    QCOMPARE(iniTotal(target), qint64(kSize));
    QVERIFY(!QFileInfo::exists(target));

    const Outcome resumed = download(target);
    QVERIFY(resumed.success);
    QVERIFY(fileBytes(target) == m_content);
    const QList<RecordedRequest> requests = downloads();
    QCOMPARE(requests.size(), 2);
    // The second attempt resumes where the partial ends; with 1048576 bytes kept it sends
    // "bytes=1048576-".
    QCOMPARE(requests.at(1).header("Range"), QStringLiteral("bytes=%1-").arg(partial.size()).toLatin1());
    // Progress counts the resumed part from the first report on.
    QVERIFY(!resumed.progress.isEmpty());
    // The first report already counts the kept bytes, within a small float tolerance.
    QVERIFY(resumed.progress.first() >= float(partial.size()) / kSize - 1e-6f);
}

void tst_KLHttpFileRequestDevcloud::rangeAnsweredWithTheWholeFile()
{
    const QString target = m_dir.filePath(QStringLiteral("whole/%1.zip").arg(m_run));
    // Prepares a 4096-byte partial and a side file with the full total, as an earlier cut attempt
    // would leave.
    QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
    QFile partial(target + QStringLiteral(".temp"));
    QVERIFY(partial.open(QIODevice::WriteOnly));
    partial.write(m_content.left(4096));
    partial.close();
    {
        QSettings ini(target + QStringLiteral(".ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("download/%1").arg(QFileInfo(target).baseName()), QString::number(kSize));
    }
    // The server ignores the Range header and answers with the whole file.
    m_school.server().files().addFault(DownloadFault::ignoreRange());

    const Outcome outcome = download(target);
    QVERIFY2(outcome.success, qPrintable(outcome.fail.value(2).toString()));
    // The whole file is not appended to the part already there.
    QVERIFY(fileBytes(target) == m_content);
    // The client did ask to resume, so the full body had to replace the partial rather than extend
    // it.
    QCOMPARE(downloads().first().header("Range"), QByteArray("bytes=4096-"));
}

void tst_KLHttpFileRequestDevcloud::followsARedirect()
{
    const QString target = m_dir.filePath(QStringLiteral("redirect/%1.zip").arg(m_run));
    // The server first answers with a 302 that leads back to the same file path, so both requests
    // are logged under it.
    m_school.server().files().addFault(DownloadFault::redirect(302));
    const Outcome outcome = download(target);
    QVERIFY2(outcome.success, qPrintable(outcome.fail.value(2).toString()));
    QVERIFY(fileBytes(target) == m_content);
    const QList<RecordedRequest> requests = downloads();
    QCOMPARE(requests.size(), 2);
    // The request after the redirect again starts at byte 0.
    QCOMPARE(requests.at(1).header("Range"), QByteArray("bytes=0-"));
}

void tst_KLHttpFileRequestDevcloud::refusesARedirectToHttp()
{
    const QString target = m_dir.filePath(QStringLiteral("insecure/%1.zip").arg(m_run));
    // The redirect points to plain http on the same port and path.
    m_school.server().files().addFault(DownloadFault::redirect(
        302, QStringLiteral("http://127.0.0.1:%1/files/%2").arg(m_school.server().port()).arg(kFile).toUtf8()));
    const Outcome outcome = download(target);
    QVERIFY(outcome.finished);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.fail.value(0).toInt(), 1);
    // Only the first request reached the server, so the client did not follow the redirect.
    QCOMPARE(downloads().size(), 1);
    QVERIFY(!QFileInfo::exists(target));
}

void tst_KLHttpFileRequestDevcloud::stallEndsAsTimeOutAndResumesLater()
{
    const QString target = m_dir.filePath(QStringLiteral("stall/%1.zip").arg(m_run));
    const int stallAt = 600000;
    // The server sends stallAt bytes and then holds the connection open without sending more; with
    // the 800 ms stall check the client ends the attempt.
    m_school.server().files().addFault(DownloadFault::stallAfter(stallAt));
    const Outcome stalled = download(target);
    QVERIFY(stalled.finished);
    QCOMPARE(stalled.fail, (QList<QVariant>{3, -10000, QStringLiteral("download file out of time !")}));
    const QByteArray partial = fileBytes(target + QStringLiteral(".temp"));
    // Unlike the cut test, every byte received before the stall is on disk.
    QCOMPARE(partial.size(), stallAt);
    QVERIFY(partial == m_content.left(stallAt));

    // Frees the held connection before the second attempt.
    m_school.server().files().releaseStalls();
    const Outcome resumed = download(target);
    QVERIFY2(resumed.success, qPrintable(resumed.fail.value(2).toString()));
    QVERIFY(fileBytes(target) == m_content);
    // The resumed request starts at the stall point, "bytes=600000-".
    QCOMPARE(downloads().last().header("Range"), QStringLiteral("bytes=%1-").arg(stallAt).toLatin1());
}

void tst_KLHttpFileRequestDevcloud::writeFailure()
{
    // The folder of the partial file cannot be made: a plain file stands where it would be.
    const QString blocker = m_dir.filePath(QStringLiteral("blocker-%1").arg(m_run));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // The client cannot create a folder where the plain file stands, so it cannot write the
    // target.
    const Outcome outcome = download(blocker + QStringLiteral("/lesson.zip"));
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.fail, (QList<QVariant>{5, -10001, QStringLiteral("write file error !")}));
}

void tst_KLHttpFileRequestDevcloud::completePartialFileIsAnswered416()
{
    // An earlier run received everything but stopped before the file was moved into place.
    const QString target = m_dir.filePath(QStringLiteral("done/%1.zip").arg(m_run));
    QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
    QFile partial(target + QStringLiteral(".temp"));
    QVERIFY(partial.open(QIODevice::WriteOnly));
    partial.write(m_content);
    partial.close();
    {
        QSettings ini(target + QStringLiteral(".ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("download/%1").arg(QFileInfo(target).baseName()), QString::number(kSize));
    }
    const Outcome outcome = download(target);
    QVERIFY2(outcome.success, qPrintable(outcome.fail.value(2).toString()));
    QVERIFY(fileBytes(target) == m_content);
    // All 3158073 bytes are already on disk, so the request asks for "bytes=3158073-", one past
    // the last byte; the client must still finish by moving the partial into place.
    QCOMPARE(downloads().first().header("Range"), QStringLiteral("bytes=%1-").arg(kSize).toLatin1());
}

void tst_KLHttpFileRequestDevcloud::fileReplacedBetweenAttempts_data()
{
    QTest::addColumn<int>("newSize");
    QTest::addColumn<bool>("ifRangeIgnored");
    QTest::addColumn<int>("requests"); // of the second attempt: 2 when it had to start over

    // The first attempt stalls after 1200000 bytes of the old file.
    QTest::newRow("bigger file") << kSize + 500000 << false << 1;
    // 600000 bytes is less than the 1200000-byte partial, so the old range no longer fits the
    // file.
    QTest::newRow("smaller file than the partial") << 600000 << false << 1;
    QTest::newRow("same size") << kSize << false << 1;
    QTest::newRow("same size, If-Range ignored") << kSize << true << 2;
    QTest::newRow("smaller than the partial, If-Range ignored") << 600000 << true << 2;
}

void tst_KLHttpFileRequestDevcloud::fileReplacedBetweenAttempts()
{
    QFETCH(int, newSize);
    QFETCH(bool, ifRangeIgnored);
    QFETCH(int, requests);
    FileService& files = m_school.server().files();
    const QString file = QStringLiteral("courseware/replaced-%1.zip").arg(m_run);
    // A file of its own per run, so replacing it never touches kFile.
    QVERIFY(files.replaceFile(file, m_content));
    const QString target = m_dir.filePath(QStringLiteral("replaced/%1.zip").arg(m_run));
    const int stallAt = 1200000;
    files.addFault(DownloadFault::stallAfter(stallAt));
    const Outcome stalled = download(target, file);
    // The first attempt must end through the stall, with the same error type as the stall test.
    QCOMPARE(stalled.fail.value(0).toInt(), 3);
    QCOMPARE(QFileInfo(target + QStringLiteral(".temp")).size(), qint64(stallAt));
    // Frees the held connection before the file is swapped.
    files.releaseStalls();

    QByteArray next(newSize, Qt::Uninitialized);
    // Seeding with the size gives each row content that differs from m_content.
    QRandomGenerator(newSize).fillRange(reinterpret_cast<quint32*>(next.data()), newSize / 4);
    QVERIFY(files.replaceFile(file, next));
    if (ifRangeIgnored)
        files.addFault(DownloadFault::ignoreIfRange());
    // Cleared here so sent holds only the second attempt's requests.
    m_school.server().requests().clear();
    const Outcome resumed = download(target, file);
    QVERIFY2(resumed.success, qPrintable(resumed.fail.value(2).toString()));
    QVERIFY(fileBytes(target) == next);
    const QList<RecordedRequest> sent = downloads(file);
    QCOMPARE(sent.size(), requests);
    // The second attempt still resumes from the old partial and sends If-Range with a validator.
    QCOMPARE(sent.first().header("Range"), QStringLiteral("bytes=%1-").arg(stallAt).toLatin1());
    QVERIFY(!sent.first().header("If-Range").isEmpty());
    if (requests == 2)
        QCOMPARE(sent.last().header("Range"), QByteArray("bytes=0-"));
}

// The partial is 5000 bytes longer than the file the server now has, and the side file records
// that longer total.
void tst_KLHttpFileRequestDevcloud::partialLongerThanTheFileStartsOver()
{
    // Left by an earlier, bigger version of the file, with its side file.
    const QString target = m_dir.filePath(QStringLiteral("longer/%1.zip").arg(m_run));
    QVERIFY(QDir().mkpath(QFileInfo(target).absolutePath()));
    QFile partial(target + QStringLiteral(".temp"));
    QVERIFY(partial.open(QIODevice::WriteOnly));
    partial.write(m_content + QByteArray(5000, 'x'));
    partial.close();
    {
        QSettings ini(target + QStringLiteral(".ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("download/%1").arg(QFileInfo(target).baseName()), QString::number(kSize + 5000));
    }
    const Outcome outcome = download(target);
    QVERIFY2(outcome.success, qPrintable(outcome.fail.value(2).toString()));
    QVERIFY(fileBytes(target) == m_content);
    const QList<RecordedRequest> requests = downloads();
    // The client discards the partial and starts over with a second request from byte 0.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.last().header("Range"), QByteArray("bytes=0-"));
}

void tst_KLHttpFileRequestDevcloud::wholeAnswerWithContentRangeFails()
{
    const QString target = m_dir.filePath(QStringLiteral("broken/%1.zip").arg(m_run));
    // The server sends the whole file but marks it with a Content-Range header.
    m_school.server().files().addFault(DownloadFault::wholeWithContentRange());
    const Outcome outcome = download(target);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.fail,
             (QList<QVariant>{1, int(QNetworkReply::ProtocolFailure), QStringLiteral("network error !")}));
    QVERIFY(!QFileInfo::exists(target));
    // QFileInfo::size gives 0 for a missing file too, so this passes when the partial is empty or
    // absent.
    QCOMPARE(QFileInfo(target + QStringLiteral(".temp")).size(), qint64(0));
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_KLHttpFileRequestDevcloud)
#include "tst_klhttpfilerequestdevcloud.moc"
