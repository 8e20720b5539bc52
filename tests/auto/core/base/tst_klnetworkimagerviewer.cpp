#include "KLConfig.h"
#include "KLHttpManager.h"
#include "KLNetworkImagerViewer.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

// The cached network picture: its cache key, the cache hit, failures and shared downloads.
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

private:
    static QString style(const QString& picture, const QString& extra = QString())
    {
        return QStringLiteral("border-image : url(%1);%2").arg(picture, extra);
    }

    QTemporaryDir m_dir;
    TestTlsCertificate m_tls;
    TestHttpServer m_server;
    QList<QPointer<TestHttpExchange>> m_held;
};

void tst_KLNetworkImagerViewer::initTestCase()
{
    KLConfig::setAppDataPathOverride(m_dir.path() + "/School/Student");
    m_tls = TestTlsCertificate::create(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl could not make a certificate");
    QVERIFY(m_server.startTls(m_tls.certificate, m_tls.key));
    KLHttpManager::instance()->addCaCertificates({m_tls.certificate});
    m_server.route("/a/avatar.png", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "PNG-A"); });
    m_server.route("/held/avatar.png", [this](const TestHttpRequest&, TestHttpExchange* e) { m_held << e; });
}

void tst_KLNetworkImagerViewer::init()
{
    m_server.clearRequests();
    m_held.clear();
}

void tst_KLNetworkImagerViewer::cacheKey_data()
{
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
    QTest::newRow("odd suffix dropped") << "https://a.example/x.p%2Fng"
                                        << "https://a.example/y.p%2Fng"
                                        << "";
}

void tst_KLNetworkImagerViewer::cacheKey()
{
    QFETCH(QString, url);
    QFETCH(QString, otherUrl);
    QFETCH(QString, suffix);

    const QString path = KLNetworkImagerViewer::cachePathFor(url);
    QVERIFY(path != KLNetworkImagerViewer::cachePathFor(otherUrl));
    QCOMPARE(path, KLNetworkImagerViewer::cachePathFor(url));
    QCOMPARE(QFileInfo(path).path(), KLConfig::tempPath());
    QCOMPARE(QFileInfo(path).fileName(), KLConfig::toMD5(url) + suffix);
}

void tst_KLNetworkImagerViewer::cachedFileShownWithoutRequest()
{
    const QString url = m_server.url("cached/pic.png");
    QFile cached(KLNetworkImagerViewer::cachePathFor(url));
    QVERIFY(cached.open(QIODevice::WriteOnly));
    cached.write("PNG");
    cached.close();
    KLNetworkImagerViewer viewer(nullptr);
    viewer.setDefaultUrl(":/default.png");
    viewer.setNetworkUrl(url);
    QCOMPARE(viewer.getUrl(), url);
    QCOMPARE(viewer.styleSheet(), style(cached.fileName()));
    QVERIFY(!KLNetworkImagerViewer::isDownloading(url));
    QCOMPARE(m_server.requests().size(), 0);
}

void tst_KLNetworkImagerViewer::failedDownloadKeepsDefault()
{
    const QString url = m_server.url("missing/pic.png");
    KLNetworkImagerViewer viewer(nullptr);
    viewer.setDefaultUrl(":/default.png");
    viewer.setNetworkUrl(url);
    QVERIFY(KLNetworkImagerViewer::isDownloading(url));
    QTRY_VERIFY(!KLNetworkImagerViewer::isDownloading(url));
    QCOMPARE(viewer.styleSheet(), style(":/default.png"));
    // The next attempt asks again.
    viewer.setNetworkUrl(url);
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
    first.setNetworkUrl(url);
    second.setNetworkUrl(url);
    first.setNetworkUrl(url); // a repeated call joins the same download as well
    QTRY_COMPARE(m_held.size(), 1);
    QCOMPARE(second.styleSheet(), style(":/default.png"));
    m_held.first()->respond(200, "PNG-HELD");
    const QString cache = KLNetworkImagerViewer::cachePathFor(url);
    QTRY_COMPARE(first.styleSheet(), style(cache));
    QTRY_COMPARE(second.styleSheet(), style(cache));
    QCOMPARE(m_server.requests().size(), 1);
    QFile file(cache);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("PNG-HELD"));
}

void tst_KLNetworkImagerViewer::appendedStyleWaitsForRefresh()
{
    KLNetworkImagerViewer viewer(nullptr);
    viewer.setDefaultUrl(":/one.png");
    viewer.appendStyleCss("border-radius : 4px;");
    QCOMPARE(viewer.styleSheet(), style(":/one.png"));
    viewer.setDefaultUrl(":/two.png");
    QCOMPARE(viewer.styleSheet(), style(":/two.png", "border-radius : 4px;"));

    const QString url = m_server.url("a/avatar.png");
    viewer.setNetworkUrl(url);
    QTRY_COMPARE(viewer.styleSheet(), style(KLNetworkImagerViewer::cachePathFor(url), "border-radius : 4px;"));
}

QTEST_MAIN(tst_KLNetworkImagerViewer)
#include "tst_klnetworkimagerviewer.moc"
