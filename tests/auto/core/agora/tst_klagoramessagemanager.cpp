#include "AgoraFakes.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAppConfig.h"
#include "KLMessageBox.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

const QString kToken = QStringLiteral("1:app1:99999:feedfacefeedface");
const KLAgoraLiveUserInfo kUser{"Ann", "MacBook", "1000", "macOS 10.15", "2.4.0", "3.4.3"};

// Every message that reaches the handlers, as "type sender target content-json".
class Recorder : public KLAgoraLiveMessageHandler
{
public:
    Recorder() { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Recorder() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString&) override { return true; }
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override
    {
        got.append(QString("%1 %2 %3 %4")
                       .arg(type)
                       .arg(sender)
                       .arg(target)
                       .arg(QString::fromUtf8(
                           QJsonDocument(QJsonObject::fromVariantMap(content)).toJson(QJsonDocument::Compact))));
    }
    QStringList got;
};

QString envelope(const QString& msgId, int sender, const QString& type = "classcontrol", int target = 0)
{
    return QString::fromUtf8(KLAgoraEnvelope::build(type, R"({"n":1})", target, msgId, sender));
}

QStringList logLines;
QtMessageHandler previousHandler = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines.append(message);
    previousHandler(type, context, message);
}

enum class OldEnding
{
    Logout,
    Disconnect,
    LoginFail,
    ForcedOffline
};

} // namespace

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
    void sendWithoutMediaJoinUsesSignallingOnly();
    void receivePaths_data();
    void receivePaths();
    void attributes();
    void credentialsNeverLogged();

private:
    FakeImEngine* startJoined();

    std::unique_ptr<KLAgoraMessageManager> m_manager;
    std::unique_ptr<FakeMediaEngine> m_media;
    QList<QPointer<FakeImEngine>> m_engines;
    qint64 m_now = 1000000;
};

void tst_KLAgoraMessageManager::initTestCase()
{
    KLAppConfig::instance()->getSelfInfo().uid = 1000;
    KLAppConfig::instance()->getSelfInfo().name = "Ann";
    previousHandler = qInstallMessageHandler(captureLog);
}

void tst_KLAgoraMessageManager::init()
{
    logLines.clear();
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
    KLMessageBox::setAnswerHook(nullptr);
}

void tst_KLAgoraMessageManager::cleanup()
{
    m_manager.reset();
    m_media.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(FakeImEngine::alive, 0);
    KLMessageBox::setAnswerHook(nullptr);
}

FakeImEngine* tst_KLAgoraMessageManager::startJoined()
{
    m_manager->joinClass("app1", kToken, "77", kUser);
    FakeImEngine* engine = m_engines.last();
    emit engine->onLoginSuccess("1000");
    return engine;
}

void tst_KLAgoraMessageManager::loginCarriesParamsAndStartsTheTimer()
{
    QVERIFY(!m_manager->isReconnectTimerActive());
    m_manager->joinClass("app1", kToken, "77", kUser);
    QCOMPARE(m_engines.size(), 1);
    FakeImEngine* engine = m_engines.first();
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
    QVERIFY(m_manager->isReconnectTimerActive());
    QCOMPARE(m_manager->reconnectIntervalMs(), 3000);
}

void tst_KLAgoraMessageManager::onlyTheOwnLoginReportCounts()
{
    QSignalSpy success(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinSuccess);
    m_manager->joinClass("app1", kToken, "77", kUser);
    emit m_engines.first()->onLoginSuccess("1001"); // another member joined
    QCOMPARE(success.size(), 0);
    emit m_engines.first()->onLoginSuccess("1000");
    QCOMPARE(success.size(), 1);
    QVERIFY(logLines.contains("signal channel login success !"));
}

void tst_KLAgoraMessageManager::secondJoinWhileLoggedInIsIgnored()
{
    startJoined();
    m_manager->joinClass("app1", kToken, "88", kUser);
    QCOMPARE(m_engines.size(), 1);
    QCOMPARE(m_engines.first()->params.channel, QString("77"));
}

void tst_KLAgoraMessageManager::refusedJoinFailsAndIsNotRetried()
{
    QSignalSpy failed(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinFailed);
    m_manager->setImEngineFactory([this] {
        auto* engine = new FakeImEngine;
        engine->failWithinLogin = true;
        m_engines.append(engine);
        return engine;
    });
    m_manager->joinClass("app1", kToken, "77", kUser);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(m_manager->imEngineForTest(), nullptr);
    QVERIFY(logLines.contains("signal channel login failed !"));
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
    emit first->onNetworkDisconnected();
    QCOMPARE(lost.size(), 1);
    QVERIFY(m_manager->isReconnecting());
    QCOMPARE(m_manager->imEngineForTest(), nullptr);

    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 2);
    QVERIFY(logLines.contains("tring connect signal channel !"));
    QCOMPARE(m_engines.at(1)->params.channel, QString("77"));
    m_manager->onTimer(); // a login is under way: nothing
    QCOMPARE(m_engines.size(), 2);
    emit m_engines.at(1)->onLoginFail();
    QCOMPARE(failed.size(), 1);
    m_manager->onTimer(); // still reconnecting
    QCOMPARE(m_engines.size(), 3);
    emit m_engines.at(2)->onLoginSuccess("1000");
    QVERIFY(!m_manager->isReconnecting());
    QCOMPARE(success.size(), 2);
    m_manager->onTimer();
    QCOMPARE(m_engines.size(), 3);
}

void tst_KLAgoraMessageManager::reloginRunsOnTheTimerItself()
{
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
    QCOMPARE(engine->calls.last(), QString("logout()"));
    m_manager->sendData("classcontrol", "{}", 0);
    QCOMPARE(engine->sent.size(), 1);
    QSignalSpy lost(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImDisconnected);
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
    QTest::newRow("logout report") << OldEnding::Logout << true;
    QTest::newRow("connection lost during logout") << OldEnding::Disconnect << true;
    QTest::newRow("login failure during logout") << OldEnding::LoginFail << true;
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
    success.clear();
    m_manager->leaveClass();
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
    if (!newLogin) {
        QCOMPARE(failed.size(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(m_engines.size(), 1);
        return;
    }
    QCOMPARE(failed.size(), 0);
    // The new login starts only once the old engine is gone: one engine at a time.
    QCOMPARE(m_engines.size(), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(m_engines.first().isNull());
    QTRY_COMPARE(m_engines.size(), 2);
    QCOMPARE(FakeImEngine::alive, 1);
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
    m_manager->leaveClass();
    QVERIFY(!m_manager->hasPendingJoin());
    QCOMPARE(old->calls.count("logout()"), 1);
    emit old->onLogout();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(m_engines.size(), 1);
}

void tst_KLAgoraMessageManager::sendPutsOneEnvelopeOnBothPaths()
{
    FakeImEngine* engine = startJoined();
    m_media->join(); // the data stream exists once a media join was accepted
    m_manager->sendData("pptcontrol", R"({"page":3})", 1001);
    QCOMPARE(engine->sent.size(), 1);
    QCOMPARE(m_media->stream.sent, engine->sent);
    QCOMPARE(m_media->stream.sentIds, engine->sentIds);
    const QJsonObject sent = QJsonDocument::fromJson(engine->sent.first().toUtf8()).object();
    QCOMPARE(sent.value("_msgId").toString(), engine->sentIds.first());
    QCOMPARE(engine->sent.first(),
             QString(R"({"_msgId":"%1","_sender":1000,"content":{"page":3},"type":"pptcontrol","userId":1001})")
                 .arg(engine->sentIds.first()));
    m_manager->sendData("pptcontrol", "{}", 0);
    QVERIFY(engine->sentIds.at(0) != engine->sentIds.at(1));
}

void tst_KLAgoraMessageManager::sendWithoutMediaJoinUsesSignallingOnly()
{
    FakeImEngine* engine = startJoined();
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

    const QString m1 = envelope("m1", 1001);
    QTest::newRow("signalling message of another member")
        << QStringList{"sig 1001 " + m1} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    QTest::newRow("own echo on signalling dropped") << QStringList{"sig 1000 " + envelope("m1", 1000)} << QStringList();
    QTest::newRow("same id on both paths, signalling first")
        << QStringList{"sig 1001 " + m1, "rtc 1001 " + m1} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    QTest::newRow("same id on both paths, data stream first")
        << QStringList{"rtc 1001 " + m1, "sig 1001 " + m1} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    QTest::newRow("empty id: once per arrival")
        << QStringList{"sig 1001 " + envelope("", 1001), "rtc 1001 " + envelope("", 1001)}
        << QStringList{"classcontrol 1001 0 {\"n\":1}", "classcontrol 1001 0 {\"n\":1}"};
    QTest::newRow("data stream sender differs from transport: dropped")
        << QStringList{"rtc 1001 " + envelope("m2", 1000)} << QStringList();
    QTest::newRow("forged copy does not block the real one")
        << QStringList{"rtc 1009 " + envelope("m3", 1000, "classcontrol", 1001), "sig 1000 x",
                       "rtc 1000 " + envelope("m3", 1000, "classcontrol", 1001)}
        << QStringList{"classcontrol 1000 1001 {\"n\":1}"};
    QTest::newRow("data stream without _sender: dropped")
        << QStringList{R"(rtc 1001 {"_msgId":"m4","type":"classcontrol","content":{}})"} << QStringList();
    QTest::newRow("data stream with empty transport uid: dropped")
        << QStringList{"rtc - " + envelope("m5", 0)} << QStringList();
    QTest::newRow("signalling sender is the account, not _sender")
        << QStringList{"sig 1001 " + envelope("m6", 1000)} << QStringList{"classcontrol 1001 0 {\"n\":1}"};
    QTest::newRow("own uid on the data stream is dispatched")
        << QStringList{"rtc 1000 " + envelope("m7", 1000)} << QStringList{"classcontrol 1000 0 {\"n\":1}"};
    QTest::newRow("unparsable on both paths") << QStringList{"sig 1001 {oops", "rtc 1001 {oops"} << QStringList();
    QTest::newRow("content not an object, userId missing")
        << QStringList{R"(sig 1001 {"_msgId":"m8","type":"chatcontrol","content":[1]})"}
        << QStringList{"chatcontrol 1001 0 {}"};
    QTest::newRow("large uid wraps like the library's")
        << QStringList{"rtc 3000000000 " + envelope("m9", int(3000000000u))}
        << QStringList{QString("classcontrol %1 0 {\"n\":1}").arg(int(3000000000u))};
}

void tst_KLAgoraMessageManager::receivePaths()
{
    QFETCH(QStringList, arrivals);
    Recorder recorder;
    FakeImEngine* engine = startJoined();
    for (const QString& arrival : arrivals) {
        const QString path = arrival.section(' ', 0, 0);
        const QString who = arrival.section(' ', 1, 1) == "-" ? QString() : arrival.section(' ', 1, 1);
        const QString text = arrival.section(' ', 2);
        if (path == "sig")
            emit engine->onMessage(text, who);
        else
            emit m_media->events.onLiveChannelMessage(text, who);
        m_now += 10;
    }
    QTEST(recorder.got, "dispatched");
}

void tst_KLAgoraMessageManager::attributes()
{
    QSignalSpy attrs(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImUserAttr);
    m_manager->getUserAtrr(1001); // no engine: nothing
    FakeImEngine* engine = startJoined();
    m_manager->getUserAtrr(1001);
    QCOMPARE(engine->calls.last(), QString("getUserAtrr(1001)"));
    emit engine->onUserAtrr("1001", R"({"displayName":"Bo"})");
    QCOMPARE(attrs.takeFirst(), QVariantList({"1001", R"({"displayName":"Bo"})"}));
}

void tst_KLAgoraMessageManager::credentialsNeverLogged()
{
    KLMessageBox::setAnswerHook([](const QString&) { return false; });
    FakeImEngine* engine = startJoined();
    emit engine->onNetworkDisconnected();
    m_manager->onTimer();
    emit m_engines.last()->onLoginFail();
    m_manager->onTimer();
    emit m_engines.last()->onForceOffline();
    QVERIFY(!logLines.isEmpty());
    for (const QString& line : qAsConst(logLines))
        QVERIFY2(!line.contains(kToken) && !line.contains("feedface"), qPrintable(line));
}

QTEST_MAIN(tst_KLAgoraMessageManager)
#include "tst_klagoramessagemanager.moc"
