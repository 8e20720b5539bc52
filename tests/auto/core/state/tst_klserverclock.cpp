/*
 * Tests KLAppConfig's server clock against a local TestHttpServer whose nowtime route never
 * answers by itself; each request waits in m_pending until a test responds. setClock replaces the
 * local clock with m_localNow, so the expected time is the reply plus whatever the test adds to
 * m_localNow. setRetryDelayMs shortens the wait before a failed request is sent again. init resets
 * the server time and clears the recorded requests, so each test starts with the clock unset and
 * no request in flight.
 */
#include "KLAppConfig.h"
#include "KLHttpApi.h"
#include "TestHttpServer.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

// The server clock: one request for many callers, the local clock advancing it, and the retries.
class tst_KLServerClock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void oneRequestThenAdvancedByLocalClock();
    void replies_data();
    void replies();
    void failureRetriedWithoutCaller();

private:
    TestHttpServer m_server;
    // Held through QPointer so that an exchange destroyed by the server reads as null instead of
    // dangling.
    QList<QPointer<TestHttpExchange>> m_pending; // requests not answered yet
    // Fake local time, in the same unit as nowtimems. Tests only move it forward.
    qint64 m_localNow = 1000000;
};

void tst_KLServerClock::initTestCase()
{
    QVERIFY(m_server.start());
    KLHttpApi::setBaseUrl(m_server.baseUrl());
    // Parks every request unanswered, so the test decides when each reply comes and with what
    // status and body.
    m_server.route("/serve/nowtime.json", [this](const TestHttpRequest&, TestHttpExchange* e) { m_pending << e; });
    KLAppConfig::instance()->setClock([this] { return m_localNow; });
    KLAppConfig::instance()->setRetryDelayMs(10);
}

void tst_KLServerClock::init()
{
    KLAppConfig::instance()->resetServerTime();
    m_server.clearRequests();
    m_pending.clear();
}

void tst_KLServerClock::cleanupTestCase()
{
    KLAppConfig::instance()->resetServerTime();
    KLAppConfig::instance()->setClock(nullptr);
}

void tst_KLServerClock::oneRequestThenAdvancedByLocalClock()
{
    KLAppConfig* config = KLAppConfig::instance();
    QSignalSpy changed(config, &KLAppConfig::onNowTimeChanged);
    // Every call before a reply returns 0 and shares the single request already in flight.
    QCOMPARE(config->getNowTime(), 0);
    QCOMPARE(config->getNowTime(), 0);
    QCOMPARE(config->getNowTime(), 0);
    QTRY_COMPARE(m_pending.size(), 1);
    QCOMPARE(m_server.requests().first().method, QByteArray("POST"));
    QCOMPARE(m_server.requests().first().body, QByteArray());

    const qint64 replyAt = m_localNow;
    // 5000.7 is cut to 5000, and the local time at the reply is the reference, so 250 later gives
    // 5000 + 250 = 5250.
    m_pending.first()->respond(200, "{\"status\":\"1\",\"data\":{\"nowtimems\":5000.7}}");
    QVERIFY(changed.wait());
    m_localNow = replyAt + 250;
    QCOMPARE(config->getNowTime(), 5250);
    // No second request: once set, the clock only advances by the local clock.
    QCOMPARE(m_server.requests().size(), 1);
}

void tst_KLServerClock::replies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("expected"); // 0: the clock stays unset

    QTest::newRow("integer ms") << QByteArray("{\"data\":{\"nowtimems\":1700000000123}}") << qint64(1700000000123);
    // A numeric status of 0 is still accepted, because only data.nowtimems decides.
    QTest::newRow("status not looked at") << QByteArray("{\"status\":0,\"data\":{\"nowtimems\":42}}") << qint64(42);
    QTest::newRow("no data") << QByteArray("{\"status\":\"1\"}") << qint64(0);
    QTest::newRow("nowtimems as text") << QByteArray("{\"data\":{\"nowtimems\":\"42\"}}") << qint64(0);
    // 1e300 is far beyond the qint64 range, so the clock stays unset instead of taking a wrapped
    // value.
    QTest::newRow("out of range") << QByteArray("{\"data\":{\"nowtimems\":1e300}}") << qint64(0);
}

void tst_KLServerClock::replies()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, expected);

    KLAppConfig* config = KLAppConfig::instance();
    QSignalSpy changed(config, &KLAppConfig::onNowTimeChanged);
    config->getNowTime();
    QTRY_COMPARE(m_pending.size(), 1);
    m_pending.first()->respond(200, body);
    // onNowTimeChanged is emitted even for replies that leave the clock unset, so the wait ends in
    // every row.
    QVERIFY(changed.wait());
    QCOMPARE(config->getNowTime(), expected);
    // An unset clock asks again on the next call; a set one never does.
    QTRY_COMPARE(m_pending.size(), expected == 0 ? 2 : 1);
}

void tst_KLServerClock::failureRetriedWithoutCaller()
{
    KLAppConfig* config = KLAppConfig::instance();
    QSignalSpy changed(config, &KLAppConfig::onNowTimeChanged);
    QCOMPARE(config->getNowTime(), 0);
    QTRY_COMPARE(m_pending.size(), 1);
    m_pending.first()->respond(500, "{}");
    // No caller asks again: the retry timer sends the second request.
    QTRY_COMPARE(m_pending.size(), 2);
    // A 500 reply emits no change, unlike the unusable 200 replies in replies().
    QCOMPARE(changed.count(), 0);
    m_pending.last()->respond(200, "{\"data\":{\"nowtimems\":77}}");
    QVERIFY(changed.wait());
    QCOMPARE(config->getNowTime(), 77);
}

QTEST_GUILESS_MAIN(tst_KLServerClock)
#include "tst_klserverclock.moc"
