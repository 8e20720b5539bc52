#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpManager.h"
#include "KLNetworkImagerViewer.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

// The cached network picture: its cache key, the cache hit, failures and shared downloads, the hosts it
// fetches from, and the picture on screen.
class tst_KLNetworkImagerViewer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void cacheKey_data();
    void cacheKey();
    void cachedFileShownWithoutRequest();
    void failedDownloadKeepsDefault();
    void concurrentViewersShareOneDownload();
    void appendedStyleWaitsForRefresh();
    void addressRule_data();
    void addressRule();
    void refusedAddressesAreNotFetched_data();
    void refusedAddressesAreNotFetched();
    void pictureIsPainted_data();
    void pictureIsPainted();

private:
    // A one-colour PNG of size at path.
    static bool writePicture(const QString& path, QColor colour, QSize size = QSize(40, 30));

    // Builds the style sheet the viewer is expected to carry; for example style(":/a.png", "x;")
    // gives border-image : url(:/a.png);x;.
    static QString style(const QString& picture, const QString& extra = QString())
    {
        return QStringLiteral("border-image : url(%1);%2").arg(picture, extra);
    }

    QTemporaryDir m_dir;
    TestTlsCertificate m_tls;
    TestHttpServer m_server;
    // Exchanges parked by the held route; each QPointer turns null if its exchange is destroyed.
    QList<QPointer<TestHttpExchange>> m_held;
};

void tst_KLNetworkImagerViewer::initTestCase()
{
    // Points the app data path into the temporary folder for the whole test run.
    KLConfig::setAppDataPathOverride(m_dir.path() + "/School/Student");
    m_tls = TestTlsCertificate::create(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl could not make a certificate");
    // Serves HTTPS with the certificate openssl made above; the next line tells the manager to
    // accept it.
    QVERIFY(m_server.startTls(m_tls.certificate, m_tls.key));
    KLHttpManager::instance()->addCaCertificates({m_tls.certificate});
    // The test server is the one download node; the picture host is elsewhere.
    KLDeployConfig::loadFromJson(QJsonObject{{"upyunPictureHost", "https://pics.example/tolvane"},
                                             {"downloadNodeHosts", QJsonArray{"127.0.0.1"}}});
    // Answers at once with a short body; the bytes do not need to be a real PNG for the style
    // checks.
    m_server.route("/a/avatar.png", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "PNG-A"); });
    // Never answers on its own: the exchange is stored so the test controls when the download
    // ends.
    m_server.route("/held/avatar.png", [this](const TestHttpRequest&, TestHttpExchange* e) { m_held << e; });
}

void tst_KLNetworkImagerViewer::init()
{
    m_server.clearRequests();
    m_held.clear();
}

void tst_KLNetworkImagerViewer::cacheKey_data()
{
    // Each row pairs two addresses that must map to different cache files, plus the suffix the
    // first address's file is expected to keep.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("otherUrl");
    QTest::addColumn<QString>("suffix");

    QTest::newRow("same last segment, other host") << "https://a.example/p/avatar.png"
                                                   << "https://b.example/p/avatar.png"
                                                   << ".png";
    QTest::newRow("same last segment, other folder") << "https://a.example/1/head.jpg"
                                                     << "https://a.example/2/head.jpg"
                                                     << ".jpg";
    QTest::newRow("other query") << "https://a.example/img?id=1"
                                 << "https://a.example/img?id=2"
                                 << "";
    // A %2F inside the last segment's extension yields no suffix at all.
    QTest::newRow("odd suffix dropped") << "https://a.example/x.p%2Fng"
                                        << "https://a.example/y.p%2Fng"
                                        << "";
}

void tst_KLNetworkImagerViewer::cacheKey()
{
    QFETCH(QString, url);
    QFETCH(QString, otherUrl);
    QFETCH(QString, suffix);

    // Expected rule: the file lies in KLConfig::tempPath and is named by the MD5 of the whole
    // address plus the suffix, so equal addresses always share a file and any difference in host,
    // folder or query gives another.
    const QString path = KLNetworkImagerViewer::cachePathFor(url);
    QVERIFY(path != KLNetworkImagerViewer::cachePathFor(otherUrl));
    QCOMPARE(path, KLNetworkImagerViewer::cachePathFor(url));
    QCOMPARE(QFileInfo(path).path(), KLConfig::tempPath());
    QCOMPARE(QFileInfo(path).fileName(), KLConfig::toMD5(url) + suffix);
}

void tst_KLNetworkImagerViewer::cachedFileShownWithoutRequest()
{
    const QString url = m_server.url("cached/pic.png");
    // Seeds the cache with a file at the address's cache path, so the viewer should use it without
    // asking the server.
    QFile cached(KLNetworkImagerViewer::cachePathFor(url));
    QVERIFY(cached.open(QIODevice::WriteOnly));
    cached.write("PNG");
    cached.close();
    KLNetworkImagerViewer viewer(nullptr);
    viewer.setDefaultUrl(":/default.png");
    viewer.setNetworkUrl(url);
    // getUrl reports the network address, not the cached path.
    QCOMPARE(viewer.getUrl(), url);
    QCOMPARE(viewer.styleSheet(), style(cached.fileName()));
    QVERIFY(!KLNetworkImagerViewer::isDownloading(url));
    // The server saw no request: a cache hit skips the download entirely.
    QCOMPARE(m_server.requests().size(), 0);
}

void tst_KLNetworkImagerViewer::failedDownloadKeepsDefault()
{
    // No route is set for this path, and the test expects the download to fail.
    const QString url = m_server.url("missing/pic.png");
    KLNetworkImagerViewer viewer(nullptr);
    viewer.setDefaultUrl(":/default.png");
    viewer.setNetworkUrl(url);
    // The download is already under way when setNetworkUrl returns.
    QVERIFY(KLNetworkImagerViewer::isDownloading(url));
    QTRY_VERIFY(!KLNetworkImagerViewer::isDownloading(url));
    // After the failure the default picture stays shown.
    QCOMPARE(viewer.styleSheet(), style(":/default.png"));
    // The next attempt asks again.
    viewer.setNetworkUrl(url);
    // A failure is not remembered: the second setNetworkUrl makes a second request.
    QTRY_COMPARE(m_server.requests().size(), 2);
    viewer.setNetworkUrl(QString()); // an empty address changes nothing
    QCOMPARE(viewer.styleSheet(), style(":/default.png"));
}

void tst_KLNetworkImagerViewer::concurrentViewersShareOneDownload()
{
    const QString url = m_server.url("held/avatar.png");
    KLNetworkImagerViewer first(nullptr);
    KLNetworkImagerViewer second(nullptr);
    first.setDefaultUrl(":/default.png");
    second.setDefaultUrl(":/default.png");
    // Three calls for one address are made while the first download is still held.
    first.setNetworkUrl(url);
    second.setNetworkUrl(url);
    first.setNetworkUrl(url); // a repeated call joins the same download as well
    // Only one exchange parks, so the second viewer and the repeated call joined the first
    // download instead of asking again.
    QTRY_COMPARE(m_held.size(), 1);
    // Until the held reply arrives, both viewers keep the default picture.
    QCOMPARE(second.styleSheet(), style(":/default.png"));
    // Releasing the single download should switch both viewers to the same cache file.
    m_held.first()->respond(200, "PNG-HELD");
    const QString cache = KLNetworkImagerViewer::cachePathFor(url);
    QTRY_COMPARE(first.styleSheet(), style(cache));
    QTRY_COMPARE(second.styleSheet(), style(cache));
    QCOMPARE(m_server.requests().size(), 1);
    QFile file(cache);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The cache file holds exactly the served body.
    QCOMPARE(file.readAll(), QByteArray("PNG-HELD"));
}

void tst_KLNetworkImagerViewer::appendedStyleWaitsForRefresh()
{
    KLNetworkImagerViewer viewer(nullptr);
    viewer.setDefaultUrl(":/one.png");
    // Appended CSS is only stored; the style sheet is not rebuilt until the next picture change.
    viewer.appendStyleCss("border-radius : 4px;");
    QCOMPARE(viewer.styleSheet(), style(":/one.png"));
    viewer.setDefaultUrl(":/two.png");
    // setDefaultUrl rebuilds the style with the stored CSS appended after the url part.
    QCOMPARE(viewer.styleSheet(), style(":/two.png", "border-radius : 4px;"));

    const QString url = m_server.url("a/avatar.png");
    viewer.setNetworkUrl(url);
    // A finished download also keeps the appended CSS.
    QTRY_COMPARE(viewer.styleSheet(), style(KLNetworkImagerViewer::cachePathFor(url), "border-radius : 4px;"));
}

bool tst_KLNetworkImagerViewer::writePicture(const QString& path, QColor colour, QSize size)
{
    // Returns false if saving fails, for example when the folder is missing.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image.save(path, "PNG");
}

void tst_KLNetworkImagerViewer::addressRule_data()
{
    // The rows expect isAllowedAddress, under the config set in addressRule, to accept only https
    // addresses with no user info whose host matches the picture host or a download node, ignoring
    // case and port.
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("picture host") << "https://pics.example/tolvane/a.png" << true;
    QTest::newRow("picture host in capitals") << "https://PICS.Example/a.png" << true;
    QTest::newRow("picture host, other port") << "https://pics.example:8443/a.png" << true;
    QTest::newRow("bare download node") << "https://cdn.example/poster.jpg" << true;
    QTest::newRow("download node given with a port") << "https://node2.example/poster.jpg" << true;
    QTest::newRow("http on the picture host") << "http://pics.example/a.png" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("data") << "data:image/png;base64,iVBORw0KGgo=" << false;
    QTest::newRow("foreign https host") << "https://evil.example/a.png" << false;
    // A configured host followed by more labels is a different host.
    QTest::newRow("configured host as a prefix") << "https://pics.example.evil.example/a.png" << false;
    // Here the real host comes after the @, so the address points elsewhere.
    QTest::newRow("user info before the host") << "https://pics.example@evil.example/a.png" << false;
    QTest::newRow("user info on the host") << "https://user@pics.example/a.png" << false;
    QTest::newRow("scheme-relative") << "//pics.example/a.png" << false;
    QTest::newRow("path only") << "/files/pictures/a.png" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_KLNetworkImagerViewer::addressRule()
{
    QFETCH(QString, url);
    QFETCH(bool, allowed);
    // Saves the deploy config and restores it before QCOMPARE, because a failing comparison
    // returns at once and would otherwise leave this config in place for later tests.
    const KLDeployConfig before = KLDeployConfig::current();
    KLDeployConfig::loadFromJson(QJsonObject{{"upyunPictureHost", "https://pics.example/tolvane"},
                                             {"downloadNodeHosts", QJsonArray{"cdn.example", "node2.example:444"}}});
    const bool result = KLNetworkImagerViewer::isAllowedAddress(url);
    KLDeployConfig::loadFromJson(QJsonObject{{"upyunPictureHost", before.upyunPictureHost()},
                                             {"downloadNodeHosts", QJsonArray::fromStringList(before.downloadNodeHosts())}});
    QCOMPARE(result, allowed);
}

void tst_KLNetworkImagerViewer::refusedAddressesAreNotFetched_data()
{
    QTest::addColumn<QString>("url");
    // The rows aim at the test server's real port, so any address that wrongly got through would
    // reach the server and show up in the request count.
    const QString port = QString::number(QUrl(m_server.baseUrl()).port());
    QTest::newRow("http to the download node") << "http://127.0.0.1:" + port + "/a/avatar.png";
    QTest::newRow("file") << "file:///etc/passwd";
    QTest::newRow("javascript") << "javascript:alert(document.cookie)";
    // localhost is the same machine but not the configured host 127.0.0.1.
    QTest::newRow("foreign https host") << "https://localhost:" + port + "/a/avatar.png";
    QTest::newRow("user info") << "https://x@127.0.0.1:" + port + "/a/avatar.png";
    // cachePathFor hashes the address, so even a 100 KB address gives a short file name that
    // writePicture can create.
    QTest::newRow("100 KB address") << "https://evil.example/" + QString(100 * 1024, QLatin1Char('a'));
}

void tst_KLNetworkImagerViewer::refusedAddressesAreNotFetched()
{
    QFETCH(QString, url);
    // Even a file already at the address's cache path is not shown for a refused address.
    QVERIFY(writePicture(KLNetworkImagerViewer::cachePathFor(url), Qt::red));
    KLNetworkImagerViewer viewer(nullptr);
    viewer.setDefaultUrl(":/default.png");
    viewer.setNetworkUrl(url);
    QCOMPARE(viewer.getUrl(), url);
    // The address is kept for getUrl, but the default picture stays shown.
    QCOMPARE(viewer.styleSheet(), style(":/default.png"));
    QVERIFY(!KLNetworkImagerViewer::isDownloading(url));
    // A later allowed address is fetched and shown as ever, and its request is the only one made.
    const QString allowed = m_server.url("a/avatar.png");
    // Removes any cache file left by earlier tests, so this address really is downloaded.
    QFile::remove(KLNetworkImagerViewer::cachePathFor(allowed));
    viewer.setNetworkUrl(allowed);
    QTRY_COMPARE(viewer.styleSheet(), style(KLNetworkImagerViewer::cachePathFor(allowed)));
    // Only the allowed address reached the server; init cleared any earlier requests.
    QCOMPARE(m_server.requests().size(), 1);
}

void tst_KLNetworkImagerViewer::pictureIsPainted_data()
{
    QTest::addColumn<QString>("source"); // "download", "local file" or "default"
    QTest::newRow("downloaded picture") << "download";
    QTest::newRow("local file") << "local file";
    QTest::newRow("default picture") << "default";
}

void tst_KLNetworkImagerViewer::pictureIsPainted()
{
    QFETCH(QString, source);
    const QString picture = m_dir.filePath("blue.png");
    const QString grey = m_dir.filePath("grey.png");
    // Blue is the picture expected on screen; grey is a fallback that must not show.
    QVERIFY(writePicture(picture, QColor(0, 0, 255)));
    QVERIFY(writePicture(grey, QColor(128, 128, 128)));
    QWidget host;
    host.resize(200, 200);
    auto* viewer = new KLNetworkImagerViewer(&host);
    // The viewer spans x 20 to 99 and y 20 to 79 inside the 200 by 200 host.
    viewer->setGeometry(20, 20, 80, 60);
    if (source == QLatin1String("default")) {
        viewer->setDefaultUrl(picture);
    } else if (source == QLatin1String("local file")) {
        viewer->setDefaultUrl(grey);
        viewer->setLocalFilePath(picture);
    } else {
        const QString url = m_server.url("painted/blue.png");
        QFile served(picture);
        QVERIFY(served.open(QIODevice::ReadOnly));
        const QByteArray bytes = served.readAll();
        // Serves the blue PNG's real bytes, because this test paints the downloaded file.
        m_server.route("/painted/blue.png", [bytes](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, bytes); });
        QFile::remove(KLNetworkImagerViewer::cachePathFor(url));
        viewer->setDefaultUrl(grey);
        viewer->setNetworkUrl(url);
        // Waits for the download to end before showing the host, so the grab sees the final
        // picture.
        QTRY_VERIFY(!KLNetworkImagerViewer::isDownloading(url));
    }
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // The picture covers the viewer, stretched; the host around it is untouched.
    const QImage shot = host.grab().toImage();
    // These points sit near the top-left corner, the centre and the bottom-right corner, all
    // inside 20 to 99 by 20 to 79.
    for (const QPoint& point : {QPoint(22, 22), QPoint(60, 50), QPoint(97, 77)})
        QCOMPARE(QColor(shot.pixel(point)), QColor(0, 0, 255));
    // Points outside the viewer's rectangle must not be blue.
    QVERIFY(QColor(shot.pixel(10, 10)) != QColor(0, 0, 255));
    QVERIFY(QColor(shot.pixel(110, 50)) != QColor(0, 0, 255));
}

QTEST_MAIN(tst_KLNetworkImagerViewer)
#include "tst_klnetworkimagerviewer.moc"
