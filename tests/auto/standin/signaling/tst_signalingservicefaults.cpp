#include "AgoraAPI.h"
#include "LiveCodec.h"
#include "SignalingProbe.h"
#include "SignalingStandInSeam.h"

#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

using liveproto::Kind;
using liveproto::LiveCodec;

namespace {

// A signalling service that accepts any login and then sends what a test tells it to, for the
// faults the real service never makes.
class FakeService : public QObject
{
public:
    FakeService() : m_server(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
    {
        // Each new connection gets its own message handler. Only a SigLogin that decodes gets an
        // answer: a login result with uid 7. That socket becomes m_client, and a later login
        // replaces it.
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket* socket = m_server.nextPendingConnection();
            socket->setParent(this);
            connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& bytes) {
                liveproto::LiveMessage message;
                QString error;
                if (LiveCodec::decode(bytes, &message, &error) && message.kind == Kind::SigLogin) {
                    socket->sendBinaryMessage(
                        LiveCodec::encode(Kind::SigLoginResult, QJsonObject{{"ok", true}, {"code", 0}, {"uid", 7}}));
                    m_client = socket;
                }
            });
        });
    }

    // Port 0 lets the system choose a free port, so url() is only meaningful after listen()
    // succeeds.
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_server.serverPort()); }
    QWebSocket* client() const { return m_client; }

private:
    QWebSocketServer m_server;
    // Stays null until a login has arrived. The socket is parented to the service, so it is
    // deleted along with it.
    QWebSocket* m_client = nullptr;
};

QByteArray encode(Kind kind, const QJsonObject& body)
{
    return LiveCodec::encode(kind, body);
}

// Builds a frame with a kind number the codec has no name for. It encodes a logout and overwrites
// bytes 1 and 2 with the high and low byte of kind, so 9999 gives 0x27 and 0x0F.
QByteArray withKindNumber(quint16 kind)
{
    QByteArray bytes = encode(Kind::SigLogout, QJsonObject{});
    bytes[1] = static_cast<char>(kind >> 8);
    bytes[2] = static_cast<char>(kind & 0xff);
    return bytes;
}

} // namespace

class tst_SignalingServiceFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void faultyMessagesAreDroppedAndTheLoginLasts_data();
    void faultyMessagesAreDroppedAndTheLoginLasts();
    void logoutCompletesWhenTheServiceNeverAnswers();

private:
    // Logs a separate instance in to a fresh fake service.
    bool loginToFake();

    std::unique_ptr<FakeService> m_service;
    std::unique_ptr<AgoraAPI> m_api;
    std::unique_ptr<SignalingProbe> m_probe;
};

// Qt Test calls this after every test function, including data rows. It drops the instance, probe
// and fake, and clears the service URL that loginToFake set.
void tst_SignalingServiceFaults::cleanup()
{
    m_api.reset();
    m_probe.reset();
    m_service.reset();
    SignalingStandInSeam::setServiceUrl(std::string());
}

// The steps must run in this order. The fake must listen before url() can report its port, the URL
// must be set before the instance is made, and the probe must exist before login() so that it
// records onLoginSuccess. The expected "7" is the uid the fake sends back.
bool tst_SignalingServiceFaults::loginToFake()
{
    m_service = std::make_unique<FakeService>();
    if (!m_service->listen()) {
        return false;
    }
    SignalingStandInSeam::setServiceUrl(m_service->url());
    m_api = SignalingStandInSeam::makeSeparateInstance("tolvane1");
    m_probe = std::make_unique<SignalingProbe>(*m_api);
    m_api->login("tolvane1", "1001", "any token", 0, "");
    return m_probe->waitFor("onLoginSuccess", {"7", "1"});
}

// A row with an empty "reported" must add no callback at all. A row that names one must add
// exactly one call of it, with these arguments.
void tst_SignalingServiceFaults::faultyMessagesAreDroppedAndTheLoginLasts_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("asText");
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QStringList>("args");

    const QString none;
    QTest::newRow("text frame") << QByteArray(R"({"kind":53})") << true << none << QStringList();
    QTest::newRow("bytes of no message") << QByteArray("\x01\x00", 2) << false << none << QStringList();
    QTest::newRow("unknown kind 9999") << withKindNumber(9999) << false << none << QStringList();
    QTest::newRow("client kind SigLogin")
        << encode(Kind::SigLogin, {{"appId", "a"}, {"account", "b"}, {"token", "c"}}) << false << none << QStringList();
    QTest::newRow("media kind RtcUserJoined")
        << encode(Kind::RtcUserJoined, {{"uid", 5}}) << false << none << QStringList();
    // A second login result after the login is in place must not produce another onLoginSuccess,
    // which the exact list comparison would catch.
    QTest::newRow("second login result") << encode(Kind::SigLoginResult, {{"ok", true}, {"code", 0}, {"uid", 8}})
                                         << false << none << QStringList();
    QTest::newRow("send result for a message never sent")
        << encode(Kind::SigSendResult, {{"messageId", "x"}, {"ok", true}, {"code", 0}}) << false << none
        << QStringList();
    QTest::newRow("join result for a channel never joined")
        << encode(Kind::SigChannelJoinResult, {{"channel", "c"}, {"ok", true}, {"code", 0}}) << false << none
        << QStringList();
    QTest::newRow("error notice") << encode(Kind::Error, {{"code", 9}, {"message", "just saying"}}) << false << none
                                  << QStringList();
    // The uids -5 and 2.5 both reach the callback as "0", and an attributes value that is a string
    // rather than an object arrives as "{}".
    QTest::newRow("negative uid") << encode(Kind::SigChannelUserJoined,
                                            {{"channel", "c"}, {"account", "u"}, {"uid", -5}})
                                  << false << "onChannelUserJoined" << QStringList{"u", "0"};
    QTest::newRow("fractional uid") << encode(Kind::SigChannelUserLeaved,
                                              {{"channel", "c"}, {"account", "u"}, {"uid", 2.5}})
                                    << false << "onChannelUserLeaved" << QStringList{"u", "0"};
    QTest::newRow("attributes that are not an object")
        << encode(Kind::SigUserAttrAll, {{"account", "u"}, {"attributes", "[1,2]"}}) << false << "onUserAttrAllResult"
        << QStringList{"u", "{}"};
}

void tst_SignalingServiceFaults::faultyMessagesAreDroppedAndTheLoginLasts()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, asText);
    QFETCH(QString, reported);
    QFETCH(QStringList, args);
    QVERIFY(loginToFake());
    QWebSocket* client = m_service->client();
    QVERIFY(client != nullptr);
    if (asText) {
        client->sendTextMessage(QString::fromUtf8(frame));
    } else {
        client->sendBinaryMessage(frame);
    }
    // A good message after the faulty one shows the login still stands and nothing else came.
    client->sendBinaryMessage(encode(Kind::SigInstantMessage, {{"account", "1002"}, {"uid", 1002}, {"message", "ok"}}));
    QVERIFY(m_probe->waitFor("onMessageInstantReceive", {"1002", "1002", "ok"}));

    // All event names are compared in order, so any extra or repeated callback caused by the
    // faulty frame fails the row.
    QStringList names;
    for (const ProbeEvent& event : m_probe->events()) {
        names.append(event.name);
    }
    QStringList expected{"onLoginSuccess"};
    if (!reported.isEmpty()) {
        expected.append(reported);
        QCOMPARE(m_probe->argsOf(reported), QList<QStringList>{args});
    }
    expected.append("onMessageInstantReceive");
    QCOMPARE(names, expected);
}

void tst_SignalingServiceFaults::logoutCompletesWhenTheServiceNeverAnswers()
{
    QVERIFY(loginToFake());
    // The fake answers only SigLogin, so logout has to finish through this 50 ms timeout.
    SignalingStandInSeam::setAnswerTimeoutMs(*m_api, 50);
    m_api->logout();
    QVERIFY(m_probe->waitFor("onLogout", {QString::number(AgoraAPI::kLogoutOwn)}));
    // Checked from the fake's side: the client's socket must actually close after logout, not just
    // report onLogout.
    QVERIFY(QTest::qWaitFor([this] { return m_service->client()->state() == QAbstractSocket::UnconnectedState; }));
}

QTEST_GUILESS_MAIN(tst_SignalingServiceFaults)
#include "tst_signalingservicefaults.moc"
