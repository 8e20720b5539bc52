#include "AgoraAPI.h"
#include "HYLiveImAgora.h"
#include "HYLiveImParams.h"
#include "HYLiveMacImAgoraClient.h"
#include "ImSignalRecorder.h"
#include "LiveService.h"
#include "SignalingProbe.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QtTest>

#include <memory>
#include <vector>

// The engine under test always goes through the process-wide client, as in the program. The other
// members of the class are separate stand-in instances (SignalingStandInSeam::makeSeparateInstance)
// with connections of their own to the same service, so what crosses between them really crosses
// the service.

namespace {

// Shared with the peer clients, so the tokens and the kept instance refer to one app id.
const char* const kAppId = SignalingTestClient::kAppId;
// Accounts are numeric strings; the engine's signals carry them as text.
const QString kOwn = QStringLiteral("1001");
const QString kPeer = QStringLiteral("1002");
// The one channel that every engine and peer joins.
const QString kLesson = QStringLiteral("lesson42");

// Remembers what the engine publishes of itself, in order, and publishes it.
class PublishingEngine : public HYLiveImAgora
{
public:
    // Records the name before forwarding, so the list shows the order of publication while the
    // base still sends the value.
    void setSelfAtrr(const QString& name, const QString& value) override
    {
        published.append(name);
        HYLiveImAgora::setSelfAtrr(name, value);
    }

    QStringList published;
};

// Each way a login can end in loginEndsAndASecondEngineTakesOver; every data row pairs one with
// the reports it must produce.
enum class Ending
{
    RefusedToken,
    ChannelRefused,
    OwnLogout,
    OwnChannelLeave,
    LoggedInElsewhere,
    ConnectionLost,
};

// Flips the last character between '0' and '1' (any other character becomes '0'), so the token
// keeps its length and form but fails the check. For example, "x:a0" becomes "x:a1". It expects a
// non-empty token.
QString tampered(QString token)
{
    const int last = token.size() - 1;
    token[last] = token.at(last) == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    return token;
}

// Invalid text or a JSON array both give an empty object, so a comparison with {} alone cannot
// tell them from a real empty answer.
QJsonObject jsonObject(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Runs fn when the engine emits the named signal, after the connections made before this one.
template <typename Fn> void onSignal(HYLiveImAgora* engine, const QString& name, QObject* context, Fn fn)
{
    using E = HYLiveImObject;
    // Connected after the recorder's hook, so the recorder has the event before fn runs, even when
    // fn deletes the engine. fn may ignore the signal's arguments.
    if (name == QLatin1String("onLoginFail")) {
        QObject::connect(engine, &E::onLoginFail, context, fn);
    } else if (name == QLatin1String("onLogout")) {
        QObject::connect(engine, &E::onLogout, context, fn);
    } else if (name == QLatin1String("onForceOffline")) {
        QObject::connect(engine, &E::onForceOffline, context, fn);
    } else if (name == QLatin1String("onNetworkDisconnected")) {
        QObject::connect(engine, &E::onNetworkDisconnected, context, fn);
    } else {
        // Only the four signals used as last reports in the ending rows are handled; any other
        // name fails the test.
        QFAIL(qPrintable("no deleting connection for " + name));
    }
}

// One captured log message. line comes from the message context and is 0 when the build records no
// context.
struct LogLine
{
    QString category;
    QtMsgType type;
    QString text;
    int line;
};

// Guards logLines, because a message may arrive on any thread.
QMutex logMutex;
QList<LogLine> logLines;
QtMessageHandler previousHandler = nullptr;

// Appends under the lock and releases the lock before forwarding, so the previous handler never
// runs while the mutex is held.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&logMutex);
        logLines.append({QString::fromLatin1(context.category), type, message, context.line});
    }
    previousHandler(type, context, message);
}

} // namespace

// Needed for the Ending column in addColumn and QFETCH.
Q_DECLARE_METATYPE(Ending)

class tst_HYLiveImAgora : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // initTestCase runs once. init and cleanup wrap each test and each data row. QtTest runs the
    // test slots in the order they are declared.
    void initTestCase();
    void init();
    void cleanup();

    // First: it needs a process in which no signalling instance has been made yet.
    void instanceRefusedFailsTheLoginWithinTheCall();

    // The login chain: attribute publication order, reports of other accounts, a repeated login,
    // and refusals.
    void loginPublishesAttributesInKeyOrderThenJoins_data();
    void loginPublishesAttributesInKeyOrderThenJoins();
    void loginReportOfAnotherAccountIsIgnored();
    void secondLoginOnTheSameEngineRunsTheChainAgain();
    void loginFailure_data();
    void loginFailure();

    // Traffic once the engine is logged in: members, channel and peer messages, and attributes of
    // others.
    void otherAccountsJoinAndLeave();
    void channelMessagesReachTheOthersAndComeBack();
    void peerMessagesGoToOneAccount();
    void attributesOfAnotherAccount_data();
    void attributesOfAnotherAccount();

    void loginEndsAndASecondEngineTakesOver_data();
    void loginEndsAndASecondEngineTakesOver();

    // Swaps the message handler for the length of that test only.
    void logLinesNameTheEventsButNeverTheToken();

private:
    // Each token is valid for an hour from the moment it is made, which is long enough for any
    // test.
    HYLiveImParams paramsFor(const QString& account, const QVariantMap& attributes = {}) const;
    // Owned by the fixture until the test deletes it.
    template <typename Engine = HYLiveImAgora> Engine* newEngine(ImSignalRecorder& recorder);
    // login() and the wait for the own join.
    bool loginAndJoin(HYLiveImAgora& engine, ImSignalRecorder& recorder, const HYLiveImParams& params);
    // Owned by the fixture and destroyed in cleanup before the service.
    SignalingTestClient& newPeer();
    // A peer logged in and in the lesson; with the engine's recorder, also waits until the engine
    // has seen it join.
    SignalingTestClient* seatPeer(const QString& account, ImSignalRecorder* engineRecorder = nullptr);
    // Waits until the process-wide client's login, if any, has ended.
    bool endOwnLogin();

    // Recreated in every init on a free port (listen(0)).
    std::unique_ptr<LiveService> m_service;
    // Cleared in cleanup before the service is reset, so the peers disconnect from a live service.
    std::vector<std::unique_ptr<SignalingTestClient>> m_peers;
    // QPointer lets cleanup skip engines that a test deleted inside a report: deleting the null it
    // then holds does nothing.
    QList<QPointer<HYLiveImAgora>> m_engines;
    // Held through unique_ptr, so the references tests take stay valid when the vector grows.
    std::vector<std::unique_ptr<ImSignalRecorder>> m_recorders;
    // Whether the process-wide client is logged in, as its reports tell.
    bool m_ownLoginOpen = false;
};

// The process-wide client outlives each test, so these connections are made once. They track from
// its reports whether it is logged in.
void tst_HYLiveImAgora::initTestCase()
{
    qunsetenv("TOLVANE_LIVE_SERVICE");
    HYLiveMacImAgoraClient* client = HYLiveMacImAgoraClient::instance();
    connect(client, &HYLiveImClientObject::onAgoraLogined, this, [this] { m_ownLoginOpen = true; });
    // A failed login and a dropped connection both leave the client logged out.
    for (auto ended : {&HYLiveImClientObject::onAgoraLoginFail, &HYLiveImClientObject::onAgoraDisconnected}) {
        connect(client, ended, this, [this] { m_ownLoginOpen = false; });
    }
    connect(client, &HYLiveImClientObject::onAgoraLogout, this, [this] { m_ownLoginOpen = false; });
}

void tst_HYLiveImAgora::init()
{
    // The service's tokens() makes the tokens used by paramsFor.
    m_service = std::make_unique<LiveService>(QByteArray("im engine suite secret"));
    QVERIFY(m_service->listen(0));
    SignalingStandInSeam::setServiceUrl(m_service->url().toString().toStdString());
}

void tst_HYLiveImAgora::cleanup()
{
    // Checked in cleanup, so one check covers every recorder the test made.
    for (const auto& recorder : m_recorders) {
        for (const ImEvent& event : recorder->events()) {
            QVERIFY2(event.onMainThread, qPrintable(event.name + " was emitted off the main thread"));
        }
    }
    // Engines go first, so none of them reacts to the logout that endOwnLogin may send.
    for (const QPointer<HYLiveImAgora>& engine : qAsConst(m_engines)) {
        delete engine.data();
    }
    m_engines.clear();
    m_recorders.clear();
    // Reports of one test must not reach the engines of the next.
    QVERIFY(endOwnLogin());
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Allowed);
    // Brings the link back up in case a test stopped before restoring it after a ConnectionLost
    // row.
    if (AgoraAPI* kept = AgoraAPI::getInstanceWithoutMedia(kAppId)) {
        SignalingStandInSeam::setLink(*kept, SignalingStandInSeam::Link::Up);
    }
    m_peers.clear();
    m_service.reset();
    // Cleared after the service is gone, so no instance is left pointing at a closed port.
    SignalingStandInSeam::setServiceUrl(std::string());
}

HYLiveImParams tst_HYLiveImAgora::paramsFor(const QString& account, const QVariantMap& attributes) const
{
    HYLiveImParams params;
    params.token =
        m_service->tokens().signalingToken(QLatin1String(kAppId), account, QDateTime::currentSecsSinceEpoch() + 3600);
    params.appId = QLatin1String(kAppId);
    params.channel = kLesson;
    params.account = account;
    params.attributes = attributes;
    return params;
}

template <typename Engine> Engine* tst_HYLiveImAgora::newEngine(ImSignalRecorder& recorder)
{
    // Listed in m_engines before watch, so cleanup deletes it even if the test stops early.
    auto* engine = new Engine;
    m_engines.append(engine);
    // Watched before any login, so no signal of the engine is missed.
    recorder.watch(*engine);
    return engine;
}

bool tst_HYLiveImAgora::loginAndJoin(HYLiveImAgora& engine, ImSignalRecorder& recorder, const HYLiveImParams& params)
{
    engine.setParams(params);
    engine.login();
    // The engine also reports other members joining as onLoginSuccess, so the own account in the
    // arguments picks out the own join.
    return recorder.waitFor("onLoginSuccess", {params.account}) && engine.isConnected();
}

SignalingTestClient& tst_HYLiveImAgora::newPeer()
{
    m_peers.push_back(std::make_unique<SignalingTestClient>(*m_service));
    return *m_peers.back();
}

SignalingTestClient* tst_HYLiveImAgora::seatPeer(const QString& account, ImSignalRecorder* engineRecorder)
{
    SignalingTestClient& peer = newPeer();
    // nullptr on any failed step, so callers can QVERIFY the result.
    if (!peer.loginAndWait(account) || !peer.joinAndWait(kLesson)) {
        return nullptr;
    }
    // A member's join reaches the engine as onLoginSuccess with that member's account.
    if (engineRecorder != nullptr && !engineRecorder->waitFor("onLoginSuccess", {account})) {
        return nullptr;
    }
    return &peer;
}

bool tst_HYLiveImAgora::endOwnLogin()
{
    // No open login: there is nothing to wait for.
    if (!m_ownLoginOpen) {
        return true;
    }
    HYLiveMacImAgoraClient::instance()->logoutAgora();
    // qWaitFor keeps processing events until a logout, failure or disconnect report clears the
    // flag, or until 5 s pass.
    return QTest::qWaitFor([this] { return !m_ownLoginOpen; }, 5000);
}

void tst_HYLiveImAgora::instanceRefusedFailsTheLoginWithinTheCall()
{
    // Makes the login fail before any network step, inside the login() call itself.
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Refused);
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& first = *m_recorders.back();
    QPointer<HYLiveImAgora> engine = newEngine(first);
    engine->setParams(paramsFor(kOwn));
    // As the program does: the engine is deleted inside its own failure report.
    bool connectedWhenFailed = true;
    // Captures locals by reference; this is sound only because the report comes within login()
    // below.
    connect(engine.data(), &HYLiveImObject::onLoginFail, this, [&engine, &connectedWhenFailed] {
        connectedWhenFailed = engine->isConnected();
        delete engine.data();
    });
    engine->login();
    // Checked right after the call returns: main-thread events are recorded at once, so the
    // failure came within login().
    QCOMPARE(first.names(), QStringList{"onLoginFail"});
    QVERIFY(engine.isNull());
    QVERIFY(!connectedWhenFailed);

    // The next login makes the instance after all.
    SignalingStandInSeam::setInstanceCreation(SignalingStandInSeam::Creation::Allowed);
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& second = *m_recorders.back();
    HYLiveImAgora* next = newEngine(second);
    QVERIFY(loginAndJoin(*next, second, paramsFor(kOwn)));
    QCOMPARE(second.names(), QStringList{"onLoginSuccess"});
}

// Attribute maps are QVariantMap, whose keys are sorted, so the expected order is alphabetical
// whatever order the rows are written in.
void tst_HYLiveImAgora::loginPublishesAttributesInKeyOrderThenJoins_data()
{
    QTest::addColumn<QVariantMap>("attributes");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QJsonObject>("published");

    // An empty value, as agoraVersion has here, is still published.
    QTest::newRow("the five class attributes")
        << QVariantMap{{"displayName", "Ann Lee"},
                       {"deviceName", "MAC"},
                       {"systemVersion", "Debian 12"},
                       {"agoraVersion", ""},
                       {"buildVersion", "3.4.3"}}
        << QStringList{"agoraVersion", "buildVersion", "deviceName", "displayName", "systemVersion"}
        << QJsonObject{{"displayName", "Ann Lee"},
                       {"deviceName", "MAC"},
                       {"systemVersion", "Debian 12"},
                       {"agoraVersion", ""},
                       {"buildVersion", "3.4.3"}};
    QTest::newRow("no attributes") << QVariantMap() << QStringList() << QJsonObject();
    // Values are published as text: 7 becomes "7", true becomes "true" and 0.5 becomes "0.5".
    QTest::newRow("values that are not text")
        << QVariantMap{{"count", 7}, {"flag", true}, {"ratio", 0.5}, {"name", QStringLiteral("\u5b66\u751f")}}
        << QStringList{"count", "flag", "name", "ratio"}
        << QJsonObject{{"count", "7"}, {"flag", "true"}, {"ratio", "0.5"}, {"name", QStringLiteral("\u5b66\u751f")}};
}

void tst_HYLiveImAgora::loginPublishesAttributesInKeyOrderThenJoins()
{
    QFETCH(QVariantMap, attributes);
    QFETCH(QStringList, order);
    QFETCH(QJsonObject, published);
    // Seated before the engine exists, so no engine recorder is passed.
    SignalingTestClient* peer = seatPeer(kPeer);
    QVERIFY(peer != nullptr);

    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    auto* engine = newEngine<PublishingEngine>(recorder);
    engine->setParams(paramsFor(kOwn, attributes));
    QVERIFY(!engine->isConnected());
    engine->login();
    QVERIFY(!engine->isConnected()); // the chain runs on the client's reports, after the call
    QVERIFY(recorder.waitFor("onLoginSuccess", {kOwn}));
    QVERIFY(engine->isConnected());
    // The peer was already in the lesson, and it is not reported; only the own join is.
    QCOMPARE(recorder.names(), QStringList{"onLoginSuccess"});
    QCOMPARE(engine->published, order);

    // The attributes went out before the join, so the others find them all as soon as it is seen.
    QVERIFY(peer->probe().waitFor("onChannelUserJoined", {kOwn}));
    peer->api().getUserAttrAll(kOwn.toStdString());
    QVERIFY(peer->probe().waitFor("onUserAttrAllResult", {kOwn}));
    // The second argument of the attribute answer is the JSON text of all attributes; last() takes
    // the answer to this query.
    QCOMPARE(jsonObject(peer->probe().argsOf("onUserAttrAllResult").last().at(1)), published);
}

void tst_HYLiveImAgora::loginReportOfAnotherAccountIsIgnored()
{
    // Two engines hear the same client; only the one whose account logged in goes on.
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& idleRecorder = *m_recorders.back();
    auto* idle = newEngine<PublishingEngine>(idleRecorder);
    // The idle engine gets parameters but never calls login().
    idle->setParams(paramsFor(kPeer, {{"displayName", "Bo"}}));

    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    HYLiveImAgora* engine = newEngine(recorder);
    QVERIFY(loginAndJoin(*engine, recorder, paramsFor(kOwn)));

    // A round trip after the join: a second join by the idle engine would have been reported first.
    engine->getUserAtrr(kOwn);
    QVERIFY(recorder.waitFor("onUserAtrr"));
    QCOMPARE(recorder.names(), (QStringList{"onLoginSuccess", "onUserAtrr"}));
    // It published nothing and did not connect, although it heard the same client reports.
    QVERIFY(idle->published.isEmpty());
    QVERIFY(!idle->isConnected());
    // To the idle engine the other account's join is just another member joining.
    QCOMPARE(idleRecorder.argsOf("onLoginSuccess"), QList<QStringList>{{kOwn}});
}

void tst_HYLiveImAgora::secondLoginOnTheSameEngineRunsTheChainAgain()
{
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    auto* engine = newEngine<PublishingEngine>(recorder);
    QVERIFY(loginAndJoin(*engine, recorder, paramsFor(kOwn, {{"displayName", "Ann"}})));
    engine->login();
    // Waits for a second own join; the first is already recorded.
    QVERIFY(recorder.waitUntil([&] { return recorder.count("onLoginSuccess") == 2; }));
    QVERIFY(engine->isConnected());
    QCOMPARE(recorder.names(), (QStringList{"onLoginSuccess", "onLoginSuccess"}));
    // Publication runs again on each login.
    QCOMPARE(engine->published, (QStringList{"displayName", "displayName"}));
}

void tst_HYLiveImAgora::loginFailure_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("tampered token") << "tampered token";
    QTest::newRow("token of another account") << "token of another account";
    QTest::newRow("expired token") << "expired token";
    QTest::newRow("channel name too long") << "channel name too long";
}

void tst_HYLiveImAgora::loginFailure()
{
    QFETCH(QString, failure);
    HYLiveImParams params = paramsFor(kOwn);
    if (failure == QLatin1String("tampered token")) {
        params.token = tampered(params.token);
    } else if (failure == QLatin1String("token of another account")) {
        // A valid token, but one made for the other account.
        params.token = paramsFor(kPeer).token;
    } else if (failure == QLatin1String("expired token")) {
        // The token's expiry is 10 s in the past.
        params.token = m_service->tokens().signalingToken(params.appId, kOwn, QDateTime::currentSecsSinceEpoch() - 10);
    } else {
        // 65 characters, a length the service refuses.
        params.channel = QString(65, QLatin1Char('c'));
    }
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    HYLiveImAgora* engine = newEngine(recorder);
    engine->setParams(params);
    engine->login();
    // No account in the wait, because a failure report need not carry one.
    QVERIFY(recorder.waitFor("onLoginFail"));
    QCOMPARE(recorder.names(), QStringList{"onLoginFail"});
    QVERIFY(!engine->isConnected());
}

void tst_HYLiveImAgora::otherAccountsJoinAndLeave()
{
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    HYLiveImAgora* engine = newEngine(recorder);
    QVERIFY(loginAndJoin(*engine, recorder, paramsFor(kOwn)));

    // Passing the recorder makes seatPeer also wait until the engine has seen the peer join.
    SignalingTestClient* peer = seatPeer(kPeer, &recorder);
    QVERIFY(peer != nullptr);
    QVERIFY(engine->isConnected());
    peer->api().channelLeave(kLesson.toStdString());
    QVERIFY(recorder.waitFor("onUserLeave", {kPeer}));
    QVERIFY(engine->isConnected());

    // Another member going does not end the own login: a message still goes out and comes back.
    engine->sendMessage("still here", "m1");
    QVERIFY(recorder.waitFor("onMessageSend", {"m1"}));
    QVERIFY(recorder.waitFor("onMessage", {"still here", kOwn}));
    // The service hands the message to the members before it confirms it.
    QCOMPARE(recorder.names(),
             (QStringList{"onLoginSuccess", "onLoginSuccess", "onUserLeave", "onMessage", "onMessageSend"}));
    // The peer's join was reported as onLoginSuccess with the peer's account.
    QCOMPARE(recorder.argsOf("onLoginSuccess"), (QList<QStringList>{{kOwn}, {kPeer}}));
}

void tst_HYLiveImAgora::channelMessagesReachTheOthersAndComeBack()
{
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    HYLiveImAgora* engine = newEngine(recorder);
    QVERIFY(loginAndJoin(*engine, recorder, paramsFor(kOwn)));
    SignalingTestClient* peer = seatPeer(kPeer, &recorder);
    QVERIFY(peer != nullptr);

    // JSON text with non-ASCII content must arrive unchanged.
    const QString text = QStringLiteral("{\"type\":\"chatcontrol\",\"text\":\"\u4f60\u597d\"}");
    engine->sendMessage(text, "m1");
    QVERIFY(peer->probe().waitFor("onMessageChannelReceive", {kLesson, kOwn, kOwn, text}));
    // The sender hears its own message too, with its own account as the sender.
    QVERIFY(recorder.waitFor("onMessage", {text, kOwn}));
    QVERIFY(recorder.waitFor("onMessageSend", {"m1"}));

    peer->api().messageChannelSend(kLesson.toStdString(), "from the peer", "p1");
    QVERIFY(recorder.waitFor("onMessage", {"from the peer", kPeer}));
    // One is the engine's own echo and one is the peer's message.
    QCOMPARE(recorder.count("onMessage"), 2);
    QCOMPARE(recorder.count("onMessageSend"), 1);
}

void tst_HYLiveImAgora::peerMessagesGoToOneAccount()
{
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    HYLiveImAgora* engine = newEngine(recorder);
    QVERIFY(loginAndJoin(*engine, recorder, paramsFor(kOwn)));
    SignalingTestClient* peer = seatPeer(kPeer);
    QVERIFY(peer != nullptr);
    SignalingTestClient& named = newPeer();
    // In the lesson too: the live service passes instant messages between members of one channel only.
    QVERIFY(named.loginAndWait("ann") && named.joinAndWait(kLesson));

    // The arguments are text, account and message id; the id comes back in onMessageSend.
    engine->sendC2CMessage("to 1002", kPeer, "m1");
    QVERIFY(peer->probe().waitFor("onMessageInstantReceive", {kOwn, kOwn, "to 1002"}));
    // An account that is not a number still reaches its owner.
    engine->sendC2CMessage("to ann", "ann", "m2");
    QVERIFY(named.probe().waitFor("onMessageInstantReceive", {kOwn, kOwn, "to ann"}));
    // A message to an account that is not logged in is only logged: no confirmation comes, and
    // the next message's confirmation, answered after it, shows it is not late.
    engine->sendC2CMessage("to nobody", "1003", "m3");
    engine->sendC2CMessage("again", kPeer, "m4");
    QVERIFY(recorder.waitFor("onMessageSend", {"m4"}));
    // m3 is missing, and m4 came after m2 in order.
    QCOMPARE(recorder.argsOf("onMessageSend"), (QList<QStringList>{{"m1"}, {"m2"}, {"m4"}}));
    // A peer message does not come back to its sender, unlike a channel message.
    QVERIFY(!recorder.has("onMessage", {"to 1002"}));

    peer->api().messageInstantSend(kOwn.toStdString(), 1001, "back to 1001", "p1");
    QVERIFY(recorder.waitFor("onMessage", {"back to 1001", kPeer}));
    QVERIFY(engine->isConnected());
}

void tst_HYLiveImAgora::attributesOfAnotherAccount_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QJsonObject>("attributes");
    QTest::newRow("account with attributes")
        << kPeer << QJsonObject{{"displayName", "Bo"}, {"deviceName", QStringLiteral("\u7535\u8111")}};
    QTest::newRow("account without attributes") << kPeer << QJsonObject();
    // An account that is not logged in gets an empty object, not a failure.
    QTest::newRow("account not logged in") << "1003" << QJsonObject();
}

void tst_HYLiveImAgora::attributesOfAnotherAccount()
{
    QFETCH(QString, account);
    QFETCH(QJsonObject, attributes);
    SignalingTestClient& peer = newPeer();
    // The live service answers attribute queries only between accounts that share a channel.
    QVERIFY(peer.loginAndWait(kPeer) && peer.joinAndWait(kLesson));
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        // Values are set as text, so expected values must be strings to compare equal.
        peer.api().setAttr(it.key().toStdString(), it.value().toString().toStdString());
    }
    // setAttr is not answered; a query on the same connection comes back after it.
    peer.api().getUserAttrAll(kPeer.toStdString());
    QVERIFY(peer.probe().waitFor("onUserAttrAllResult"));

    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    HYLiveImAgora* engine = newEngine(recorder);
    QVERIFY(loginAndJoin(*engine, recorder, paramsFor(kOwn)));
    engine->getUserAtrr(account);
    QVERIFY(recorder.waitFor("onUserAtrr", {account}));
    // The first argument is the account and the second is the JSON text.
    const QStringList answer = recorder.argsOf("onUserAtrr").first();
    QCOMPARE(jsonObject(answer.at(1)), attributes);
    // jsonObject also turns invalid text into an empty object; this shows the answer really is an
    // object.
    QVERIFY(QJsonDocument::fromJson(answer.at(1).toUtf8()).isObject());
}

void tst_HYLiveImAgora::loginEndsAndASecondEngineTakesOver_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QStringList>("reports");

    // The last report of each row is where onSignal deletes the engine.
    QTest::newRow("refused token") << Ending::RefusedToken << QStringList{"onLoginFail"};
    QTest::newRow("channel join refused") << Ending::ChannelRefused << QStringList{"onLoginFail"};
    QTest::newRow("own logout (101)") << Ending::OwnLogout << QStringList{"onLogout"};
    // Leaving the own channel gives a leave report for the own account and then a logout.
    QTest::newRow("own channel leave") << Ending::OwnChannelLeave << QStringList{"onUserLeave", "onLogout"};
    QTest::newRow("logged in elsewhere (103)") << Ending::LoggedInElsewhere << QStringList{"onForceOffline"};
    QTest::newRow("connection lost (102)") << Ending::ConnectionLost << QStringList{"onNetworkDisconnected"};
}

void tst_HYLiveImAgora::loginEndsAndASecondEngineTakesOver()
{
    QFETCH(Ending, ending);
    QFETCH(QStringList, reports);
    SignalingTestClient* peer = seatPeer(kPeer);
    QVERIFY(peer != nullptr);

    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& first = *m_recorders.back();
    QPointer<HYLiveImAgora> engine = newEngine(first);
    HYLiveImParams params = paramsFor(kOwn);
    // The two refusals change the parameters and log in later, in the switch.
    if (ending == Ending::RefusedToken) {
        params.token = tampered(params.token);
    } else if (ending == Ending::ChannelRefused) {
        // An empty channel name makes the service refuse the join.
        params.channel.clear();
    } else {
        QVERIFY(loginAndJoin(*engine, first, params));
        // Cleared so that only the ending's reports remain to be compared.
        first.clear();
    }
    // As the program does: the engine is deleted inside the report that ends its login.
    bool connectedAtTheEnd = true;
    // The lambda captures locals by reference; the test waits for this report before leaving
    // scope.
    onSignal(engine.data(), reports.last(), this, [&engine, &connectedAtTheEnd] {
        connectedAtTheEnd = engine->isConnected();
        delete engine.data();
    });

    AgoraAPI* kept = AgoraAPI::getInstanceWithoutMedia(kAppId);
    QVERIFY(kept != nullptr);
    switch (ending) {
    case Ending::RefusedToken:
    case Ending::ChannelRefused:
        engine->setParams(params);
        engine->login();
        break;
    case Ending::OwnLogout: engine->logout(); break;
    case Ending::OwnChannelLeave: HYLiveMacImAgoraClient::instance()->leaveChannel(); break;
    // Logging in the own account from another connection forces the engine offline.
    case Ending::LoggedInElsewhere: QVERIFY(newPeer().loginAndWait(kOwn)); break;
    // Only the kept instance used by the process-wide client loses its link; the peers stay
    // connected.
    case Ending::ConnectionLost: SignalingStandInSeam::setLink(*kept, SignalingStandInSeam::Link::Down); break;
    }
    QVERIFY(first.waitFor(reports.last()));
    QVERIFY(engine.isNull());
    QCOMPARE(first.names(), reports);
    if (reports.first() == QLatin1String("onUserLeave")) {
        QCOMPARE(first.argsOf("onUserLeave"), QList<QStringList>{{kOwn}});
    }
    QVERIFY(!connectedAtTheEnd);

    // A new engine, as the program makes for its next login, logs in and hears only its own login.
    if (ending == Ending::ConnectionLost) {
        // Restored before the next login, which uses the same instance.
        SignalingStandInSeam::setLink(*kept, SignalingStandInSeam::Link::Up);
    }
    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& second = *m_recorders.back();
    HYLiveImAgora* next = newEngine(second);
    QVERIFY(loginAndJoin(*next, second, paramsFor(kOwn)));
    next->sendMessage("back again", "m1");
    QVERIFY(peer->probe().waitFor("onMessageChannelReceive", {kLesson, kOwn, kOwn, "back again"}));
    QVERIFY(second.waitFor("onMessageSend", {"m1"}));
    QVERIFY(second.waitFor("onMessage", {"back again", kOwn}));
    // None of the first engine's reports reach the second engine.
    QCOMPARE(second.names(), (QStringList{"onLoginSuccess", "onMessage", "onMessageSend"}));
}

void tst_HYLiveImAgora::logLinesNameTheEventsButNeverTheToken()
{
    // Turns on debug and info for every category, so the engine's info lines are emitted.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
    {
        QMutexLocker lock(&logMutex);
        logLines.clear();
    }
    // Installed after clearing, so only this test's messages are captured.
    previousHandler = qInstallMessageHandler(captureMessage);

    m_recorders.push_back(std::make_unique<ImSignalRecorder>());
    ImSignalRecorder& recorder = *m_recorders.back();
    HYLiveImAgora* engine = newEngine(recorder);
    const HYLiveImParams good = paramsFor(kOwn);
    QVERIFY(loginAndJoin(*engine, recorder, good));
    SignalingTestClient* peer = seatPeer(kPeer, &recorder);
    QVERIFY(peer != nullptr);
    // A message to an account that is not logged in produces the send-failure line.
    engine->sendC2CMessage("to nobody", "1003", "m1");
    engine->sendC2CMessage("to 1002", kPeer, "m2");
    QVERIFY(recorder.waitFor("onMessageSend", {"m2"}));
    QVERIFY(peer->probe().waitFor("onMessageInstantReceive", {kOwn, kOwn, "to 1002"}));
    // The peer logging out reaches the engine as a member leaving.
    peer->api().logout();
    QVERIFY(recorder.waitFor("onUserLeave", {kPeer}));
    engine->logout();
    QVERIFY(recorder.waitFor("onLogout"));
    HYLiveImParams bad = paramsFor(kOwn);
    bad.token = tampered(bad.token);
    engine->setParams(bad);
    engine->login();
    QVERIFY(recorder.waitFor("onLoginFail"));

    // Restored before the checks, so a failed check does not leave the handler installed.
    qInstallMessageHandler(previousHandler);
    QLoggingCategory::setFilterRules(QString());
    QMutexLocker lock(&logMutex);
    QStringList ours;
    for (const LogLine& line : qAsConst(logLines)) {
        // The engine's own lines are info messages in the default category; other categories are
        // ignored here.
        if (line.category == QLatin1String("default") && line.type == QtInfoMsg) {
            ours.append(line.text);
            QVERIFY2(line.line > 0, qPrintable(line.text + " has no source line"));
        }
    }
    // Another member's join and leave are no line of their own: the program counts them.
    const QStringList expected{"agora im login success !", "agora im channel join !", "agora im message send fail ",
                               "agora im logout !", "agora im login fail !"};
    QCOMPARE(ours, expected);
    for (const QString& token : {good.token, bad.token}) {
        // The part after the last colon; requiring at least 32 characters keeps a match from being
        // accidental.
        const QString mac = token.section(QLatin1Char(':'), -1);
        QVERIFY(mac.size() >= 32);
        for (const LogLine& line : qAsConst(logLines)) {
            // Every captured line of every category is searched, not only the engine's lines.
            QVERIFY2(!line.text.contains(mac), qPrintable(line.text));
        }
    }
}

// Runs the slots in the declared order, so the instance-refusal test comes before any signalling
// instance is made.
QTEST_GUILESS_MAIN(tst_HYLiveImAgora)
#include "tst_hyliveimagora.moc"
