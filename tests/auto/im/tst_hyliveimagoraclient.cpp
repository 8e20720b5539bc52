/*
 * Exercises the process-wide IM client against a locally listening LiveService. Each test
 * initialises the client, logs in with a token from paramsFor, and checks the order, arguments and
 * thread of the signals an ImSignalRecorder collects. init starts a fresh service and gives its
 * URL to the seam. cleanup drops the recorders, logs out if a login is still open (tracked in
 * m_loginOpen by connections made once in initTestCase), then restores the seam's settings and
 * tears down peers and service. LogoutCodeService sends logout codes on demand, and LogCapture
 * gathers log lines from any thread to show whether callbacks still reach a destroyed client.
 */
#include "AgoraAPI.h"
#include "HYLiveImParams.h"
#include "HYLiveMacImAgoraClient.h"
#include "ImSignalRecorder.h"
#include "LiveCodec.h"
#include "LiveService.h"
#include "SignalingProbe.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"

#include <QDateTime>
#include <QJsonObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QSignalSpy>

#include <memory>
#include <vector>

namespace {

// Taken from SignalingTestClient, so tokens, peers and the client's instance all use one
// application id.
const char* const kAppId = SignalingTestClient::kAppId;
const QString kLesson = QStringLiteral("lesson42");

// A signalling service that accepts any login and later ends it with the logout code a test
// names, for the codes the real service never sends.
class LogoutCodeService : public QObject
{
public:
    LogoutCodeService() : m_server(QStringLiteral("logout codes"), QWebSocketServer::NonSecureMode)
    {
        // Each socket is parented to this object, so it is destroyed along with the service.
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket* socket = m_server.nextPendingConnection();
            socket->setParent(this);
            connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& bytes) {
                liveproto::LiveMessage message;
                QString error;
                // Only a message that decodes and is a SigLogin gets a reply; every other message
                // is ignored.
                if (liveproto::LiveCodec::decode(bytes, &message, &error) &&
                    message.kind == liveproto::Kind::SigLogin) {
                    // Every login succeeds with code 0 and uid 0, whatever token it carries.
                    socket->sendBinaryMessage(liveproto::LiveCodec::encode(
                        liveproto::Kind::SigLoginResult, QJsonObject{{"ok", true}, {"code", 0}, {"uid", 0}}));
                    // Only the most recent logged-in socket is kept; QPointer turns null once that
                    // socket is destroyed, which logOut checks.
                    m_client = socket;
                }
            });
        });
    }

    // Port 0 lets the system pick a free port, which url then reads back.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_server.serverPort()); }

    // Returns false when no client has logged in or its socket is gone, so the test fails at once
    // instead of waiting for a report.
    bool logOut(double code)
    {
        if (m_client == nullptr) {
            return false;
        }
        m_client->sendBinaryMessage(
            liveproto::LiveCodec::encode(liveproto::Kind::SigLoggedOut, QJsonObject{{"code", code}}));
        return true;
    }

private:
    QWebSocketServer m_server;
    QPointer<QWebSocket> m_client;
};

// Log messages of every thread, for what the SDK's callbacks log on their own thread.
class LogCapture
{
public:
    LogCapture()
    {
        // The slot is set before the handler is installed, because handle reads it for the first
        // message.
        current() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        // The previous handler is restored before the slot is cleared, so no message reaches
        // handle once current() is null.
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }
    // Runs on whichever thread logs; the mutex keeps the SDK thread's appends apart from lines()
    // copying the list.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* capture = current();
        {
            QMutexLocker lock(&capture->m_mutex);
            capture->m_lines.append(message);
        }
        // Called after the lock is released, so the mutex is not held while the previous handler
        // writes.
        capture->m_previous(type, context, message);
    }

    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

// What ends the login in logoutCodes; ServiceCode rows also point the client at LogoutCodeService.
enum class Cause
{
    OwnLogout,
    LoggedInElsewhere,
    LinkLost,
    ServiceCode,
};

} // namespace

// Registers Cause so it can be a QTest data column.
Q_DECLARE_METATYPE(Cause)

class tst_HYLiveImAgoraClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // First: it needs a process in which no signalling instance has been made yet.
    void refusedInstanceIsTriedAgainOnTheNextInit();
    void secondInitWithAnotherIdKeepsTheInstance();
    void ownReportsCarryTheStoredAccount_data();
    void ownReportsCarryTheStoredAccount();
    void logoutCodes_data();
    void logoutCodes();
    void callbacksAfterDestructionReachNothing();

private:
    HYLiveImParams paramsFor(const QString& account) const;
    ImSignalRecorder& newRecorder();

    // The one shared instance, so a login left open in one test would carry into the next unless
    // cleanup ends it.
    HYLiveMacImAgoraClient* m_client = nullptr;
    std::unique_ptr<LiveService> m_service;
    std::vector<std::unique_ptr<SignalingTestClient>> m_peers;
    std::vector<std::unique_ptr<ImSignalRecorder>> m_recorders;
    // True from onAgoraLogined until a fail, disconnect or logout signal.
    bool m_loginOpen = false;
};

void tst_HYLiveImAgoraClient::initTestCase()
{
    qunsetenv("TOLVANE_LIVE_SERVICE");
    m_client = HYLiveMacImAgoraClient::instance();
    // A second call must return the same pointer.
    QCOMPARE(HYLiveMacImAgoraClient::instance(), m_client);
    connect(m_client, &HYLiveImClientObject::onAgoraLogined, this, [this] { m_loginOpen = true; });
    for (auto ended : {&HYLiveImClientObject::onAgoraLoginFail, &HYLiveImClientObject::onAgoraDisconnected}) {
        connect(m_client, ended, this, [this] { m_loginOpen = false; });
    }
    connect(m_client, &HYLiveImClientObject::onAgoraLogout, this, [this] { m_loginOpen = false; });
}

void tst_HYLiveImAgoraClient::init()
{
    // A new service for each test, so no peer or session carries over; the secret signs the tokens
    // paramsFor requests.
    m_service = std::make_unique<LiveService>(QByteArray("im client suite secret"));
    QVERIFY(m_service->listen(0));
    SignalingStandInSeam::setServiceUrl(m_service->url().toString().toStdString());
}

void tst_HYLiveImAgoraClient::cleanup()
{
    // Recorders are dropped first, so the logout below is not recorded by a finished test.
    m_recorders.clear();
    if (m_loginOpen) {
        m_client->logoutAgora();
        QVERIFY(QTest::qWaitFor([this] { return !m_loginOpen; }, 5000));
    }
    // Undoes any refused creation or dropped link a test set, so the next test starts with
    // creation allowed and the link up.
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Allowed);
    // The instance is kept per application id and may exist from an earlier test; only then is its
    // link restored.
    if (AgoraAPI* kept = AgoraAPI::getInstanceWithoutMedia(kAppId)) {
        SignalingStandInSeam::setLink(*kept, SignalingStandInSeam::Link::Up);
    }
    m_peers.clear();
    m_service.reset();
    SignalingStandInSeam::setServiceUrl(std::string());
}

HYLiveImParams tst_HYLiveImAgoraClient::paramsFor(const QString& account) const
{
    HYLiveImParams params;
    // Signed for this account and kAppId, with an expiry one hour from now.
    params.token =
        m_service->tokens().signalingToken(QLatin1String(kAppId), account, QDateTime::currentSecsSinceEpoch() + 3600);
    params.appId = QLatin1String(kAppId);
    params.channel = kLesson;
    params.account = account;
    return params;
}

ImSignalRecorder& tst_HYLiveImAgoraClient::newRecorder()
{
    // The vector holds unique_ptrs, so the returned reference stays valid as more recorders are
    // added.
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    m_recorders.back()->watch(*m_client);
    return *m_recorders.back();
}

void tst_HYLiveImAgoraClient::refusedInstanceIsTriedAgainOnTheNextInit()
{
    ImSignalRecorder& recorder = newRecorder();
    // Without an instance the other operations do nothing, and nothing is reported.
    m_client->loginAgora(paramsFor("1001"));
    m_client->joinChannel();
    m_client->sendMessage("lost", "m0");

    // With creation refused, initAgora reports onAgoraLoginFail before it returns.
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Refused);
    m_client->initAgora(kAppId);
    QCOMPARE(recorder.names(), QStringList{"onAgoraLoginFail"}); // within the call

    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Allowed);
    m_client->initAgora(kAppId);
    // After a refusal, the next init tries creation again rather than keeping the failure.
    QCOMPARE(recorder.names(), (QStringList{"onAgoraLoginFail", "onAgoraInited"}));
    // Both reports of init come on the calling thread.
    for (const ImEvent& event : recorder.events()) {
        QVERIFY(event.onMainThread);
    }
    m_client->loginAgora(paramsFor("1001"));
    // The login made before any instance existed left nothing pending; only this one is reported.
    QVERIFY(recorder.waitFor("onAgoraLogined", {"1001"}));
    QCOMPARE(recorder.names(), (QStringList{"onAgoraLoginFail", "onAgoraInited", "onAgoraLogined"}));
}

void tst_HYLiveImAgoraClient::secondInitWithAnotherIdKeepsTheInstance()
{
    ImSignalRecorder& recorder = newRecorder();
    m_client->initAgora(kAppId);
    // A new instance would be refused now; the one made for the first id serves.
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Refused);
    // The instance made for kAppId is reused: init reports success although creation is refused,
    // and a login with kAppId's token still works.
    m_client->initAgora("tolvaneOther");
    QCOMPARE(recorder.names(), (QStringList{"onAgoraInited", "onAgoraInited"}));
    m_client->loginAgora(paramsFor("1001"));
    QVERIFY(recorder.waitFor("onAgoraLogined", {"1001"}));
}

void tst_HYLiveImAgoraClient::ownReportsCarryTheStoredAccount_data()
{
    QTest::addColumn<QString>("account");
    // The SDK reports uid 0 for all three, and nothing for the own join and leave.
    QTest::newRow("named account") << "ann";
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value.
    QTest::newRow("number past the uid range") << "4294967296";
    QTest::newRow("non-ASCII account") << QStringLiteral("\u5b66\u751f7");
}

void tst_HYLiveImAgoraClient::ownReportsCarryTheStoredAccount()
{
    QFETCH(QString, account);
    // A peer already in the channel sees the client's join from the service's side.
    m_peers.push_back(std::make_unique<SignalingTestClient>(*m_service));
    SignalingTestClient& peer = *m_peers.back();
    QVERIFY(peer.loginAndWait("1002"));
    QVERIFY(peer.joinAndWait(kLesson));

    ImSignalRecorder& recorder = newRecorder();
    m_client->initAgora(kAppId);
    m_client->loginAgora(paramsFor(account));
    QVERIFY(recorder.waitFor("onAgoraLogined"));
    m_client->joinChannel();
    QVERIFY(recorder.waitFor("onAgoraJoined"));
    // The account crosses to the service as it is: the peer sees it join under the same text.
    QVERIFY(peer.probe().waitFor("onChannelUserJoined", {account}));
    m_client->leaveChannel();
    QVERIFY(recorder.waitFor("onAgoraLeaved"));
    m_client->logoutAgora();
    QVERIFY(recorder.waitFor("onAgoraLogout"));

    QCOMPARE(recorder.names(),
             (QStringList{"onAgoraInited", "onAgoraLogined", "onAgoraJoined", "onAgoraLeaved", "onAgoraLogout"}));
    // argsOf gives one argument list per emission, and each own report carries the account text
    // unchanged.
    QCOMPARE(recorder.argsOf("onAgoraLogined"), QList<QStringList>{{account}});
    QCOMPARE(recorder.argsOf("onAgoraJoined"), QList<QStringList>{{account}});
    QCOMPARE(recorder.argsOf("onAgoraLeaved"), QList<QStringList>{{account}});
    // "false" here, against "true" for the 103 row in logoutCodes, marks a logout not caused by a
    // login elsewhere.
    QCOMPARE(recorder.argsOf("onAgoraLogout"), QList<QStringList>{{"false"}});
    // Only the report of the instance comes on the caller's thread; the SDK's come on its own.
    const QList<ImEvent> events = recorder.events();
    QVERIFY(events.first().onMainThread);
    for (const ImEvent& event : events.mid(1)) {
        QVERIFY2(!event.onMainThread, qPrintable(event.name));
    }
}

void tst_HYLiveImAgoraClient::logoutCodes_data()
{
    QTest::addColumn<Cause>("cause");
    QTest::addColumn<double>("code");
    QTest::addColumn<QString>("report");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("101 own logout") << Cause::OwnLogout << 101.0 << "onAgoraLogout" << QStringList{"false"};
    QTest::newRow("103 logged in elsewhere")
        << Cause::LoggedInElsewhere << 103.0 << "onAgoraLogout" << QStringList{"true"};
    // 102 comes from the seam dropping the link, not from a code the test sends.
    QTest::newRow("102 connection lost") << Cause::LinkLost << 102.0 << "onAgoraDisconnected" << QStringList();
    QTest::newRow("104 from the service") << Cause::ServiceCode << 104.0 << "onAgoraDisconnected" << QStringList();
    // Codes other than 101 to 103, such as 100, 104 and the largest 32-bit value, all end as
    // onAgoraDisconnected without arguments.
    QTest::newRow("100 from the service") << Cause::ServiceCode << 100.0 << "onAgoraDisconnected" << QStringList();
    QTest::newRow("4294967295 from the service")
        << Cause::ServiceCode << 4294967295.0 << "onAgoraDisconnected" << QStringList();
}

void tst_HYLiveImAgoraClient::logoutCodes()
{
    QFETCH(Cause, cause);
    QFETCH(double, code);
    QFETCH(QString, report);
    QFETCH(QStringList, args);
    // Made in every row but listening only for ServiceCode; the other causes keep the LiveService
    // from init.
    LogoutCodeService fake;
    if (cause == Cause::ServiceCode) {
        QVERIFY(fake.listen());
        SignalingStandInSeam::setServiceUrl(fake.url());
    }
    ImSignalRecorder& recorder = newRecorder();
    m_client->initAgora(kAppId);
    m_client->loginAgora(paramsFor("1001"));
    QVERIFY(recorder.waitFor("onAgoraLogined", {"1001"}));

    // The instance the client uses, looked up by application id so the seam can drop its link.
    AgoraAPI* kept = AgoraAPI::getInstanceWithoutMedia(kAppId);
    QVERIFY(kept != nullptr);
    switch (cause) {
    case Cause::OwnLogout: m_client->logoutAgora(); break;
    case Cause::LoggedInElsewhere:
        m_peers.push_back(std::make_unique<SignalingTestClient>(*m_service));
        // A second login under account 1001 makes the service end the client's session.
        QVERIFY(m_peers.back()->loginAndWait("1001"));
        break;
    case Cause::LinkLost: SignalingStandInSeam::setLink(*kept, SignalingStandInSeam::Link::Down); break;
    case Cause::ServiceCode: QVERIFY(fake.logOut(code)); break;
    }
    QVERIFY(recorder.waitFor(report));
    // Exactly one report ends the login.
    QCOMPARE(recorder.names(), (QStringList{"onAgoraInited", "onAgoraLogined", report}));
    QCOMPARE(recorder.argsOf(report), QList<QStringList>{args});
}

// The SDK instance outlives the client (it is kept per application id until the process ends): a
// callback it makes after the client is gone must not reach the destroyed client.
void tst_HYLiveImAgoraClient::callbacksAfterDestructionReachNothing()
{
    const char* const appId = "imLifetime1";
    LogCapture log;
    // A separate client, not the singleton, so it can be destroyed while the SDK instance for this
    // id lives on.
    std::unique_ptr<HYLiveMacImAgoraClient> client = HYLiveMacImAgoraClient::makeSeparateForTest();
    client->initAgora(QLatin1String(appId));
    AgoraAPI* sdk = AgoraAPI::getInstanceWithoutMedia(appId);
    QVERIFY(sdk != nullptr);

    // While the client lives, a login the service refuses at once reaches it from the SDK's thread.
    QSignalSpy failed(client.get(), &HYLiveImClientObject::onAgoraLoginFail);
    // Empty account and token make the service refuse the login at once.
    sdk->login(appId, std::string(), std::string(), 0, std::string());
    QVERIFY(failed.wait(30000));
    // The client logs this line when the failure reaches it, which is how delivery is seen after
    // destruction.
    QVERIFY(log.lines().contains("agora im login fail !"));

    client.reset();
    // Lines logged up to now are skipped in the check below.
    const int linesBefore = log.lines().size();

    // The same refusal once more, then a report that only this test listens to: reports come in order
    // on the SDK's thread, so once the second is in, the first has been delivered (or dropped).
    // Shared, and left in place: the instance may still be inside the callback when the wait ends.
    auto lastReport = std::make_shared<QSemaphore>();
    // The handler captures the shared_ptr, so the semaphore lives as long as the handler.
    sdk->onMessageSendError = [lastReport](const std::string&, AgoraAPI::ErrorCode) { lastReport->release(); };
    sdk->login(appId, std::string(), std::string(), 0, std::string());
    sdk->messageChannelSend("nowhere", "after the client", "m-after");
    QVERIFY(lastReport->tryAcquire(1, 30000));

    const QStringList after = log.lines().mid(linesBefore);
    // On failure, every line logged after destruction is printed.
    QVERIFY2(!after.contains("agora im login fail !"), qPrintable(after.join('\n')));
}

QTEST_GUILESS_MAIN(tst_HYLiveImAgoraClient)
#include "tst_hyliveimagoraclient.moc"
