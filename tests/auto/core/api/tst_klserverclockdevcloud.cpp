#include "KLAppConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "RequestLog.h"
#include "SchoolFixture.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// KLAppConfig's server clock against devcloud's "serve/nowtime.json", with devcloud's clock shifted.
class tst_KLServerClockDevcloud : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void followsTheServerClock_data();
    void followsTheServerClock();
    void callsBeforeTheReplySendOneRequest();
    void retriesUntilTheServerAnswers();

private:
    SchoolFixture m_school;
    qint64 m_localNow = 0; // the injected local clock
};

void tst_KLServerClockDevcloud::initTestCase()
{
    QVERIFY(m_school.start());
    QVERIFY(KLHttpManager::instance()->addCaFile(m_school.server().caFile()));
    KLAppConfig::instance()->setClock([this] { return m_localNow; });
}

void tst_KLServerClockDevcloud::init()
{
    KLHttpApi::setBaseUrl(m_school.server().baseUrl());
    KLAppConfig::instance()->setRetryDelayMs(500);
    KLAppConfig::instance()->resetServerTime();
    m_school.server().setTimeOffsetSecs(0);
    m_school.server().requests().clear();
    m_localNow = 1000000;
}

void tst_KLServerClockDevcloud::cleanupTestCase()
{
    // As the program does at exit; it also closes the connections devcloud would wait for.
    KLHttpManager::instance()->dispose();
    KLAppConfig::instance()->setClock(nullptr);
    m_school.stop();
}

void tst_KLServerClockDevcloud::followsTheServerClock_data()
{
    QTest::addColumn<qint64>("offsetSecs");
    QTest::newRow("server on time") << qint64(0);
    QTest::newRow("server three days ahead") << qint64(3 * 24 * 3600);
    QTest::newRow("server a day behind") << qint64(-24 * 3600);
}

void tst_KLServerClockDevcloud::followsTheServerClock()
{
    QFETCH(qint64, offsetSecs);
    m_school.server().setTimeOffsetSecs(offsetSecs);
    KLAppConfig* config = KLAppConfig::instance();
    QSignalSpy changed(config, &KLAppConfig::onNowTimeChanged);

    const qint64 before = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;
    QCOMPARE(config->getNowTime(), qint64(0));
    QVERIFY(changed.wait(SchoolFixture::waitMs));
    const qint64 after = QDateTime::currentMSecsSinceEpoch() + offsetSecs * 1000;

    // The local clock stood still, so the clock reads what devcloud answered.
    const qint64 server = config->getNowTime();
    QVERIFY2(server >= before && server <= after,
             qPrintable(QStringLiteral("%1 not in [%2, %3]").arg(server).arg(before).arg(after)));
    // From then on it advances with the local clock, without asking again.
    m_localNow += 250;
    QCOMPARE(config->getNowTime(), server + 250);
    QCOMPARE(m_school.server().requests().forPath("/serve/nowtime.json").size(), 1);
}

void tst_KLServerClockDevcloud::callsBeforeTheReplySendOneRequest()
{
    KLAppConfig* config = KLAppConfig::instance();
    QSignalSpy changed(config, &KLAppConfig::onNowTimeChanged);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(config->getNowTime(), qint64(0));
    QVERIFY(changed.wait(SchoolFixture::waitMs));
    QVERIFY(config->getNowTime() > 0);
    const QList<RecordedRequest> requests = m_school.server().requests().forPath("/serve/nowtime.json");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("POST"));
    QVERIFY(requests.first().body.isEmpty());
}

void tst_KLServerClockDevcloud::retriesUntilTheServerAnswers()
{
    // First a server that hangs up on every connection: each request fails and is repeated by itself.
    QTcpServer hangUp;
    QVERIFY(hangUp.listen(QHostAddress::LocalHost));
    int attempts = 0;
    connect(&hangUp, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* socket = hangUp.nextPendingConnection()) {
            ++attempts;
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    KLHttpApi::setBaseUrl(QStringLiteral("https://127.0.0.1:%1/").arg(hangUp.serverPort()));
    KLAppConfig* config = KLAppConfig::instance();
    config->setRetryDelayMs(50);
    QSignalSpy changed(config, &KLAppConfig::onNowTimeChanged);
    QCOMPARE(config->getNowTime(), qint64(0));
    QTRY_VERIFY_WITH_TIMEOUT(attempts >= 3, SchoolFixture::waitMs);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(config->getNowTime(), qint64(0));

    // The retries go to whatever address the API has by then: devcloud answers the next one.
    KLHttpApi::setBaseUrl(m_school.server().baseUrl());
    QVERIFY(changed.wait(SchoolFixture::waitMs));
    QVERIFY(config->getNowTime() > 0);
    QCOMPARE(m_school.server().requests().forPath("/serve/nowtime.json").size(), 1);
}

QTEST_GUILESS_MAIN(tst_KLServerClockDevcloud)
#include "tst_klserverclockdevcloud.moc"
