/*
 * Checks that data-stream messages from one joined peer reach every other member of the channel
 * unchanged and in send order, including a message sent while the sender's join is still under
 * way. Each test gets a fresh LiveService on a free port, whose URL is set on RtcStandInSeam
 * before any peer exists, and peers come from joinedPeer. Arrivals are read from each receiver's
 * RtcTimeline as StreamMessage events, with sender uid, stream id and bytes in arguments 0 to 2.
 */
#include "RtcPeer.h"

#include "LiveService.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QtTest>

#include <memory>

using namespace agora::rtc;

namespace {

const QString kChannel = QStringLiteral("streamclass");

// Keeps timeline order and skips other senders, so an empty result means nothing from uid has
// arrived yet.
QVector<QByteArray> messagesOf(const RtcTimeline& timeline, quint32 uid)
{
    QVector<QByteArray> messages;
    for (const RtcEvent& e : timeline.events("StreamMessage")) {
        if (e.args.at(0).toUInt() == uid)
            messages.append(e.args.at(2).toByteArray());
    }
    return messages;
}

} // namespace

// Data-stream messages between the members of a channel.
class tst_RtcDataStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void inOrderToEveryOtherMember();
    void bytesArriveUnchanged_data();
    void bytesArriveUnchanged();
    void sentDuringTheJoinArrivesAfterIt();

private:
    // Returns nullptr if any step fails, so callers check the pointer before use.
    std::unique_ptr<RtcPeer> joinedPeer(quint32 uid);

    std::unique_ptr<LiveService> m_service;
};

void tst_RtcDataStream::init()
{
    RtcStandInSeam::reset();
    m_service = std::make_unique<LiveService>(QByteArray("stream suite secret"));
    QVERIFY(m_service->listen(0));
    // The null engine sets the URL ahead of any engine, so every peer made in the test connects to
    // this service.
    RtcStandInSeam::setServiceUrl(nullptr, m_service->url().toString().toStdString());
}

void tst_RtcDataStream::cleanup()
{
    m_service.reset();
    RtcStandInSeam::reset();
}

std::unique_ptr<RtcPeer> tst_RtcDataStream::joinedPeer(quint32 uid)
{
    auto peer = std::make_unique<RtcPeer>();
    // waitJoined must report the uid asked for; a failed step or a different uid yields nullptr.
    if (peer->initialize() != 0 || peer->join(*m_service, kChannel, uid) != 0 || peer->waitJoined() != uid)
        return nullptr;
    return peer;
}

void tst_RtcDataStream::inOrderToEveryOtherMember()
{
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    auto c = joinedPeer(33);
    QVERIFY(a && b && c);
    int first = -1;
    int second = -1;
    QCOMPARE(a->engine()->createDataStream(&first, true, true), 0);
    QCOMPARE(a->engine()->createDataStream(&second, true, true), 0);

    QVector<QByteArray> sent;
    QVector<int> streams;
    for (int i = 0; i < 24; ++i) {
        const QByteArray text = "m" + QByteArray::number(i);
        // Every third message (i = 0, 3, ..., 21) uses the second stream, so 8 of the 24 go there
        // and 16 go on the first, interleaving the two.
        const int stream = i % 3 == 0 ? second : first;
        QCOMPARE(a->engine()->sendStreamMessage(stream, text.constData(), size_t(text.size())), 0);
        sent.append(text);
        streams.append(stream);
    }
    for (RtcPeer* receiver : {b.get(), c.get()}) {
        QTRY_COMPARE_WITH_TIMEOUT(messagesOf(receiver->timeline(), 11).size(), sent.size(), RtcTimeline::kWaitMs);
        QCOMPARE(messagesOf(receiver->timeline(), 11), sent);
        const QVector<RtcEvent> events = receiver->timeline().events("StreamMessage");
        // Only a sends in this phase, so the i-th event a receiver records matches the i-th send,
        // and its stream id can be checked against streams[i].
        for (int i = 0; i < events.size(); ++i) {
            QCOMPARE(events.at(i).args.at(1).toInt(), streams.at(i));
            QVERIFY(events.at(i).args.at(3).toBool()); // a zero byte follows the data
        }
    }

    // c's answer reaches a after anything of a's own that the service would have echoed.
    int answer = -1;
    QCOMPARE(c->engine()->createDataStream(&answer, true, true), 0);
    QCOMPARE(c->engine()->sendStreamMessage(answer, "done", 4), 0);
    QTRY_COMPARE_WITH_TIMEOUT(messagesOf(a->timeline(), 33).size(), 1, RtcTimeline::kWaitMs);
    // Exactly one event once c's answer has arrived shows that none of a's own 24 messages came
    // back to a.
    QCOMPARE(a->timeline().count("StreamMessage"), 1);
    QCOMPARE(b->timeline()
                 .waitFor("StreamMessage", [](const RtcEvent& e) { return e.args.at(0).toUInt() == 33; })
                 .args.at(2)
                 .toByteArray(),
             QByteArray("done"));
}

void tst_RtcDataStream::bytesArriveUnchanged_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("ascii") << QByteArray(R"({"type":"pptcontrol","content":"{}"})");
    QTest::newRow("utf-8 text") << QString::fromUtf8("h\u00e9llo \u2713 \u4f60\u597d").toUtf8();
    QTest::newRow("1024 bytes") << QByteArray(1024, 'x');
    // The explicit length keeps the zero bytes that the C-string constructor would stop at.
    QTest::newRow("zero bytes inside") << QByteArray("a\0b\0c", 5);
}

void tst_RtcDataStream::bytesArriveUnchanged()
{
    QFETCH(QByteArray, message);
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    QVERIFY(a && b);
    int stream = -1;
    QCOMPARE(a->engine()->createDataStream(&stream, true, true), 0);
    QCOMPARE(a->engine()->sendStreamMessage(stream, message.constData(), size_t(message.size())), 0);
    const RtcEvent received = b->timeline().waitFor("StreamMessage");
    QVERIFY(received.seq >= 0);
    QCOMPARE(received.args.at(2).toByteArray(), message);
}

void tst_RtcDataStream::sentDuringTheJoinArrivesAfterIt()
{
    auto b = joinedPeer(22);
    QVERIFY(b);
    RtcPeer a;
    QCOMPARE(a.initialize(), 0);
    // waitJoined is never called for a, so the send below happens while its join is still under
    // way.
    QCOMPARE(a.join(*m_service, kChannel, 11), 0);
    int stream = -1;
    QCOMPARE(a.engine()->createDataStream(&stream, true, true), 0);
    QCOMPARE(a.engine()->sendStreamMessage(stream, "early", 5), 0);
    QCOMPARE(a.timeline().count("JoinChannelSuccess"), 0);
    const RtcEvent received = b->timeline().waitFor("StreamMessage");
    QVERIFY(received.seq >= 0);
    QCOMPARE(received.args.at(2).toByteArray(), QByteArray("early"));
    // b records a's UserJoined before the message, so a message sent early is delivered only after
    // the join.
    QVERIFY(received.seq > b->timeline().waitFor("UserJoined").seq);
}

QTEST_GUILESS_MAIN(tst_RtcDataStream)
#include "tst_rtcdatastream.moc"
