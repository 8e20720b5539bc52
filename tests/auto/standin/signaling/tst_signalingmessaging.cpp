/*
 * Qt Test suite that runs signaling clients against an in-process LiveService and checks presence,
 * joins, channel and instant messages, send failures, send limits and user attributes. Each test
 * gets a fresh service from init, and the seam is pointed at its URL; clients are made per account
 * on first use by client() and seated in the lesson by seat(). Tests act through each client's
 * AgoraAPI and check the callbacks its SignalingProbe recorded, as event names with lists of
 * string arguments. cleanup checks that no recorded callback came on the main thread, then
 * destroys the clients before the service.
 */
#include "AgoraAPI.h"
#include "LiveErrorCodes.h"
#include "LiveService.h"
#include "SignalingProbe.h"
#include "SignalingStandInSeam.h"
#include "SignalingTestClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Chooses which failing send sendFailure performs; each row of sendFailure_data pairs one value
// with the error code expected in onMessageSendError.
enum class SendFailure
{
    ChannelNotJoined,
    NotLoggedIn,
    ChannelMessageTooLong,
    InstantMessageTooLong,
    InstantToOfflineAccount,
    InstantWithoutAccount,
    ChannelRefusedBySeam,
    InstantRefusedBySeam,
};

const QString kLesson = QStringLiteral("lesson42");
// Error code that refuseCall makes the seam answer refused calls with; the tests expect this exact
// number back in the failure callback.
constexpr AgoraAPI::ErrorCode kSeamCode = 77;

// Probes record callback arguments as strings, so expected error codes are formatted the same way
// before comparing; 77 becomes "77". Test functions with a local named code reach this one as
// ::code.
QString code(AgoraAPI::ErrorCode value)
{
    return QString::number(value);
}

// The warnings of every thread while it lives (the stand-in logs on its own), passed on as well.
class WarningCapture
{
public:
    // Clears the lines under the mutex before installing the handler, so a capture sees only
    // warnings logged during its own lifetime; the handler it replaces is kept for forwarding and
    // restoring.
    WarningCapture()
    {
        QMutexLocker lock(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&WarningCapture::handle);
    }
    // Restores the saved handler; the captured lines stay until the next capture clears them. All
    // state is static, so only one capture should live at a time.
    ~WarningCapture() { qInstallMessageHandler(previous()); }
    static QStringList containing(const QString& text)
    {
        QMutexLocker lock(&mutex());
        return lines().filter(text);
    }

private:
    // Function-local statics, made on first use, hold the state shared by the handler and every
    // capture.
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
    // Records only warnings, but forwards every message to the earlier handler, if there is one,
    // so output still appears; the forwarding call runs outside the lock.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg) {
            QMutexLocker lock(&mutex());
            lines().append(message);
        }
        if (previous() != nullptr)
            previous()(type, context, message);
    }
};

} // namespace

// Registers SendFailure with the meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(SendFailure)

// Three clients of one class: a teacher (1001) and two students (1002, 1003).
class tst_SignalingMessaging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void presenceFollowsJoinsLeavesAndDrops();
    void joinFailure_data();
    void joinFailure();
    void leavingAChannelNotJoinedKeepsTheLogin();

    void channelMessagesReachEveryMemberInOrder();
    void instantMessageReachesOnlyItsAccount();
    void sendFailure_data();
    void sendFailure();
    void waitingCallsFailWhenTheLinkDrops();
    void sendLimitMetIsNamedInTheLog_data();
    void sendLimitMetIsNamedInTheLog();

    void attributesAreAnsweredAsJsonObjects();
    void attributesOutsideTheLimitsAreDroppedAndTheLoginLasts();

private:
    // Returns the client for an account, making one bound to the current service the first time
    // the account is named.
    SignalingTestClient& client(const QString& account);
    // Logs the accounts in and joins them to the lesson in the order given, each waiting for the last.
    bool seat(const QStringList& accounts);

    // Made anew in every init and reset last in cleanup, after the clients that refer to it.
    std::unique_ptr<LiveService> m_service;
    // Owns every client; m_byAccount only points into these.
    std::vector<std::unique_ptr<SignalingTestClient>> m_clients;
    // Non-owning index from account to client; cleared before m_clients so no pointer outlives its
    // client.
    QHash<QString, SignalingTestClient*> m_byAccount;
};

// Port 0 lets the system pick a free port, and the seam gets the resulting URL so clients made
// afterwards reach this test's service.
void tst_SignalingMessaging::init()
{
    m_service = std::make_unique<LiveService>(QByteArray("messaging suite secret"));
    QVERIFY(m_service->listen(0));
    SignalingStandInSeam::setServiceUrl(m_service->url().toString().toStdString());
}

// Every recorded callback of every client must have come off the main thread before the clients
// and service are torn down.
void tst_SignalingMessaging::cleanup()
{
    for (const auto& c : m_clients) {
        for (const ProbeEvent& event : c->probe().events()) {
            QVERIFY2(!event.onMainThread, qPrintable(event.name + " came on the main thread"));
        }
    }
    m_byAccount.clear();
    m_clients.clear();
    m_service.reset();
}

SignalingTestClient& tst_SignalingMessaging::client(const QString& account)
{
    if (!m_byAccount.contains(account)) {
        m_clients.push_back(std::make_unique<SignalingTestClient>(*m_service));
        m_byAccount.insert(account, m_clients.back().get());
    }
    return *m_byAccount.value(account);
}

// Stops at the first login or join that fails and returns false, which the caller's QVERIFY turns
// into a failure; earlier accounts stay seated.
bool tst_SignalingMessaging::seat(const QStringList& accounts)
{
    for (const QString& account : accounts) {
        if (!client(account).loginAndWait(account) || !client(account).joinAndWait(kLesson)) {
            return false;
        }
    }
    return true;
}

// Seating joins 1001, 1002, 1003 in that order, so each later member is announced only to those
// already in the channel.
void tst_SignalingMessaging::presenceFollowsJoinsLeavesAndDrops()
{
    QVERIFY(seat({"1001", "1002", "1003"}));
    SignalingProbe& teacher = client("1001").probe();
    SignalingProbe& second = client("1002").probe();
    // Announcements arrive asynchronously, so both earlier members wait for 1003's join before the
    // full lists are compared.
    QVERIFY(teacher.waitFor("onChannelUserJoined", {"1003", "1003"}));
    QVERIFY(second.waitFor("onChannelUserJoined", {"1003", "1003"}));
    // The teacher saw both students, in the order they joined.
    QCOMPARE(teacher.argsOf("onChannelUserJoined"), (QList<QStringList>{{"1002", "1002"}, {"1003", "1003"}}));
    // Members already there are not announced to a joiner, nor is the joiner to itself.
    QCOMPARE(second.argsOf("onChannelUserJoined"), (QList<QStringList>{{"1003", "1003"}}));
    QCOMPARE(client("1003").probe().count("onChannelUserJoined"), 0);

    // The member that leaves hears onChannelLeaved with code 0, and those remaining hear
    // onChannelUserLeaved.
    client("1002").api().channelLeave(kLesson.toStdString());
    QVERIFY(second.waitFor("onChannelLeaved", {kLesson, "0"}));
    QVERIFY(teacher.waitFor("onChannelUserLeaved", {"1002", "1002"}));
    QVERIFY(client("1003").probe().waitFor("onChannelUserLeaved", {"1002", "1002"}));

    // Dropping 1003's link makes the service report it gone to whoever is left; 1002 has already
    // left, so it hears nothing.
    SignalingStandInSeam::setLink(client("1003").api(), SignalingStandInSeam::Link::Down);
    QVERIFY(teacher.waitFor("onChannelUserLeaved", {"1003", "1003"}));
    QCOMPARE(second.count("onChannelUserLeaved"), 0);

    // A channel joined again is reported joined again, and announced to nobody twice.
    QVERIFY(client("1001").joinAndWait(kLesson));
    // Two onChannelJoined with the lesson name: one from seat and one from the join just made.
    QCOMPARE(teacher.argsOf("onChannelJoined"), (QList<QStringList>{{kLesson}, {kLesson}}));
}

void tst_SignalingMessaging::joinFailure_data()
{
    // Each row sets whether to log in first, the channel to join, whether the seam refuses the
    // join, and the code expected in onChannelJoinFailed.
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<AgoraAPI::ErrorCode>("code");
    const AgoraAPI::ErrorCode invalid = LiveErrorCodes::ChannelNameInvalid;
    QTest::newRow("not logged in") << false << kLesson << false << AgoraAPI::kNotLoggedIn;
    QTest::newRow("empty channel name") << true << QString() << false << invalid;
    // A 65-byte name is expected to be refused as invalid, the same as an empty one.
    QTest::newRow("channel name of 65 bytes") << true << QString(65, QLatin1Char('c')) << false << invalid;
    QTest::newRow("refused by the seam") << true << kLesson << true << kSeamCode;
}

// Failing joins report the channel name and code once, and never report a join.
void tst_SignalingMessaging::joinFailure()
{
    QFETCH(bool, loggedIn);
    QFETCH(QString, channel);
    QFETCH(bool, refuse);
    QFETCH(AgoraAPI::ErrorCode, code);
    SignalingTestClient& c = client("1001");
    if (loggedIn) {
        QVERIFY(c.loginAndWait("1001"));
    }
    if (refuse) {
        // The seam answers this client's next channelJoin calls with the given code instead of
        // passing them on.
        QVERIFY(SignalingStandInSeam::refuseCall(c.api(), "channelJoin", code));
    }
    c.api().channelJoin(channel.toStdString());
    QVERIFY(c.probe().waitFor("onChannelJoinFailed"));
    // The local code shadows the helper, hence ::code.
    QCOMPARE(c.probe().argsOf("onChannelJoinFailed"), (QList<QStringList>{{channel, ::code(code)}}));
    QCOMPARE(c.probe().count("onChannelJoined"), 0);
    if (loggedIn) {
        // A failed join costs nothing else: once accepted again, the join succeeds.
        SignalingStandInSeam::refuseCall(c.api(), "channelJoin", 0);
        QVERIFY(c.joinAndWait(kLesson));
        QCOMPARE(c.probe().count("onLogout"), 0);
    }
}

// Leaving a channel the client never joined is answered with NotInChannel in onChannelLeaved, not
// with a logout, and sending in the lesson still works.
void tst_SignalingMessaging::leavingAChannelNotJoinedKeepsTheLogin()
{
    QVERIFY(seat({"1001"}));
    client("1001").api().channelLeave("elsewhere");
    QVERIFY(client("1001").probe().waitFor("onChannelLeaved", {"elsewhere", code(LiveErrorCodes::NotInChannel)}));
    client("1001").api().messageChannelSend(kLesson.toStdString(), "still in", "m1");
    QVERIFY(client("1001").probe().waitFor("onMessageSendSuccess", {"m1"}));
    QCOMPARE(client("1001").probe().count("onLogout"), 0);
}

void tst_SignalingMessaging::channelMessagesReachEveryMemberInOrder()
{
    QVERIFY(seat({"1001", "1002", "1003"}));
    // What the class sends: JSON texts, non-ASCII chat, and an empty text.
    const QStringList messages{
        QStringLiteral(R"({"type":"pptcontrol","content":"{\"page\":3}","_msgId":"a1"})"),
        QStringLiteral("\u4f60\u597d, \"teacher\" \U0001F600"),
        QString(),
    };
    // Twenty sends cycle through the three texts, each with its index appended so every text is
    // distinct and the order can be checked; for i = 5 the empty text is chosen and "5" is sent.
    for (int i = 0; i < 20; ++i) {
        const QString text = messages.at(i % messages.size());
        client("1001").api().messageChannelSend(kLesson.toStdString(), (text + QString::number(i)).toStdString(),
                                                "msg-" + std::to_string(i));
    }
    QList<QStringList> expected;
    QList<QStringList> expectedIds;
    for (int i = 0; i < 20; ++i) {
        // Each received message carries the channel, the sender's account twice and the text.
        expected.append({kLesson, "1001", "1001", messages.at(i % messages.size()) + QString::number(i)});
        expectedIds.append({QStringLiteral("msg-%1").arg(i)});
    }
    for (const QString& account : QStringList{"1001", "1002", "1003"}) {
        SignalingProbe& probe = client(account).probe();
        // The sender counts too: it receives its own channel messages along with the students.
        QVERIFY(probe.waitUntil([&] { return probe.count("onMessageChannelReceive") == 20; }));
        QCOMPARE(probe.argsOf("onMessageChannelReceive"), expected);
    }
    // Only the sender hears that its messages went out.
    SignalingProbe& sender = client("1001").probe();
    QVERIFY(sender.waitUntil([&] { return sender.count("onMessageSendSuccess") == 20; }));
    QCOMPARE(client("1001").probe().argsOf("onMessageSendSuccess"), expectedIds);
    QCOMPARE(client("1002").probe().count("onMessageSendSuccess"), 0);
    QCOMPARE(client("1001").probe().count("onMessageSendError"), 0);
}

void tst_SignalingMessaging::instantMessageReachesOnlyItsAccount()
{
    QVERIFY(seat({"1001", "1002", "1003"}));
    // The instant message goes to account 1002 with uid 1002; the receiver sees the sender's
    // account twice and the text.
    client("1001").api().messageInstantSend("1002", 1002, "{\"type\":\"query\"}", "i1");
    QVERIFY(client("1002").probe().waitFor("onMessageInstantReceive", {"1001", "1001", "{\"type\":\"query\"}"}));
    QVERIFY(client("1001").probe().waitFor("onMessageSendSuccess", {"i1"}));
    // The service handles one sender's messages in order, so 1003 would have had the instant
    // message before this channel message.
    client("1001").api().messageChannelSend(kLesson.toStdString(), "after", "c1");
    QVERIFY(client("1003").probe().waitFor("onMessageChannelReceive", {kLesson, "1001", "1001", "after"}));
    // Once 1003 has the later channel message, a stray instant message would already have shown up
    // here.
    QCOMPARE(client("1003").probe().count("onMessageInstantReceive"), 0);
    QCOMPARE(client("1001").probe().count("onMessageInstantReceive"), 0);
}

void tst_SignalingMessaging::sendFailure_data()
{
    QTest::addColumn<SendFailure>("failure");
    QTest::addColumn<AgoraAPI::ErrorCode>("code");
    QTest::newRow("channel not joined") << SendFailure::ChannelNotJoined << AgoraAPI::kNotInChannel;
    QTest::newRow("not logged in") << SendFailure::NotLoggedIn << AgoraAPI::kNotLoggedIn;
    // 70000 characters is expected to exceed the message length limit for both kinds of send.
    QTest::newRow("channel message of 70000 characters")
        << SendFailure::ChannelMessageTooLong << AgoraAPI::kMessageTooLong;
    QTest::newRow("instant message of 70000 characters")
        << SendFailure::InstantMessageTooLong << AgoraAPI::kMessageTooLong;
    QTest::newRow("instant message to an offline account")
        << SendFailure::InstantToOfflineAccount << AgoraAPI::ErrorCode(LiveErrorCodes::PeerOffline);
    QTest::newRow("instant message without account")
        << SendFailure::InstantWithoutAccount << AgoraAPI::kInvalidArgument;
    QTest::newRow("channel message refused by the seam") << SendFailure::ChannelRefusedBySeam << kSeamCode;
    QTest::newRow("instant message refused by the seam") << SendFailure::InstantRefusedBySeam << kSeamCode;
}

void tst_SignalingMessaging::sendFailure()
{
    QFETCH(SendFailure, failure);
    QFETCH(AgoraAPI::ErrorCode, code);
    // Only the NotLoggedIn row skips seating, so 1001 is made but never logs in before it sends.
    const bool loggedIn = failure != SendFailure::NotLoggedIn;
    if (loggedIn) {
        QVERIFY(seat({"1001", "1002"}));
    }
    AgoraAPI& api = client("1001").api();
    const std::string tooLong(70000, 'x');
    switch (failure) {
    case SendFailure::ChannelNotJoined: api.messageChannelSend("elsewhere", "hello", "f1"); break;
    case SendFailure::NotLoggedIn: api.messageChannelSend(kLesson.toStdString(), "hello", "f1"); break;
    case SendFailure::ChannelMessageTooLong: api.messageChannelSend(kLesson.toStdString(), tooLong, "f1"); break;
    case SendFailure::InstantMessageTooLong: api.messageInstantSend("1002", 1002, tooLong, "f1"); break;
    // Account 1009 never logs in, so it is offline to the service.
    case SendFailure::InstantToOfflineAccount: api.messageInstantSend("1009", 1009, "hello", "f1"); break;
    // An empty account with uid 0 is rejected as an invalid argument.
    case SendFailure::InstantWithoutAccount: api.messageInstantSend("", 0, "hello", "f1"); break;
    case SendFailure::ChannelRefusedBySeam:
        QVERIFY(SignalingStandInSeam::refuseCall(api, "messageChannelSend", code));
        api.messageChannelSend(kLesson.toStdString(), "hello", "f1");
        break;
    case SendFailure::InstantRefusedBySeam:
        QVERIFY(SignalingStandInSeam::refuseCall(api, "messageInstantSend", code));
        api.messageInstantSend("1002", 1002, "hello", "f1");
        break;
    }
    SignalingProbe& sender = client("1001").probe();
    QVERIFY(sender.waitFor("onMessageSendError"));
    // Exactly one error, for id f1, with the row's code.
    QCOMPARE(sender.argsOf("onMessageSendError"), (QList<QStringList>{{"f1", ::code(code)}}));

    if (loggedIn) {
        // The failure cost nothing else: the next message goes out on the same login, and the one
        // that failed reached nobody.
        SignalingStandInSeam::refuseCall(api, "messageInstantSend", 0);
        api.messageInstantSend("1002", 1002, "next", "f2");
        QVERIFY(client("1002").probe().waitFor("onMessageInstantReceive", {"1001", "1001", "next"}));
        QVERIFY(sender.waitFor("onMessageSendSuccess", {"f2"}));
        QCOMPARE(sender.count("onLogout"), 0);
        // One instant message at 1002 means only "next" arrived and the failed f1 did not.
        QCOMPARE(client("1002").probe().count("onMessageInstantReceive"), 1);
        QCOMPARE(client("1002").probe().count("onMessageChannelReceive"), 0);
    }
    // Logged-in rows see one success, for f2; the not-logged-in row sees none.
    QCOMPARE(sender.count("onMessageSendSuccess"), loggedIn ? 1 : 0);
}

void tst_SignalingMessaging::sendLimitMetIsNamedInTheLog_data()
{
    // Each row sends six messages of this many characters and names the limit the log should
    // report.
    QTest::addColumn<int>("messageBytes");
    QTest::addColumn<QString>("line"); // what the sender's log says after "beyond"

    // Limits of 2 messages a second after a burst of 5, and 1000 bytes a second after a burst of 3000.
    // Six short messages: the sixth is over the count.
    QTest::newRow("six messages of 10 characters") << 10 << "2 messages a second after a burst of 5";
    // The fourth of 1000 characters is over the bytes, while the count has room.
    QTest::newRow("four messages of 1000 characters") << 1000 << "1000 bytes a second after a burst of 3000 bytes";
}

// A member whose messages the service drops is told which of its limits it met, and its log says so.
void tst_SignalingMessaging::sendLimitMetIsNamedInTheLog()
{
    // The service's send limits are checked through the warning it logs, with the exact wording
    // taken from the row.
    QFETCH(int, messageBytes);
    QFETCH(QString, line);
    // The limit clock always returns 5000, so no time passes between sends and the outcome rests
    // on the bursts alone.
    m_service->setSendLimitClock([] { return qint64(5000); });
    m_service->setSendLimit(2, 5);
    m_service->setSendByteLimit(1000, 3000);
    QVERIFY(seat({"1001", "1002"}));
    // Capture starts after seating, so only warnings from the sends below are looked at.
    const WarningCapture log;
    AgoraAPI& api = client("1001").api();
    for (int i = 0; i < 6; ++i)
        api.messageChannelSend(kLesson.toStdString(), std::string(size_t(messageBytes), 'x'), "m" + std::to_string(i));
    SignalingProbe& sender = client("1001").probe();
    // The first dropped message is reported to the sender as an error before the log is checked.
    QVERIFY(sender.waitUntil([&sender] { return sender.count("onMessageSendError") > 0; }));
    const QString expected = QStringLiteral("the live service drops messages of \"1001\" beyond ") + line;
    const QString drops = QStringLiteral("drops messages");
    // Exactly one drop warning is expected, naming the limit that was met; it may be logged on
    // another thread, so the comparison is retried for up to ten seconds.
    QTRY_COMPARE_WITH_TIMEOUT(WarningCapture::containing(drops), QStringList{expected}, 10000);
}

void tst_SignalingMessaging::waitingCallsFailWhenTheLinkDrops()
{
    QVERIFY(seat({"1001", "1002"}));
    AgoraAPI& api = client("1001").api();
    // The service runs on this thread, so it cannot answer before the link goes down.
    api.channelJoin("lesson43");
    api.messageChannelSend(kLesson.toStdString(), "unanswered", "p1");
    api.messageInstantSend("1002", 1002, "unanswered", "p2");
    // Three calls are waiting when the link goes down: a join and two sends.
    SignalingStandInSeam::setLink(api, SignalingStandInSeam::Link::Down);

    SignalingProbe& probe = client("1001").probe();
    QVERIFY(probe.waitFor("onLogout"));
    // Each call still waiting is expected to fail with kInterrupted.
    const QString interrupted = code(AgoraAPI::kInterrupted);
    QCOMPARE(probe.argsOf("onChannelJoinFailed"), (QList<QStringList>{{"lesson43", interrupted}}));
    QCOMPARE(probe.argsOf("onMessageSendError"), (QList<QStringList>{{"p1", interrupted}, {"p2", interrupted}}));
    // Every answer comes before the end of the login is reported.
    QCOMPARE(probe.events().last().name, QStringLiteral("onLogout"));
    // The login ends with the network logout code.
    QCOMPARE(probe.events().last().args, QStringList{code(AgoraAPI::kLogoutNetwork)});
    QCOMPARE(probe.count("onMessageSendSuccess"), 0);
}

void tst_SignalingMessaging::attributesAreAnsweredAsJsonObjects()
{
    QVERIFY(seat({"1001", "1002"}));
    AgoraAPI& teacher = client("1001").api();
    // The second setAttr of displayName replaces the first, so only the new value is expected in
    // the answer.
    teacher.setAttr("displayName", "Old name");
    teacher.setAttr("displayName", "\u674e\u8001\u5e08 \"Li\"");
    teacher.setAttr("deviceName", "MacBook");
    // The teacher's own query follows its settings on one connection, so they are stored by then.
    teacher.getUserAttrAll("1001");
    QVERIFY(client("1001").probe().waitFor("onUserAttrAllResult", {"1001"}));

    AgoraAPI& student = client("1002").api();
    // Three queries: the teacher, which has attributes; the student itself, which set none; and
    // 1009, which never logged in. The last two are both answered with "{}".
    student.getUserAttrAll("1001");
    student.getUserAttrAll("1002");
    student.getUserAttrAll("1009");
    SignalingProbe& probe = client("1002").probe();
    QVERIFY(probe.waitUntil([&] { return probe.count("onUserAttrAllResult") == 3; }));
    const QList<QStringList> answers = probe.argsOf("onUserAttrAllResult");

    QCOMPARE(answers.at(0).at(0), QStringLiteral("1001"));
    // Attributes are compared as a JSON object, so the order of keys in the text does not matter.
    const QJsonDocument teacherAttributes = QJsonDocument::fromJson(answers.at(0).at(1).toUtf8());
    QVERIFY(teacherAttributes.isObject());
    QCOMPARE(teacherAttributes.object(),
             (QJsonObject{{"displayName", QStringLiteral("\u674e\u8001\u5e08 \"Li\"")}, {"deviceName", "MacBook"}}));
    QCOMPARE(answers.at(1), (QStringList{"1002", "{}"}));
    QCOMPARE(answers.at(2), (QStringList{"1009", "{}"}));
    // A query for all attributes is answered only through onUserAttrAllResult.
    QCOMPARE(probe.count("onUserAttrResult"), 0);
}

void tst_SignalingMessaging::attributesOutsideTheLimitsAreDroppedAndTheLoginLasts()
{
    QVERIFY(seat({"1001"}));
    AgoraAPI& api = client("1001").api();
    // A 129-character name, an empty name and a value of 8 KiB plus one byte are each expected to
    // be dropped.
    api.setAttr(std::string(129, 'n'), "too long a name");
    api.setAttr("", "no name");
    api.setAttr("big", std::string(8 * 1024 + 1, 'v'));
    // 65 names, a0 to a64: only the first 64 are expected to be kept.
    for (int i = 0; i < 65; ++i) {
        api.setAttr("a" + std::to_string(i), "v");
    }
    api.getUserAttrAll("1001");
    SignalingProbe& probe = client("1001").probe();
    QVERIFY(probe.waitFor("onUserAttrAllResult", {"1001"}));
    const QJsonObject stored =
        QJsonDocument::fromJson(probe.argsOf("onUserAttrAllResult").front().at(1).toUtf8()).object();
    // 64 entries, a0 to a63, show that a64 and all three bad attributes above were dropped.
    QCOMPARE(stored.size(), 64);
    QVERIFY(stored.contains("a63"));
    QVERIFY(!stored.contains("a64"));
    QVERIFY(!stored.contains("big"));
    // Dropped attributes do not end the login.
    QCOMPARE(probe.count("onLogout"), 0);
}

// Runs the suite under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_SignalingMessaging)
#include "tst_signalingmessaging.moc"
