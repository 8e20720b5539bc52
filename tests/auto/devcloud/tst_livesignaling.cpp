/*
 * Drives the service's signalling endpoint through test clients and checks what each side hears:
 * login and its refusals, one login replacing another, logout, channel presence, channel and
 * instant message delivery, and per-login attributes. Qt Test calls init before each test function
 * and each data row, so every case starts on a fresh service, and cleanup drops it afterwards. The
 * helpers in the anonymous namespace build request bodies and read answer fields. Many checks
 * depend on the service answering one connection in the order it was asked, so a later answer
 * shows that earlier requests were handled (barrier, attributesOf). Most cases end by asserting
 * that protocolViolations stayed at zero.
 */
#include "LiveFixture.h"
#include "LiveTestClient.h"

#include "LiveErrorCodes.h"
#include "LiveService.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTest>

using liveproto::Kind;
using liveproto::LiveMessage;
using namespace LiveFixture;

namespace {

// Appends "/signaling" to the text of the service URL, so the endpoint follows wherever the
// service is listening.
QUrl signalingUrl(const LiveService& service)
{
    return QUrl(service.url().toString() + QStringLiteral("/signaling"));
}

// QJsonValue::toString yields an empty string for a missing or non-string field, so a wrong answer
// fails the comparison instead of throwing.
QString field(const LiveMessage& message, const char* name)
{
    return message.body.value(QLatin1String(name)).toString();
}

// JSON numbers arrive as doubles, and values up to 4294967295 convert to qint64 exactly. A missing
// field reads as 0, which matches a success code.
qint64 number(const LiveMessage& message, const char* name)
{
    return qint64(message.body.value(QLatin1String(name)).toDouble());
}

// The messageId comes back in the sender's SigSendResult, and that is how the results are matched
// to sends below.
void sendToChannel(LiveTestClient& client, const QString& channel, const QString& messageId, const QString& text)
{
    client.send(Kind::SigChannelSend, QJsonObject{{QStringLiteral("channel"), channel},
                                                  {QStringLiteral("messageId"), messageId},
                                                  {QStringLiteral("message"), text}});
}

// Addresses the peer by account and sends uid 0. Replies are matched by messageId as for channel
// sends.
void sendInstant(LiveTestClient& client, const QString& account, const QString& messageId, const QString& text)
{
    client.send(Kind::SigInstantSend, QJsonObject{{QStringLiteral("account"), account},
                                                  {QStringLiteral("uid"), 0},
                                                  {QStringLiteral("messageId"), messageId},
                                                  {QStringLiteral("message"), text}});
}

// An instant message from `from` to `to`'s account, waited for at `to`: what the service sent `to`
// before, on behalf of `from`, has arrived by then.
bool barrier(LiveTestClient& from, LiveTestClient& to, const QString& toAccount)
{
    sendInstant(from, toAccount, QStringLiteral("barrier"), QStringLiteral("barrier"));
    // Consumes the barrier message at `to`, so it does not stay among that client's pending
    // messages. Only the kind is checked, and callers wrap the result in QVERIFY.
    return to.take(Kind::SigInstantMessage).kind == Kind::SigInstantMessage;
}

// Returns the queried account's attributes as an object. The answer carries them as JSON text,
// which is parsed here.
QJsonObject attributesOf(LiveTestClient& asker, const QString& account)
{
    asker.send(Kind::SigGetUserAttrAll, QJsonObject{{QStringLiteral("account"), account}});
    const LiveMessage answer = asker.take(Kind::SigUserAttrAll);
    // An answer for another account becomes a one-key marker object, so a QCOMPARE against the
    // expected attributes fails and shows which account answered.
    if (field(answer, "account") != account)
        return QJsonObject{{QStringLiteral("wrong account"), field(answer, "account")}};
    // Text that is empty, invalid or "{}" all parse to an empty object, so an empty result does
    // not tell "no attributes" apart from "not answered with attributes".
    return QJsonDocument::fromJson(field(answer, "attributes").toUtf8()).object();
}

// Two accounts that share no channel: the first, the second, each in the named channel or in none.
void noSharedChannelRows()
{
    // Both columns are read by memberOf, where an empty string means logged in without joining any
    // channel.
    QTest::addColumn<QString>("firstChannel"); // empty: none
    QTest::addColumn<QString>("secondChannel");
    // In the first two rows only the second account is in "class". In the third row only the first
    // account is, so either side can be the outsider.
    QTest::newRow("first outside every channel") << QString() << QStringLiteral("class");
    QTest::newRow("first in another channel") << QStringLiteral("other") << QStringLiteral("class");
    QTest::newRow("second outside every channel") << QStringLiteral("class") << QString();
}

// Logged in as account, and in channel unless it is empty.
std::unique_ptr<LiveTestClient> memberOf(const LiveService& service, const QString& account, const QString& channel)
{
    // Returns whatever the fixture returns, so callers QVERIFY the pointer before using it.
    return channel.isEmpty() ? loggedIn(service, account) : inChannel(service, account, channel);
}

// Both sides join the same fixed channel "shared", and this is how tests make two accounts start
// sharing a channel. A missing "ok" reads as false.
bool joinShared(LiveTestClient& client)
{
    client.send(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), QStringLiteral("shared")}});
    return client.take(Kind::SigChannelJoinResult).body.value(QStringLiteral("ok")).toBool();
}

} // namespace

class tst_LiveSignaling : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void loginAnswersTheUidOfTheAccount_data();
    void loginAnswersTheUidOfTheAccount();
    void refusedLoginIsAnsweredAndClosed_data();
    void refusedLoginIsAnsweredAndClosed();
    void secondLoginLogsOutTheFirstWith103();
    void logoutAnswers101AndLeavesTheChannels();
    void channelPresence();
    void channelMessagesReachEveryMemberWithOwnEcho();
    void sendCrossingItsOwnLeave_data();
    void sendCrossingItsOwnLeave();
    void instantMessages();
    void instantMessagesOnlyBetweenMembersOfAChannel_data();
    void instantMessagesOnlyBetweenMembersOfAChannel();
    void attributes();
    void attributesOnlyForAccountsSharingAChannel_data();
    void attributesOnlyForAccountsSharingAChannel();

private:
    // Owned by the test object; it is replaced in init and reset in cleanup.
    std::unique_ptr<LiveService> m_service;
};

void tst_LiveSignaling::init()
{
    m_service = startService();
    // A failing QVERIFY in init fails the current test function or row before its body runs.
    QVERIFY(m_service);
}

void tst_LiveSignaling::cleanup()
{
    // Clients created in a test function are locals, so they are destroyed when the function
    // returns, before cleanup destroys the service.
    m_service.reset();
}

void tst_LiveSignaling::loginAnswersTheUidOfTheAccount_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<qint64>("uid");
    // The expected uid is the account read as an unsigned 32-bit decimal. 4294967295 is the
    // largest value that fits.
    QTest::newRow("1001") << "1001" << qint64(1001);
    QTest::newRow("4294967295") << "4294967295" << qint64(4294967295LL);
    // 4294967296 is one past the 32-bit range and is expected to give uid 0. The login still
    // succeeds.
    QTest::newRow("4294967296") << "4294967296" << qint64(0);
    // Leading zeros are dropped: "0012" gives 12.
    QTest::newRow("0012") << "0012" << qint64(12);
    // Letters or a sign make the account non-numeric, giving uid 0. The login is still accepted.
    QTest::newRow("teacher") << "teacher" << qint64(0);
    QTest::newRow("-5") << "-5" << qint64(0);
    QTest::newRow("+5") << "+5" << qint64(0);
}

void tst_LiveSignaling::loginAnswersTheUidOfTheAccount()
{
    QFETCH(QString, account);
    QFETCH(qint64, uid);
    LiveTestClient client;
    QVERIFY(client.open(signalingUrl(*m_service)));
    client.send(Kind::SigLogin, loginBody(*m_service, account));
    const LiveMessage result = client.take(Kind::SigLoginResult);
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), true);
    QCOMPARE(number(result, "code"), qint64(0));
    QCOMPARE(number(result, "uid"), uid);
}

void tst_LiveSignaling::refusedLoginIsAnsweredAndClosed_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("tokenAppId");
    QTest::addColumn<QString>("tokenAccount");
    QTest::addColumn<qint64>("clockOffsetSecs");

    // Each row spoils one part of an otherwise valid login: the token's account, the token's app,
    // the token's age, the app id, or the account's length.
    QTest::newRow("token of another account") << kAppId << "1001" << kAppId << "1002" << qint64(0);
    QTest::newRow("token of another app") << kAppId << "1001"
                                          << "otherApp"
                                          << "1001" << qint64(0);
    // The token expires 3600 seconds after the real time, but the service clock is moved 7200
    // seconds ahead, so the service sees a token an hour past its expiry.
    QTest::newRow("token expired") << kAppId << "1001" << kAppId << "1001" << qint64(7200);
    QTest::newRow("app id with a space") << "tolvane test"
                                         << "1001" << kAppId << "1001" << qint64(0);
    QTest::newRow("empty account") << kAppId << "" << kAppId << "" << qint64(0);
    // An account of 129 characters is expected to be refused.
    QTest::newRow("account of 129 bytes")
        << kAppId << QString(129, QLatin1Char('a')) << kAppId << QString(129, QLatin1Char('a')) << qint64(0);
}

void tst_LiveSignaling::refusedLoginIsAnsweredAndClosed()
{
    QFETCH(QString, appId);
    QFETCH(QString, account);
    QFETCH(QString, tokenAppId);
    QFETCH(QString, tokenAccount);
    QFETCH(qint64, clockOffsetSecs);
    // Only the expiry row moves the clock. The lambda captures the offset by value, so it stays
    // valid after this function returns.
    m_service->setClock([clockOffsetSecs] { return QDateTime::currentSecsSinceEpoch() + clockOffsetSecs; });

    LiveTestClient client;
    QVERIFY(client.open(signalingUrl(*m_service)));
    // The body is built by hand rather than with loginBody, so the token can name a different app
    // or account from the login fields.
    client.send(Kind::SigLogin, QJsonObject{{QStringLiteral("appId"), appId},
                                            {QStringLiteral("account"), account},
                                            {QStringLiteral("token"), m_service->tokens().signalingToken(
                                                                          tokenAppId, tokenAccount,
                                                                          QDateTime::currentSecsSinceEpoch() + 3600)}});
    const LiveMessage result = client.take(Kind::SigLoginResult);
    QCOMPARE(result.kind, Kind::SigLoginResult);
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), false);
    // A refusal has to give a nonzero code and then close the connection.
    QVERIFY(number(result, "code") != 0);
    QVERIFY(client.waitClosed());
    // A refused login is not counted as a protocol offence.
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveSignaling::secondLoginLogsOutTheFirstWith103()
{
    auto first = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    auto other = inChannel(*m_service, QStringLiteral("1002"), QStringLiteral("class"));
    QVERIFY(first && other);

    // In the channel again, so the instant message below passes between members.
    auto second = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    QVERIFY(second);
    // The older connection is told LoggedInElsewhere and then closed, with no Error message.
    QCOMPARE(number(first->take(Kind::SigLoggedOut), "code"), qint64(LiveErrorCodes::LoggedInElsewhere));
    QVERIFY(first->waitClosed());
    QCOMPARE(first->count(Kind::Error), 0);

    // The other member sees the replaced login leave the channel. Its uid is 1001 because the
    // account is numeric.
    const LiveMessage leaved = other->take(Kind::SigChannelUserLeaved);
    QCOMPARE(field(leaved, "channel"), QStringLiteral("class"));
    QCOMPARE(field(leaved, "account"), QStringLiteral("1001"));
    QCOMPARE(number(leaved, "uid"), qint64(1001));

    // Messages for the account now reach the newer connection.
    QVERIFY(barrier(*other, *second, QStringLiteral("1001")));
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveSignaling::logoutAnswers101AndLeavesTheChannels()
{
    auto a = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    auto b = inChannel(*m_service, QStringLiteral("1002"), QStringLiteral("class"));
    QVERIFY(a && b);
    // Takes b's join notice now, because the check at the end requires a to have nothing left
    // pending.
    QCOMPARE(field(a->take(Kind::SigChannelUserJoined), "account"), QStringLiteral("1002"));

    a->send(Kind::SigLogout, QJsonObject());
    QCOMPARE(number(a->take(Kind::SigLoggedOut), "code"), qint64(LiveErrorCodes::LoggedOut));
    // A logout also takes the account out of its channels, and b hears the leave.
    QCOMPARE(field(b->take(Kind::SigChannelUserLeaved), "account"), QStringLiteral("1001"));

    // The account is offline now.
    sendInstant(*b, QStringLiteral("1001"), QStringLiteral("m1"), QStringLiteral("anyone?"));
    const LiveMessage result = b->take(Kind::SigSendResult);
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), false);
    // With no live login for the account, an instant message to it is answered PeerOffline.
    QCOMPARE(number(result, "code"), qint64(LiveErrorCodes::PeerOffline));

    // A second logout is answered the same way; the connection may log in again.
    a->send(Kind::SigLogout, QJsonObject());
    QCOMPARE(number(a->take(Kind::SigLoggedOut), "code"), qint64(LiveErrorCodes::LoggedOut));
    a->send(Kind::SigLogin, loginBody(*m_service, QStringLiteral("1001")));
    QCOMPARE(a->take(Kind::SigLoginResult).body.value(QStringLiteral("ok")).toBool(), true);
    QVERIFY(!a->isClosed());
    // An empty pending list shows that neither the repeated logout nor the new login left any
    // unexpected message queued for a.
    QCOMPARE(a->pendingKinds(), QList<Kind>{});
}

void tst_LiveSignaling::channelPresence()
{
    auto a = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    QVERIFY(a);

    // A non-numeric account, which appears to other members with uid 0 (checked below).
    auto b = loggedIn(*m_service, QStringLiteral("student"));
    QVERIFY(b);
    b->send(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")}});
    const LiveMessage result = b->take(Kind::SigChannelJoinResult);
    QCOMPARE(field(result, "channel"), QStringLiteral("class"));
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), true);
    const LiveMessage joinedB = a->take(Kind::SigChannelUserJoined);
    QCOMPARE(field(joinedB, "channel"), QStringLiteral("class"));
    QCOMPARE(field(joinedB, "account"), QStringLiteral("student"));
    QCOMPARE(number(joinedB, "uid"), qint64(0));

    b->send(Kind::SigChannelLeave, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")}});
    const LiveMessage left = b->take(Kind::SigChannelLeft);
    QCOMPARE(field(left, "channel"), QStringLiteral("class"));
    // A successful leave answers code 0. The NotInChannel case below uses the same message kind
    // with another code.
    QCOMPARE(number(left, "code"), qint64(0));
    QCOMPARE(field(a->take(Kind::SigChannelUserLeaved), "account"), QStringLiteral("student"));

    // Leaving a channel it is not in is answered, not punished.
    b->send(Kind::SigChannelLeave, QJsonObject{{QStringLiteral("channel"), QStringLiteral("class")}});
    QCOMPARE(number(b->take(Kind::SigChannelLeft), "code"), qint64(LiveErrorCodes::NotInChannel));

    // A bad channel name is refused with a code.
    b->send(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), QString()}});
    const LiveMessage refused = b->take(Kind::SigChannelJoinResult);
    QCOMPARE(refused.body.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(number(refused, "code"), qint64(LiveErrorCodes::ChannelNameInvalid));

    auto c = inChannel(*m_service, QStringLiteral("1003"), QStringLiteral("class"));
    QVERIFY(c);
    QCOMPARE(field(a->take(Kind::SigChannelUserJoined), "account"), QStringLiteral("1003"));
    // Closing the connection without logging out still makes the other members hear a leave that
    // carries the uid.
    c->close();
    const LiveMessage dropped = a->take(Kind::SigChannelUserLeaved);
    QCOMPARE(field(dropped, "account"), QStringLiteral("1003"));
    QCOMPARE(number(dropped, "uid"), qint64(1003));
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveSignaling::channelMessagesReachEveryMemberWithOwnEcho()
{
    auto a = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    auto b = inChannel(*m_service, QStringLiteral("1002"), QStringLiteral("class"));
    auto c = inChannel(*m_service, QStringLiteral("1003"), QStringLiteral("class"));
    auto elsewhere = inChannel(*m_service, QStringLiteral("1004"), QStringLiteral("other"));
    QVERIFY(a && b && c && elsewhere);

    constexpr int kCount = 50;
    // Fifty messages in a row, each containing a non-ASCII character, test ordering and text
    // encoding together.
    for (int i = 0; i < kCount; ++i)
        sendToChannel(*a, QStringLiteral("class"), QStringLiteral("id%1").arg(i),
                      QStringLiteral("text %1 \u4e2d").arg(i));

    // Every member, the sender included, receives all fifty messages in the order they were sent.
    for (LiveTestClient* member : {a.get(), b.get(), c.get()}) {
        for (int i = 0; i < kCount; ++i) {
            const LiveMessage message = member->take(Kind::SigChannelMessage);
            QCOMPARE(field(message, "channel"), QStringLiteral("class"));
            QCOMPARE(field(message, "account"), QStringLiteral("1001"));
            QCOMPARE(number(message, "uid"), qint64(1001));
            QCOMPARE(field(message, "message"), QStringLiteral("text %1 \u4e2d").arg(i));
        }
    }
    // The sender's results come back in send order, each one ok and carrying its own messageId.
    for (int i = 0; i < kCount; ++i) {
        const LiveMessage result = a->take(Kind::SigSendResult);
        QCOMPARE(field(result, "messageId"), QStringLiteral("id%1").arg(i));
        QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), true);
    }
    // Instant messages pass between members of one channel only: a channel of the two for the barrier.
    for (LiveTestClient* client : {a.get(), elsewhere.get()}) {
        client->send(Kind::SigChannelJoin, QJsonObject{{QStringLiteral("channel"), QStringLiteral("bridge")}});
        QVERIFY(client->take(Kind::SigChannelJoinResult).body.value(QStringLiteral("ok")).toBool());
    }
    QVERIFY(barrier(*a, *elsewhere, QStringLiteral("1004")));
    // Once the barrier has arrived, any channel message relayed to elsewhere would already be
    // there, so a count of zero shows "class" traffic did not leak to another channel.
    QCOMPARE(elsewhere->count(Kind::SigChannelMessage), 0);
}

// A client that leaves a channel counts itself in it until it hears SigChannelLeft, so a page turn it
// sends meanwhile reaches the service after the leave: it is answered as failed, and the login goes on.
// A send to a channel the login never joined is still an offence.
void tst_LiveSignaling::sendCrossingItsOwnLeave_data()
{
    QTest::addColumn<QString>("sendTo");
    // rejoinFirst puts a join between the leave and the send. closed means the service is expected
    // to drop the connection. delivered is the expected ok of the send's result.
    QTest::addColumn<bool>("rejoinFirst");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("the channel just left") << QStringLiteral("class") << false << false << false;
    QTest::newRow("the channel left and joined again") << QStringLiteral("class") << true << false << true;
    QTest::newRow("a channel never joined") << QStringLiteral("other") << false << true << false;
}

void tst_LiveSignaling::sendCrossingItsOwnLeave()
{
    QFETCH(QString, sendTo);
    QFETCH(bool, rejoinFirst);
    QFETCH(bool, closed);
    QFETCH(bool, delivered);

    auto teacher = inChannel(*m_service, QStringLiteral("1000"), QStringLiteral("class"));
    auto student = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    QVERIFY(teacher && student);
    const QJsonObject channel{{QStringLiteral("channel"), QStringLiteral("class")}};
    // Sent at once, without waiting for the answers, as a client does.
    teacher->send(Kind::SigChannelLeave, channel);
    // The join is queued before the send is handled, so in that row the send finds the login back
    // in the channel.
    if (rejoinFirst)
        teacher->send(Kind::SigChannelJoin, channel);
    sendToChannel(*teacher, sendTo, QStringLiteral("page"), QStringLiteral("page 2"));

    if (closed) {
        // A send to a channel never joined gets no result at all; the connection is closed
        // instead.
        QVERIFY(teacher->waitClosed());
        QCOMPARE(teacher->count(Kind::SigSendResult), 0);
        return;
    }
    const LiveMessage result = teacher->take(Kind::SigSendResult);
    QCOMPARE(field(result, "messageId"), QStringLiteral("page"));
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), delivered);
    // An undelivered send carries the failure code 3.
    if (!delivered)
        QCOMPARE(number(result, "code"), qint64(3));
    QVERIFY(!teacher->isClosed());

    // The login goes on: joined (again), its next page turn reaches the student after anything the first did.
    if (!rejoinFirst) {
        // Only the rows that did not rejoin need to join again before the next page turn.
        teacher->send(Kind::SigChannelJoin, channel);
        QVERIFY(teacher->take(Kind::SigChannelJoinResult).body.value(QStringLiteral("ok")).toBool());
    }
    sendToChannel(*teacher, QStringLiteral("class"), QStringLiteral("next"), QStringLiteral("page 3"));
    // Waiting for this result shows the service has handled the send before the student's messages
    // are read.
    QCOMPARE(field(teacher->take(Kind::SigSendResult), "messageId"), QStringLiteral("next"));
    QStringList seen;
    // Collects channel messages until page 3 arrives. A take that brings something else fails the
    // QVERIFY and ends the test.
    while (!seen.contains(QStringLiteral("page 3"))) {
        const LiveMessage message = student->take(Kind::SigChannelMessage);
        QVERIFY(message.kind == Kind::SigChannelMessage);
        seen.append(field(message, "message"));
    }
    // When page 2 was not delivered, the student sees only page 3, so the crossed send was dropped
    // and not merely delayed.
    const QStringList expected = delivered ? QStringList{QStringLiteral("page 2"), QStringLiteral("page 3")}
                                           : QStringList{QStringLiteral("page 3")};
    QCOMPARE(seen, expected);
    QVERIFY(!teacher->isClosed());
}

void tst_LiveSignaling::instantMessages()
{
    // Instant messages pass between members of one channel only.
    auto a = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    auto b = inChannel(*m_service, QStringLiteral("1002"), QStringLiteral("class"));
    QVERIFY(a && b);

    // The text includes a non-ASCII character, and it must arrive unchanged together with the
    // sender's account and uid.
    sendInstant(*a, QStringLiteral("1002"), QStringLiteral("m1"), QStringLiteral("hello \u4e2d"));
    const LiveMessage message = b->take(Kind::SigInstantMessage);
    QCOMPARE(field(message, "account"), QStringLiteral("1001"));
    QCOMPARE(number(message, "uid"), qint64(1001));
    QCOMPARE(field(message, "message"), QStringLiteral("hello \u4e2d"));
    const LiveMessage sent = a->take(Kind::SigSendResult);
    QCOMPARE(field(sent, "messageId"), QStringLiteral("m1"));
    QCOMPARE(sent.body.value(QStringLiteral("ok")).toBool(), true);

    // The same account under another application is someone else.
    LiveTestClient otherApp;
    QVERIFY(otherApp.open(signalingUrl(*m_service)));
    otherApp.send(Kind::SigLogin,
                  QJsonObject{{QStringLiteral("appId"), QStringLiteral("otherApp")},
                              {QStringLiteral("account"), QStringLiteral("1003")},
                              {QStringLiteral("token"),
                               m_service->tokens().signalingToken(QStringLiteral("otherApp"), QStringLiteral("1003"),
                                                                  QDateTime::currentSecsSinceEpoch() + 60)}});
    QCOMPARE(otherApp.take(Kind::SigLoginResult).body.value(QStringLiteral("ok")).toBool(), true);
    // An account under another app and an account that does not exist get the same PeerOffline
    // answer.
    for (const QString& account : {QStringLiteral("1003"), QStringLiteral("nobody")}) {
        sendInstant(*a, account, QStringLiteral("m2"), QStringLiteral("lost"));
        const LiveMessage result = a->take(Kind::SigSendResult);
        QCOMPARE(field(result, "messageId"), QStringLiteral("m2"));
        QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(number(result, "code"), qint64(LiveErrorCodes::PeerOffline));
    }
    // The other app's login receives none of the attempts.
    QCOMPARE(otherApp.count(Kind::SigInstantMessage), 0);
}

void tst_LiveSignaling::instantMessagesOnlyBetweenMembersOfAChannel_data()
{
    noSharedChannelRows(); // the sender, the receiver
}

void tst_LiveSignaling::instantMessagesOnlyBetweenMembersOfAChannel()
{
    QFETCH(QString, firstChannel);
    QFETCH(QString, secondChannel);
    const QString sender = QStringLiteral("1009");
    const QString receiver = QStringLiteral("1001");
    auto from = memberOf(*m_service, sender, firstChannel);
    auto to = memberOf(*m_service, receiver, secondChannel);
    QVERIFY(from && to);

    // Answered as if the receiver were offline.
    sendInstant(*from, receiver, QStringLiteral("m1"), QStringLiteral("stray"));
    const LiveMessage result = from->take(Kind::SigSendResult);
    QCOMPARE(result.body.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(number(result, "code"), qint64(LiveErrorCodes::PeerOffline));

    // Once they share a channel messages pass; the first one to arrive is the later one, so the
    // stray one never went out.
    QVERIFY(joinShared(*from) && joinShared(*to));
    sendInstant(*from, receiver, QStringLiteral("m2"), QStringLiteral("after"));
    QCOMPARE(field(to->take(Kind::SigInstantMessage), "message"), QStringLiteral("after"));
    QCOMPARE(to->count(Kind::SigInstantMessage), 0);
    // Instant messages to an unreachable receiver are answered as failures and are not counted as
    // protocol violations.
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

void tst_LiveSignaling::attributes()
{
    auto a = inChannel(*m_service, QStringLiteral("1001"), QStringLiteral("class"));
    auto b = inChannel(*m_service, QStringLiteral("1002"), QStringLiteral("class"));
    QVERIFY(a && b);

    // Sets an attribute without waiting for any answer. Setting a name again overwrites its
    // earlier value.
    auto setAttr = [&](const QString& name, const QString& value) {
        a->send(Kind::SigSetAttr, QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("value"), value}});
    };
    setAttr(QStringLiteral("displayName"), QStringLiteral("Ann"));
    setAttr(QStringLiteral("deviceName"), QStringLiteral("Mac \u4e2d \"quoted\""));
    setAttr(QStringLiteral("displayName"), QStringLiteral("Anna"));

    // b's query comes after a's settings only if a has been heard: ask through a first.
    QCOMPARE(attributesOf(*a, QStringLiteral("1001")).size(), 2);
    const QJsonObject expected{{QStringLiteral("displayName"), QStringLiteral("Anna")},
                               {QStringLiteral("deviceName"), QStringLiteral("Mac \u4e2d \"quoted\"")}};
    // Values keep their quotes and non-ASCII text after the round trip through the JSON text
    // field.
    QCOMPARE(attributesOf(*b, QStringLiteral("1001")), expected);

    // None set, or no such account online: an empty object, as text "{}".
    b->send(Kind::SigGetUserAttrAll, QJsonObject{{QStringLiteral("account"), QStringLiteral("1002")}});
    QCOMPARE(field(b->take(Kind::SigUserAttrAll), "attributes"), QStringLiteral("{}"));
    b->send(Kind::SigGetUserAttrAll, QJsonObject{{QStringLiteral("account"), QStringLiteral("nobody")}});
    QCOMPARE(field(b->take(Kind::SigUserAttrAll), "attributes"), QStringLiteral("{}"));

    // Attributes belong to the login: gone with it.
    a->send(Kind::SigLogout, QJsonObject());
    QCOMPARE(a->take(Kind::SigLoggedOut).kind, Kind::SigLoggedOut);
    // After logout the account has no live login, so the answer is the empty object.
    QCOMPARE(attributesOf(*b, QStringLiteral("1001")), QJsonObject());
}

// A member's attributes (name, device, OS, version) are answered only to accounts that share a channel
// with it, as its instant messages are; anyone else hears of an account without attributes.
void tst_LiveSignaling::attributesOnlyForAccountsSharingAChannel_data()
{
    noSharedChannelRows(); // the asker, the owner
}

void tst_LiveSignaling::attributesOnlyForAccountsSharingAChannel()
{
    QFETCH(QString, firstChannel);
    QFETCH(QString, secondChannel);
    const QString asker = QStringLiteral("1009");
    const QString owner = QStringLiteral("1001");
    auto from = memberOf(*m_service, asker, firstChannel);
    auto of = memberOf(*m_service, owner, secondChannel);
    QVERIFY(from && of);
    // The set is not answered, so the owner's own query on the next line is what shows it was
    // stored.
    of->send(Kind::SigSetAttr,
             QJsonObject{{QStringLiteral("name"), QStringLiteral("deviceName")}, {QStringLiteral("value"), QStringLiteral("Cam 7")}});
    // The owner's own query follows its setting: it is stored by the time the asker's query is answered.
    QCOMPARE(attributesOf(*of, owner).value(QStringLiteral("deviceName")).toString(), QStringLiteral("Cam 7"));

    // Without a shared channel the asker gets an empty object, the same answer as for an account
    // with no attributes.
    QCOMPARE(attributesOf(*from, owner), QJsonObject());

    // Once both are in one channel the attributes are answered.
    QVERIFY(joinShared(*from) && joinShared(*of));
    QCOMPARE(attributesOf(*from, owner), (QJsonObject{{QStringLiteral("deviceName"), QStringLiteral("Cam 7")}}));

    // And no longer once the owner has left it.
    of->send(Kind::SigChannelLeave, QJsonObject{{QStringLiteral("channel"), QStringLiteral("shared")}});
    // Takes the leave's answer so the leave is handled before the asker's next query.
    of->take(Kind::SigChannelLeft);
    // Leaving the shared channel ends access right away, even though the attributes are still
    // stored.
    QCOMPARE(attributesOf(*from, owner), QJsonObject());
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

// Runs the suite on a QCoreApplication, without a GUI, and generates main.
QTEST_GUILESS_MAIN(tst_LiveSignaling)
#include "tst_livesignaling.moc"

