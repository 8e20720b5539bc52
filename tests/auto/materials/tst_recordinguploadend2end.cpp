// A recording uploads against devcloud as the program does it: the node file devcloud writes for its
// clients, the recordings tab's queue, the real storage worker and the school API's report. The object
// is then served, byte for byte, at the address reported for the lesson, through every node, and the
// local file is gone.
#include "KLVideoRecordDelegate.h"

#include "KLAppConfig.h"
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"
#include "OssUploadThread.h"
#include "SchoolData.h"
#include "SchoolLesson.h"
#include "SchoolSecrets.h"
#include "SchoolSeed.h"
#include "SchoolStorageOrigin.h"
#include "SchoolServer.h"
#include "ui_KLMaterialWidget.h"


#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// One minute bounds every network wait here (login, upload and download), so a stalled server
// fails the test instead of hanging it.
constexpr int waitMs = 60000;
}

class tst_RecordingUploadEnd2End : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void nodeFileBesideTheDeployment();
    void recordingLandsWhereItIsReported_data();
    void recordingLandsWhereItIsReported();

private:
    QByteArray download(const QString& url);

    QTemporaryDir m_dir;
    SchoolStorageOrigin m_origin;
    // Stays null until initTestCase has started m_origin; cleanupTestCase dereferences it without
    // a check.
    SchoolServer* m_school = nullptr; // m_origin's, once it started
    QString m_deployPath;
};

// The steps run in order. The origin starts before the deploy file is written from it, the CA is
// registered before the TLS login, and the token is set before anything uploads. The node-file
// override then points at upload.json beside deploy.json, the same file
// nodeFileBesideTheDeployment reads.
void tst_RecordingUploadEnd2End::initTestCase()
{
    QString error;
    QVERIFY2(m_origin.start(&error), qPrintable(error));
    m_school = &m_origin.school();
    m_deployPath = m_dir.filePath(QStringLiteral("client/deploy.json"));
    QVERIFY(QDir().mkpath(QFileInfo(m_deployPath).path()));
    QVERIFY2(m_school->writeClientDeploy(m_deployPath, &error), qPrintable(error));

    QVERIFY(KLHttpManager::instance()->addCaFile(m_school->caFile()));
    KLHttpApi::setBaseUrl(m_school->baseUrl());
    KLDeployConfig::loadFromJson(m_school->clientDeploy(), QFileInfo(m_deployPath).path());
    OssUploadThread::initSDK();

    KLHttpRequest* login = KLHttpApi::login(
        QStringLiteral("teacher@tolvane.test"), m_school->secrets().password(QStringLiteral("teacher@tolvane.test")),
        m_school->secrets().appKey(0), QStringLiteral("teacher"), QStringLiteral("test-mac"));
    QSignalSpy answered(login, &KLHttpRequest::onSuccess);
    QVERIFY(answered.wait(waitMs));
    // The success payload arrives as a JSON string with the token under data.token; an empty token
    // fails the test and prints the raw reply.
    const QJsonObject reply = QJsonDocument::fromJson(answered.first().first().toString().toUtf8()).object();
    const QString token = reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("token")).toString();
    QVERIFY2(!token.isEmpty(), qPrintable(answered.first().first().toString()));
    KLHttpApi::setToken(token);

    KLAppUserInfo self;
    self.role = 0;
    // This id must agree with the tch_1001 folder that recordingLandsWhereItIsReported writes the
    // recording into.
    self.id = 1001;
    KLAppConfig::instance()->setSelfInfo(self);
    KLConfig::setAppDataPathOverride(m_dir.filePath(QStringLiteral("client-data/org/Teacher")));
    KLVideoRecordDelegate::setNodeFilePathOverride(
        QFileInfo(m_deployPath).absoluteDir().filePath(QStringLiteral("upload.json")));
}

// Clears both overrides again, so anything later in the process sees the defaults.
void tst_RecordingUploadEnd2End::cleanupTestCase()
{
    KLHttpManager::instance()->dispose();
    m_school->stop();
    KLVideoRecordDelegate::setNodeFilePathOverride(QString());
    KLConfig::setAppDataPathOverride(QString());
}

// Uses its own manager that trusts the school's CA file. A timeout or any reply error returns an
// empty array, which then fails the caller's comparison against non-empty content.
QByteArray tst_RecordingUploadEnd2End::download(const QString& url)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setCaCertificates(QSslCertificate::fromPath(m_school->caFile()));
    request.setSslConfiguration(ssl);
    QNetworkReply* reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!finished.wait(waitMs))
        return QByteArray();
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

// Reads the node list from upload.json next to deploy.json and expects two nodes. The first must
// use the deployment's default endpoint and bucket, with its web address under the school's base
// URL. The second is the upyun node, served over https.
void tst_RecordingUploadEnd2End::nodeFileBesideTheDeployment()
{
    const QVector<OssUploadNode> nodes =
        OssUploadNode::listFromFile(QFileInfo(m_deployPath).absoluteDir().filePath(QStringLiteral("upload.json")));
    QCOMPARE(nodes.size(), 2);
    const QJsonObject deploy = m_school->clientDeploy();
    QCOMPARE(nodes.at(0).nodeName, QStringLiteral("China (Shanghai)"));
    QCOMPARE(nodes.at(0).endPoint, deploy.value(QStringLiteral("ossDefaultEndPoint")).toString());
    QCOMPARE(nodes.at(0).bucketName, deploy.value(QStringLiteral("ossDefaultBucket")).toString());
    // chopped(1) drops the base URL's last character, so webUrl only has to continue the address
    // with a path.
    QVERIFY(nodes.at(0).webUrl.startsWith(m_school->baseUrl().chopped(1)));
    QCOMPARE(nodes.at(1).nodeName, QStringLiteral("upyun"));
    QVERIFY(nodes.at(1).webUrl.startsWith(QLatin1String("https://")));
}

// Covers two sizes on the first node and one on the second. The size also sets the seconds field
// of the file name and seeds the content bytes.
void tst_RecordingUploadEnd2End::recordingLandsWhereItIsReported_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("node"); // index in the node box
    QTest::addRow("one put") << qint64(300000) << 0;
    QTest::addRow("in parts") << qint64(2500000) << 0;
    QTest::addRow("through Upyun") << qint64(1500000) << 1;
}

void tst_RecordingUploadEnd2End::recordingLandsWhereItIsReported()
{
    QFETCH(qint64, size);
    QFETCH(int, node);
    const int lesson = SchoolSeed::tchLessonId(m_school->snapshot().generation, 1);
    // The seconds field is size % 60, zero-padded to two digits. For example, 2500000 % 60 = 40
    // gives "2019-06-07-10-00-40-<lesson>.mp4", while 300000 and 1500000 both give "00".
    const QString name =
        QStringLiteral("2019-06-07-10-00-%1-%2.mp4").arg(size % 60, 2, 10, QLatin1Char('0')).arg(lesson);
    const QString path = QStringLiteral("%1/tch_1001/%2/%3").arg(KLConfig::recordPath()).arg(lesson).arg(name);
    QByteArray content(int(size), '\0');
    // Byte i is (i*131 + size) & 0xff. For size 300000 that starts 224, 99, so a shifted,
    // truncated or wrong-row download cannot compare equal.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + int(size)) & 0xff);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), size);
    file.close();

    // Re-reads the snapshot on each call and gathers the video files of every lesson with this
    // tchLessonId. All rows share the lesson, so only the difference from before isolates this
    // row's upload.
    const auto lessonFiles = [&] {
        QStringList files;
        for (const SchoolLesson& candidate : m_school->snapshot().lessons) {
            if (candidate.tchLessonId == lesson)
                files += candidate.videoFiles;
        }
        return files;
    };
    const QStringList before = lessonFiles();

    QDialog window;
    Ui_KLMaterialWidget form;
    form.setupUi(&window);
    KLVideoRecordDelegate delegate(&form);
    QCOMPARE(delegate.uploadNode().nodeName, QStringLiteral("China (Shanghai)"));
    // The delegate starts on the first node; the row's node is picked in the box before setupVideo
    // fills the queue, which must hold only the file written above.
    form.nodeCombox->setCurrentIndex(node);
    delegate.setupVideo();
    QCOMPARE(form.listWidget->count(), 1);
    form.btnUpload->click();
    // When uploading stops, the queue must be empty and the local recording deleted.
    QTRY_VERIFY_WITH_TIMEOUT(!delegate.isUploading(), waitMs);
    QCOMPARE(form.listWidget->count(), 0);
    QVERIFY(!QFile::exists(path));

    QStringList reported = lessonFiles();
    // removeOne drops one occurrence per earlier entry, so a repeated address would still be
    // counted as new.
    for (const QString& known : before)
        reported.removeOne(known);
    QCOMPARE(reported.size(), 1);
    const QString address = reported.first();
    const QString prefix = QStringLiteral("/tolvane-record/video/%1/").arg(lesson);
    // The branch follows the node the delegate actually used. For upyun, the folder is the key
    // with ".mp4" chopped off, escape makes the dots literal, and anchoredPattern requires the
    // whole address to match.
    if (delegate.uploadNode().nodeName == QLatin1String("upyun")) {
        // Upyun stores the file under a random name below one made from the key.
        const QRegularExpression stored(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(delegate.uploadNode().webUrl + "/dorn" + prefix + QString(name).chopped(4)) +
            QStringLiteral("/[0-9a-f]{32}\\.mp4")));
        QVERIFY2(stored.match(address).hasMatch(), qPrintable(address));
    } else {
        // Elsewhere the address is exactly webUrl, then /tolvane-record/video/<lesson>/, then the
        // file name.
        QCOMPARE(address, delegate.uploadNode().webUrl + prefix + name);
    }
    // Every node serves the recording at the address the school was given.
    QCOMPARE(download(address), content);
}

QTEST_MAIN(tst_RecordingUploadEnd2End)
#include "tst_recordinguploadend2end.moc"
