/*
 * Checks channel membership on the service's "/rtc" endpoint over real connections: joins, leaves,
 * drops, mute announcements, refused joins, a uid taking over an older connection, and uids handed
 * out for uid 0. init starts a fresh service for every test and cleanup destroys it, so no channel
 * outlives a test. Clients come either from the fixture's joined helper or from a LiveTestClient
 * opened on rtcUrl that sends RtcJoin itself when the test needs the RtcJoined reply. Checks that
 * a message did not arrive come after a barrier between two clients, so later traffic has passed
 * first.
 */
#include "LiveFixture.h"
#include "LiveTestClient.h"

#include "LiveErrorCodes.h"
#include "LiveService.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTest>

using liveproto::Kind;
using liveproto::LiveMessage;
using namespace LiveFixture;

namespace {

// Built by string concatenation, so "/rtc" is appended to whatever text the service's URL ends
// with rather than resolved as a URL path.
QUrl rtcUrl(const LiveService& service)
{
    return QUrl(service.url().toString() + QStringLiteral("/rtc"));
}

} // namespace

// QtTest calls init before and cleanup after every private slot, so each case below runs against
// its own service.
class tst_LiveRtcChannel : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void joinTellsMembersAndMutes();
    void leaveAndDropTellTheOthers();
    void channelsAreKeyedByAppAndName();
    void muteStateGoesToTheOthers();
    void refusedJoin_data();
    void refusedJoin();
    void secondJoinOfAUidReplacesTheOlderConnection();
    void rejoinAfterADrop();
    void uidZeroGetsAFreeUid();
    void joinAgainAfterLeaveOnOneConnection();

private:
    // Owned here. init replaces it for each test, and cleanup destroys it.
    std::unique_ptr<LiveService> m_service;
};

void tst_LiveRtcChannel::init()
{
    // A null service fails the QVERIFY below. A failure in init keeps QtTest from running that
    // test function.
    m_service = startService();
    QVERIFY(m_service);
}

void tst_LiveRtcChannel::cleanup()
{
    // Destroying the service here closes every connection the test left open before the next init
    // starts a new one.
    m_service.reset();
}

// b's RtcJoined lists the existing members with their mute flags, and a is told of b. A joiner
// whose video is muted is then announced to each member, followed by its mute state.
void tst_LiveRtcChannel::joinTellsMembersAndMutes()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1, /*audioMuted*/ true);
    QVERIFY(a);

    LiveTestClient b;
    QVERIFY(b.open(rtcUrl(*m_service)));
    b.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 2));
    const LiveMessage joinedB = b.take(Kind::RtcJoined);
    QCOMPARE(joinedB.body.value(QStringLiteral("channel")).toString(), QStringLiteral("room"));
    // The reply echoes the uid the join asked for, here 2.
    QCOMPARE(uidOf(joinedB), 2);
    // b's join passes no rejoin argument, and the reply reports rejoin as false.
    QCOMPARE(joinedB.body.value(QStringLiteral("rejoin")).toBool(), false);
    const QJsonArray members = joinedB.body.value(QStringLiteral("members")).toArray();
    // One member before b: the list holds a only, not the joiner itself.
    QCOMPARE(members.size(), 1);
    QCOMPARE(members.at(0).toObject().value(QStringLiteral("uid")).toInt(), 1);
    QCOMPARE(members.at(0).toObject().value(QStringLiteral("audioMuted")).toBool(), true);
    QCOMPARE(members.at(0).toObject().value(QStringLiteral("videoMuted")).toBool(), false);

    QCOMPARE(uidOf(a->take(Kind::RtcUserJoined)), 2);

    // A joiner with its video muted is announced, then its mutes.
    auto c = joined(*m_service, QStringLiteral("room"), 3, false, /*videoMuted*/ true);
    QVERIFY(c);
    for (LiveTestClient* other : {a.get(), &b}) {
        // QTRY_COMPARE polls until both messages are pending. Comparing the whole list also checks
        // the order, so the join announcement has to come before the mute state.
        QTRY_COMPARE(other->pendingKinds(), (QList<Kind>{Kind::RtcUserJoined, Kind::RtcUserMuteState}));
        QCOMPARE(uidOf(other->take(Kind::RtcUserJoined)), 3);
        const LiveMessage mutes = other->take(Kind::RtcUserMuteState);
        QCOMPARE(uidOf(mutes), 3);
        QCOMPARE(mutes.body.value(QStringLiteral("audioMuted")).toBool(), false);
        QCOMPARE(mutes.body.value(QStringLiteral("videoMuted")).toBool(), true);
    }
    // b was not muted, so a heard only of its arrival.
    QVERIFY(barrier(b, *a));
    // a got no mute state after b's join, so a join with both flags off sends only RtcUserJoined.
    QCOMPARE(a->count(Kind::RtcUserMuteState), 0);
}

// An RtcLeave gets RtcLeft back and gives the others reason 0. Closing the connection gives reason
// 1.
void tst_LiveRtcChannel::leaveAndDropTellTheOthers()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    auto c = joined(*m_service, QStringLiteral("room"), 3);
    QVERIFY(a && b && c);
    // a's queue still holds the announcements of b and c joining. Clearing it leaves only what
    // follows.
    a->clear();

    b->send(Kind::RtcLeave, QJsonObject());
    const LiveMessage left = b->take(Kind::RtcLeft);
    QCOMPARE(left.body.value(QStringLiteral("channel")).toString(), QStringLiteral("room"));
    // The duration is only checked to be non-negative, because the join and the leave can fall
    // within the same millisecond.
    QVERIFY(left.body.value(QStringLiteral("durationMs")).toDouble() >= 0);
    for (LiveTestClient* other : {a.get(), c.get()}) {
        const LiveMessage offline = other->take(Kind::RtcUserOffline);
        QCOMPARE(uidOf(offline), 2);
        QCOMPARE(offline.body.value(QStringLiteral("reason")).toInt(), 0);
    }

    // b has already left, so only a is checked for c's drop.
    c->close();
    const LiveMessage dropped = a->take(Kind::RtcUserOffline);
    QCOMPARE(uidOf(dropped), 3);
    QCOMPARE(dropped.body.value(QStringLiteral("reason")).toInt(), 1);
}

// A channel is named by application and name together. The same name under another app id is a
// separate, empty channel.
void tst_LiveRtcChannel::channelsAreKeyedByAppAndName()
{
    auto a = joined(*m_service, QStringLiteral("room1"), 1);
    auto b = joined(*m_service, QStringLiteral("room2"), 2);
    QVERIFY(a && b);

    // Same channel name, other application.
    LiveTestClient c;
    QVERIFY(c.open(rtcUrl(*m_service)));
    QJsonObject body = joinBody(*m_service, QStringLiteral("room1"), 3);
    body.insert(QStringLiteral("appId"), QStringLiteral("otherApp"));
    // The key is minted for otherApp, room1 and uid 3, and it expires 60 seconds from now, so the
    // join under otherApp is checked against a key for that app.
    body.insert(QStringLiteral("key"),
                m_service->tokens().channelKey(QStringLiteral("otherApp"), QStringLiteral("room1"), 3,
                                               QDateTime::currentSecsSinceEpoch() + 60));
    c.send(Kind::RtcJoin, body);
    // Zero members: a, in room1 of the default app, is not visible from otherApp's room1.
    QCOMPARE(c.take(Kind::RtcJoined).body.value(QStringLiteral("members")).toArray().size(), 0);

    auto d = joined(*m_service, QStringLiteral("room1"), 4);
    QVERIFY(d);
    // After the barrier, a's whole queue holds just the join of uid 4. So c, in otherApp's room1,
    // was never announced to a.
    QVERIFY(barrier(*d, *a));
    QCOMPARE(a->pendingKinds(), QList<Kind>{Kind::RtcUserJoined});
    QCOMPARE(uidOf(a->take(Kind::RtcUserJoined)), 4);
}

// A mute state sent by a reaches b with a's uid, and it shows in the member list a late joiner
// gets.
void tst_LiveRtcChannel::muteStateGoesToTheOthers()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(a && b);
    // Clears a's queue of b's join, so the later count of mute states on a covers only what came
    // after.
    a->clear();

    a->send(Kind::RtcMuteState,
            QJsonObject{{QStringLiteral("audioMuted"), true}, {QStringLiteral("videoMuted"), false}});
    const LiveMessage mutes = b->take(Kind::RtcUserMuteState);
    QCOMPARE(uidOf(mutes), 1);
    QCOMPARE(mutes.body.value(QStringLiteral("audioMuted")).toBool(), true);
    QCOMPARE(mutes.body.value(QStringLiteral("videoMuted")).toBool(), false);

    // A late joiner sees the state in its member list.
    LiveTestClient c;
    QVERIFY(c.open(rtcUrl(*m_service)));
    c.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 3));
    const QJsonArray members = c.take(Kind::RtcJoined).body.value(QStringLiteral("members")).toArray();
    QCOMPARE(members.size(), 2);
    for (const QJsonValue& member : members) {
        const QJsonObject m = member.toObject();
        // Each member's audioMuted must equal whether its uid is 1: true for a, false for b.
        QCOMPARE(m.value(QStringLiteral("audioMuted")).toBool(), m.value(QStringLiteral("uid")).toInt() == 1);
    }

    // The sender does not hear its own state back.
    QVERIFY(barrier(*b, *a));
    QCOMPARE(a->count(Kind::RtcUserMuteState), 0);
}

// Each row sends a join that fails one check. The join always claims uid 7 and the given channel.
// keyUid and keyChannel are what the key was minted for, and clockOffsetSecs moves the service's
// clock.
void tst_LiveRtcChannel::refusedJoin_data()
{
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<quint32>("keyUid");
    QTest::addColumn<QString>("keyChannel");
    QTest::addColumn<qint64>("clockOffsetSecs");
    QTest::addColumn<int>("code");

    const QString room = QStringLiteral("room");
    QTest::newRow("key of another uid") << kAppId << room << 8u << room << qint64(0)
                                        << LiveErrorCodes::InvalidChannelKey;
    QTest::newRow("key of another channel")
        << kAppId << room << 7u << "hall" << qint64(0) << LiveErrorCodes::InvalidChannelKey;
    // refusedJoin mints the key to expire 3600 seconds from now. The service clock is moved 7200
    // seconds ahead, so the service sees a key that ran out an hour earlier.
    QTest::newRow("key expired") << kAppId << room << 7u << room << qint64(7200) << LiveErrorCodes::InvalidChannelKey;
    // refusedJoin mints this row's key with kAppId, because isValidAppId rejects the dashed id.
    QTest::newRow("app id with a dash") << "tolvane-test" << room << 7u << room << qint64(0)
                                        << LiveErrorCodes::InvalidAppId;
    QTest::newRow("empty channel") << kAppId << "" << 7u << "" << qint64(0) << LiveErrorCodes::InvalidChannelName;
    // 65 ASCII characters are 65 bytes in UTF-8.
    QTest::newRow("channel of 65 bytes") << kAppId << QString(65, QLatin1Char('c')) << 7u
                                         << QString(65, QLatin1Char('c')) << qint64(0)
                                         << LiveErrorCodes::InvalidChannelName;
}

// Each refusal must carry the row's code and channel without echoing the key. Afterwards the same
// connection can join, and the existing member hears only that join.
void tst_LiveRtcChannel::refusedJoin()
{
    QFETCH(QString, appId);
    QFETCH(QString, channel);
    QFETCH(quint32, keyUid);
    QFETCH(QString, keyChannel);
    QFETCH(qint64, clockOffsetSecs);
    QFETCH(int, code);

    // An existing member of "room" shows whether a refused join is announced to anyone.
    auto member = joined(*m_service, QStringLiteral("room"), 1);
    QVERIFY(member);
    // The lambda captures the offset by value, so it stays valid after this function's locals
    // change.
    m_service->setClock([clockOffsetSecs] { return QDateTime::currentSecsSinceEpoch() + clockOffsetSecs; });

    LiveTestClient client;
    QVERIFY(client.open(rtcUrl(*m_service)));
    QJsonObject body = joinBody(*m_service, channel, 7);
    body.insert(QStringLiteral("appId"), appId);
    body.insert(QStringLiteral("key"),
                m_service->tokens().channelKey(LiveTokens::isValidAppId(appId) ? appId : kAppId, keyChannel, keyUid,
                                               QDateTime::currentSecsSinceEpoch() + 3600));
    client.send(Kind::RtcJoin, body);
    const LiveMessage refused = client.take(Kind::RtcJoinRefused);
    QCOMPARE(refused.kind, Kind::RtcJoinRefused);
    QCOMPARE(refused.body.value(QStringLiteral("code")).toInt(), code);
    QCOMPARE(refused.body.value(QStringLiteral("channel")).toString(), channel);
    // The refusal's text must not contain the key the client sent.
    QVERIFY(!refused.body.value(QStringLiteral("message"))
                 .toString()
                 .contains(body.value(QStringLiteral("key")).toString()));

    // Nothing joined: the member heard nothing, and the connection may try again.
    m_service->setClock([] { return QDateTime::currentSecsSinceEpoch(); });
    client.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 7));
    QCOMPARE(client.take(Kind::RtcJoined).kind, Kind::RtcJoined);
    QCOMPARE(uidOf(member->take(Kind::RtcUserJoined)), 7);
    // An empty queue after uid 7's join shows nothing was sent for the refused attempt.
    QCOMPARE(member->pendingKinds(), QList<Kind>{});
    // A refused join is not counted as a protocol violation.
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

// A second connection joining as uid 1 with rejoin set takes the uid over. The first connection
// gets Error with code Replaced and is closed, and uid 2 hears no leave and no join.
void tst_LiveRtcChannel::secondJoinOfAUidReplacesTheOlderConnection()
{
    auto first = joined(*m_service, QStringLiteral("room"), 1);
    auto other = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(first && other);
    // Clears uid 2's join announcement from first's queue, so what is left there comes from the
    // takeover.
    first->clear();

    LiveTestClient second;
    QVERIFY(second.open(rtcUrl(*m_service)));
    second.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 1, false, false, /*rejoin*/ true));
    const LiveMessage joinedAgain = second.take(Kind::RtcJoined);
    QCOMPARE(joinedAgain.body.value(QStringLiteral("rejoin")).toBool(), true);
    const QJsonArray members = joinedAgain.body.value(QStringLiteral("members")).toArray();
    // The member list holds only uid 2, not the uid 1 whose connection is being replaced.
    QCOMPARE(members.size(), 1);
    QCOMPARE(members.at(0).toObject().value(QStringLiteral("uid")).toInt(), 2);

    const LiveMessage error = first->take(Kind::Error);
    QCOMPARE(error.body.value(QStringLiteral("code")).toInt(), LiveErrorCodes::Replaced);
    QVERIFY(first->waitClosed());

    // The uid never left as far as the others can tell, and the older connection's end does not
    // take it away.
    QVERIFY(barrier(second, *other));
    QCOMPARE(other->pendingKinds(), QList<Kind>{});
    QVERIFY(barrier(*other, second));
    QCOMPARE(second.pendingKinds(), QList<Kind>{});
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

// After a's connection drops (reason 1), a new connection joins as uid 1 with rejoin set. The
// reply echoes rejoin true, and b hears uid 1 join again.
void tst_LiveRtcChannel::rejoinAfterADrop()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(a && b);
    a->close();
    QCOMPARE(b->take(Kind::RtcUserOffline).body.value(QStringLiteral("reason")).toInt(), 1);

    LiveTestClient again;
    QVERIFY(again.open(rtcUrl(*m_service)));
    again.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 1, false, false, /*rejoin*/ true));
    QCOMPARE(again.take(Kind::RtcJoined).body.value(QStringLiteral("rejoin")).toBool(), true);
    QCOMPARE(uidOf(b->take(Kind::RtcUserJoined)), 1);
}

// Two joins that ask for uid 0 each get a non-zero uid of their own, and the first joiner is told
// of the second by that assigned uid.
void tst_LiveRtcChannel::uidZeroGetsAFreeUid()
{
    LiveTestClient a, b;
    QVERIFY(a.open(rtcUrl(*m_service)));
    QVERIFY(b.open(rtcUrl(*m_service)));
    a.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 0));
    const qint64 uidA = uidOf(a.take(Kind::RtcJoined));
    b.send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 0));
    const qint64 uidB = uidOf(b.take(Kind::RtcJoined));
    QVERIFY(uidA != 0);
    QVERIFY(uidB != 0);
    QVERIFY(uidA != uidB);
    QCOMPARE(uidOf(a.take(Kind::RtcUserJoined)), uidB);
}

// Uid 1 can be in room and hall at once on two connections. After leaving room, connection a joins
// hall as uid 3. Hall already holds b, so the member list has one entry, and b hears of uid 3.
void tst_LiveRtcChannel::joinAgainAfterLeaveOnOneConnection()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("hall"), 1);
    QVERIFY(a && b);
    a->send(Kind::RtcLeave, QJsonObject());
    QCOMPARE(a->take(Kind::RtcLeft).kind, Kind::RtcLeft);
    a->send(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("hall"), 3));
    QCOMPARE(a->take(Kind::RtcJoined).body.value(QStringLiteral("members")).toArray().size(), 1);
    QCOMPARE(uidOf(b->take(Kind::RtcUserJoined)), 3);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_LiveRtcChannel)
#include "tst_livertcchannel.moc"
