/*
 * Checks how the service relays traffic inside a "/rtc" channel: stream messages, audio levels and
 * video frames. It also covers checks on frame size and plane layout, and what happens to a member
 * that stops reading. For a stalled receiver the service drops frames once the backlog waiting for
 * it passes a byte bound. Stream messages are never skipped, so for them the stalled member is
 * closed once its backlog passes a separate bound. The stalled member is a RawWebSocket that joins
 * and then stops reading, while another reader takes every message. The service's counters for
 * dropped frames, peak backlog and protocol violations are checked after each scenario.
 */
#include "LiveFixture.h"
#include "LiveTestClient.h"
#include "RawWebSocket.h"

#include "LiveCodec.h"
#include "LiveErrorCodes.h"
#include "LiveService.h"

#include <QTest>

using liveproto::Kind;
using liveproto::LiveMessage;
using namespace LiveFixture;

namespace {

// The largest stream message the service relays.
constexpr int kMaxStreamBytes = 1024;

// Body of a stream message on the given stream id. The bytes travel as the message payload.
QJsonObject streamBody(int streamId)
{
    return QJsonObject{{QStringLiteral("streamId"), streamId}};
}

// The encoded size of a frame message of width x height, and a little for the WebSocket framing.
qint64 frameMessageBytes(int width, int height)
{
    // Encodes a real frame message and adds 64 bytes for WebSocket framing, so backlog bounds can
    // be written in frames. For example, the limit set for 320 x 240 frames is twice this value.
    return liveproto::LiveCodec::encode(Kind::RtcVideoFrame, frameBody(width, height), framePlanes(width, height))
               .size() +
           64;
}

} // namespace

// Relay tests. init lifts the sender's video frame limit, so only the limits on the receiving side
// act here.
class tst_LiveRtcRelay : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void streamMessagesReachTheOthersInOrder();
    void streamMessageOverTheLimitClosesTheSender();
    void audioLevelCarriesTheUid();
    void frameIsRelayedWithTheSendersUid();
    void mutedVideoIsNotRelayed();
    void frameChecks_data();
    void frameChecks();
    void receiverThatDoesNotReadMissesFramesInsteadOfQueueingThem();
    void receiverThatDoesNotReadIsClosedWhenMessagesPileUp();
    void framesOfChangingSizesArriveWhole_data();
    void framesOfChangingSizesArriveWhole();
    void framesToReceiversThatKeepUpNeverWaitInTheService();
    void stalledReceiverCostsTheServiceAtMostTwoCameraFrames();

private:
    // sender and reader in the room with a third member that stops reading; then frames of width x
    // height, each read by reader, until the service has dropped dropsWanted or sent maxFrames. False when
    // it dropped fewer.
    bool floodPastAStalledReceiver(LiveTestClient& sender, LiveTestClient& reader, RawWebSocket& stalled, int width,
                                   int height, int dropsWanted, int maxFrames);

    // Replaced in init and destroyed in cleanup, so backlog limits and counters start fresh for
    // each test.
    std::unique_ptr<LiveService> m_service;
};

// Returns false if the raw socket cannot open, if the reader is not told of uid 3 joining, if the
// reader misses a frame, or if fewer than dropsWanted frames were dropped within maxFrames sends.
// The join is encoded by hand because the raw socket only sends binary messages.
bool tst_LiveRtcRelay::floodPastAStalledReceiver(LiveTestClient& sender, LiveTestClient& reader, RawWebSocket& stalled,
                                                 int width, int height, int dropsWanted, int maxFrames)
{
    if (!stalled.open(m_service->port(), "/rtc"))
        return false;
    stalled.sendBinary(liveproto::LiveCodec::encode(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 3)));
    // The stalled socket stops reading only after the reader has seen uid 3 join, so the join is
    // complete before any frame goes out.
    if (uidOf(reader.take(Kind::RtcUserJoined)) != 3)
        return false;
    stalled.stopReading();

    // Built once and sent in every iteration. Each frame has the same size, so the backlog grows
    // in fixed steps.
    const QByteArray planes = framePlanes(width, height);
    int sent = 0;
    // Sends until the service reports enough drops or maxFrames is reached. Because the reader
    // takes each frame, only the stalled member falls behind.
    while (m_service->framesDropped() < quint64(dropsWanted) && sent < maxFrames) {
        sender.send(Kind::RtcVideoFrame, frameBody(width, height), planes);
        ++sent;
        // The reader keeps up and gets every frame.
        if (reader.take(Kind::RtcVideoFrame).kind != Kind::RtcVideoFrame)
            return false;
    }
    if (m_service->framesDropped() < quint64(dropsWanted)) {
        // Reports how many frames were sent against how many were dropped, for a run that stopped
        // at maxFrames.
        qWarning().noquote() << QStringLiteral("%1 frames sent, %2 dropped").arg(sent).arg(m_service->framesDropped());
        return false;
    }
    return true;
}

void tst_LiveRtcRelay::init()
{
    m_service = startService();
    QVERIFY(m_service);
    // These cases are about receivers and their backlog; a sender's frame limit has a suite of its own.
    m_service->setEventLimit(LiveService::EventKind::VideoFrame, 1000000, 1000000);
}

void tst_LiveRtcRelay::cleanup()
{
    m_service.reset();
}

// Two hundred messages from a on stream 5 reach b and c in the order sent and carry uid 1. The
// last one is exactly the largest size the service relays.
void tst_LiveRtcRelay::streamMessagesReachTheOthersInOrder()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    auto c = joined(*m_service, QStringLiteral("room"), 3);
    QVERIFY(a && b && c);
    a->clear();
    b->clear();

    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        // Text outside ASCII and the largest payload go through unchanged.
        const QByteArray payload =
            i == kCount - 1 ? QByteArray(kMaxStreamBytes, 'x') : QStringLiteral("message %1 \u4e2d").arg(i).toUtf8();
        a->send(Kind::RtcStreamMessage, streamBody(5), payload);
    }
    for (LiveTestClient* receiver : {b.get(), c.get()}) {
        for (int i = 0; i < kCount; ++i) {
            const LiveMessage message = receiver->take(Kind::RtcStreamMessage);
            QCOMPARE(message.kind, Kind::RtcStreamMessage);
            QCOMPARE(uidOf(message), 1);
            QCOMPARE(message.body.value(QStringLiteral("streamId")).toInt(), 5);
            // The i-th message taken must carry the i-th text, which checks the order as well as
            // the content.
            if (i < kCount - 1)
                QCOMPARE(QString::fromUtf8(message.payload), QStringLiteral("message %1 \u4e2d").arg(i));
            else
                QCOMPARE(message.payload.size(), kMaxStreamBytes);
        }
    }
    // Not back to the sender.
    QVERIFY(barrier(*b, *a));
    QCOMPARE(a->count(Kind::RtcStreamMessage), 0);
}

// A stream message one byte over 1024 earns the sender an Error with ProtocolViolation and a
// close. The others see it drop with reason 1 and never get the message, and they can still talk
// to each other.
void tst_LiveRtcRelay::streamMessageOverTheLimitClosesTheSender()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    auto c = joined(*m_service, QStringLiteral("room"), 3);
    QVERIFY(a && b && c);

    a->send(Kind::RtcStreamMessage, streamBody(1), QByteArray(kMaxStreamBytes + 1, 'x'));
    QCOMPARE(a->take(Kind::Error).body.value(QStringLiteral("code")).toInt(), LiveErrorCodes::ProtocolViolation);
    QVERIFY(a->waitClosed());
    const LiveMessage offline = b->take(Kind::RtcUserOffline);
    QCOMPARE(uidOf(offline), 1);
    QCOMPARE(offline.body.value(QStringLiteral("reason")).toInt(), 1);
    QCOMPARE(b->count(Kind::RtcStreamMessage), 0);

    b->send(Kind::RtcStreamMessage, streamBody(1), QByteArray("still here"));
    QCOMPARE(c->take(Kind::RtcStreamMessage).payload, QByteArray("still here"));
    // Exactly one violation: the oversized message, and nothing from the traffic after it.
    QCOMPARE(m_service->protocolViolations(), quint64(1));
}

// Uid 4000000000 is above the int maximum of 2147483647, so the qint64 comparison checks the
// relayed uid in full.
void tst_LiveRtcRelay::audioLevelCarriesTheUid()
{
    auto a = joined(*m_service, QStringLiteral("room"), 4000000000u);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(a && b);
    a->send(Kind::RtcAudioLevel, QJsonObject{{QStringLiteral("level"), 255}});
    const LiveMessage level = b->take(Kind::RtcAudioLevel);
    QCOMPARE(uidOf(level), qint64(4000000000u));
    QCOMPARE(level.body.value(QStringLiteral("level")).toInt(), 255);
}

// A frame with an odd size, row padding and a rotation reaches both other members byte for byte,
// with every body field unchanged and the sender's uid.
void tst_LiveRtcRelay::frameIsRelayedWithTheSendersUid()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    auto c = joined(*m_service, QStringLiteral("room"), 3);
    QVERIFY(a && b && c);

    // Odd size, padded rows and a rotation: the planes must go through byte for byte.
    QJsonObject body{{QStringLiteral("width"), 641},   {QStringLiteral("height"), 481},
                     {QStringLiteral("rotation"), 90}, {QStringLiteral("yStride"), 704},
                     {QStringLiteral("uStride"), 352}, {QStringLiteral("vStride"), 336}};
    // Chroma rows are (481 + 1) / 2 = 241, so the payload is 704 * 481 + (352 + 336) * 241 =
    // 338624 + 165808 = 504432 bytes.
    QByteArray planes(704 * 481 + (352 + 336) * 241, Qt::Uninitialized);
    for (int i = 0; i < planes.size(); ++i)
        planes[i] = char(i * 7);
    a->send(Kind::RtcVideoFrame, body, planes);

    for (LiveTestClient* receiver : {b.get(), c.get()}) {
        const LiveMessage frame = receiver->take(Kind::RtcVideoFrame);
        QCOMPARE(frame.kind, Kind::RtcVideoFrame);
        QCOMPARE(uidOf(frame), 1);
        // Compared as integers, field by field. The relayed body may carry more fields, such as
        // the uid.
        for (const QString& field : body.keys())
            QCOMPARE(frame.body.value(field).toInt(), body.value(field).toInt());
        QVERIFY(frame.payload == planes);
    }
    QVERIFY(barrier(*b, *a));
    QCOMPARE(a->count(Kind::RtcVideoFrame), 0);
    QCOMPARE(m_service->framesDropped(), quint64(0));
}

// A frame sent while a's video is muted is not relayed. The first frame after unmuting is relayed.
void tst_LiveRtcRelay::mutedVideoIsNotRelayed()
{
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(a && b);
    auto setVideoMuted = [&](bool muted) {
        a->send(Kind::RtcMuteState,
                QJsonObject{{QStringLiteral("audioMuted"), false}, {QStringLiteral("videoMuted"), muted}});
    };

    setVideoMuted(true);
    a->send(Kind::RtcVideoFrame, frameBody(16, 16), framePlanes(16, 16, 1));
    // The barrier from a to b comes after the muted frame, so b would already hold that frame had
    // it been relayed.
    QVERIFY(barrier(*a, *b));
    QCOMPARE(b->count(Kind::RtcVideoFrame), 0);

    setVideoMuted(false);
    a->send(Kind::RtcVideoFrame, frameBody(16, 16), framePlanes(16, 16, 2));
    // The fill value differs between the two frames, so matching the planes shows b got the second
    // frame and not the first.
    QCOMPARE(b->take(Kind::RtcVideoFrame).payload, framePlanes(16, 16, 2));
    // Muted frames are not counted as dropped: nobody was behind.
    QCOMPARE(m_service->framesDropped(), quint64(0));
}

// Each row is a frame body, a payload size and whether the service should relay it or close the
// sender.
void tst_LiveRtcRelay::frameChecks_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<int>("payloadBytes");
    QTest::addColumn<bool>("accepted");

    auto frame = [](int w, int h, int y, int u, int v, int rotation) {
        return QJsonObject{{QStringLiteral("width"), w},           {QStringLiteral("height"), h},
                           {QStringLiteral("rotation"), rotation}, {QStringLiteral("yStride"), y},
                           {QStringLiteral("uStride"), u},         {QStringLiteral("vStride"), v}};
    };
    // The expected payload size: y * h for luma plus (u + v) for each chroma row, with (h + 1) / 2
    // chroma rows. For 4096 x 2 that is 4096 * 2 + 4096 * 1 = 12288.
    auto bytes = [](int h, int y, int u, int v) { return y * h + (u + v) * ((h + 1) / 2); };

    // 1 + (1 + 1) * 1 = 3 bytes, which is one luma byte and one byte in each chroma plane.
    QTest::newRow("1x1") << frame(1, 1, 1, 1, 1, 0) << 3 << true;
    QTest::newRow("4096x2") << frame(4096, 2, 4096, 2048, 2048, 0) << bytes(2, 4096, 2048, 2048) << true;
    // 5 * 3 + (3 + 3) * 2 = 27 bytes. Three rows round up to two chroma rows.
    QTest::newRow("odd 5x3 rotation 270") << frame(5, 3, 5, 3, 3, 270) << bytes(3, 5, 3, 3) << true;
    QTest::newRow("width 0") << frame(0, 2, 2, 1, 1, 0) << 4 << false;
    // Width 4096 above is accepted and 4097 here is refused.
    QTest::newRow("width 4097") << frame(4097, 2, 4097, 2049, 2049, 0) << bytes(2, 4097, 2049, 2049) << false;
    QTest::newRow("height -2") << frame(2, -2, 2, 1, 1, 0) << 0 << false;
    QJsonObject fractional = frame(2, 2, 3, 2, 2, 0);
    // The width is replaced by the double 2.5 while the other fields stay whole numbers.
    fractional.insert(QStringLiteral("width"), 2.5);
    QTest::newRow("width 2.5") << fractional << bytes(2, 3, 2, 2) << false;
    QTest::newRow("rotation 45") << frame(4, 4, 4, 2, 2, 45) << bytes(4, 4, 2, 2) << false;
    QTest::newRow("yStride below width") << frame(8, 2, 7, 4, 4, 0) << bytes(2, 7, 4, 4) << false;
    // An odd width of 5 has chroma width 3, so a uStride of 2 is too small.
    QTest::newRow("uStride below chroma width of odd width") << frame(5, 2, 5, 2, 3, 0) << bytes(2, 5, 2, 3) << false;
    QTest::newRow("vStride below chroma width") << frame(8, 2, 8, 4, 3, 0) << bytes(2, 8, 4, 3) << false;
    QTest::newRow("payload one byte short") << frame(8, 2, 8, 4, 4, 0) << bytes(2, 8, 4, 4) - 1 << false;
    QTest::newRow("payload one byte long") << frame(8, 2, 8, 4, 4, 0) << bytes(2, 8, 4, 4) + 1 << false;
    // With height 3 the service expects 8 * 3 + 8 * 2 = 40 bytes. The 32 sent here count only one
    // chroma row.
    QTest::newRow("chroma rows of odd height rounded down") << frame(8, 3, 8, 4, 4, 0) << 8 * 3 + 8 * 1 << false;
    QTest::newRow("no payload") << frame(8, 2, 8, 4, 4, 0) << 0 << false;
}

// An accepted frame reaches the receiver at its full size with no violation. A rejected one closes
// the sender with ProtocolViolation, the receiver sees uid 1 go offline and gets no frame, and a
// bystander's frame still gets through.
void tst_LiveRtcRelay::frameChecks()
{
    QFETCH(QJsonObject, body);
    QFETCH(int, payloadBytes);
    QFETCH(bool, accepted);

    auto sender = joined(*m_service, QStringLiteral("room"), 1);
    auto receiver = joined(*m_service, QStringLiteral("room"), 2);
    auto bystander = joined(*m_service, QStringLiteral("room"), 3);
    QVERIFY(sender && receiver && bystander);

    sender->send(Kind::RtcVideoFrame, body, QByteArray(payloadBytes, 'p'));
    if (accepted) {
        QCOMPARE(receiver->take(Kind::RtcVideoFrame).payload.size(), payloadBytes);
        QCOMPARE(m_service->protocolViolations(), quint64(0));
        return;
    }
    QCOMPARE(sender->take(Kind::Error).body.value(QStringLiteral("code")).toInt(), LiveErrorCodes::ProtocolViolation);
    QVERIFY(sender->waitClosed());
    QCOMPARE(uidOf(receiver->take(Kind::RtcUserOffline)), 1);
    QCOMPARE(receiver->count(Kind::RtcVideoFrame), 0);
    QCOMPARE(m_service->protocolViolations(), quint64(1));
    // The others carry on.
    bystander->send(Kind::RtcVideoFrame, frameBody(4, 4), framePlanes(4, 4));
    QCOMPARE(uidOf(receiver->take(Kind::RtcVideoFrame)), 3);
}

void tst_LiveRtcRelay::receiverThatDoesNotReadMissesFramesInsteadOfQueueingThem()
{
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    // The bound is two encoded 320 x 240 frames.
    m_service->setVideoBacklogLimitBytes(2 * frameMessageBytes(kWidth, kHeight));

    auto sender = joined(*m_service, QStringLiteral("room"), 1);
    auto reader = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(sender && reader);
    // Enough frames to fill every kernel buffer on the way several times over, but bounded.
    RawWebSocket stalled;
    // Sends until 20 frames were dropped, giving up after 1500 frames.
    QVERIFY(floodPastAStalledReceiver(*sender, *reader, stalled, kWidth, kHeight, 20, 1500));
    // What waits for the stalled receiver stays within the bound plus the one frame let through last.
    QVERIFY2(m_service->peakBacklogBytes() <= m_service->videoBacklogLimitBytes() + frameMessageBytes(kWidth, kHeight),
             qPrintable(QString::number(m_service->peakBacklogBytes())));
    // It is behind, not broken: it stays in the channel.
    sender->send(Kind::RtcStreamMessage, streamBody(1), QByteArray("after the flood"));
    QCOMPARE(reader->take(Kind::RtcStreamMessage).payload, QByteArray("after the flood"));
    QCOMPARE(reader->count(Kind::RtcUserOffline), 0);
    // Falling behind is not a protocol violation.
    QCOMPARE(m_service->protocolViolations(), quint64(0));
}

// Stream messages to a member that stops reading pile up until the backlog passes 256 KiB. The
// service then drops that member with reason 1 and keeps relaying to the others.
void tst_LiveRtcRelay::receiverThatDoesNotReadIsClosedWhenMessagesPileUp()
{
    m_service->setBacklogCloseLimitBytes(256 * 1024);
    // The sender's messages must all be relayed to pile up: no limit of messages a second here.
    m_service->setSendLimit(1000000, 1000000);
    m_service->setSendByteLimit(1000000000, 1000000000);
    auto sender = joined(*m_service, QStringLiteral("room"), 1);
    auto reader = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(sender && reader);

    RawWebSocket stalled;
    QVERIFY(stalled.open(m_service->port(), "/rtc"));
    stalled.sendBinary(liveproto::LiveCodec::encode(Kind::RtcJoin, joinBody(*m_service, QStringLiteral("room"), 3)));
    QCOMPARE(uidOf(reader->take(Kind::RtcUserJoined)), 3);
    stalled.stopReading();

    // Stream messages cannot be skipped like frames; the stalled member has to go instead.
    constexpr int kBatch = 100;
    constexpr int kMaxBatches = 2000;
    const QByteArray payload(kMaxStreamBytes, 's');
    int batches = 0;
    // Stops at the first offline notice the reader holds, or after 2000 batches, which is at most
    // 2000 * 100 * 1024 = 204800000 payload bytes.
    while (reader->count(Kind::RtcUserOffline) == 0 && batches < kMaxBatches) {
        for (int i = 0; i < kBatch; ++i)
            sender->send(Kind::RtcStreamMessage, streamBody(1), payload);
        for (int i = 0; i < kBatch; ++i)
            QCOMPARE(reader->take(Kind::RtcStreamMessage).kind, Kind::RtcStreamMessage);
        ++batches;
    }
    const LiveMessage offline = reader->take(Kind::RtcUserOffline);
    QCOMPARE(uidOf(offline), 3);
    QCOMPARE(offline.body.value(QStringLiteral("reason")).toInt(), 1);
    // Not reading is not a protocol violation, and the others carry on.
    QCOMPARE(m_service->protocolViolations(), quint64(0));
    sender->send(Kind::RtcStreamMessage, streamBody(1), QByteArray("after"));
    QCOMPARE(reader->take(Kind::RtcStreamMessage).payload, QByteArray("after"));
}

// Sizes rise and fall across one sender's frames, including odd sizes such as 641 x 361 and 1 x 1.
void tst_LiveRtcRelay::framesOfChangingSizesArriveWhole_data()
{
    QTest::addColumn<QList<QSize>>("sizes");
    QTest::newRow("large, small, large") << QList<QSize>{{640, 360}, {16, 8}, {640, 360}};
    QTest::newRow("growing") << QList<QSize>{{16, 8}, {320, 180}, {641, 361}, {1280, 720}};
    QTest::newRow("shrinking") << QList<QSize>{{1280, 720}, {641, 361}, {320, 180}, {1, 1}};
}

void tst_LiveRtcRelay::framesOfChangingSizesArriveWhole()
{
    QFETCH(QList<QSize>, sizes);
    auto a = joined(*m_service, QStringLiteral("room"), 1);
    auto b = joined(*m_service, QStringLiteral("room"), 2);
    auto c = joined(*m_service, QStringLiteral("room"), 3);
    QVERIFY(a && b && c);
    // The service builds every relayed frame in one buffer: nothing of an earlier, larger frame may be
    // left in a smaller one, nor a frame cut to an earlier size.
    for (int i = 0; i < sizes.size(); ++i) {
        const QSize size = sizes.at(i);
        // Each frame has its own fill value ('a' + i) and ends in 'z'. A leftover byte from an
        // earlier frame or a cut-off tail would break the equality.
        QByteArray planes = framePlanes(size.width(), size.height(), char('a' + i));
        planes[planes.size() - 1] = 'z';
        a->send(Kind::RtcVideoFrame, frameBody(size.width(), size.height()), planes);
        for (LiveTestClient* receiver : {b.get(), c.get()}) {
            const LiveMessage frame = receiver->take(Kind::RtcVideoFrame);
            QCOMPARE(frame.body.value(QStringLiteral("width")).toInt(), size.width());
            QCOMPARE(uidOf(frame), 1);
            QVERIFY(frame.payload == planes);
        }
    }
    QCOMPARE(m_service->framesDropped(), quint64(0));
}

// Small 64 x 36 frames, each taken by both receivers before the next is sent, leave a peak backlog
// of zero.
void tst_LiveRtcRelay::framesToReceiversThatKeepUpNeverWaitInTheService()
{
    auto sender = joined(*m_service, QStringLiteral("room"), 1);
    auto first = joined(*m_service, QStringLiteral("room"), 2);
    auto second = joined(*m_service, QStringLiteral("room"), 3);
    QVERIFY(sender && first && second);
    // Frames small enough for any socket buffer of the kernel, to receivers that read each one before
    // the next comes: the service keeps none of them waiting in a buffer of its own.
    for (int i = 0; i < 50; ++i) {
        sender->send(Kind::RtcVideoFrame, frameBody(64, 36), framePlanes(64, 36, char(i)));
        for (LiveTestClient* receiver : {first.get(), second.get()})
            QCOMPARE(receiver->take(Kind::RtcVideoFrame).payload, framePlanes(64, 36, char(i)));
    }
    QCOMPARE(m_service->peakBacklogBytes(), qint64(0));
}

// 640 x 360 frames are sent until 10 were dropped, giving up after 600 frames. The backlog waiting
// for the stalled member must never exceed two encoded frames of that size.
void tst_LiveRtcRelay::stalledReceiverCostsTheServiceAtMostTwoCameraFrames()
{
    // A class camera's frames and the service's own limit.
    auto sender = joined(*m_service, QStringLiteral("room"), 1);
    auto reader = joined(*m_service, QStringLiteral("room"), 2);
    QVERIFY(sender && reader);
    RawWebSocket stalled;
    QVERIFY(floodPastAStalledReceiver(*sender, *reader, stalled, 640, 360, 10, 600));
    // Four classes of thirteen, each member with every other member stalled, would hold a dozen
    // frames per member at most, not three dozen.
    QVERIFY2(m_service->peakBacklogBytes() <= 2 * frameMessageBytes(640, 360),
             qPrintable(QString::number(m_service->peakBacklogBytes())));
}

QTEST_GUILESS_MAIN(tst_LiveRtcRelay)
#include "tst_livertcrelay.moc"
