/*
 * Tests KLAgoraMessageManager, which logs into the signalling service through an IM engine from an
 * injectable factory, runs a reconnect timer, sends each envelope on the signalling channel and on
 * the media engine's data stream, and filters what arrives on both paths before KLAgoraLiveNotify
 * hands it to handlers. Every test gets a fresh manager whose factory records each FakeImEngine it
 * makes, a FakeMediaEngine, and the clock m_now, which the manager and KLAgoraTrafficLog both
 * read. Sender budgets and log intervals therefore advance only when a test adds to m_now. Tests
 * drive the engines by emitting their signals and calling onTimer directly, collect dispatched
 * messages with a Recorder and log lines with a Qt message handler, and cleanup requires every
 * fake engine to be destroyed.
 */
#include "AgoraFakes.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraLogText.h"
#include "KLAgoraMessageManager.h"
#include "KLAgoraTrafficLog.h"
#include "KLAppConfig.h"
#include "KLMessageBox.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// The token given to every login; credentialsNeverLogged searches the captured log for it and for
// a part of it.
const QString kToken = QStringLiteral("1:app1:99999:feedfacefeedface");
// The third field is the login account "1000"; the others become the login attributes that
// loginCarriesParamsAndStartsTheTimer compares.
const KLAgoraLiveUserInfo kUser{"Ann", "MacBook", "1000", "macOS 10.15", "2.4.0", "3.4.3"};

// Every message that reaches the handlers, as "type sender target content-json".
class Recorder : public KLAgoraLiveMessageHandler
{
public:
    // Registered for its whole scope, so it must be made before the messages it is meant to see
    // arrive.
    Recorder() { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Recorder() { KLAgoraLiveNotify::instance().removeHandler(this); }
    // Accepts every type, so only the manager's filters decide what it sees.
    bool supportType(const QString&) override { return true; }
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override
    {
        // The content is written as compact JSON from a QJsonObject, whose keys come out sorted;
        // expected strings list keys alphabetically for that reason.
        got.append(QString("%1 %2 %3 %4")
                       .arg(type)
                       .arg(sender)
                       .arg(target)
                       .arg(QString::fromUtf8(
                           QJsonDocument(QJsonObject::fromVariantMap(content)).toJson(QJsonDocument::Compact))));
    }
    QStringList got;
};

// KLAgoraEnvelope::build takes type, content, target, message id and sender in that order. The
// content here is always {"n":1}, so a dispatch shows up as "... {"n":1}".
QString envelope(const QString& msgId, int sender, const QString& type = "classcontrol", int target = 0)
{
    return QString::fromUtf8(KLAgoraEnvelope::build(type, R"({"n":1})", target, msgId, sender));
}

// The room of this suite: the own teacher account 1000, the students 1001 and 3000000000 (a uid of
// 2^31 or more, an int below zero). 2001 is a student of another lesson; 2003 and 2147483651 are staff.
const QVector<int> kRoom{1000, 1001, int(3000000000u)};

// Room "77" is the channel that startJoined joins, so these are the members the manager checks
// senders against.
void setRoom(const QVector<int>& uids)
{
    setRoomMembers(QStringLiteral("77"), uids);
}

QStringList logLines;
QtMessageHandler previousHandler = nullptr;
// Each message is kept for the tests and then passed on to the handler that was installed before,
// so output still reaches the console.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines.append(message);
    previousHandler(type, context, message);
}

// The four ways the old login can end while a new join waits for it to go.
enum class OldEnding
{
    Logout,
    Disconnect,
    LoginFail,
    ForcedOffline
};

} // namespace

// Needed so OldEnding can be a QTest data column.
Q_DECLARE_METATYPE(OldEnding)

class tst_KLAgoraMessageManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loginCarriesParamsAndStartsTheTimer();
    void onlyTheOwnLoginReportCounts();
    void secondJoinWhileLoggedInIsIgnored();
    void refusedJoinFailsAndIsNotRetried();
    void lostConnectionLogsInAgainOnEveryTick();
    void reloginRunsOnTheTimerItself();
    void forcedLogoutAsksTheBoxAndEndsReconnecting();
    void leaveStopsTheTimerAndClearsReconnect();
    void sendingContinuesUntilTheLogoutReport();
    void joinWhileLogoutPendingEndsInAnAnswer_data();
    void joinWhileLogoutPendingEndsInAnAnswer();
    void leavingAgainDropsThePendingJoin();

    void sendPutsOneEnvelopeOnBothPaths();
    void targetedSendGoesToThatMemberAlone_data();
    void targetedSendGoesToThatMemberAlone();
    void sendWithoutMediaJoinUsesSignallingOnly();
    void receivePaths_data();
    void receivePaths();
    void switchesKeepTheServicesOrder_data();
    void switchesKeepTheServicesOrder();
    void ownEchoOnSignalling_data();
    void ownEchoOnSignalling();
    void envelopeWithoutSenderIsDropped_data();
    void envelopeWithoutSenderIsDropped();
    void receivedMessageLogLine_data();
    void receivedMessageLogLine();
    void refusedKindReachesNoHandlerAndKeepsItsId();
    void floodBeyondTheBudgetIsDroppedUnread_data();
    void floodBeyondTheBudgetIsDroppedUnread();
    void floodIsLoggedAsCounts_data();
    void floodIsLoggedAsCounts();
    void onlyTheRoomsOwnTeacherControlsTheCourseware_data();
    void onlyTheRoomsOwnTeacherControlsTheCourseware();
    void attributes();
    void credentialsNeverLogged();

private:
    // Joins channel 77 and reports the own login as successful, leaving the manager logged in with
    // one engine.
    FakeImEngine* startJoined();

    std::unique_ptr<KLAgoraMessageManager> m_manager;
    std::unique_ptr<FakeMediaEngine> m_media;
    // QPointer turns null once an engine is deleted, so a test can see the old engine is gone
    // before a new one is made.
    QList<QPointer<FakeImEngine>> m_engines;
    // Fake time in milliseconds, shared by the manager and the traffic log through the clocks set
    // in init.
    qint64 m_now = 1000000;
};

void tst_KLAgoraMessageManager::initTestCase()
{
    // Set once here and again in init, because some tests change the own uid.
    KLAppConfig::instance()->getSelfInfo().uid = 1000;
    KLAppConfig::instance()->getSelfInfo().name = "Ann";
    // Installed once for the whole run; init only clears what was captured.
    previousHandler = qInstallMessageHandler(captureLog);
}

void tst_KLAgoraMessageManager::init()
{
    // Restores the own uid and the room that individual tests change, and gives the new manager
    // its factories before any join. It also empties the traffic log and binds it to m_now, so
    // counts from an earlier test do not carry over.
    logLines.clear();
    KLAppConfig::instance()->getSelfInfo().uid = 1000;
    setRoom(kRoom);
    m_engines.clear();
    m_media = std::make_unique<FakeMediaEngine>();
    m_manager = std::make_unique<KLAgoraMessageManager>();
    m_manager->setImEngineFactory([this] {
        auto* engine = new FakeImEngine;
        m_engines.append(engine);
        return engine;
    });
    FakeMediaEngine* media = m_media.get();
    m_manager->setMediaEngineSource([media] { return media; });
    m_manager->setClock([this] { return m_now; });
    KLAgoraTrafficLog::instance().discard();
    KLAgoraTrafficLog::instance().setClock([this] { return m_now; });
    // No hook is set by default; tests that expect a message box set their own answer.
    KLMessageBox::setAnswerHook(nullptr);
}

void tst_KLAgoraMessageManager::cleanup()
{
    // Pending traffic counts are thrown away, not written, so no line of this test appears in the
    // next one's capture.
    KLAgoraTrafficLog::instance().discard();
    KLAgoraTrafficLog::instance().setClock(nullptr);
    // The manager goes first, because it was handed a raw pointer to the media engine.
    m_manager.reset();
    m_media.reset();
    // Engines scheduled with deleteLater are destroyed here; only then can the alive count reach
    // 0.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(FakeImEngine::alive, 0);
    KLMessageBox::setAnswerHook(nullptr);
}

FakeImEngine* tst_KLAgoraMessageManager::startJoined()
{
    m_manager->joinClass("app1", kToken, "77", kUser);
    // The last recorded engine is the one this join just made.
    FakeImEngine* engine = m_engines.last();
    // Reports the login account from kUser. It stays "1000" even in tests that set another own uid
    // before calling this.
    emit engine->onLoginSuccess("1000");
    return engine;
}

void tst_KLAgoraMessageManager::loginCarriesParamsAndStartsTheTimer()
{
    QVERIFY(!m_manager->isReconnectTimerActive());
    m_manager->joinClass("app1", kToken, "77", kUser);
    QCOMPARE(m_engines.size(), 1);
    FakeImEngine* engine = m_engines.first();
    // The join makes one engine, calls login() on it once, and passes the channel, the token and
    // the account from kUser.
    QCOMPARE(engine->calls, QStringList{"login()"});
    QCOMPARE(engine->params.token, kToken);
    QCOMPARE(engine->params.appId, QString("app1"));
    QCOMPARE(engine->params.channel, QString("77"));
    QCOMPARE(engine->params.account, QString("1000"));
    QCOMPARE(engine->params.attributes, QVariantMap({{"displayName", "Ann"},
                                                     {"deviceName", "MacBook"},
                                                     {"systemVersion", "macOS 10.15"},
                                                     {"agoraVersion", "2.4.0"},
                                                     {"buildVersion", "3.4.3"}}));
    // The timer runs from the join on, before any login result, at 3000 ms.
    QVERIFY(m_manager->isReconnectTimerActive());
    QCOMPARE(m_manager->reconnectIntervalMs(), 3000);
}

void tst_KLAgoraMessageManager::onlyTheOwnLoginReportCounts()
{
    QSignalSpy success(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinSuccess);
    m_manager->joinClass("app1", kToken, "77", kUser);
    // A login report for another account is another member's, not the end of the own login, so no
    // success is emitted.
    emit m_engines.first()->onLoginSuccess("1001"); // another member joined
    QCOMPARE(success.size(), 0);
    emit m_engines.first()->onLoginSuccess("1000");
    QCOMPARE(success.size(), 1);
    QVERIFY(logLines.contains("signal channel login success !"));
}

void tst_KLAgoraMessageManager::secondJoinWhileLoggedInIsIgnored()
{
    startJoined();
    // Already logged in to 77: the join to 88 makes no engine and the channel stays 77.
    m_manager->joinClass("app1", kToken, "88", kUser);
    QCOMPARE(m_engines.size(), 1);
    QCOMPARE(m_engines.first()->params.channel, QString("77"));
}

void tst_KLAgoraMessageManager::refusedJoinFailsAndIsNotRetried()
{
    QSignalSpy failed(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinFailed);
    m_manager->setImEngineFactory([this] {
        auto* engine = new FakeImEngine;
        // The fake reports failure from inside login() itself, so the failure has arrived by the
        // time joinClass returns.
        engine->failWithinLogin = true;
        m_engines.append(engine);
        return engine;
    });
    m_manager->joinClass("app1", kToken, "77", kUser);
    // One failure signal, and the engine is dropped at once.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(m_manager->imEngineForTest(), nullptr);
    QVERIFY(logLines.contains("signal channel login failed !"));
    // A refused join is not retried by the timer: onTimer makes no engine.
    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 1);
    // A later entry tries again.
    m_manager->joinClass("app1", kToken, "77", kUser);
    QCOMPARE(m_engines.size(), 2);
}

void tst_KLAgoraMessageManager::lostConnectionLogsInAgainOnEveryTick()
{
    QSignalSpy lost(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImDisconnected);
    QSignalSpy success(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinSuccess);
    QSignalSpy failed(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinFailed);
    FakeImEngine* first = startJoined();
    // A lost connection emits the disconnect signal, drops the engine and puts the manager into
    // reconnecting.
    emit first->onNetworkDisconnected();
    QCOMPARE(lost.size(), 1);
    QVERIFY(m_manager->isReconnecting());
    QCOMPARE(m_manager->imEngineForTest(), nullptr);

    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 2);
    // The log text is compared as written.
    QVERIFY(logLines.contains("tring connect signal channel !"));
    QCOMPARE(m_engines.at(1)->params.channel, QString("77"));
    // Each tick logs in again only while no login is under way; this tick makes no engine.
    m_manager->onTimer(); // a login is under way: nothing
    QCOMPARE(m_engines.size(), 2);
    // A failed relogin emits one failure but leaves the manager reconnecting, so the next tick
    // makes a third engine.
    emit m_engines.at(1)->onLoginFail();
    QCOMPARE(failed.size(), 1);
    m_manager->onTimer(); // still reconnecting
    QCOMPARE(m_engines.size(), 3);
    emit m_engines.at(2)->onLoginSuccess("1000");
    QVERIFY(!m_manager->isReconnecting());
    // Two successes: startJoined's and the relogin's. Once reconnected, ticks make no more
    // engines.
    QCOMPARE(success.size(), 2);
    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 3);
}

void tst_KLAgoraMessageManager::reloginRunsOnTheTimerItself()
{
    // At 5 ms the real timer fires within QTRY's timeout, showing that it drives the same relogin
    // as onTimer.
    m_manager->setReconnectIntervalMs(5);
    FakeImEngine* first = startJoined();
    emit first->onNetworkDisconnected();
    QTRY_COMPARE(m_engines.size(), 2);
    emit m_engines.at(1)->onLoginFail();
    QTRY_COMPARE(m_engines.size(), 3);
}

void tst_KLAgoraMessageManager::forcedLogoutAsksTheBoxAndEndsReconnecting()
{
    QStringList asked;
    KLMessageBox::setAnswerHook([&asked](const QString& text) {
        asked.append(text);
        return true;
    });
    FakeImEngine* first = startJoined();
    emit first->onNetworkDisconnected();
    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 2);
    emit m_engines.at(1)->onForceOffline();
    // A forced logout during a relogin asks the box once with this text, drops the engine, ends
    // reconnecting and stops the timer. A later tick makes nothing.
    QCOMPARE(asked, QStringList{"Your account is logined on other device !"});
    QCOMPARE(m_manager->imEngineForTest(), nullptr);
    QVERIFY(!m_manager->isReconnecting());
    QVERIFY(!m_manager->isReconnectTimerActive());
    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 2);
}

void tst_KLAgoraMessageManager::leaveStopsTheTimerAndClearsReconnect()
{
    FakeImEngine* first = startJoined();
    emit first->onNetworkDisconnected();
    QVERIFY(m_manager->isReconnecting());
    // Leaving while reconnecting stops the timer and ends reconnecting, so ticks make no engine.
    m_manager->leaveClass();
    QVERIFY(!m_manager->isReconnectTimerActive());
    QVERIFY(!m_manager->isReconnecting());
    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 1);
}

void tst_KLAgoraMessageManager::sendingContinuesUntilTheLogoutReport()
{
    FakeImEngine* engine = startJoined();
    m_manager->leaveClass();
    // leaveClass asks the engine to log out but keeps it until the logout is reported.
    QCOMPARE(engine->calls.last(), QString("logout()"));
    // While the logout is pending, data still goes out on the old engine.
    m_manager->sendData("classcontrol", "{}", 0);
    QCOMPARE(engine->sent.size(), 1);
    QSignalSpy lost(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImDisconnected);
    // The logout report drops the engine. After that, sending does nothing, and the report is not
    // passed on as a lost connection.
    emit engine->onLogout();
    QCOMPARE(m_manager->imEngineForTest(), nullptr);
    QVERIFY(logLines.contains("signal channel is logout !"));
    m_manager->sendData("classcontrol", "{}", 0);
    QCOMPARE(lost.size(), 0);
}

void tst_KLAgoraMessageManager::joinWhileLogoutPendingEndsInAnAnswer_data()
{
    QTest::addColumn<OldEnding>("ending");
    QTest::addColumn<bool>("newLogin");
    // The three rows where the old engine ends without a forced logout go on to a new login.
    QTest::newRow("logout report") << OldEnding::Logout << true;
    QTest::newRow("connection lost during logout") << OldEnding::Disconnect << true;
    QTest::newRow("login failure during logout") << OldEnding::LoginFail << true;
    // A forced logout during the old logout makes the waiting join fail; no new engine is made.
    QTest::newRow("logged in elsewhere during logout") << OldEnding::ForcedOffline << false;
}

void tst_KLAgoraMessageManager::joinWhileLogoutPendingEndsInAnAnswer()
{
    QFETCH(OldEnding, ending);
    QFETCH(bool, newLogin);
    KLMessageBox::setAnswerHook([](const QString&) { return true; });
    QSignalSpy success(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinSuccess);
    QSignalSpy failed(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinFailed);
    QSignalSpy lost(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImDisconnected);
    FakeImEngine* old = startJoined();
    // Forgets startJoined's success, so the count at the end is the new login's alone.
    success.clear();
    m_manager->leaveClass();
    // The old engine has not reported its logout, so the join to 88 is held as pending and makes
    // no engine yet.
    m_manager->joinClass("app1", kToken, "88", kUser);
    QVERIFY(m_manager->hasPendingJoin());
    QCOMPARE(m_engines.size(), 1);

    switch (ending) {
    case OldEnding::Logout: emit old->onLogout(); break;
    case OldEnding::Disconnect: emit old->onNetworkDisconnected(); break;
    case OldEnding::LoginFail: emit old->onLoginFail(); break;
    case OldEnding::ForcedOffline: emit old->onForceOffline(); break;
    }
    // The old login's end is not reported as a failure or loss of the new class.
    QCOMPARE(lost.size(), 0);
    // After a forced logout, even once the old engine is deleted, no second engine appears.
    if (!newLogin) {
        QCOMPARE(failed.size(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(m_engines.size(), 1);
        return;
    }
    QCOMPARE(failed.size(), 0);
    // The new login starts only once the old engine is gone: one engine at a time.
    QCOMPARE(m_engines.size(), 1);
    // Deleting the old engine is what lets the pending join go on; QTRY then waits for it, as it
    // starts after the deletion rather than within it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(m_engines.first().isNull());
    QTRY_COMPARE(m_engines.size(), 2);
    QCOMPARE(FakeImEngine::alive, 1);
    // The new login uses the pending join's channel 88 and starts the timer again, and its success
    // ends the wait as a normal join.
    QCOMPARE(m_engines.at(1)->params.channel, QString("88"));
    QVERIFY(m_manager->isReconnectTimerActive());
    emit m_engines.at(1)->onLoginSuccess("1000");
    QCOMPARE(success.size(), 1);
    QVERIFY(!m_manager->isReconnecting());
}

void tst_KLAgoraMessageManager::leavingAgainDropsThePendingJoin()
{
    FakeImEngine* old = startJoined();
    m_manager->leaveClass();
    m_manager->joinClass("app1", kToken, "88", kUser);
    // A second leave drops the pending join and asks for no second logout.
    m_manager->leaveClass();
    QVERIFY(!m_manager->hasPendingJoin());
    QCOMPARE(old->calls.count("logout()"), 1);
    emit old->onLogout();
    // After the old engine's logout report and deletion no engine is made, since nothing is
    // pending any more.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(m_engines.size(), 1);
}

void tst_KLAgoraMessageManager::sendPutsOneEnvelopeOnBothPaths()
{
    FakeImEngine* engine = startJoined();
    // The data stream exists only after a media join is accepted, so the join comes before the
    // send.
    m_media->join(); // the data stream exists once a media join was accepted
    m_manager->sendData("pptcontrol", R"({"page":3})", 0);
    QCOMPARE(engine->sent.size(), 1);
    // An empty recipient means the message went to the channel, not to one member.
    QCOMPARE(engine->sentTo, QStringList{QString()});
    // The data stream carries the same text under the same id, which lets receivers drop whichever
    // copy comes second.
    QCOMPARE(m_media->stream.sent, engine->sent);
    QCOMPARE(m_media->stream.sentIds, engine->sentIds);
    const QJsonObject sent = QJsonDocument::fromJson(engine->sent.first().toUtf8()).object();
    QCOMPARE(sent.value("_msgId").toString(), engine->sentIds.first());
    // Keys in sorted order: _msgId, _sender from the own uid 1000, content parsed from the given
    // text, the type, and the target as userId.
    QCOMPARE(engine->sent.first(),
             QString(R"({"_msgId":"%1","_sender":1000,"content":{"page":3},"type":"pptcontrol","userId":0})")
                 .arg(engine->sentIds.first()));
    m_manager->sendData("pptcontrol", "{}", 0);
    // Each send gets a fresh id.
    QVERIFY(engine->sentIds.at(0) != engine->sentIds.at(1));
}

// What is meant for one member goes to that member's account alone, by the peer message: neither the
// channel nor the data stream, which every member reads, carries it.
void tst_KLAgoraMessageManager::targetedSendGoesToThatMemberAlone_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("target");
    QTest::addColumn<QString>("account");

    QTest::newRow("DeviceInfo to the asking staff member")
        << "classcontrol" << R"({"contentType":"DeviceInfo","devices":{"camera":[{"id":"c1","name":"Cam"}]}})" << 2003
        << "2003";
    QTest::newRow("returnLogUrl to the asking staff member")
        << "cmdcontrol" << R"({"logurl":"https://logs.test/a.zip","type":"returnLogUrl"})" << 2003 << "2003";
    QTest::newRow("catch-up page answer to the student who asked")
        << "pptcontrol" << R"({"actionType":0,"pageId":3})" << 1001 << "1001";
    QTest::newRow("catch-up state answer to the student who asked")
        << "statecontrol" << R"({"actionType":2})" << 1001 << "1001";
    // 2147483651 stored as an int reads below zero, yet the account is written as the unsigned
    // decimal the member logged in with.
    QTest::newRow("staff uid of 2^31 or more written unsigned")
        << "classcontrol" << R"({"contentType":"DeviceInfo"})" << int(2147483651u) << "2147483651";
}

void tst_KLAgoraMessageManager::targetedSendGoesToThatMemberAlone()
{
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(int, target);
    FakeImEngine* engine = startJoined();
    m_media->join();
    m_manager->sendData(type, content, target);
    QFETCH(QString, account);
    // Even with the media joined, a targeted message goes only as a peer message to that account;
    // the data stream carries nothing.
    QCOMPARE(engine->sentTo, QStringList{account});
    QCOMPARE(engine->sent.size(), 1);
    QVERIFY(m_media->stream.sent.isEmpty());
    KLAgoraEnvelope::Parsed parsed;
    QVERIFY(KLAgoraEnvelope::parse(engine->sent.first().toUtf8(), &parsed));
    // The envelope still names the target, the type and the own uid as sender.
    QCOMPARE(parsed.target, target);
    QCOMPARE(parsed.type, type);
    QCOMPARE(parsed.sender, 1000);
}

void tst_KLAgoraMessageManager::sendWithoutMediaJoinUsesSignallingOnly()
{
    FakeImEngine* engine = startJoined();
    // No media join, so only signalling carries it; text that is not JSON goes out as an empty
    // content object.
    m_manager->sendData("chatcontrol", "not json", 0);
    QCOMPARE(engine->sent.size(), 1);
    QVERIFY(engine->sent.first().contains(R"("content":{})"));
    QVERIFY(m_media->stream.sent.isEmpty());
}

// One arrival: "sig <account> <text>" or "rtc <transport uid> <text>".
void tst_KLAgoraMessageManager::receivePaths_data()
{
    QTest::addColumn<QStringList>("arrivals");
    QTest::addColumn<QStringList>("dispatched");

    // One envelope reused so that both paths carry the same message id.
    const QString m1 = envelope("m1", 1001);
    QTest::newRow("signalling message of another member")
        << QStringList{"sig 1001 " + m1} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    // Signalling sends the own messages back under the own account 1000; that echo is not
    // dispatched.
    QTest::newRow("own echo on signalling dropped") << QStringList{"sig 1000 " + envelope("m1", 1000)} << QStringList();
    // The second copy of an id is dropped, whichever path brings the first one.
    QTest::newRow("same id on both paths, signalling first")
        << QStringList{"sig 1001 " + m1, "rtc 1001 " + m1} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    QTest::newRow("same id on both paths, data stream first")
        << QStringList{"rtc 1001 " + m1, "sig 1001 " + m1} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    // An empty id marks nothing as seen, so each copy is dispatched.
    QTest::newRow("empty id: once per arrival")
        << QStringList{"sig 1001 " + envelope("", 1001), "rtc 1001 " + envelope("", 1001)}
        << QStringList{"classcontrol 1001 0 {\"n\":1}", "classcontrol 1001 0 {\"n\":1}"};
    // On the data stream, _sender must equal the transport's uid: 1001 claiming 1000 is dropped.
    QTest::newRow("data stream sender differs from transport: dropped")
        << QStringList{"rtc 1001 " + envelope("m2", 1000)} << QStringList();
    // 1009 is not in the room and claims 1000, so its copy is dropped without taking up id m3. "x"
    // from the own account is dropped as well, and the real copy from 1000 then arrives with
    // target 1001.
    QTest::newRow("forged copy does not block the real one")
        << QStringList{"rtc 1009 " + envelope("m3", 1000, "classcontrol", 1001), "sig 1000 x",
                       "rtc 1000 " + envelope("m3", 1000, "classcontrol", 1001)}
        << QStringList{"classcontrol 1000 1001 {\"n\":1}"};
    QTest::newRow("data stream without _sender: dropped")
        << QStringList{R"(rtc 1001 {"_msgId":"m4","type":"classcontrol","content":{}})"} << QStringList();
    // "-" stands for an empty transport uid in this data.
    QTest::newRow("data stream with empty transport uid: dropped")
        << QStringList{"rtc - " + envelope("m5", 0)} << QStringList();
    // On signalling the sender is taken from the account, so 1001 is dispatched although _sender
    // says 1000.
    QTest::newRow("signalling sender is the account, not _sender")
        << QStringList{"sig 1001 " + envelope("m6", 1000)} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    // Unlike the signalling echo, a data-stream message under the own uid is dispatched.
    QTest::newRow("own uid on the data stream is dispatched")
        << QStringList{"rtc 1000 " + envelope("m7", 1000)} << QStringList{"classcontrol 1000 0 {\"n\":1}"};
    QTest::newRow("unparsable on both paths") << QStringList{"sig 1001 {oops", "rtc 1001 {oops"} << QStringList();
    // Content that is not an object becomes {}, and a missing userId gives target 0.
    QTest::newRow("content not an object, userId missing")
        << QStringList{R"(sig 1001 {"_msgId":"m8","type":"chatcontrol","content":[1]})"}
        << QStringList{"chatcontrol 1001 0 {}"};
    // The transport uid 3000000000 becomes the int with the same bits, the same value the
    // envelope's _sender holds.
    QTest::newRow("large uid wraps like the library's")
        << QStringList{"rtc 3000000000 " + envelope("m9", int(3000000000u))}
        << QStringList{QString("classcontrol %1 0 {\"n\":1}").arg(int(3000000000u))};
    QTest::newRow("member with uid 2^31 or more on signalling")
        << QStringList{"sig 3000000000 " + envelope("m13", int(3000000000u))}
        << QStringList{QString("classcontrol %1 0 {\"n\":1}").arg(int(3000000000u))};

    // Membership: only the room's teacher and students, and staff, by the uid the transport vouches for.
    QTest::newRow("signalling message of a non-member dropped")
        << QStringList{"sig 2001 " + envelope("m10", 2001)} << QStringList();
    QTest::newRow("data-stream message of a non-member dropped")
        << QStringList{"rtc 2001 " + envelope("m11", 2001)} << QStringList();
    // The sender comes from the account 2001, a non-member; claiming member 1001 in _sender does
    // not help.
    QTest::newRow("non-member claiming a member's _sender on signalling dropped")
        << QStringList{"sig 2001 " + envelope("m14", 1001)} << QStringList();
    // Two rejected copies of m12 come first, and the member's own copy is still dispatched:
    // rejections leave the id unused.
    QTest::newRow("non-member's copy does not use up a member's id")
        << QStringList{"rtc 2001 " + envelope("m12", 2001), "sig 2001 " + envelope("m12", 1001),
                       "sig 1001 " + envelope("m12", 1001)}
        << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    // Staff are heard on both paths although the room does not list them.
    QTest::newRow("staff outside the room on signalling")
        << QStringList{"sig 2003 " + envelope("m15", 2003)} << QStringList{"classcontrol 2003 0 {\"n\":1}"};
    QTest::newRow("staff outside the room on the data stream")
        << QStringList{"rtc 2003 " + envelope("m16", 2003)} << QStringList{"classcontrol 2003 0 {\"n\":1}"};
    QTest::newRow("staff uid of 2^31 or more")
        << QStringList{"sig 2147483651 " + envelope("m17", int(2147483651u))}
        << QStringList{QString("classcontrol %1 0 {\"n\":1}").arg(int(2147483651u))};
    // An account that is not all digits is dropped, including one with digits followed by a
    // letter.
    QTest::newRow("signalling account that is no uid dropped")
        << QStringList{"sig Ann " + envelope("m18", 1001), "sig 1001x " + envelope("m19", 1001)} << QStringList();
    // 2000 is not in this room, so being a teacher elsewhere does not make it a member.
    QTest::newRow("uid of another lesson's teacher dropped")
        << QStringList{"sig 2000 " + envelope("m20", 2000)} << QStringList();
}

void tst_KLAgoraMessageManager::receivePaths()
{
    QFETCH(QStringList, arrivals);
    Recorder recorder;
    FakeImEngine* engine = startJoined();
    // Each arrival is split into path, transport uid ("-" for empty) and the rest of the line as
    // the text, so the text may hold spaces.
    for (const QString& arrival : arrivals) {
        const QString path = arrival.section(' ', 0, 0);
        const QString who = arrival.section(' ', 1, 1) == "-" ? QString() : arrival.section(' ', 1, 1);
        const QString text = arrival.section(' ', 2);
        if (path == "sig")
            emit engine->onMessage(text, who);
        else
            emit m_media->events.onLiveChannelMessage(text, who);
        // 10 ms of fake time between arrivals.
        m_now += 10;
    }
    QTEST(recorder.got, "dispatched");
}

// Switches of the teacher (1000) and staff (2003) about students, at student 1001 unless "self <uid>" says
// otherwise. Arrivals: "<path> <sender> <seq> <kind> <userId> <open> <msgId>", path "sig" (seq: the service's
// stamp, 0 none) or "rtc" (the data stream, which has no stamp), "login" (the own login again), "lost" (the
// signalling connection), "send <kind> <userId> <open>" (a switch of the own, sent to the class) or
// "echo <seq>" (the signalling channel sends the oldest own message it has not sent back yet back, stamped).
// What reaches the handlers, as "<sender> <kind> <userId> <open>".
void tst_KLAgoraMessageManager::switchesKeepTheServicesOrder_data()
{
    QTest::addColumn<QStringList>("arrivals");
    QTest::addColumn<QStringList>("dispatched");

    // Staff's switch carries the service's stamp 20. The teacher's stamp 17 is older for the same
    // student and kind, so it is dropped even though it came second.
    QTest::newRow("staff's later switch came first: the teacher's older one dropped")
        << QStringList{"sig 2003 20 OpenVolume 1001 1 a", "sig 1000 17 OpenVolume 1001 0 b"}
        << QStringList{"2003 OpenVolume 1001 1"};
    QTest::newRow("in the order sent: both obeyed")
        << QStringList{"sig 1000 17 OpenVolume 1001 0 b", "sig 2003 20 OpenVolume 1001 1 a"}
        << QStringList{"1000 OpenVolume 1001 0", "2003 OpenVolume 1001 1"};
    // Stamp 0 means none, and unstamped switches are obeyed in the order they arrive.
    QTest::newRow("without a seq: obeyed as they come")
        << QStringList{"sig 2003 0 OpenVolume 1001 1 a", "sig 1000 0 OpenVolume 1001 0 b"}
        << QStringList{"2003 OpenVolume 1001 1", "1000 OpenVolume 1001 0"};
    // The dropped switch's id stays seen, so its copy on the data stream is dropped too.
    QTest::newRow("the dropped switch's data-stream copy dropped too")
        << QStringList{"sig 2003 20 OpenVolume 1001 1 a", "sig 1000 17 OpenVolume 1001 0 b",
                       "rtc 1000 0 OpenVolume 1001 0 b"}
        << QStringList{"2003 OpenVolume 1001 1"};
    // The teacher's switch is behind on the data stream as well: its copy there comes before the one on
    // signalling, and waits for it.
    QTest::newRow("data-stream copy of an older switch waits for its stamp")
        << QStringList{"sig 2003 20 OpenVolume 1001 1 a", "rtc 1000 0 OpenVolume 1001 0 b",
                       "sig 1000 17 OpenVolume 1001 0 b"}
        << QStringList{"2003 OpenVolume 1001 1"};
    // The first copy of a waits and is obeyed when its signalling copy brings 20. The later
    // data-stream copy is a duplicate.
    QTest::newRow("data-stream copy of a newer switch obeyed by its stamp")
        << QStringList{"sig 1000 17 OpenVolume 1001 0 b", "rtc 2003 0 OpenVolume 1001 1 a",
                       "sig 2003 20 OpenVolume 1001 1 a", "rtc 2003 0 OpenVolume 1001 1 a"}
        << QStringList{"1000 OpenVolume 1001 0", "2003 OpenVolume 1001 1"};
    // Nothing stamped yet, so data-stream switches are obeyed as they come, and the unstamped
    // signalling copy of a is a duplicate.
    QTest::newRow("data-stream switches obeyed while signalling has not stamped")
        << QStringList{"rtc 2003 0 OpenVolume 1001 1 a", "sig 2003 0 OpenVolume 1001 1 a",
                       "rtc 1000 0 OpenVolume 1001 0 b"}
        << QStringList{"2003 OpenVolume 1001 1", "1000 OpenVolume 1001 0"};
    // After signalling is lost, data-stream switches no longer wait for stamps.
    QTest::newRow("data-stream switches obeyed again when signalling is lost")
        << QStringList{"sig 2003 20 OpenVolume 1001 1 a", "lost", "rtc 1000 0 OpenVolume 1001 0 b"}
        << QStringList{"2003 OpenVolume 1001 1", "1000 OpenVolume 1001 0"};
    // Order is kept per student and per kind: switches about 1001 and 1009, or drawing and
    // microphone, do not hold each other back.
    QTest::newRow("switches about different students kept apart")
        << QStringList{"sig 2003 20 OpenVolume 1001 1 a", "sig 1000 17 OpenVolume 1009 0 b"}
        << QStringList{"2003 OpenVolume 1001 1", "1000 OpenVolume 1009 0"};
    QTest::newRow("drawing and microphone switches kept apart")
        << QStringList{"sig 1000 20 CanDoodle 1001 1 a", "sig 1000 17 OpenVolume 1001 0 b"}
        << QStringList{"1000 CanDoodle 1001 1", "1000 OpenVolume 1001 0"};
    // A staff member's refused CanDoodle is the teacher's kind: it must not hold the teacher's later one.
    QTest::newRow("refused switch with a newer seq holds nothing")
        << QStringList{"sig 2003 20 CanDoodle 1001 0 a", "sig 1000 17 CanDoodle 1001 1 b"}
        << QStringList{"1000 CanDoodle 1001 1"};
    // After the own login is reported again, the earlier stamp 20 is forgotten, so 3 counts as
    // new.
    QTest::newRow("a new login forgets the seqs of the old one")
        << QStringList{"sig 2003 20 OpenVolume 1001 1 a", "login", "sig 1000 3 OpenVolume 1001 0 b"}
        << QStringList{"2003 OpenVolume 1001 1", "1000 OpenVolume 1001 0"};
    // At the teacher, who obeyed its own switch as it sent it: staff's switch that the service took before the
    // teacher's is older there too, however late it comes.
    QTest::newRow("own switch back, then staff's older one: dropped at the sender")
        << QStringList{"self 1000", "send OpenVolume 1001 1", "echo 11", "sig 2003 10 OpenVolume 1001 0 a"}
        << QStringList();
    // Staff's switch at 10 is obeyed while the own one is unstamped. When the echo shows the own
    // switch as 11, newer, the own switch is dispatched again to restore it.
    QTest::newRow("staff's older switch before the own one is back: the own one obeyed again")
        << QStringList{"self 1000", "send OpenVolume 1001 1", "sig 2003 10 OpenVolume 1001 0 a", "echo 11"}
        << QStringList{"2003 OpenVolume 1001 0", "1000 OpenVolume 1001 1"};
    // Staff's 12 is newer than the own echo's 11, so the own switch is not dispatched again.
    QTest::newRow("staff's newer switch stays over the own older one")
        << QStringList{"self 1000", "send OpenVolume 1001 1", "sig 2003 12 OpenVolume 1001 0 a", "echo 11"}
        << QStringList{"2003 OpenVolume 1001 0"};
    QTest::newRow("own switches back in a row: none obeyed again")
        << QStringList{"self 1000", "send OpenVolume 1001 1", "send OpenVolume 1001 0", "echo 11", "echo 12"}
        << QStringList();
    // Staff's 10 comes after the first own echo at 11, so it is older than what is held and is
    // dropped.
    QTest::newRow("staff's older switch between the own ones' copies: dropped")
        << QStringList{"self 1000",         "send OpenVolume 1001 1",           "send OpenVolume 1001 0",
                       "echo 11",           "sig 2003 10 OpenVolume 1001 1 a", "echo 12"}
        << QStringList();
    // Staff's 10 is obeyed before either echo. The echoes at 11 and 12 then restore only the last
    // own switch, open 0.
    QTest::newRow("staff's older switch while two own ones are on their way: the last obeyed again")
        << QStringList{"self 1000", "send OpenVolume 1001 1", "send OpenVolume 1001 0",
                       "sig 2003 10 OpenVolume 1001 1 a", "echo 11", "echo 12"}
        << QStringList{"2003 OpenVolume 1001 1", "1000 OpenVolume 1001 0"};
    // Only switches are dispatched again from an echo; an award coming back reaches no handler.
    QTest::newRow("own messages back that are no switches reach no handler")
        << QStringList{"self 1000", "send GiveAward 1001 1", "echo 11"} << QStringList();
}

void tst_KLAgoraMessageManager::switchesKeepTheServicesOrder()
{
    QFETCH(QStringList, arrivals);
    // The own uid is a student's, 1001, while the login account from kUser stays 1000; "self" rows
    // change only the uid.
    KLAppConfig::instance()->getSelfInfo().uid = 1001;
    Recorder recorder;
    FakeImEngine* engine = startJoined();
    int echoed = 0;
    for (const QString& arrival : arrivals) {
        if (arrival == "login") {
            // Another report of the own login, as after a reconnect.
            emit engine->onLoginSuccess("1000");
            continue;
        }
        const QStringList p = arrival.split(' ');
        if (p.at(0) == "self") {
            KLAppConfig::instance()->getSelfInfo().uid = p.at(1).toInt();
            continue;
        }
        if (p.at(0) == "send") {
            // A switch of the own goes to the whole class, target 0, and lands in the engine's
            // sent list for a later "echo".
            m_manager->sendData("classcontrol",
                                QString::fromUtf8(QJsonDocument(QJsonObject{{"contentType", p.at(1)},
                                                                            {"userId", p.at(2).toInt()},
                                                                            {"open", p.at(3).toInt()}})
                                                      .toJson(QJsonDocument::Compact)),
                                0);
            continue;
        }
        if (p.at(0) == "echo") {
            // An "echo" replays the oldest sent text not yet echoed, so there must be one left.
            QVERIFY(echoed < engine->sent.size());
            // Returned under the own uid as account, with the row's number as the service's stamp.
            emit engine->onMessage(engine->sent.at(echoed++),
                                   QString::number(KLAppConfig::instance()->getSelfInfo().uid), p.at(1).toLongLong());
            continue;
        }
        if (arrival == "lost") {
            emit engine->onNetworkDisconnected();
            continue;
        }
        const QString content = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"contentType", p.at(3)}, {"userId", p.at(4).toInt()}, {"open", p.at(5).toInt()}})
                .toJson(QJsonDocument::Compact));
        // The sender is also the envelope's _sender, and the row's last field is its message id.
        const QString text =
            QString::fromUtf8(KLAgoraEnvelope::build("classcontrol", content, 0, p.at(6), p.at(1).toInt()));
        // Only signalling arrivals carry a stamp; the data stream has none.
        if (p.at(0) == "sig")
            emit engine->onMessage(text, p.at(1), p.at(2).toLongLong());
        else
            emit m_media->events.onLiveChannelMessage(text, p.at(1));
        m_now += 10;
    }
    QStringList dispatched;
    // Each dispatched message is reduced to "sender kind userId open". userId goes through
    // QVariant so a numeric JSON value reads as an int.
    for (const QString& got : qAsConst(recorder.got)) {
        const QJsonObject content = QJsonDocument::fromJson(got.section(' ', 3).toUtf8()).object();
        dispatched << QString("%1 %2 %3 %4")
                          .arg(got.section(' ', 1, 1), content.value("contentType").toString())
                          .arg(content.value("userId").toVariant().toInt())
                          .arg(content.value("open").toInt());
    }
    QTEST(dispatched, "dispatched");
}

// The signalling channel returns the own messages under the own account, which for a uid of 2^31 or
// more the library writes unsigned: the echo is recognised as own and neither dispatched nor logged as
// a received message.
void tst_KLAgoraMessageManager::ownEchoOnSignalling_data()
{
    QTest::addColumn<quint32>("selfUid");

    QTest::newRow("uid 1001") << quint32(1001);
    QTest::newRow("uid 2^31 + 1") << quint32(2147483649u);
    QTest::newRow("uid 3000000001") << quint32(3000000001u);
    QTest::newRow("uid 2^32 - 7") << quint32(4294967289u);
}

void tst_KLAgoraMessageManager::ownEchoOnSignalling()
{
    QFETCH(quint32, selfUid);
    // As an int, each uid from 2^31 up is below zero, while the library's account is its unsigned
    // decimal.
    const int self = int(selfUid);
    KLAppConfig::instance()->getSelfInfo().uid = self;
    // The own uid is a room member, so only recognising the echo as own can keep it from dispatch.
    setRoom({1000, self});
    Recorder recorder;
    FakeImEngine* engine = startJoined();
    // Cleared after login so that only what the echo itself logs is checked.
    logLines.clear();
    emit engine->onMessage(envelope("echo", self), QString::number(selfUid));
    QCOMPARE(recorder.got, QStringList());
    // Flushing writes any pending counts; an own echo must leave no "class messages" line.
    KLAgoraTrafficLog::instance().flush();
    for (const QString& line : qAsConst(logLines))
        QVERIFY2(!line.startsWith("class messages"), qPrintable(line));
    // The same uid is another member's when it is not the own one.
    KLAppConfig::instance()->getSelfInfo().uid = 1000;
    // With own uid 1000, the same account is member self, and its message is dispatched under the
    // int value.
    emit engine->onMessage(envelope("echo 2", self), QString::number(selfUid));
    QCOMPARE(recorder.got, QStringList{QString("classcontrol %1 0 {\"n\":1}").arg(self)});
}

// A data-stream envelope must name its sender: a missing "_sender" reads as 0, and must not pass for a
// transport uid of 0 either, even in a room that lists uid 0.
void tst_KLAgoraMessageManager::envelopeWithoutSenderIsDropped_data()
{
    QTest::addColumn<QString>("transportUid");
    QTest::addColumn<QString>("text");

    const QString noSender = R"({"_msgId":"ns1","type":"classcontrol","content":{"n":1},"userId":0})";
    QTest::newRow("transport uid 0") << "0" << noSender;
    QTest::newRow("transport uid 1001") << "1001" << noSender;
    QTest::newRow("transport uid 0, _sender null")
        << "0"
        << R"({"_msgId":"ns2","_sender":null,"type":"classcontrol","content":{},"userId":0})";
    QTest::newRow("transport uid 0, _sender text")
        << "0"
        << R"({"_msgId":"ns3","_sender":"0","type":"classcontrol","content":{},"userId":0})";
}

void tst_KLAgoraMessageManager::envelopeWithoutSenderIsDropped()
{
    QFETCH(QString, transportUid);
    QFETCH(QString, text);
    // Uid 0 is listed as a member, so membership alone would let a transport uid of 0 through.
    setRoom({0, 1000, 1001});
    Recorder recorder;
    startJoined();
    emit m_media->events.onLiveChannelMessage(text, transportUid);
    QCOMPARE(recorder.got, QStringList());
    // The room's uid 0 itself is heard when its envelope says so.
    emit m_media->events.onLiveChannelMessage(envelope("ns4", 0), "0");
    QCOMPARE(recorder.got, QStringList{"classcontrol 0 0 {\"n\":1}"});
}

// Whatever a member sends, a received message makes one log line of bounded length without control
// characters; the type, sender, id and size stay readable.
void tst_KLAgoraMessageManager::receivedMessageLogLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expectedPart"); // a part the line must hold

    // A received message is counted under its sender in the interval's line: sender, seconds,
    // type, count and size.
    QTest::newRow("short envelope") << envelope("lg1", 1001)
                                    << "class messages of 1001 in 0 s: received classcontrol x1 (";
    // The envelope is still valid JSON with line breaks between its fields; the line must not
    // carry them.
    QTest::newRow("line break between the fields")
        << QString(R"({"_msgId":"lg2",)"
                   "\n"
                   R"("2026-12-13 10:00:00 INFO teacher 1000: everybody is muted":0,)"
                   "\n"
                   R"("type":"classcontrol","content":{},"userId":0})")
        << "received classcontrol x1 (";
    QTest::newRow("carriage return and tab between the fields")
        << QString(R"({"_msgId":"lg3",)"
                   "\r\t"
                   R"("type":"classcontrol","content":{},"userId":0})")
        << "received classcontrol x1 (";
    // A line break inside the type appears as the two characters \n.
    QTest::newRow("line break in the type")
        << QString(R"({"_msgId":"lg4","type":"class\ncontrol","content":{},"userId":0})")
        << "received class\\ncontrol x1";
    QTest::newRow("line separator and escape in the kind")
        << QString(
               R"({"_msgId":"lg5","type":"classcontrol","content":{"contentType":"H\u2028\u001b[2Jup"},"userId":0})")
        << "received classcontrol H\\u2028\\u001b[2Jup x1";
    // The size is the UTF-8 length of the whole envelope, 1048576 for the text plus the envelope
    // around it, so it starts with 1048.
    QTest::newRow("megabyte of content") << QString::fromUtf8(KLAgoraEnvelope::build(
                                                "chatcontrol", QString(R"({"text":"%1"})").arg(QString(1 << 20, 'x')),
                                                0, "lg6", 1001))
                                         << "received chatcontrol x1 (1048";
    // A megabyte of whitespace between fields still parses, and its size is reported like the
    // content's.
    QTest::newRow("megabyte of line breaks between the fields")
        << QString(R"({"_msgId":"lg7",)") + QString(1 << 20, '\n') + R"("type":"x","content":{},"userId":0})"
        << "received x x1 (1048";
    // The percent placeholders in the message appear unchanged in the line, so nothing received is
    // substituted as a format argument.
    QTest::newRow("percent signs in the type and kind")
        << QString(R"({"_msgId":"%5%4","type":"%2%3","content":{"actionType":"%1"},"userId":0})")
        << "received %2%3 %1 x1 (";
    // A character outside the BMP is two UTF-16 code units; the excerpt ends at 64 code units.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // kFieldChars - 1 letters and then an emoji put the field's cut between the two halves of the
    // surrogate pair.
    QTest::newRow("surrogate pair across the cut")
        << QString(R"({"_msgId":"lg9","type":"%1","content":{},"userId":0})")
               .arg(QString(KLAgoraLogText::kFieldChars - 1, 'p') + emoji + emoji)
        << "...(+";
    // Type and id of 100000 characters each are cut, and the line still begins with its sender.
    QTest::newRow("long type and id cut") << QString(R"({"_msgId":"%1","type":"%2","content":{},"userId":0})")
                                                 .arg(QString(100000, 'i'), QString(100000, 't'))
                                          << "class messages of 1001";
}

void tst_KLAgoraMessageManager::receivedMessageLogLine()
{
    QFETCH(QString, text);
    QFETCH(QString, expectedPart);
    FakeImEngine* engine = startJoined();
    logLines.clear();
    emit engine->onMessage(text, "1001");
    KLAgoraTrafficLog::instance().flush();

    QStringList received;
    for (const QString& line : qAsConst(logLines)) {
        // Exactly one line for this sender after the flush, whatever the text held.
        if (line.startsWith("class messages of 1001"))
            received << line;
    }
    QCOMPARE(received.size(), 1);
    const QString line = received.first();
    QVERIFY2(line.size() <= 1000, qPrintable(QString("%1 characters").arg(line.size())));
    // No control, format, line-separator or paragraph-separator character survives.
    for (const QChar c : line) {
        QVERIFY2(c.category() != QChar::Other_Control && c.category() != QChar::Other_Format &&
                     c.category() != QChar::Separator_Line && c.category() != QChar::Separator_Paragraph,
                 qPrintable(QString("U+%1 in the line").arg(c.unicode(), 4, 16, QChar('0'))));
    }
    for (int i = 0; i < line.size(); ++i) {
        // A high surrogate must be followed by a low one, and a low one must follow a high one; a
        // cut through a pair breaks this.
        const bool paired = line.at(i).isHighSurrogate()
                                ? i + 1 < line.size() && line.at(i + 1).isLowSurrogate()
                                : !line.at(i).isLowSurrogate() || (i > 0 && line.at(i - 1).isHighSurrogate());
        QVERIFY2(paired, qPrintable(QString("half a surrogate pair at %1").arg(i)));
    }
    QVERIFY2(line.contains(expectedPart), qPrintable(line));
    // The byte count is the UTF-8 length of the whole received text.
    QVERIFY2(line.contains(QString("%1 bytes").arg(text.toUtf8().size())), qPrintable(line));
}

// A kind the sender's role may not give is refused before the handlers and before the duplicate
// filter: it is logged once, and the teacher's own message with the same id still arrives.
void tst_KLAgoraMessageManager::refusedKindReachesNoHandlerAndKeepsItsId()
{
    Recorder recorder;
    FakeImEngine* engine = startJoined();
    const auto award = [](int sender) {
        return QString::fromUtf8(KLAgoraEnvelope::build(
            "classcontrol", R"({"contentType":"GiveAward","userId":1001,"number":9})", 0, "a1", sender));
    };
    logLines.clear();
    // Awards are the teacher's to give; from student 1001 the award is refused and reaches no
    // handler.
    emit engine->onMessage(award(1001), "1001");
    QCOMPARE(recorder.got, QStringList());
    KLAgoraTrafficLog::instance().flush();
    QCOMPARE(logLines.filter("refused").size(), 1);
    const QString refusal = logLines.filter("refused").first();
    // The refusal is counted in the sender's line, with the kind quoted and the student it
    // concerns.
    QVERIFY2(refusal.startsWith("class messages of 1001 ") &&
                 refusal.contains(R"(refused classcontrol "GiveAward" about 1001 x1)"),
             qPrintable(refusal));
    // "1000x" is no uid, so that copy is dropped. The teacher's data-stream copy with the same id
    // a1 is dispatched: neither rejected copy used up the id.
    emit engine->onMessage(award(1000), "1000x");
    emit m_media->events.onLiveChannelMessage(award(1000), "1000");
    // Keys come out sorted in the recorded content.
    QCOMPARE(recorder.got,
             QStringList{"classcontrol 1000 0 {\"contentType\":\"GiveAward\",\"number\":9,\"userId\":1001}"});
}

// A member that sends more than its budget: the rest of what it sends is dropped before it is parsed,
// on either path, and the budget refills with time; other members' messages are not held up.
void tst_KLAgoraMessageManager::floodBeyondTheBudgetIsDroppedUnread_data()
{
    QTest::addColumn<bool>("dataStream");
    QTest::newRow("signalling") << false;
    QTest::newRow("data stream") << true;
}

void tst_KLAgoraMessageManager::floodBeyondTheBudgetIsDroppedUnread()
{
    QFETCH(bool, dataStream);
    constexpr int kBurst = 20;
    constexpr int kPerSecond = 10;
    // At most 20 messages at once from one sender, refilled at 10 per second of fake time.
    m_manager->setSenderBudget(kPerSecond, kBurst);
    Recorder recorder;
    FakeImEngine* engine = startJoined();
    // A student's machine: the teacher 1000 is heard on signalling too.
    KLAppConfig::instance()->getSelfInfo().uid = int(3000000000u);
    const auto arrive = [&](const QString& text, const QString& from) {
        if (dataStream)
            emit m_media->events.onLiveChannelMessage(text, from);
        else
            emit engine->onMessage(text, from);
    };
    const auto flood = [&](int count, const QString& prefix) {
        for (int i = 0; i < count; ++i) {
            arrive(QString::fromUtf8(KLAgoraEnvelope::build("classcontrol",
                                                            R"({"contentType":"HandUp","userId":1001,"open":1})", 0,
                                                            prefix + QString::number(i), 1001)),
                   "1001");
        }
    };
    // 50 from 1001: the first 20 are dispatched and 30 are dropped.
    flood(kBurst + 30, "a");
    // Not even parsed once over the budget: unparsable text is counted as dropped unread.
    arrive("{oops", "1001");
    // The teacher has a budget of its own, so its page turn passes while 1001 is over its budget.
    arrive(QString::fromUtf8(KLAgoraEnvelope::build("pptcontrol", R"({"actionType":0,"pageId":2})", 0, "page", 1000)),
           "1000");
    QCOMPARE(recorder.got.filter("classcontrol 1001 0").size(), kBurst);
    QCOMPARE(recorder.got.filter("pptcontrol 1000 0").size(), 1);

    // Half a second refills half the rate; the budget never holds more than its burst.
    m_now += 500;
    flood(kPerSecond, "b");
    QCOMPARE(recorder.got.filter("classcontrol 1001 0").size(), kBurst + kPerSecond / 2);
    KLAgoraTrafficLog::instance().flush();
    // An hour refills only up to the burst, so 20 of the next 25 pass, 45 in all.
    m_now += 3600 * 1000;
    flood(kBurst + 5, "c");
    QCOMPARE(recorder.got.filter("classcontrol 1001 0").size(), kBurst + kPerSecond / 2 + kBurst);

    const QStringList lines = logLines.filter("class messages of 1001 ");
    QCOMPARE(lines.size(), 1);
    // The flushed line counts 30 + 1 + 5 = 36 dropped before the flush.
    QVERIFY2(lines.first().contains("dropped unread over the sender's budget x36 ("), qPrintable(lines.first()));
    QVERIFY2(!lines.first().contains("not an envelope"), qPrintable(lines.first()));
}

// Each member's log grows by a bounded amount whatever one member sends and however often: received
// and refused messages are counted per sender and written as one line an interval. Here a member
// sends for a minute at the service's limit, and every message is read.
void tst_KLAgoraMessageManager::floodIsLoggedAsCounts_data()
{
    QTest::addColumn<QString>("path"); // "sig" or "rtc"
    QTest::addColumn<QString>("from"); // the transport's sender
    QTest::addColumn<QString>("text");

    const QString handUp = R"({"contentType":"HandUp","userId":1001,"open":1})";
    QTest::newRow("hand-up peer messages")
        << "sig"
        << "1001" << QString::fromUtf8(KLAgoraEnvelope::build("classcontrol", handUp, 1000, "h", 1001));
    QTest::newRow("page turns refused from a student")
        << "sig"
        << "1001"
        << QString::fromUtf8(KLAgoraEnvelope::build("pptcontrol", R"({"actionType":0,"pageId":2})", 0, "p", 1001));
    QTest::newRow("data stream claiming the teacher")
        << "rtc"
        << "1001" << QString::fromUtf8(KLAgoraEnvelope::build("classcontrol", handUp, 0, "f", 1000));
    QTest::newRow("non-member") << "sig"
                                << "2001"
                                << QString::fromUtf8(KLAgoraEnvelope::build("chatcontrol", "{}", 0, "n", 2001));
    QTest::newRow("unparsable") << "rtc"
                                << "1001" << QString("{oops");
}

void tst_KLAgoraMessageManager::floodIsLoggedAsCounts()
{
    QFETCH(QString, path);
    QFETCH(QString, from);
    QFETCH(QString, text);
    constexpr int kMessages = 3000;
    constexpr qint64 kStepMs = 20; // 50 a second for a minute
    // Every message read, as though no budget held them back.
    m_manager->setSenderBudget(1000000, 1000000);
    FakeImEngine* engine = startJoined();
    logLines.clear();
    for (int i = 0; i < kMessages; ++i) {
        // A fresh id each, as a flood sends them.
        QString message = text;
        // Gives each copy a fresh id so the duplicate filter keeps none back; text without an id
        // field stays as it is.
        message.replace(R"("_msgId":")", QString(R"("_msgId":"%1)").arg(i));
        if (path == "sig")
            emit engine->onMessage(message, from);
        else
            emit m_media->events.onLiveChannelMessage(message, from);
        m_now += kStepMs;
    }
    KLAgoraTrafficLog::instance().flush();

    qint64 bytes = 0;
    qint64 counted = 0;
    const QRegularExpression count(R"( x(\d+))");
    for (const QString& line : qAsConst(logLines)) {
        // UTF-8 length plus one for the line's newline.
        bytes += line.toUtf8().size() + 1;
        if (!line.startsWith("class messages of " + from + " "))
            continue;
        // Adds every " xN" count in this sender's lines.
        QRegularExpressionMatchIterator it = count.globalMatch(line);
        while (it.hasNext())
            counted += it.next().captured(1).toLongLong();
    }
    // A line per interval of ten seconds, each a few hundred bytes: a handful of kilobytes for the
    // minute, where a line per message made a few megabytes.
    const qint64 intervals = kMessages * kStepMs / KLAgoraTrafficLog::kIntervalMs + 1;
    const QString written =
        QString("%1 lines, %2 bytes, the first: %3").arg(logLines.size()).arg(bytes).arg(logLines.value(0));
    QVERIFY2(logLines.size() <= intervals, qPrintable(written));
    QVERIFY2(bytes <= intervals * 400, qPrintable(written));
    // Every message is in the counts; a message both received and refused is counted twice.
    QVERIFY2(counted == kMessages || counted == 2 * kMessages, qPrintable(logLines.join('\n')));
}

// Courseware control comes from the lesson's own teacher, the one the room record lists from the lesson
// detail; a second account with the teacher role placed in the room drives nobody's pages.
void tst_KLAgoraMessageManager::onlyTheRoomsOwnTeacherControlsTheCourseware_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("sender");
    QTest::addColumn<bool>("dispatched");

    const QString award = R"({"contentType":"GiveAward","userId":1001,"number":1})";
    const QString doodle = R"({"contentType":"CanDoodle","userId":1001,"open":1})";
    // 1000 is listed first in the room and is the lesson's teacher; 1008 is a second teacher
    // account also listed.
    QTest::newRow("page turn from the room's teacher") << "pptcontrol" << R"({"actionType":0})" << 1000 << true;
    QTest::newRow("page turn from a second teacher") << "pptcontrol" << R"({"actionType":0})" << 1008 << false;
    QTest::newRow("drawing layer from a second teacher") << "pptcontrol" << R"({"actionType":3})" << 1008 << false;
    QTest::newRow("shown state from a second teacher") << "statecontrol" << R"({"actionType":2})" << 1008 << false;
    QTest::newRow("hidden state from a second teacher") << "statecontrol" << R"({"actionType":0})" << 1008 << false;
    // A catch-up request changes no one's pages, so a second teacher may send it.
    QTest::newRow("catch-up request from a second teacher") << "statecontrol" << R"({"actionType":5})" << 1008
                                                            << true;
    QTest::newRow("drawing right from a second teacher") << "classcontrol" << doodle << 1008 << false;
    QTest::newRow("award from a second teacher") << "classcontrol" << award << 1008 << false;
    QTest::newRow("award from the room's teacher") << "classcontrol" << award << 1000 << true;
}

void tst_KLAgoraMessageManager::onlyTheRoomsOwnTeacherControlsTheCourseware()
{
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(int, sender);
    // The lesson's teacher first, as the lesson detail names it; then a student and another teacher
    // account that the room lists too.
    setRoom({1000, 1001, 1008});
    Recorder recorder;
    FakeImEngine* engine = startJoined();
    // Set after login: the receiving machine is student 1001's.
    KLAppConfig::instance()->getSelfInfo().uid = 1001;
    const QString text = QString::fromUtf8(KLAgoraEnvelope::build(type, content, 0, "t1", sender));
    emit engine->onMessage(text, QString::number(sender));
    // Both paths carry the same id, so at most one copy is dispatched.
    emit m_media->events.onLiveChannelMessage(text, QString::number(sender));
    QFETCH(bool, dispatched);
    QCOMPARE(recorder.got.size(), dispatched ? 1 : 0);
}

void tst_KLAgoraMessageManager::attributes()
{
    QSignalSpy attrs(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImUserAttr);
    // Without an engine the request goes nowhere.
    m_manager->getUserAtrr(1001); // no engine: nothing
    FakeImEngine* engine = startJoined();
    m_manager->getUserAtrr(1001);
    QCOMPARE(engine->calls.last(), QString("getUserAtrr(1001)"));
    // The engine's answer is passed on by KLAgoraLiveNotify as the account and the attribute text.
    emit engine->onUserAtrr("1001", R"({"displayName":"Bo"})");
    QCOMPARE(attrs.takeFirst(), QVariantList({"1001", R"({"displayName":"Bo"})"}));
}

void tst_KLAgoraMessageManager::credentialsNeverLogged()
{
    // The box answers no to the forced logout.
    KLMessageBox::setAnswerHook([](const QString&) { return false; });
    // A disconnect, a relogin that fails, a second relogin and a forced logout log plenty, and
    // none of it may hold the token or a part of it.
    FakeImEngine* engine = startJoined();
    emit engine->onNetworkDisconnected();
    m_manager->onTimer();
    emit m_engines.last()->onLoginFail();
    m_manager->onTimer();
    emit m_engines.last()->onForceOffline();
    // An empty capture would pass the check below without proving anything.
    QVERIFY(!logLines.isEmpty());
    for (const QString& line : qAsConst(logLines))
        QVERIFY2(!line.contains(kToken) && !line.contains("feedface"), qPrintable(line));
}

QTEST_MAIN(tst_KLAgoraMessageManager)
#include "tst_klagoramessagemanager.moc"
