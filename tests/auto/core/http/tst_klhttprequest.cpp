/*
 * Drives KLHttpManager and KLHttpApi requests against local TestHttpServer instances and checks
 * two things: what reaches each server, and which outcome signals each request emits. initTestCase
 * registers every route once. m_server stands for the API's base URL, because init points
 * KLHttpApi at it before every test, while m_otherServer plays a foreign host. Each test hands a
 * fresh request to run, which waits for the request to delete itself and returns the emissions it
 * recorded. cleanup clears the token and the self record so no row leaks login state into the
 * next, and the slots run in declaration order, which disposeIsFinal relies on.
 */
#include "Connections.h"
#include "KLAppConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"
#include "TestHttpServer.h"
#include "TestTlsCertificate.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The request layer against a local server: common headers, the token's reach, bodies and the
// outcome signals of every failure kind.
class tst_KLHttpRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void headers_data();
    void headers();
    void tokenOnlyToApiHost();
    void noRedirectFollowed();
    void outcomes_data();
    void outcomes();
    void refusedConnection();
    void tlsFailureReportedOnce();
    void newConnectionSendsWithoutWaiting();
    void timeoutAbortsReply();
    void quitReportsQuitOnly();
    void bodyWithNul();
    void userDataTravels();
    void pleaseLogInDropsTheTokenItCarried_data();
    void pleaseLogInDropsTheTokenItCarried();
    void disposeIsFinal(); // last: the manager has no network access afterwards

private:
    // Holds the argument list of each onSuccess and onFail emission in order, plus how often
    // onQuit and onFinish fired; an onFail entry is compared as {type, code, message}.
    struct Outcome
    {
        QList<QVariantList> success;
        QList<QVariantList> fail;
        int quit = 0;
        int finish = 0;
    };
    // Runs the request to its onFinish (and its deletion) and collects what it emitted.
    static Outcome run(KLHttpRequest* request);

    TestHttpServer m_server;
    TestHttpServer m_otherServer;
    QByteArray m_envelope; // what "/envelope.json" answers
    QTemporaryDir m_dir;
    TestTlsCertificate m_tls;
};

// The spies are attached only here, so anything the request emitted before run was called is lost;
// callers pass a request straight after creating it, before returning to the event loop. Waiting
// on destroyed rather than onFinish also checks that every path ends with the request deleting
// itself.
tst_KLHttpRequest::Outcome tst_KLHttpRequest::run(KLHttpRequest* request)
{
    Outcome outcome;
    QSignalSpy success(request, &KLHttpRequest::onSuccess);
    QSignalSpy fail(request, &KLHttpRequest::onFail);
    QSignalSpy quit(request, &KLHttpRequest::onQuit);
    QSignalSpy finish(request, &KLHttpRequest::onFinish);
    QSignalSpy destroyed(request, &QObject::destroyed);
    // The wait spins the event loop, which is what lets the reply progress at all; after 10 s the
    // test only warns and then fails on the counts.
    if (!destroyed.wait(10000))
        qWarning("request did not end");
    outcome.success = success;
    outcome.fail = fail;
    outcome.quit = quit.count();
    outcome.finish = finish.count();
    return outcome;
}

void tst_KLHttpRequest::initTestCase()
{
    QVERIFY(m_server.start());
    QVERIFY(m_otherServer.start());
    // Made once and shared by both TLS tests; nothing trusts it until a test passes it to
    // addCaCertificates.
    m_tls = TestTlsCertificate::create(m_dir.path());
    QVERIFY2(!m_tls.isNull(), "openssl could not make a certificate");
    // The same "{}" handler serves both hosts, so in the token checks only the host differs
    // between calls.
    auto json = [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "{}"); };
    m_server.route("/echo.json", json);
    m_server.route("/serve/course/file/getmaterial.json", json);
    m_otherServer.route("/echo.json", json);
    m_server.route("/empty.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, ""); });
    m_server.route("/text.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "<html>"); });
    m_server.route("/array.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "[1,2]"); });
    m_server.route("/missing.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(404, "{}"); });
    m_server.route("/broken.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(500, "{}"); });
    m_server.route("/nul.json", [](const TestHttpRequest&, TestHttpExchange* e) {
        // The explicit length of 11 keeps the bytes after the NUL, which the C-string constructor
        // would drop at the first zero byte.
        e->respond(200, QByteArray("{\"a\":\"x\0y\"}", 11));
    });
    // Answers 302 with a Location on the other server; noRedirectFollowed passes only if that
    // second server never gets a call.
    m_server.route("/moved.json", [this](const TestHttpRequest&, TestHttpExchange* e) {
        e->respond(302, "{}", {{"Location", m_otherServer.url("echo.json").toLatin1()}});
    });
    // Never responds, so a request here stays open until it times out or is quit.
    m_server.route("/silent.json", [](const TestHttpRequest&, TestHttpExchange*) {});
    // Both hosts answer from m_envelope, which each pleaseLogIn row sets before its request goes
    // out.
    const auto envelope = [this](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, m_envelope); };
    m_server.route("/envelope.json", envelope);
    m_otherServer.route("/envelope.json", envelope);
    // A short poll lets the 50 ms timeout in timeoutAbortsReply be noticed soon after it expires.
    KLHttpManager::instance()->setTimeoutPollIntervalMs(20);
}

void tst_KLHttpRequest::init()
{
    // Reset before every test because KLHttpApi::getUrl builds on this base, and
    // tokenOnlyToApiHost treats this server as the API's host.
    KLHttpApi::setBaseUrl(m_server.baseUrl());
    m_server.clearRequests();
    m_otherServer.clearRequests();
}

void tst_KLHttpRequest::cleanup()
{
    // Both are process-wide state; without this a row's token or role would shape the next test's
    // headers.
    KLHttpApi::setToken(QString());
    KLAppConfig::instance()->setSelfInfo(KLAppUserInfo());
}

void tst_KLHttpRequest::headers_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("get");
    QTest::addColumn<QByteArray>("language");

    // Role -1 is the value of a fresh KLAppUserInfo; only the role 0 row expects "en-us" as the
    // language header, every other row "zh-cn".
    QTest::newRow("role unset, no token, POST") << -1 << QString() << false << QByteArray("zh-cn");
    QTest::newRow("teacher with token, POST") << 0 << QStringLiteral("tok-1") << false << QByteArray("en-us");
    QTest::newRow("student with token, GET") << 1 << QStringLiteral("tok-2") << true << QByteArray("zh-cn");
    // A non-ASCII token must arrive as its UTF-8 bytes.
    QTest::newRow("staff with non-ASCII token, POST") << 3 << QStringLiteral("tök") << false << QByteArray("zh-cn");
}

void tst_KLHttpRequest::headers()
{
    QFETCH(int, role);
    QFETCH(QString, token);
    QFETCH(bool, get);
    QFETCH(QByteArray, language);

    KLAppUserInfo self;
    self.role = role;
    KLAppConfig::instance()->setSelfInfo(self);
    KLHttpApi::setToken(token);
    const QString url = KLHttpApi::getUrl(QStringLiteral("echo.json"));
    // The body holds a non-ASCII letter so a POST must carry it as UTF-8.
    const QString body = QStringLiteral("{\"a\":\"ü\"}");
    const Outcome out =
        run(get ? KLHttpManager::instance()->get(url, 30000) : KLHttpManager::instance()->post(url, body, 30000));
    QCOMPARE(out.success.size(), 1);

    QCOMPARE(m_server.requests().size(), 1);
    const TestHttpRequest r = m_server.requests().first();
    QCOMPARE(r.method, get ? QByteArray("GET") : QByteArray("POST"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(r.header("Client-Version"), QByteArray("1000"));
    QCOMPARE(r.header("language"), language);
    // hasHeader separates an empty Auth-Token from none at all: with no token the header must be
    // absent, and the value check then compares against empty bytes.
    QCOMPARE(r.hasHeader("Auth-Token"), !token.isEmpty());
    QCOMPARE(r.header("Auth-Token"), token.toUtf8());
    // A GET sends no body even though the same body string was built.
    QCOMPARE(r.body, get ? QByteArray() : body.toUtf8());
}

// Only the call to m_server may carry the token; both calls to m_otherServer, one by URL and one
// by POST, must go out without it.
void tst_KLHttpRequest::tokenOnlyToApiHost()
{
    KLHttpApi::setToken(QStringLiteral("secret-token"));
    QCOMPARE(run(KLHttpApi::requestByUrl(m_server.url(QStringLiteral("echo.json")))).success.size(), 1);
    QCOMPARE(run(KLHttpApi::requestByUrl(m_otherServer.url(QStringLiteral("echo.json")))).success.size(), 1);
    QCOMPARE(run(KLHttpApi::requestByPost(m_otherServer.url(QStringLiteral("echo.json")), {})).success.size(), 1);
    QCOMPARE(m_server.requests().first().header("Auth-Token"), QByteArray("secret-token"));
    QCOMPARE(m_otherServer.requests().size(), 2);
    for (const TestHttpRequest& r : m_otherServer.requests())
        QVERIFY2(!r.hasHeader("Auth-Token"), "the token left the API's host");
}

// The redirect must neither be followed nor take the token along; with no call reaching
// m_otherServer, neither can happen, and the request still ends with one onFinish.
void tst_KLHttpRequest::noRedirectFollowed()
{
    KLHttpApi::setToken(QStringLiteral("secret-token"));
    const Outcome out = run(KLHttpApi::requestByUrl(m_server.url(QStringLiteral("moved.json"))));
    QCOMPARE(out.finish, 1);
    QCOMPARE(m_otherServer.requests().size(), 0);
}

void tst_KLHttpRequest::outcomes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("errType");
    QTest::addColumn<int>("errCode");
    QTest::addColumn<QString>("err");

    QTest::newRow("{}") << "echo.json" << true << 0 << 0 << QString();
    // A JSON array counts as success, so the body need not be an object; a 200 whose body is not
    // JSON at all fails with type 0 and code -333.
    QTest::newRow("JSON array") << "array.json" << true << 0 << 0 << QString();
    QTest::newRow("empty 200") << "empty.json" << false << 0 << -333 << "json parse error !";
    QTest::newRow("HTML 200") << "text.json" << false << 0 << -333 << "json parse error !";
    // HTTP errors carry the status itself as the code under type 1, e.g. 404 here and 500 below.
    QTest::newRow("404") << "missing.json" << false << 1 << 404 << "network error !";
    QTest::newRow("500") << "broken.json" << false << 1 << 500 << "network error !";
}

void tst_KLHttpRequest::outcomes()
{
    QFETCH(QString, path);
    QFETCH(bool, ok);
    QFETCH(int, errType);
    QFETCH(int, errCode);
    QFETCH(QString, err);

    // Every row posts an empty body, so only the path changes between rows.
    const Outcome out = run(KLHttpApi::requestByPost(m_server.url(path), {}));
    QCOMPARE(out.finish, 1);
    QCOMPARE(out.quit, 0);
    if (ok) {
        QCOMPARE(out.success.size(), 1);
        QCOMPARE(out.fail.size(), 0);
        return;
    }
    QCOMPARE(out.success.size(), 0);
    QCOMPARE(out.fail.size(), 1);
    // onFail's arguments are compared in emission order: type, code, message.
    QCOMPARE(out.fail.first(), (QVariantList{errType, errCode, err}));
}

void tst_KLHttpRequest::refusedConnection()
{
    // Listening on port 0 picks a free port, and closing it at once leaves nothing behind it, so
    // the connection is refused; with no HTTP status the expected code is 0.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const Outcome out = run(KLHttpApi::requestByUrl(QStringLiteral("http://127.0.0.1:%1/x.json").arg(port)));
    QCOMPARE(out.fail, (QList<QVariantList>{{1, 0, QStringLiteral("network error !")}}));
    QCOMPARE(out.finish, 1);
}

void tst_KLHttpRequest::tlsFailureReportedOnce()
{
    // A server whose certificate nobody trusts.
    TestHttpServer tlsServer;
    QVERIFY(tlsServer.startTls(m_tls.certificate, m_tls.key));
    tlsServer.route("/echo.json", [](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "{}"); });
    const Outcome out = run(KLHttpApi::requestByUrl(tlsServer.url(QStringLiteral("echo.json"))));
    // The handshake fails, so the server logs no request and onFail fires exactly once, with type
    // 2 and code -1000.
    QCOMPARE(out.fail, (QList<QVariantList>{{2, -1000, QStringLiteral("ssl error !")}}));
    QCOMPARE(out.success.size(), 0);
    QCOMPARE(out.finish, 1);
    QCOMPARE(tlsServer.requests().size(), 0);

    // Trusted through the manager's extra CA list, the same server answers.
    KLHttpManager::instance()->addCaCertificates({m_tls.certificate});
    const Outcome trusted = run(KLHttpApi::requestByUrl(tlsServer.url(QStringLiteral("echo.json"))));
    QCOMPARE(trusted.success.size(), 1);
}

void tst_KLHttpRequest::newConnectionSendsWithoutWaiting()
{
    // This server closes every connection after its answer, so each call comes on a connection of its own:
    // by the time the call's head arrives, that connection must send without Nagle's algorithm, or its body
    // waits for the server to acknowledge the head.
    TestHttpServer tlsServer;
    QVERIFY(tlsServer.startTls(m_tls.certificate, m_tls.key));
    KLHttpManager::instance()->addCaCertificates({m_tls.certificate});
    // Snapshots are taken inside the handler, while the client's connection is still open.
    QList<Connections> seen;
    tlsServer.route("/echo.json", [&seen, &tlsServer](const TestHttpRequest&, TestHttpExchange* e) {
        seen << connectionsTo(tlsServer.serverPort());
        e->respond(200, "{}");
    });
    // Two calls, so the second must also open and set up a fresh connection, since the server
    // closed the first.
    for (int call = 0; call < 2; ++call) {
        const Outcome out = run(KLHttpManager::instance()->post(tlsServer.url(QStringLiteral("echo.json")), "{}", 30000));
        QCOMPARE(out.success.size(), 1);
    }
    QCOMPARE(seen.size(), 2);
    for (const Connections& each : qAsConst(seen)) {
        QVERIFY(each.open >= 1);
        // Every open connection to the port must have Nagle's algorithm off, not just one of them.
        QCOMPARE(each.withoutNagle, each.open);
    }
}

void tst_KLHttpRequest::timeoutAbortsReply()
{
    // A 50 ms timeout on a route that never answers.
    KLHttpRequest* request = KLHttpManager::instance()->post(m_server.url(QStringLiteral("silent.json")), {}, 50);
    // QPointer because the reply may be deleted along with the request; the spy is attached before
    // run so the abort's finished signal is counted.
    QPointer<QNetworkReply> reply = request->getReply();
    QSignalSpy aborted(reply.data(), &QNetworkReply::finished);
    const Outcome out = run(request);
    // A timeout reports type 3 and code -10000.
    QCOMPARE(out.fail, (QList<QVariantList>{{3, -10000, QStringLiteral("http timeout !")}}));
    QCOMPARE(out.finish, 1);
    QCOMPARE(aborted.count(), 1); // the reply was aborted, not left running
}

void tst_KLHttpRequest::quitReportsQuitOnly()
{
    // The spies are made here instead of in run because they must exist before quit() is called.
    KLHttpRequest* request = KLHttpApi::requestByUrl(m_server.url(QStringLiteral("silent.json")));
    QSignalSpy quit(request, &KLHttpRequest::onQuit);
    QSignalSpy finish(request, &KLHttpRequest::onFinish);
    QSignalSpy fail(request, &KLHttpRequest::onFail);
    QSignalSpy success(request, &KLHttpRequest::onSuccess);
    QSignalSpy destroyed(request, &QObject::destroyed);
    // Waits until the call has reached the server, so quit interrupts a request in flight rather
    // than one not yet sent.
    QTRY_COMPARE(m_server.requests().size(), 1);
    request->quit();
    QVERIFY(destroyed.wait());
    // A quit emits onQuit and onFinish but neither onSuccess nor onFail.
    QCOMPARE(quit.count(), 1);
    QCOMPARE(finish.count(), 1);
    QCOMPARE(fail.count(), 0);
    QCOMPARE(success.count(), 0);
}

void tst_KLHttpRequest::bodyWithNul()
{
    KLHttpRequest* request = KLHttpApi::requestByUrl(m_server.url(QStringLiteral("nul.json")));
    QSignalSpy bytes(request, &KLHttpRequest::onSuccessByte);
    const Outcome out = run(request);
    QCOMPARE(out.success.size(), 1);
    // The text given to onSuccess stops at the NUL: of the 11 bytes only the first seven survive,
    // while onSuccessByte carries all 11.
    QCOMPARE(out.success.first().first().toString(), QStringLiteral("{\"a\":\"x"));
    QCOMPARE(bytes.count(), 1);
    QCOMPARE(bytes.first().first().toByteArray(), QByteArray("{\"a\":\"x\0y\"}", 11));
}

void tst_KLHttpRequest::userDataTravels()
{
    KLHttpRequest* request = KLHttpApi::getMaterialInfo(7);
    // The value is read inside the onSuccess handler, so it must still be set while the request
    // emits, before it deletes itself.
    request->setUserData(42);
    QVariant seen;
    connect(request, &KLHttpRequest::onSuccess, this, [&seen, request] { seen = request->getUserData(); });
    run(request);
    QCOMPARE(seen, QVariant(42));
}

void tst_KLHttpRequest::pleaseLogInDropsTheTokenItCarried_data()
{
    QTest::addColumn<QByteArray>("envelope");
    QTest::addColumn<bool>("otherHost");         // sent to another host than the API's: no token carried
    QTest::addColumn<QString>("loginMeanwhile"); // a token set while the request is under way
    QTest::addColumn<QString>("tokenAfter");

    // The token is cleared only by this envelope, with status as the string "-1", arriving from
    // the API's host, with no newer token set; each later row changes one of these conditions and
    // keeps the token.
    const QByteArray pleaseLogIn = R"({"status":"-1","msg":"please log in","data":{}})";
    QTest::newRow("please log in") << pleaseLogIn << false << QString() << QString();
    // The request went out carrying tok-old, so its reply must not undo the later login.
    QTest::newRow("please log in, a new login meanwhile") << pleaseLogIn << false << "tok-new"
                                                          << "tok-new";
    // A request to another host carried no token, so its answer cannot end the session.
    QTest::newRow("please log in from another host") << pleaseLogIn << true << QString() << "tok-old";
    // -1 as a JSON number is not the string "-1" and leaves the token alone.
    QTest::newRow("status -1 as a number")
        << QByteArray(R"({"status":-1,"msg":"","data":{}})") << false << QString() << "tok-old";
    QTest::newRow("turned down") << QByteArray(R"({"status":"0","msg":"wrong","data":{}})") << false << QString()
                                 << "tok-old";
    QTest::newRow("done") << QByteArray(R"({"status":"1","msg":"","data":{}})") << false << QString() << "tok-old";
}

// The API's "please log in" ends the session the token stood for: the caller still gets the reply as a
// success (and shows its "msg"), and the token is gone by then, so the next step logs in again instead
// of earning the same answer for good.
void tst_KLHttpRequest::pleaseLogInDropsTheTokenItCarried()
{
    QFETCH(QByteArray, envelope);
    QFETCH(bool, otherHost);
    QFETCH(QString, loginMeanwhile);
    QFETCH(QString, tokenAfter);

    m_envelope = envelope;
    // The request is built after this, so it carries tok-old.
    KLHttpApi::setToken(QStringLiteral("tok-old"));
    const QString url = (otherHost ? m_otherServer : m_server).url(QStringLiteral("envelope.json"));
    KLHttpRequest* request = KLHttpApi::requestByPost(url, {});
    // Set while the request is under way, after it has taken tok-old.
    if (!loginMeanwhile.isEmpty())
        KLHttpApi::setToken(loginMeanwhile);
    QString tokenSeenBySuccess = QStringLiteral("(no success)");
    connect(request, &KLHttpRequest::onSuccess, this,
            [&tokenSeenBySuccess] { tokenSeenBySuccess = KLHttpManager::instance()->getToken(); });
    const Outcome out = run(request);
    QCOMPARE(out.success.size(), 1);
    // The caller receives the envelope unchanged as its success text.
    QCOMPARE(out.success.first().first().toString(), QString::fromUtf8(envelope));
    QCOMPARE(tokenSeenBySuccess, tokenAfter);
    QCOMPARE(KLHttpManager::instance()->getToken(), tokenAfter);
}

void tst_KLHttpRequest::disposeIsFinal()
{
    // dispose is not undone, which is why this slot is declared last; a request made afterwards
    // still ends with one onFinish and fails with type 1 and code 0, and nothing reaches the
    // server.
    KLHttpManager::instance()->dispose();
    const Outcome out = run(KLHttpApi::getMaterialInfo(7));
    QCOMPARE(out.fail, (QList<QVariantList>{{1, 0, QStringLiteral("network error !")}}));
    QCOMPARE(out.finish, 1);
    QCOMPARE(m_server.requests().size(), 0);
}

QTEST_GUILESS_MAIN(tst_KLHttpRequest)
#include "tst_klhttprequest.moc"
