#include "AgoraAPI.h"
#include "LiveErrorCodes.h"
#include "LiveService.h"
#include "SignalingProbe.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QMutex>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Each value names one way loginFailure sets up a failing login; loginFailure_data pairs each with
// the code the failure report must carry.
enum class Failure
{
    OtherAccountToken,
    OtherApplicationToken,
    ExpiredToken,
    TamperedToken,
    EmptyToken,
    MalformedApplicationId,
    EmptyAccount,
    NoServiceAddress,
    NotWsAddress,
    ServiceUnreachable,
    ServiceSilent,
    LinkDown,
    RefusedBySeam,
};

// Each value names one way logoutReportsItsCause ends a login; the data pairs each with the
// expected logout code.
enum class Cause
{
    OwnLogout,
    LoginElsewhere,
    LinkLost,
    ServiceClosed,
    LogoutDuringLogin
};

const char* const kAppId = SignalingTestClient::kAppId;
// Handed to refuseCall, so the failure report carrying exactly this code shows the refusal came
// from the seam.
constexpr AgoraAPI::ErrorCode kSeamCode = 77;

// Changes only the last character: "…7" becomes "…0" and "…0" becomes "…1", so the result always
// differs from the input. Expects a non-empty token.
QString tampered(QString token)
{
    const QChar last = token.at(token.size() - 1);
    token[token.size() - 1] = last == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    return token;
}

// Builds the argument list the probe records for a callback whose only argument is an error code.
QStringList codeArgs(AgoraAPI::ErrorCode code)
{
    return {QString::number(code)};
}

} // namespace

// Needed so these enums can be used as QTest data columns and read back with QFETCH.
Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(Cause)

class tst_SignalingLogin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void instanceIsKeptPerApplicationId();
    void malformedApplicationIdGivesNoInstance_data();
    void malformedApplicationIdGivesNoInstance();
    void refusedCreationKeepsMadeInstances();

    void loginReportsTheUid_data();
    void loginReportsTheUid();
    void serviceIsFoundThroughTheEnvironment_data();
    void serviceIsFoundThroughTheEnvironment();
    void loginFailure_data();
    void loginFailure();
    void logoutReportsItsCause_data();
    void logoutReportsItsCause();
    void loginAgainAfterTheLinkReturns();
    void newLoginEndsTheEarlierOneQuietly();

    void callbacksComeOnTheInstanceThreadAfterTheCall();
    void tokenIsNeverLogged();
    void applicationIdIsNeverLogged();

private:
    SignalingTestClient& newClient();

    // A new service per test, so no service state carries from one test into the next.
    std::unique_ptr<LiveService> m_service;
    // A member rather than a local, so the silent listener stays open after loginFailure's switch
    // until cleanup.
    std::unique_ptr<QTcpServer> m_silentServer;
    // Clients are held through unique_ptr, so the references newClient returns stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<SignalingTestClient>> m_clients;
};

void tst_SignalingLogin::initTestCase()
{
    // Cleared so the service address comes only from the seam unless a test sets the variable
    // itself.
    qunsetenv("TOLVANE_LIVE_SERVICE");
}

void tst_SignalingLogin::init()
{
    m_service = std::make_unique<LiveService>(QByteArray("login suite secret"));
    QVERIFY(m_service->listen(0));
    // Set before any client exists, so the clients' logins find this test's service.
    SignalingStandInSeam::setServiceUrl(m_service->url().toString().toStdString());
}

void tst_SignalingLogin::cleanup()
{
    // Checked before the clients are cleared, because their recorded events go with them.
    for (const auto& client : m_clients) {
        for (const ProbeEvent& event : client->probe().events()) {
            QVERIFY2(!event.onMainThread, qPrintable(event.name + " came on the main thread"));
        }
    }
    // Clients, and so their instances, go before the service they are connected to.
    m_clients.clear();
    m_silentServer.reset();
    m_service.reset();
    // Seam settings are global, so they are put back to their defaults for the next test.
    SignalingStandInSeam::setServiceUrl(std::string());
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Allowed);
    qunsetenv("TOLVANE_LIVE_SERVICE");
}

SignalingTestClient& tst_SignalingLogin::newClient()
{
    m_clients.push_back(std::make_unique<SignalingTestClient>(*m_service));
    return *m_clients.back();
}

void tst_SignalingLogin::instanceIsKeptPerApplicationId()
{
    // Made from several threads at once, as callbacks of other libraries might.
    std::vector<AgoraAPI*> made(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < made.size(); ++i) {
        // Each thread writes only its own slot of made, and the join loop below finishes before
        // any slot is read.
        threads.emplace_back([&made, i] { made[i] = AgoraAPI::getInstanceWithoutMedia("tolvaneKept"); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    AgoraAPI* const kept = made.front();
    QVERIFY(kept != nullptr);
    for (AgoraAPI* api : made) {
        QCOMPARE(api, kept);
    }
    QCOMPARE(AgoraAPI::getInstanceWithoutMedia("tolvaneKept"), kept);
    AgoraAPI* const other = AgoraAPI::getInstanceWithoutMedia("tolvaneOther");
    QVERIFY(other != nullptr);
    QVERIFY(other != kept);

    // The kept instance logs in like any other; logged out again, it may outlive its probe.
    SignalingProbe probe(*kept);
    // The token is made for the same application id the kept instance was created with.
    const QString token =
        m_service->tokens().signalingToken("tolvaneKept", "1001", QDateTime::currentSecsSinceEpoch() + 60);
    kept->login("tolvaneKept", "1001", token.toStdString(), 0, "");
    QVERIFY(probe.waitFor("onLoginSuccess", {"1001"}));
    kept->logout();
    QVERIFY(probe.waitFor("onLogout", codeArgs(AgoraAPI::kLogoutOwn)));
    // This probe is not in m_clients, so cleanup would not check it; its first event is checked
    // here instead.
    QVERIFY(!probe.events().front().onMainThread);
}

void tst_SignalingLogin::malformedApplicationIdGivesNoInstance_data()
{
    QTest::addColumn<QString>("appId");
    QTest::newRow("empty") << QString();
    QTest::newRow("with a colon") << "tolvane:1";
    QTest::newRow("with a space") << "tolvane 1";
    QTest::newRow("with a dash") << "tolvane-1";
    QTest::newRow("non-ASCII letter") << QStringLiteral("tolv\u00e4ne");
    // Sixty-five letters that are each allowed on their own, so only the length makes the id
    // malformed.
    QTest::newRow("65 characters") << QString(65, QLatin1Char('a'));
}

void tst_SignalingLogin::malformedApplicationIdGivesNoInstance()
{
    QFETCH(QString, appId);
    QVERIFY(AgoraAPI::getInstanceWithoutMedia(appId.toStdString()) == nullptr);
}

void tst_SignalingLogin::refusedCreationKeepsMadeInstances()
{
    AgoraAPI* const made = AgoraAPI::getInstanceWithoutMedia("tolvaneMadeEarlier");
    QVERIFY(made != nullptr);
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Refused);
    // While creation is refused, a new id gets no instance, but an id already made still returns
    // its instance.
    QVERIFY(AgoraAPI::getInstanceWithoutMedia("tolvaneRefused") == nullptr);
    QCOMPARE(AgoraAPI::getInstanceWithoutMedia("tolvaneMadeEarlier"), made);
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Allowed);
    // Once creation is allowed again, the same id gets an instance, so the refusal was not
    // remembered for that id.
    QVERIFY(AgoraAPI::getInstanceWithoutMedia("tolvaneRefused") != nullptr);
}

void tst_SignalingLogin::loginReportsTheUid_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("uid");
    QTest::newRow("decimal account") << "1001"
                                     << "1001";
    // 4294967295 is the largest value a uint32_t holds; one more, as in the next row, reports uid
    // 0, the same as a non-numeric account.
    QTest::newRow("largest uid") << "4294967295"
                                 << "4294967295";
    QTest::newRow("past the uid range") << "4294967296"
                                        << "0";
    QTest::newRow("named account") << "ann"
                                   << "0";
    QTest::newRow("non-ASCII account") << QStringLiteral("\u5b66\u751f7") << "0";
}

void tst_SignalingLogin::loginReportsTheUid()
{
    QFETCH(QString, account);
    QFETCH(QString, uid);
    SignalingTestClient& client = newClient();
    QVERIFY(client.loginAndWait(account));
    // The second argument numbers the instance's logins.
    QCOMPARE(client.probe().argsOf("onLoginSuccess"), (QList<QStringList>{QStringList{uid, "1"}}));
    QCOMPARE(client.probe().count("onLoginFailed"), 0);
}

void tst_SignalingLogin::serviceIsFoundThroughTheEnvironment_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("base URL") << QString();
    QTest::newRow("base URL with a slash") << "/";
}

void tst_SignalingLogin::serviceIsFoundThroughTheEnvironment()
{
    QFETCH(QString, suffix);
    // Cleared so the environment variable is the only source of the address; the data rows show a
    // trailing slash is accepted too.
    SignalingStandInSeam::setServiceUrl(std::string());
    qputenv("TOLVANE_LIVE_SERVICE", (m_service->url().toString() + suffix).toUtf8());
    SignalingTestClient& client = newClient();
    QVERIFY(client.loginAndWait("1001"));
}

void tst_SignalingLogin::loginFailure_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<AgoraAPI::ErrorCode>("code");
    // Token faults come back with the service's refusal code, while argument, address and link
    // faults are reported with AgoraAPI's own codes.
    const AgoraAPI::ErrorCode refused = LiveErrorCodes::LoginRefused;
    QTest::newRow("token of another account") << Failure::OtherAccountToken << refused;
    QTest::newRow("token of another application") << Failure::OtherApplicationToken << refused;
    QTest::newRow("expired token") << Failure::ExpiredToken << refused;
    QTest::newRow("tampered token") << Failure::TamperedToken << refused;
    QTest::newRow("empty token") << Failure::EmptyToken << refused;
    QTest::newRow("malformed application id") << Failure::MalformedApplicationId << AgoraAPI::kInvalidArgument;
    QTest::newRow("empty account") << Failure::EmptyAccount << AgoraAPI::kInvalidArgument;
    QTest::newRow("no service address") << Failure::NoServiceAddress << AgoraAPI::kNoService;
    QTest::newRow("http address") << Failure::NotWsAddress << AgoraAPI::kNoService;
    QTest::newRow("service unreachable") << Failure::ServiceUnreachable << AgoraAPI::kNoService;
    QTest::newRow("service never answers") << Failure::ServiceSilent << AgoraAPI::kTimeout;
    QTest::newRow("link down") << Failure::LinkDown << AgoraAPI::kNoService;
    QTest::newRow("refused by the seam") << Failure::RefusedBySeam << kSeamCode;
}

void tst_SignalingLogin::loginFailure()
{
    QFETCH(Failure, failure);
    QFETCH(AgoraAPI::ErrorCode, code);
    SignalingTestClient& client = newClient();
    // Read once so the expired token and the other application's token are timed from the same
    // instant.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString appId = QLatin1String(kAppId);
    QString account = QStringLiteral("1001");
    QString token = client.tokenFor(account);

    switch (failure) {
    case Failure::OtherAccountToken: token = client.tokenFor("1002"); break;
    case Failure::OtherApplicationToken:
        token = m_service->tokens().signalingToken("tolvane2", account, now + 60);
        break;
    // Expired ten seconds before the login is attempted.
    case Failure::ExpiredToken: token = m_service->tokens().signalingToken(appId, account, now - 10); break;
    case Failure::TamperedToken: token = tampered(token); break;
    case Failure::EmptyToken: token.clear(); break;
    case Failure::MalformedApplicationId: appId = QStringLiteral("tolvane:1"); break;
    case Failure::EmptyAccount: account.clear(); break;
    case Failure::NoServiceAddress: SignalingStandInSeam::setServiceUrl(std::string()); break;
    case Failure::NotWsAddress:
        SignalingStandInSeam::setServiceUrl(std::string());
        qputenv("TOLVANE_LIVE_SERVICE", QByteArray("http://127.0.0.1:") + QByteArray::number(m_service->port()));
        break;
    case Failure::ServiceUnreachable: {
        // Listening and then closing leaves a local port that nothing is listening on, so
        // connecting to it fails. The braces scope the local server to this case.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        SignalingStandInSeam::setServiceUrl("ws://127.0.0.1:" + std::to_string(port));
        break;
    }
    case Failure::ServiceSilent:
        // Takes the connection and never answers the handshake.
        m_silentServer = std::make_unique<QTcpServer>();
        QVERIFY(m_silentServer->listen(QHostAddress::LocalHost, 0));
        SignalingStandInSeam::setServiceUrl("ws://127.0.0.1:" + std::to_string(m_silentServer->serverPort()));
        // The 50 ms limit makes the timeout report come soon, without waiting the instance's
        // default answer time.
        SignalingStandInSeam::setAnswerTimeoutMs(client.api(), 50);
        break;
    case Failure::LinkDown: SignalingStandInSeam::setLink(client.api(), SignalingStandInSeam::Link::Down); break;
    // refuseCall returns whether the refusal was set up, so the test stops if it was not.
    case Failure::RefusedBySeam: QVERIFY(SignalingStandInSeam::refuseCall(client.api(), "login", kSeamCode)); break;
    }

    // Whatever the case changed, the login uses the same appId, account and token variables, so
    // each row alters only one of them.
    client.api().login(appId.toStdString(), account.toStdString(), token.toStdString(), 0, "");
    QVERIFY(client.probe().waitFor("onLoginFailed"));
    // Only the first failure report is compared; the count checks below make sure it is also the
    // only one.
    QCOMPARE(client.probe().argsOf("onLoginFailed").front(), codeArgs(code));

    // Nothing of the failed login lasts: a join needs a login, and no late report follows.
    client.api().channelJoin("lesson42");
    // Waiting for this later report also leaves time for any stray login report to arrive before
    // the counts are taken.
    QVERIFY(client.probe().waitFor("onChannelJoinFailed", {"lesson42", QString::number(AgoraAPI::kNotLoggedIn)}));
    QCOMPARE(client.probe().count("onLoginFailed"), 1);
    QCOMPARE(client.probe().count("onLoginSuccess"), 0);
    QCOMPARE(client.probe().count("onLogout"), 0);
}

void tst_SignalingLogin::logoutReportsItsCause_data()
{
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<AgoraAPI::ErrorCode>("code");
    QTest::newRow("own logout") << Cause::OwnLogout << AgoraAPI::kLogoutOwn;
    QTest::newRow("same account logged in elsewhere") << Cause::LoginElsewhere << AgoraAPI::kLogoutElsewhere;
    QTest::newRow("link lost") << Cause::LinkLost << AgoraAPI::kLogoutNetwork;
    QTest::newRow("service closed") << Cause::ServiceClosed << AgoraAPI::kLogoutNetwork;
    QTest::newRow("logout while the login is under way") << Cause::LogoutDuringLogin << AgoraAPI::kLogoutOwn;
}

void tst_SignalingLogin::logoutReportsItsCause()
{
    QFETCH(Cause, cause);
    QFETCH(AgoraAPI::ErrorCode, code);
    SignalingTestClient& client = newClient();
    // The logout follows the login without waiting, so it ends a login still in progress; it must
    // report kLogoutOwn and no login failure.
    if (cause == Cause::LogoutDuringLogin) {
        client.login("1001");
        client.api().logout();
    } else {
        QVERIFY(client.loginAndWait("1001"));
        QVERIFY(client.joinAndWait("lesson42"));
        switch (cause) {
        case Cause::OwnLogout: client.api().logout(); break;
        // A second client logs the same account in, which must end the first client's login; the
        // new client is kept in m_clients, so cleanup checks it too.
        case Cause::LoginElsewhere: QVERIFY(newClient().loginAndWait("1001")); break;
        case Cause::LinkLost: SignalingStandInSeam::setLink(client.api(), SignalingStandInSeam::Link::Down); break;
        // Closing the service is expected to report the same network code as losing the link.
        case Cause::ServiceClosed: m_service->close(); break;
        // Never reached here, since this cause is handled above.
        case Cause::LogoutDuringLogin: break;
        }
    }
    QVERIFY(client.probe().waitFor("onLogout"));
    // Exactly one logout report, carrying the expected code.
    QCOMPARE(client.probe().argsOf("onLogout"), (QList<QStringList>{codeArgs(code)}));

    // The login is over: a join needs a new one, and no second report comes.
    client.api().channelJoin("lesson43");
    QVERIFY(client.probe().waitFor("onChannelJoinFailed", {"lesson43", QString::number(AgoraAPI::kNotLoggedIn)}));
    QCOMPARE(client.probe().count("onLogout"), 1);
    QCOMPARE(client.probe().count("onLoginFailed"), 0);
}

void tst_SignalingLogin::loginAgainAfterTheLinkReturns()
{
    SignalingTestClient& client = newClient();
    QVERIFY(client.loginAndWait("1001"));
    SignalingStandInSeam::setLink(client.api(), SignalingStandInSeam::Link::Down);
    QVERIFY(client.probe().waitFor("onLogout", codeArgs(AgoraAPI::kLogoutNetwork)));

    // A login while the link is down must fail with kNoService, not hang.
    client.login("1001");
    QVERIFY(client.probe().waitFor("onLoginFailed", codeArgs(AgoraAPI::kNoService)));

    SignalingStandInSeam::setLink(client.api(), SignalingStandInSeam::Link::Up);
    QVERIFY(client.loginAndWait("1001"));
    // The value "2" shows the failed login in between did not advance the login number.
    QCOMPARE(client.probe().argsOf("onLoginSuccess").last(), (QStringList{"1001", "2"}));
    QVERIFY(client.joinAndWait("lesson42"));
}

void tst_SignalingLogin::newLoginEndsTheEarlierOneQuietly()
{
    SignalingTestClient& client = newClient();
    QVERIFY(client.loginAndWait("1001"));
    QVERIFY(client.joinAndWait("lesson42"));
    // The same account again: the service may still tell the earlier connection it was replaced.
    QVERIFY(client.loginAndWait("1001"));
    QVERIFY(client.joinAndWait("lesson43"));
    client.api().messageChannelSend("lesson43", "still here", "m1");
    // The sender receives its own channel message: channel, account, uid and text, with the uid
    // taken from the decimal account.
    QVERIFY(client.probe().waitFor("onMessageChannelReceive", {"lesson43", "1001", "1001", "still here"}));
    QCOMPARE(client.probe().count("onLogout"), 0);
    QCOMPARE(client.probe().count("onLoginFailed"), 0);
    // The earlier login's channel went with it.
    client.api().messageChannelSend("lesson42", "gone", "m2");
    // Sending to the first login's channel fails with kNotInChannel, since only the second join
    // still holds.
    QVERIFY(client.probe().waitFor("onMessageSendError", {"m2", QString::number(AgoraAPI::kNotInChannel)}));
}

void tst_SignalingLogin::callbacksComeOnTheInstanceThreadAfterTheCall()
{
    SignalingTestClient& a = newClient();
    SignalingTestClient& b = newClient();

    // A join called from within the login report must be answered after that report, not inside it.
    struct Flags
    {
        // Atomic because the flags are written on the instance's callback thread and read on the
        // test's thread.
        std::atomic<bool> inLoginReport{false};
        std::atomic<bool> joinedInside{false};
    };
    // Shared ownership keeps the flags alive for as long as the instance keeps the lambdas, which
    // is until cleanup, past the end of this test function.
    const auto flags = std::make_shared<Flags>();
    AgoraAPI* api = &a.api();
    // Copies of the probe's own callbacks, so the wrappers below still record each event after
    // doing their check.
    const auto recordLogin = a.api().onLoginSuccess;
    const auto recordJoined = a.api().onChannelJoined;
    a.api().onLoginSuccess = [flags, api, recordLogin](uint32_t uid, int fd) {
        flags->inLoginReport = true;
        // If the instance answered the join inline, onChannelJoined would run while inLoginReport
        // is still true and set joinedInside.
        api->channelJoin("lesson42");
        flags->inLoginReport = false;
        recordLogin(uid, fd);
    };
    a.api().onChannelJoined = [flags, recordJoined](const std::string& channel) {
        if (flags->inLoginReport) {
            flags->joinedInside = true;
        }
        recordJoined(channel);
    };

    a.login("1001");
    // Logging b in meanwhile gives the two instances their own reports to compare threads with
    // below.
    QVERIFY(b.loginAndWait("1002"));
    QVERIFY(a.probe().waitFor("onChannelJoined", {"lesson42"}));
    QVERIFY(!flags->joinedInside);

    // Each instance reports on one thread of its own.
    QCOMPARE(a.probe().threads().size(), 1);
    QCOMPARE(b.probe().threads().size(), 1);
    QVERIFY(a.probe().threads() != b.probe().threads());
    // Neither instance reports on the test's own thread.
    QVERIFY(!a.probe().threads().contains(QThread::currentThreadId()));
}

namespace {

// The captured lines are shared between the message handler, which may run on any thread, and the
// test, so every access takes logMutex.
QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&logMutex);
        logLines.append(message);
    }
    // Forwards each message to the handler that was installed before, so output is still shown as
    // usual.
    previousHandler(type, context, message);
}

} // namespace

void tst_SignalingLogin::tokenIsNeverLogged()
{
    // Turns on debug and info output of every category, so any message that carried the token
    // would be captured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
    previousHandler = qInstallMessageHandler(captureMessage);

    SignalingTestClient& client = newClient();
    const QString good = client.tokenFor("1001");
    client.api().login(kAppId, "1001", good.toStdString(), 0, "");
    QVERIFY(client.probe().waitFor("onLoginSuccess"));
    client.api().logout();
    QVERIFY(client.probe().waitFor("onLogout"));
    // A second login with a tampered token covers the failure path's logging as well.
    const QString bad = tampered(client.tokenFor("1002"));
    client.api().login(kAppId, "1002", bad.toStdString(), 0, "");
    QVERIFY(client.probe().waitFor("onLoginFailed"));

    // The handler and rules are restored before checking, so nothing logged during the check is
    // added to the lines.
    qInstallMessageHandler(previousHandler);
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker lock(&logMutex);
    QVERIFY(!logLines.isEmpty());
    for (const QString& token : {good, bad}) {
        // The part after the last colon, or the whole token if there is none. At least 32
        // characters long, it cannot appear in a line by chance.
        const QString mac = token.section(QLatin1Char(':'), -1);
        QVERIFY(mac.size() >= 32);
        for (const QString& line : qAsConst(logLines)) {
            QVERIFY2(!line.contains(mac), qPrintable(line));
        }
    }
}

// The live application id is a credential of the school's account with the service.
void tst_SignalingLogin::applicationIdIsNeverLogged()
{
    {
        QMutexLocker lock(&logMutex);
        // Lines from the earlier token test are cleared, so only this test's output is checked.
        logLines.clear();
    }
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
    previousHandler = qInstallMessageHandler(captureMessage);

    SignalingTestClient& client = newClient();
    QVERIFY(client.loginAndWait("1001"));
    client.api().logout();
    QVERIFY(client.probe().waitFor("onLogout"));
    client.api().login(kAppId, "1002", tampered(client.tokenFor("1002")).toStdString(), 0, "");
    QVERIFY(client.probe().waitFor("onLoginFailed"));

    qInstallMessageHandler(previousHandler);
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker lock(&logMutex);
    QVERIFY(!logLines.isEmpty());
    // Every captured line is checked for the application id the client used, in plain text.
    for (const QString& line : qAsConst(logLines))
        QVERIFY2(!line.contains(QLatin1String(kAppId)), qPrintable(line));
}

// Runs the tests with a QCoreApplication and no GUI; the moc include is needed because the test
// class is declared in this file.
QTEST_GUILESS_MAIN(tst_SignalingLogin)
#include "tst_signalinglogin.moc"
