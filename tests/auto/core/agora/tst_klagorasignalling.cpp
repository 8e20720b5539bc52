/*
 * Drives KLAgoraMessageManager end to end against a LiveService started fresh for each test,
 * checking joins, envelope delivery, answers meant for one member, refused tokens, reconnection,
 * forced logout and an immediate rejoin. KLAgoraLiveNotify is the hub the tests watch: QSignalSpy
 * waits on its join, failure and disconnect signals, and Recorder registers as a handler to
 * collect the envelopes it dispatches. Other channel members are SignalingTestClient instances
 * whose probe records each callback they receive. init must run before each test and cleanup after
 * it: cleanup waits for the IM engine to go away, raises the shared link again and fails the test
 * if any remembered token's tail shows up in a captured log line.
 */
#include "AgoraFakes.h"

#include "KLAgoraEnvelope.h"
#include "KLAgoraLiveMessageHandler.h"
#include "KLAgoraLiveNotify.h"
#include "KLAgoraMessageManager.h"
#include "KLAppConfig.h"
#include "KLMessageBox.h"

#include "AgoraAPI.h"
#include "LiveService.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// The signalling side over the real libChatLink, its stand-in and devcloud's live service in this
// process; the other class member is a separate stand-in instance with its own connection.

namespace {

const char* const kAppId = SignalingTestClient::kAppId;
const QString kChannel = QStringLiteral("4711");
const QString kOwn = QStringLiteral("1000");
const QString kPeer = QStringLiteral("1001");
const QString kThird = QStringLiteral("1009");
const QString kStaff = QStringLiteral("2003");

// Registers with the hub for its whole lifetime and accepts every type. It records each dispatch
// as "type sender target n", so the peer's classcontrol envelope with n 7 from 1001 to everyone
// reads "classcontrol 1001 0 7". A content without n records 0.
class Recorder : public KLAgoraLiveMessageHandler
{
public:
    Recorder() { KLAgoraLiveNotify::instance().addHandler(this); }
    ~Recorder() { KLAgoraLiveNotify::instance().removeHandler(this); }
    bool supportType(const QString&) override { return true; }
    void onRcv(const QString& type, const QVariantMap& content, int sender, int target) override
    {
        got.append(QString("%1 %2 %3 %4").arg(type).arg(sender).arg(target).arg(content.value("n").toInt()));
    }
    QStringList got;
};

// Every message routed through captureLog since the last init, which clears it; cleanup scans
// these lines for tokens.
QStringList logLines;
QtMessageHandler previousHandler = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    logLines.append(message);
    // Chains to the handler that was installed before, so the output still appears as usual.
    previousHandler(type, context, message);
}

} // namespace

class tst_KLAgoraSignalling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loginJoinsAndEnvelopesCrossTheService();
    void answerForOneMemberReachesNoOtherMember();
    void refusedTokenFailsTheJoin();
    void lostConnectionIsRepairedByTheTimer();
    void loginElsewhereForcesLogoutWithTheBox();
    void joinRightAfterLeaveSucceeds();

private:
    // A token the service accepts for the account; remembered, so cleanup can look for it in the log.
    QString tokenFor(const QString& account);
    bool join(const QString& token);

    std::unique_ptr<LiveService> m_service;
    std::unique_ptr<KLAgoraMessageManager> m_manager;
    FakeMediaEngine m_media;
    QStringList m_tokens;
};

void tst_KLAgoraSignalling::initTestCase()
{
    qunsetenv("TOLVANE_LIVE_SERVICE");
    KLAppConfig::instance()->getSelfInfo().uid = kOwn.toInt();
    KLAppConfig::instance()->getSelfInfo().name = "Ann";
    // The lesson's teacher (the own account) and student: class messages are obeyed from them only.
    KLAppRoomInfo room;
    for (const QString& uid : {kOwn, kPeer}) {
        KLAppUserInfo member;
        member.uid = uid.toInt();
        // Role and id are both derived from the uid: 1000 gives role 0 and id 125, and 1001 gives
        // role 1 and id 125.
        member.role = member.uid % 8;
        member.id = member.uid / 8;
        room.users.append(member);
    }
    KLAppConfig::instance()->setRoomInfo(room);
    // Installed once for the whole run, and the previous handler is kept so captureLog can pass
    // each message on.
    previousHandler = qInstallMessageHandler(captureLog);
}

void tst_KLAgoraSignalling::init()
{
    logLines.clear();
    // A new service per test, so no session or token carries over into the next test; its URL
    // reaches the seam before the manager is created.
    m_service = std::make_unique<LiveService>(QByteArray("agora control suite secret"));
    QVERIFY(m_service->listen(0));
    SignalingStandInSeam::setServiceUrl(m_service->url().toString().toStdString());
    m_manager = std::make_unique<KLAgoraMessageManager>();
    // Whenever the manager asks for a media engine, this source returns the test's
    // FakeMediaEngine.
    m_manager->setMediaEngineSource([this] { return &m_media; });
}

void tst_KLAgoraSignalling::cleanup()
{
    // leaveClass does not release the IM engine at once, as joinRightAfterLeaveSucceeds shows, so
    // cleanup polls for up to 15 seconds until it is gone before destroying the manager.
    m_manager->leaveClass();
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->imEngineForTest() == nullptr, 15000);
    m_manager.reset();
    // Runs the deleteLater deletions still queued before the service they talk to is torn down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // If the API instance still exists after the manager is gone, its link is raised here, so a
    // test that left it down does not affect the next one.
    if (AgoraAPI* api = AgoraAPI::getInstanceWithoutMedia(kAppId))
        SignalingStandInSeam::setLink(*api, SignalingStandInSeam::Link::Up);
    KLMessageBox::setAnswerHook(nullptr);
    m_service.reset();
    SignalingStandInSeam::setServiceUrl(std::string());
    // Each log line is checked against the part of each token after its third colon.
    for (const QString& line : qAsConst(logLines)) {
        for (const QString& token : qAsConst(m_tokens))
            QVERIFY2(!line.contains(token.section(':', 3)), qPrintable("credential logged: " + line));
    }
    m_tokens.clear();
}

QString tst_KLAgoraSignalling::tokenFor(const QString& account)
{
    // Issued by the service for this account and set to expire one hour from now.
    const QString token =
        m_service->tokens().signalingToken(kAppId, account, QDateTime::currentSecsSinceEpoch() + 3600);
    m_tokens.append(token);
    return token;
}

bool tst_KLAgoraSignalling::join(const QString& token)
{
    QSignalSpy success(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinSuccess);
    // The identity gives display name, device name, account, system version, engine version and
    // build version; the attribute check below reads the display name and build version back.
    m_manager->joinClass(kAppId, token, kChannel, {"Ann", "Mac", kOwn, "Debian 12", "", "3.4.3"});
    // The spy exists before joinClass, so an early signal is still caught; the result is true only
    // if the join succeeds within ten seconds.
    return success.wait(10000);
}

void tst_KLAgoraSignalling::loginJoinsAndEnvelopesCrossTheService()
{
    Recorder recorder;
    QVERIFY(join(tokenFor(kOwn)));
    SignalingTestClient peer(*m_service);
    QVERIFY(peer.loginAndWait(kPeer));
    QVERIFY(peer.joinAndWait(kChannel));

    // The peer's envelope reaches the handlers once, with the account as sender.
    const QByteArray fromPeer = KLAgoraEnvelope::build("classcontrol", R"({"n":7})", 0, "peer-1", kPeer.toInt());
    peer.api().messageChannelSend(kChannel.toStdString(), fromPeer.toStdString(), "peer-1");
    QTRY_COMPARE(recorder.got, QStringList{"classcontrol 1001 0 7"});

    // Ours for everyone reaches the peer as one envelope; its own echo is not dispatched here.
    m_manager->sendData("pptcontrol", R"({"n":8})", 0);
    // Waits until the peer has any channel message from the own account, then counts all of them,
    // so a second delivery would show up as a second entry.
    QVERIFY(peer.probe().waitUntil(
        [&] {
            for (const QStringList& args : peer.probe().argsOf("onMessageChannelReceive")) {
                if (args.value(1) == kOwn)
                    return true;
            }
            return false;
        },
        10000));
    QStringList fromOwn;
    for (const QStringList& args : peer.probe().argsOf("onMessageChannelReceive")) {
        if (args.value(1) == kOwn)
            fromOwn.append(args.value(3));
    }
    QCOMPARE(fromOwn.size(), 1);
    KLAgoraEnvelope::Parsed parsed;
    QVERIFY(KLAgoraEnvelope::parse(fromOwn.first().toUtf8(), &parsed));
    QCOMPARE(parsed.type, QString("pptcontrol"));
    QCOMPARE(parsed.sender, 1000);
    QCOMPARE(parsed.target, 0);
    QCOMPARE(parsed.content.value("n").toInt(), 8);
    // Still just the peer's envelope: the own pptcontrol message added nothing to the recorder.
    QCOMPARE(recorder.got.size(), 1);

    // A peer's attributes come back through the hub.
    QSignalSpy attrs(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImUserAttr);
    m_manager->getUserAtrr(kOwn.toInt());
    QVERIFY(attrs.wait(10000));
    // The signal carries the account first and the attributes second, as JSON text.
    QCOMPARE(attrs.first().at(0).toString(), kOwn);
    const QJsonObject own = QJsonDocument::fromJson(attrs.first().at(1).toString().toUtf8()).object();
    QCOMPARE(own.value("displayName").toString(), QString("Ann"));
    QCOMPARE(own.value("buildVersion").toString(), QString("3.4.3"));
}

// An answer for one member (here a device list for the staff member who asked) reaches that member
// alone, as a peer message: a third member of the channel receives nothing of it, on either path.
void tst_KLAgoraSignalling::answerForOneMemberReachesNoOtherMember()
{
    QVERIFY(join(tokenFor(kOwn)));
    m_media.join(); // the data stream is open too
    SignalingTestClient asker(*m_service);
    SignalingTestClient third(*m_service);
    QVERIFY(asker.loginAndWait(kStaff));
    QVERIFY(asker.joinAndWait(kChannel));
    QVERIFY(third.loginAndWait(kThird));
    QVERIFY(third.joinAndWait(kChannel));

    const QString secret = QStringLiteral("Secret Cam 77");
    m_manager->sendData("classcontrol",
                        QString(R"({"contentType":"DeviceInfo","devices":{"camera":[{"id":"c7","name":"%1"}]}})")
                            .arg(secret),
                        kStaff.toInt());
    // Behind it on every path: a line for everyone.
    m_manager->sendData("chatcontrol", R"({"content":"next"})", 0);

    const auto channelTexts = [](SignalingTestClient& client) {
        QStringList texts;
        for (const QStringList& args : client.probe().argsOf("onMessageChannelReceive")) {
            if (args.value(1) == kOwn)
                texts.append(args.value(3));
        }
        return texts;
    };
    // The line for everyone is sent after the answer. Once it has arrived, the answer would
    // already be in these lists if it had gone over the channel.
    QVERIFY(third.probe().waitUntil([&] { return !channelTexts(third).isEmpty(); }, 10000));
    QVERIFY(asker.probe().waitUntil([&] { return !channelTexts(asker).isEmpty(); }, 10000));
    QCOMPARE(channelTexts(third).size(), 1);
    QVERIFY(!channelTexts(third).first().contains(secret));
    // The third member got no peer message either.
    QVERIFY(third.probe().argsOf("onMessageInstantReceive").isEmpty());
    // The asker's one channel message is the line for everyone. Its answer arrives as a peer
    // message, with the sender as the first argument and the text as the third.
    QCOMPARE(channelTexts(asker).size(), 1);

    const QList<QStringList> instant = asker.probe().argsOf("onMessageInstantReceive");
    QCOMPARE(instant.size(), 1);
    QCOMPARE(instant.first().value(0), kOwn);
    KLAgoraEnvelope::Parsed parsed;
    QVERIFY(KLAgoraEnvelope::parse(instant.first().value(2).toUtf8(), &parsed));
    QCOMPARE(parsed.type, QString("classcontrol"));
    QCOMPARE(parsed.target, kStaff.toInt());
    QVERIFY(instant.first().value(2).contains(secret));
    // The data stream, which every member reads, carried only the line for everyone.
    QCOMPARE(m_media.stream.sent.size(), 1);
    QVERIFY(!m_media.stream.sent.first().contains(secret));
}

void tst_KLAgoraSignalling::refusedTokenFailsTheJoin()
{
    QSignalSpy failed(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinFailed);
    // A token made for the peer's account is presented with the own account, so the service
    // refuses it. The failure leaves no engine behind and starts no reconnect loop.
    m_manager->joinClass(kAppId, tokenFor(kPeer), kChannel, {"Ann", "Mac", kOwn, "", "", ""});
    QVERIFY(failed.wait(10000));
    QCOMPARE(m_manager->imEngineForTest(), nullptr);
    QVERIFY(!m_manager->isReconnecting());
}

void tst_KLAgoraSignalling::lostConnectionIsRepairedByTheTimer()
{
    // A short interval lets several reconnect ticks run within the waits below.
    m_manager->setReconnectIntervalMs(50);
    QVERIFY(join(tokenFor(kOwn)));
    AgoraAPI* api = AgoraAPI::getInstanceWithoutMedia(kAppId);
    QVERIFY(api != nullptr);
    QSignalSpy lost(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImDisconnected);
    QSignalSpy failed(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinFailed);
    QSignalSpy success(&KLAgoraLiveNotify::instance(), &KLAgoraLiveNotify::onAgoraImJoinSuccess);
    // Taking the library's link down is what makes the manager report a disconnect.
    SignalingStandInSeam::setLink(*api, SignalingStandInSeam::Link::Down);
    QVERIFY(lost.wait(10000));
    QVERIFY(m_manager->isReconnecting());
    // Each tick tries again while the link is down.
    QTRY_VERIFY_WITH_TIMEOUT(failed.size() >= 2, 10000);
    SignalingStandInSeam::setLink(*api, SignalingStandInSeam::Link::Up);
    QVERIFY(success.wait(10000));
    QVERIFY(!m_manager->isReconnecting());
    // The exact text that a reconnect attempt writes to the log.
    QVERIFY(logLines.contains("tring connect signal channel !"));
}

void tst_KLAgoraSignalling::loginElsewhereForcesLogoutWithTheBox()
{
    QStringList asked;
    // Records the text of each box and answers true without showing a dialog.
    KLMessageBox::setAnswerHook([&asked](const QString& text) {
        asked.append(text);
        return true;
    });
    QVERIFY(join(tokenFor(kOwn)));
    SignalingTestClient elsewhere(*m_service);
    // A second session for the same account, opened from another client.
    QVERIFY(elsewhere.loginAndWait(kOwn));
    QTRY_COMPARE_WITH_TIMEOUT(asked, QStringList{"Your account is logined on other device !"}, 10000);
    // Once the box has been answered, the engine is dropped and neither the reconnect timer nor
    // the reconnecting state remains.
    QCOMPARE(m_manager->imEngineForTest(), nullptr);
    QVERIFY(!m_manager->isReconnectTimerActive());
    QVERIFY(!m_manager->isReconnecting());
}

void tst_KLAgoraSignalling::joinRightAfterLeaveSucceeds()
{
    QVERIFY(join(tokenFor(kOwn)));
    m_manager->leaveClass();
    // The join below starts while the old session's logout is still pending.
    QVERIFY(m_manager->imEngineForTest() != nullptr); // the logout is still on its way
    QVERIFY(join(tokenFor(kOwn)));
    QVERIFY(m_manager->imEngineForTest() != nullptr);
    SignalingTestClient peer(*m_service);
    QVERIFY(peer.loginAndWait(kPeer));
    QVERIFY(peer.joinAndWait(kChannel));
    // Created after the rejoin, so it records only what the new session dispatches.
    Recorder recorder;
    const QByteArray text = KLAgoraEnvelope::build("classcontrol", R"({"n":1})", 0, "after-rejoin", kPeer.toInt());
    peer.api().messageChannelSend(kChannel.toStdString(), text.toStdString(), "after-rejoin");
    QTRY_COMPARE(recorder.got, QStringList{"classcontrol 1001 0 1"});
}

QTEST_MAIN(tst_KLAgoraSignalling)
#include "tst_klagorasignalling.moc"
