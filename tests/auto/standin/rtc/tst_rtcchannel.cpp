/*
 * Runs peers against an in-process live service and checks what each member's timeline reports.
 * The reports cover joins and presence, mutes, volume indications, statistics, refused keys, a
 * dropped connection, a uid taken over elsewhere, and leaving mid-join. Each test gets a fresh
 * service and a reset seam from init. Peers join through joinedPeer or by hand, and the tests
 * assert on ordering with waitFor and sequence numbers. The waits run the event loop, so the
 * service on the main thread keeps answering while the test waits. Marks taken from nextSeq or
 * syncPoint keep a check from being satisfied by an event that came before the action.
 */
#include "RtcPeer.h"

#include "LiveService.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QDateTime>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace agora::rtc;

namespace {

// Each test joins this channel unless it needs a second one.
const QString kChannel = QStringLiteral("class101");

// Works for every event whose first argument is a uid. Events without arguments never match.
bool hasUid(const RtcEvent& event, quint32 uid)
{
    return !event.args.isEmpty() && event.args.at(0).toUInt() == uid;
}

} // namespace

// Channel membership through the live service: joins, presence, mutes, volume indications,
// statistics, refused keys and a broken connection.
class tst_RtcChannel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void presenceOfThreeMembers();
    void serviceChoosesTheUidForZero();
    void mutesReachTheOthers_data();
    void mutesReachTheOthers();
    void refusedKeyEndsTheJoin_data();
    void refusedKeyEndsTheJoin();
    void connectionLossAndReturn();
    void sameUidElsewhereEndsTheOlderJoin();
    void volumeIndications();
    void statisticsAtTheInterval();
    void leaveBeforeTheServiceAnswered();

private:
    std::unique_ptr<RtcPeer> joinedPeer(quint32 uid, const QString& channel = kChannel);

    std::unique_ptr<LiveService> m_service;
};

void tst_RtcChannel::init()
{
    RtcStandInSeam::reset();
    // The same secret is used in refusedKeyEndsTheJoin_data, so keys made there differ only in the
    // field each row changes.
    m_service = std::make_unique<LiveService>(QByteArray("channel suite secret"));
    // listen(0) is given no fixed port; the URL below carries whatever the service took.
    QVERIFY(m_service->listen(0));
    // Set before any peer exists, so every engine in the test sees this service.
    RtcStandInSeam::setServiceUrl(nullptr, m_service->url().toString().toStdString());
}

void tst_RtcChannel::cleanup()
{
    // The service goes before the seam is reset.
    m_service.reset();
    RtcStandInSeam::reset();
}

std::unique_ptr<RtcPeer> tst_RtcChannel::joinedPeer(quint32 uid, const QString& channel)
{
    auto peer = std::make_unique<RtcPeer>();
    // A null result covers failed initialisation, a refused join call, a time-out, and a join that
    // reported another uid. Callers then fail on QVERIFY.
    if (peer->initialize() != 0 || peer->join(*m_service, channel, uid) != 0 || peer->waitJoined() != uid)
        return nullptr;
    return peer;
}

void tst_RtcChannel::presenceOfThreeMembers()
{
    auto a = joinedPeer(11);
    QVERIFY(a);
    // Channel name comes back as the first argument of the join event.
    const RtcEvent aJoined = a->timeline().waitFor("JoinChannelSuccess");
    QCOMPARE(aJoined.args.at(0).toString(), kChannel);
    // a is alone at this point, so nobody can have been announced yet.
    QCOMPARE(a->timeline().count("UserJoined"), 0);

    auto b = joinedPeer(22);
    QVERIFY(b);
    // Who was there is told after the own join.
    const RtcEvent bSawA = b->timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 11); });
    QVERIFY(bSawA.seq > b->timeline().waitFor("JoinChannelSuccess").seq);
    QVERIFY(a->timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 22); }).seq >= 0);

    // A member muted before its join is announced muted.
    RtcPeer c;
    QCOMPARE(c.initialize(), 0);
    // The mute is set before joining, so the others must learn of it with the announcement itself.
    QCOMPARE(c.setBool("rtc.audio.mute_me", true), 0);
    QCOMPARE(c.join(*m_service, kChannel, 33), 0);
    QCOMPARE(c.waitJoined(), 33u);
    // For each of a and b, the mute report comes after the join report for 33.
    for (RtcPeer* other : {a.get(), b.get()}) {
        const RtcEvent joined =
            other->timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 33); });
        const RtcEvent muted = other->timeline().waitFor(
            "UserMuteAudio", [](const RtcEvent& e) { return hasUid(e, 33) && e.args.at(1).toBool(); });
        QVERIFY(joined.seq >= 0);
        QVERIFY(muted.seq > joined.seq);
    }
    QVERIFY(c.timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 11); }).seq >= 0);
    QVERIFY(c.timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 22); }).seq >= 0);

    // A voluntary leave, which the others must report with the left reason.
    QCOMPARE(b->engine()->leaveChannel(), 0);
    QVERIFY(b->timeline().waitFor("LeaveChannel").seq >= 0);
    for (RtcPeer* other : {a.get(), &c}) {
        const RtcEvent gone = other->timeline().waitFor("UserOffline", [](const RtcEvent& e) { return hasUid(e, 22); });
        QVERIFY(gone.seq >= 0);
        QCOMPARE(gone.args.at(1).toInt(), int(kOfflineLeft));
    }

    // Every callback came on an engine thread, never on the thread that made the calls.
    for (RtcPeer* peer : {a.get(), b.get(), &c}) {
        for (const RtcEvent& event : peer->timeline().events())
            QVERIFY2(event.thread != QThread::currentThreadId(), event.name.constData());
    }
}

void tst_RtcChannel::serviceChoosesTheUidForZero()
{
    auto a = joinedPeer(11);
    QVERIFY(a);
    RtcPeer b;
    QCOMPARE(b.initialize(), 0);
    // uid 0 asks the service to pick one, and the key is issued for uid 0 too.
    QCOMPARE(b.join(*m_service, kChannel, 0), 0);
    const quint32 uid = b.waitJoined();
    // The chosen uid is what a must then see joining.
    QVERIFY(uid != 0);
    QVERIFY(a->timeline().waitFor("UserJoined", [uid](const RtcEvent& e) { return hasUid(e, uid); }).seq >= 0);
}

void tst_RtcChannel::mutesReachTheOthers_data()
{
    QTest::addColumn<QByteArray>("muteJson");
    QTest::addColumn<QByteArray>("unmuteJson");
    QTest::addColumn<QByteArray>("event");
    // Each row sets both keys in one JSON object, for muting and for unmuting.
    QTest::newRow("audio") << QByteArray(R"({"rtc.audio.mute_me":true,"che.audio.mute_me":true})")
                           << QByteArray(R"({"rtc.audio.mute_me":false,"che.audio.mute_me":false})")
                           << QByteArray("UserMuteAudio");
    QTest::newRow("video") << QByteArray(R"({"rtc.video.mute_me":true,"che.video.local.send":false})")
                           << QByteArray(R"({"rtc.video.mute_me":false,"che.video.local.send":true})")
                           << QByteArray("UserMuteVideo");
}

void tst_RtcChannel::mutesReachTheOthers()
{
    QFETCH(QByteArray, muteJson);
    QFETCH(QByteArray, unmuteJson);
    QFETCH(QByteArray, event);
    // Three members, so the mute is checked at two receivers.
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    auto c = joinedPeer(33);
    QVERIFY(a && b && c);
    // Waits until b knows of c, so all three are present before a mutes.
    QVERIFY(b->timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 33); }).seq >= 0);

    // setParameters goes through a fresh parameter interface like the other helpers.
    QCOMPARE(a->setParameters(muteJson.constData()), 0);
    for (RtcPeer* other : {b.get(), c.get()}) {
        const RtcEvent muted = other->timeline().waitFor(event, [](const RtcEvent& e) { return hasUid(e, 11); });
        QVERIFY(muted.seq >= 0);
        QCOMPARE(muted.args.at(1).toBool(), true);
    }
    // Everything b recorded so far, including its mute report, is before mark, so only a later
    // report can match. If b holds seq 0..6, mark is 6 and the search starts at 7.
    const qint64 mark = b->timeline().nextSeq() - 1;
    QCOMPARE(a->setParameters(unmuteJson.constData()), 0);
    const RtcEvent unmuted = b->timeline().waitFor(
        event, [](const RtcEvent& e) { return hasUid(e, 11); }, mark);
    QVERIFY(unmuted.seq >= 0);
    QCOMPARE(unmuted.args.at(1).toBool(), false);
    // The member that muted hears nothing of its own mute.
    QCOMPARE(a->timeline().count(event), 0);
}

void tst_RtcChannel::refusedKeyEndsTheJoin_data()
{
    QTest::addColumn<QString>("key");
    // One hour ahead, the same validity RtcPeer::join uses for its own keys.
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 3600;
    const LiveTokens tokens(QByteArray("channel suite secret"));
    const QString appId = QLatin1String(RtcPeer::kAppId);
    // Signed for uid 12 while the join below uses 11.
    QTest::newRow("key of another uid") << tokens.channelKey(appId, kChannel, 12, later);
    QTest::newRow("key of another channel") << tokens.channelKey(appId, QStringLiteral("class102"), 11, later);
    // Expired 10 s ago.
    QTest::newRow("expired key") << tokens.channelKey(appId, kChannel, 11, QDateTime::currentSecsSinceEpoch() - 10);
    // A key that matches in every field but was signed with a secret the service does not hold.
    QTest::newRow("key of another secret")
        << LiveTokens(QByteArray("another secret")).channelKey(appId, kChannel, 11, later);
    QTest::newRow("not a key") << QStringLiteral("let me in");
    // Non-null, so join sends it as is instead of asking the service for one.
    QTest::newRow("empty key") << QString(QLatin1String(""));
}

void tst_RtcChannel::refusedKeyEndsTheJoin()
{
    QFETCH(QString, key);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    // The join call itself is accepted; the refusal comes later as an Error event.
    QCOMPARE(peer.join(*m_service, kChannel, 11, key), 0);
    const RtcEvent error = peer.timeline().waitFor("Error");
    QVERIFY(error.seq >= 0);
    QCOMPARE(error.args.at(0).toInt(), int(kErrKeyRefused));
    QCOMPARE(peer.timeline().count("JoinChannelSuccess"), 0);

    // The refused join is over: the next one is accepted and, with a good key, succeeds.
    QCOMPARE(peer.join(*m_service, kChannel, 11), 0);
    // Searching only after the error makes sure the join found is the second one.
    QCOMPARE(peer.waitJoined(error.seq), 11u);
    QCOMPARE(peer.timeline().count("JoinChannelSuccess"), 1);
}

void tst_RtcChannel::connectionLossAndReturn()
{
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    auto c = joinedPeer(33);
    QVERIFY(a && b && c);
    // c must know b before dropping, so b's leave is news c can only get after returning.
    QVERIFY(c->timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 22); }).seq >= 0);
    // Timings are changed for c's engine only; the other peers keep their own.
    RtcStandInSeam::setConnectionTimings(c->engine(), 300, 50);

    // The others see c drop with the dropped reason, while c first reports an interruption and
    // then a loss.
    RtcStandInSeam::dropConnection(c->engine());
    const RtcEvent interrupted = c->timeline().waitFor("ConnectionInterrupted");
    QVERIFY(interrupted.seq >= 0);
    const RtcEvent dropped = a->timeline().waitFor("UserOffline", [](const RtcEvent& e) { return hasUid(e, 33); });
    QVERIFY(dropped.seq >= 0);
    QCOMPARE(dropped.args.at(1).toInt(), int(kOfflineDropped));
    const RtcEvent lost = c->timeline().waitFor("ConnectionLost");
    QVERIFY(lost.seq > interrupted.seq);

    // While c is away b leaves: nobody can tell c until it is back.
    QCOMPARE(b->engine()->leaveChannel(), 0);
    // b leaves while c is away; a must see it, c cannot yet.
    QVERIFY(a->timeline().waitFor("UserOffline", [](const RtcEvent& e) { return hasUid(e, 22); }).seq >= 0);

    RtcStandInSeam::restoreConnection(c->engine());
    const RtcEvent rejoined = c->timeline().waitFor("RejoinChannelSuccess");
    QVERIFY(rejoined.seq > lost.seq);
    QCOMPARE(rejoined.args.at(1).toUInt(), 33u);
    const RtcEvent bGone = c->timeline().waitFor("UserOffline", [](const RtcEvent& e) { return hasUid(e, 22); });
    QVERIFY(bGone.seq > rejoined.seq);
    // Searching after dropped.seq skips a's first report of 33 and finds the one that follows the
    // return.
    QVERIFY(a->timeline()
                .waitFor(
                    "UserJoined", [](const RtcEvent& e) { return hasUid(e, 33); }, dropped.seq)
                .seq >= 0);
    // A rejoin is reported as RejoinChannelSuccess, never as a second JoinChannelSuccess.
    QCOMPARE(c->timeline().count("JoinChannelSuccess"), 1);

    // Back in the channel for real: the data stream works again.
    int stream = -1;
    // Creating a stream and sending need a channel, so success here shows the rejoin is complete.
    QCOMPARE(c->engine()->createDataStream(&stream, true, true), 0);
    QCOMPARE(c->engine()->sendStreamMessage(stream, "back", 4), 0);
    const RtcEvent message = a->timeline().waitFor("StreamMessage");
    QVERIFY(message.seq >= 0);
    QCOMPARE(message.args.at(0).toUInt(), 33u);
    QCOMPARE(message.args.at(2).toByteArray(), QByteArray("back"));
}

void tst_RtcChannel::sameUidElsewhereEndsTheOlderJoin()
{
    auto first = joinedPeer(11);
    QVERIFY(first);
    // Timings are changed for first's engine only, before the second join with the same uid.
    RtcStandInSeam::setConnectionTimings(first->engine(), 60000, 50);
    auto second = joinedPeer(11);
    QVERIFY(second);
    const RtcEvent error = first->timeline().waitFor("Error");
    QVERIFY(error.seq >= 0);
    QCOMPARE(error.args.at(0).toInt(), int(kErrClosedByService));
    // It does not fight back for the uid: it is lost at once instead of after the time-out.
    QVERIFY(first->timeline().waitFor("ConnectionLost").seq > error.seq);
    QCOMPARE(first->timeline().count("RejoinChannelSuccess"), 0);
}

void tst_RtcChannel::volumeIndications()
{
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    QVERIFY(a && b);
    const QString aUid = QStringLiteral("11");
    // Indications every 50 ms on b only; a gets none.
    QCOMPARE(b->setObject("che.audio.volume_indication", R"({"interval":50,"smooth":3})"), 0);

    // The local level comes as uid 0, carried by the total as well; a speaking member by its uid.
    const RtcEvent both = b->timeline().waitFor("AudioVolumeIndication", [&](const RtcEvent& e) {
        const QVariantMap volumes = e.args.at(0).toMap();
        return volumes.contains(QStringLiteral("0")) && volumes.value(aUid).toInt() > 0;
    });
    QVERIFY(both.seq >= 0);
    QCOMPARE(both.args.at(0).toMap().value(QStringLiteral("0")).toInt(), both.args.at(1).toInt());
    QVERIFY(both.args.at(1).toInt() > 0);

    auto lacksA = [&](const RtcEvent& e) { return !e.args.at(0).toMap().contains(aUid); };
    // Waits for at least one indication after after, then requires every indication recorded by
    // then to pass. It is false on time-out, and true only over a list that holds at least one
    // event.
    auto everyLater = [&](qint64 after, const std::function<bool(const RtcEvent&)>& check) {
        // Makes sure the checked list below cannot be empty.
        const RtcEvent next = b->timeline().waitFor("AudioVolumeIndication", nullptr, after);
        if (next.seq < 0)
            return false;
        // The snapshot is taken after the wait, so it holds the event found and any that came with
        // it.
        const QVector<RtcEvent> later = b->timeline().events("AudioVolumeIndication", after);
        return std::all_of(later.begin(), later.end(), check);
    };

    // A member that mutes itself is left out from the moment its mute is known.
    QCOMPARE(a->setBool("rtc.audio.mute_me", true), 0);
    const RtcEvent muted = b->timeline().waitFor("UserMuteAudio", [](const RtcEvent& e) { return hasUid(e, 11); });
    QVERIFY(muted.seq >= 0);
    QVERIFY(everyLater(muted.seq, lacksA));
    QCOMPARE(a->setBool("rtc.audio.mute_me", false), 0);
    const RtcEvent unmuted = b->timeline().waitFor(
        "UserMuteAudio", [](const RtcEvent& e) { return hasUid(e, 11) && !e.args.at(1).toBool(); }, muted.seq);
    QVERIFY(unmuted.seq >= 0);

    // So is one muted here.
    QCOMPARE(b->setObject("rtc.audio.mute_peer", R"({"uid":11,"mute":true})"), 0);
    // A muted peer gets no event at b, so a sync point marks where the mute has surely taken
    // effect.
    QVERIFY(everyLater(b->syncPoint(), lacksA));
    QCOMPARE(b->setObject("rtc.audio.mute_peer", R"({"uid":11,"mute":false})"), 0);

    // The volumes scale what is reported: nothing recorded, nothing played.
    QCOMPARE(b->setInt("che.audio.record.signal.volume", 0), 0);
    QCOMPARE(b->setInt("che.audio.playout.signal.volume", 0), 0);
    // Marks the point after both volumes were set to 0.
    const qint64 silent = b->syncPoint();
    // a must still be listed after the mark, at level 0, rather than only be absent.
    QVERIFY(b->timeline()
                .waitFor(
                    "AudioVolumeIndication", [&](const RtcEvent& e) { return !lacksA(e); }, silent)
                .seq >= 0);
    // Total, local level and a's entry must all be 0. A missing entry for a counts as 0.
    QVERIFY(everyLater(silent, [&](const RtcEvent& e) {
        const QVariantMap volumes = e.args.at(0).toMap();
        return e.args.at(1).toInt() == 0 && volumes.value(QStringLiteral("0")).toInt() == 0 &&
               volumes.value(aUid, 0).toInt() == 0;
    }));
}

void tst_RtcChannel::statisticsAtTheInterval()
{
    // Set before the peers are created.
    RtcStandInSeam::setStatsIntervalMs(nullptr, 50);
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    QVERIFY(a && b);
    // users is at index 1, so this waits for a report made after b was in.
    const RtcEvent stats =
        a->timeline().waitFor("RtcStats", [](const RtcEvent& e) { return e.args.at(1).toUInt() == 2; });
    QVERIFY(stats.seq >= 0);
    QVERIFY(stats.args.at(2).toUInt() > 0); // bytes sent
    // The engine's own network quality comes as uid 0.
    const RtcEvent own = a->timeline().waitFor("NetworkQuality", [](const RtcEvent& e) { return hasUid(e, 0); });
    QCOMPARE(own.args.at(1).toInt(), int(kQualityExcellent));
    QVERIFY(a->timeline().waitFor("NetworkQuality", [](const RtcEvent& e) { return hasUid(e, 22); }).seq >= 0);
    QVERIFY(a->timeline().waitFor("AudioQuality", [](const RtcEvent& e) { return hasUid(e, 22); }).seq >= 0);
}

void tst_RtcChannel::leaveBeforeTheServiceAnswered()
{
    auto a = joinedPeer(11);
    QVERIFY(a);
    RtcPeer b;
    QCOMPARE(b.initialize(), 0);
    QCOMPARE(b.join(*m_service, kChannel, 22), 0);
    // leaveChannel is called at once after join, with no wait for the join to finish.
    QCOMPARE(b.engine()->leaveChannel(), 0);
    QVERIFY(b.timeline().waitFor("LeaveChannel").seq >= 0);
    QCOMPARE(b.timeline().count("Error"), 0);
    // Whatever a saw of b, b is gone from the channel in the end: its next join is a fresh one.
    QCOMPARE(b.join(*m_service, kChannel, 22), 0);
    // The fresh join of b must also be told that a is present.
    QCOMPARE(b.waitJoined(), 22u);
    QVERIFY(b.timeline().waitFor("UserJoined", [](const RtcEvent& e) { return hasUid(e, 11); }).seq >= 0);
}

QTEST_GUILESS_MAIN(tst_RtcChannel)
#include "tst_rtcchannel.moc"
