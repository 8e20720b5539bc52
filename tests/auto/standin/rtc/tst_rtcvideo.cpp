#include "RtcPeer.h"

#include "LiveService.h"

#include "RtcStandInEngine.h"
#include "RtcStandInSeam.h"

#include <QtTest>

#include <memory>

using namespace agora::rtc;

namespace {

// Every peer joins this one channel, so what one member sends reaches all the others.
const QString kChannel = QStringLiteral("videoclass");

// Frame events: CaptureFrame args are width, height, rotation, yStride, uStride, vStride, checksum;
// RenderFrame args start with the uid.
bool fromUid(const RtcEvent& e, quint32 uid)
{
    // The first argument of a RenderFrame is the uid of the member whose frame it is.
    return e.args.at(0).toUInt() == uid;
}

QSize renderSize(const RtcEvent& e)
{
    // A RenderFrame's second and third arguments are the width and height of the frame as it
    // arrived.
    return QSize(e.args.at(1).toInt(), e.args.at(2).toInt());
}

// Counts uid's RenderFrame events among those the timeline lists from after, keeping only those
// whose seq is below before, so the count covers one window of the timeline.
int countFrom(const RtcTimeline& timeline, quint32 uid, qint64 after, qint64 before)
{
    int count = 0;
    for (const RtcEvent& e : timeline.events("RenderFrame", after)) {
        if (e.seq < before && fromUid(e, uid))
            ++count;
    }
    return count;
}

} // namespace

// The synthetic camera and the frames that travel through the service to the other members.
class tst_RtcVideo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void localFramesAtTheProfileSize_data();
    void localFramesAtTheProfileSize();
    void profileChangeReachesTheRunningCamera();
    void remoteFramesCarryTheSenderAndItsSize_data();
    void remoteFramesCarryTheSenderAndItsSize();
    void oddAndRotatedCameraFrames_data();
    void oddAndRotatedCameraFrames();
    void mutedVideoSendsNoFrames();
    void memberMutedHereShowsNoFrames();
    void lowStreamHalvesTheFrames();
    void cameraStopsAndStartsAgain_data();
    void cameraStopsAndStartsAgain();

private:
    std::unique_ptr<RtcPeer> joinedPeer(quint32 uid);

    // A new service is made for each run in init and destroyed in cleanup.
    std::unique_ptr<LiveService> m_service;
};

void tst_RtcVideo::init()
{
    RtcStandInSeam::reset();
    m_service = std::make_unique<LiveService>(QByteArray("video suite secret"));
    QVERIFY(m_service->listen(0));
    // The service URL is handed to the seam here in init, before any test creates a peer.
    RtcStandInSeam::setServiceUrl(nullptr, m_service->url().toString().toStdString());
}

void tst_RtcVideo::cleanup()
{
    // The service is destroyed before the seam is reset.
    m_service.reset();
    RtcStandInSeam::reset();
}

std::unique_ptr<RtcPeer> tst_RtcVideo::joinedPeer(quint32 uid)
{
    auto peer = std::make_unique<RtcPeer>();
    // Any failed step gives null: initialize, join, or a join that reports a uid other than the
    // one asked for. Callers QVERIFY the result.
    if (peer->initialize() != 0 || peer->join(*m_service, kChannel, uid) != 0 || peer->waitJoined() != uid)
        return nullptr;
    return peer;
}

void tst_RtcVideo::localFramesAtTheProfileSize_data()
{
    QTest::addColumn<int>("profile");
    QTest::addColumn<bool>("swap");
    QTest::addColumn<QSize>("size");
    // Profile 20 gives 320x180, 30 gives 320x240 and 40 gives 640x360; swap turns the picture
    // upright, so 640x360 becomes 360x640.
    QTest::newRow("profile 20, 320x180") << 20 << false << QSize(320, 180);
    QTest::newRow("profile 30, 320x240") << 30 << false << QSize(320, 240);
    QTest::newRow("profile 40, 640x360") << 40 << false << QSize(640, 360);
    QTest::newRow("profile 40 upright, 360x640") << 40 << true << QSize(360, 640);
}

void tst_RtcVideo::localFramesAtTheProfileSize()
{
    QFETCH(int, profile);
    QFETCH(bool, swap);
    QFETCH(QSize, size);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.engine()->setVideoProfile(profile, swap), 0);
    QCOMPARE(peer.engine()->startPreview(), 0);

    const RtcEvent ready = peer.timeline().waitFor("CameraReady");
    const RtcEvent first = peer.timeline().waitFor("CaptureFrame");
    const RtcEvent second = peer.timeline().waitFor("CaptureFrame", nullptr, first.seq);
    // The camera reports ready before its first frame, and the two frames come in order.
    QVERIFY(ready.seq >= 0 && first.seq > ready.seq && second.seq > first.seq);
    for (const RtcEvent& frame : {first, second}) {
        QCOMPARE(QSize(frame.args.at(0).toInt(), frame.args.at(1).toInt()), size);
        // Frames are not rotated, the Y stride equals the width, and the U and V strides are half
        // the width rounded up, so a width of 360 gives 180.
        QCOMPARE(frame.args.at(2).toInt(), 0);
        QCOMPARE(frame.args.at(3).toInt(), size.width());
        QCOMPARE(frame.args.at(4).toInt(), (size.width() + 1) / 2);
        QCOMPARE(frame.args.at(5).toInt(), (size.width() + 1) / 2);
    }
    // A moving picture: consecutive frames differ.
    QVERIFY(first.args.at(6) != second.args.at(6));
    // The first reported local frame has the profile size too.
    const RtcEvent firstReported = peer.timeline().waitFor("FirstLocalVideoFrame");
    QCOMPARE(QSize(firstReported.args.at(0).toInt(), firstReported.args.at(1).toInt()), size);
}

void tst_RtcVideo::profileChangeReachesTheRunningCamera()
{
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.engine()->setVideoProfile(20, false), 0);
    QCOMPARE(peer.engine()->startPreview(), 0);
    QVERIFY(peer.timeline().waitFor("CaptureFrame").seq >= 0);
    QCOMPARE(peer.engine()->setVideoProfile(40, false), 0);
    // The mark comes after the profile change, so the wait skips frames captured at the old width.
    // Once a 640-wide frame shows up, every later frame must also be 640 wide.
    const qint64 mark = peer.syncPoint();
    const RtcEvent next = peer.timeline().waitFor(
        "CaptureFrame", [](const RtcEvent& e) { return e.args.at(0).toInt() == 640; }, mark);
    QVERIFY(next.seq >= 0);
    for (const RtcEvent& e : peer.timeline().events("CaptureFrame", next.seq))
        QCOMPARE(e.args.at(0).toInt(), 640);
}

void tst_RtcVideo::remoteFramesCarryTheSenderAndItsSize_data()
{
    QTest::addColumn<int>("profile");
    QTest::addColumn<QSize>("received");
    // Frames wider than 320 travel at half size.
    QTest::newRow("640x360 travels as 320x180") << 40 << QSize(320, 180);
    QTest::newRow("320x240 travels as it is") << 30 << QSize(320, 240);
}

void tst_RtcVideo::remoteFramesCarryTheSenderAndItsSize()
{
    QFETCH(int, profile);
    QFETCH(QSize, received);
    // Three members, so the test can check that a's frames reach both b and c.
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    auto c = joinedPeer(33);
    QVERIFY(a && b && c);
    QCOMPARE(a->engine()->setVideoProfile(profile, false), 0);
    QCOMPARE(a->engine()->startPreview(), 0);
    // Each receiver's first frame comes from uid 11 at the sent size, and the first decoded event
    // reports the same uid and size.
    for (RtcPeer* receiver : {b.get(), c.get()}) {
        const RtcEvent frame = receiver->timeline().waitFor("RenderFrame");
        QVERIFY(frame.seq >= 0);
        QCOMPARE(frame.args.at(0).toUInt(), 11u);
        QCOMPARE(renderSize(frame), received);
        const RtcEvent decoded = receiver->timeline().waitFor("FirstRemoteVideoDecoded");
        QCOMPARE(decoded.args.at(0).toUInt(), 11u);
        QCOMPARE(QSize(decoded.args.at(1).toInt(), decoded.args.at(2).toInt()), received);
    }
    // Two frames at b prove a third member had its chance to see a's; a never sees its own.
    QVERIFY(b->timeline().waitFor("RenderFrame", nullptr, b->timeline().waitFor("RenderFrame").seq).seq >= 0);
    // a sends the frames, yet no RenderFrame ever appears on its own timeline.
    QCOMPARE(a->timeline().count("RenderFrame"), 0);
}

void tst_RtcVideo::oddAndRotatedCameraFrames_data()
{
    QTest::addColumn<QSize>("camera");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<QSize>("received");
    // 641 is wider than 320, so the frame is halved with integer division: 641/2 = 320 and 481/2 =
    // 240. 161 is not wider than 320, so it passes unchanged, and 321x2 becomes 160x1.
    QTest::newRow("odd 641x481 turned 90") << QSize(641, 481) << 90 << QSize(320, 240);
    QTest::newRow("odd 161x121 turned 270") << QSize(161, 121) << 270 << QSize(161, 121);
    QTest::newRow("odd 3x5 turned 180") << QSize(3, 5) << 180 << QSize(3, 5);
    QTest::newRow("1x1") << QSize(1, 1) << 0 << QSize(1, 1);
    QTest::newRow("odd 321x2") << QSize(321, 2) << 0 << QSize(160, 1);
}

void tst_RtcVideo::oddAndRotatedCameraFrames()
{
    QFETCH(QSize, camera);
    QFETCH(int, rotation);
    QFETCH(QSize, received);
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    QVERIFY(a && b);
    // The seam makes a's camera produce frames of this size and rotation in place of the profile's
    // size.
    RtcStandInSeam::setCameraFrameFormat(a->engine(), camera.width(), camera.height(), rotation);
    QCOMPARE(a->engine()->startPreview(), 0);

    const RtcEvent local = a->timeline().waitFor("CaptureFrame");
    QVERIFY(local.seq >= 0);
    QCOMPARE(QSize(local.args.at(0).toInt(), local.args.at(1).toInt()), camera);
    QCOMPARE(local.args.at(2).toInt(), rotation);
    // An odd width rounds its half up: 641 gives a U stride of 321.
    QCOMPARE(local.args.at(4).toInt(), (camera.width() + 1) / 2);

    const RtcEvent remote = b->timeline().waitFor("RenderFrame");
    QVERIFY(remote.seq >= 0);
    QCOMPARE(renderSize(remote), received);
    // The rotation reaches the receiver unchanged.
    QCOMPARE(remote.args.at(3).toInt(), rotation);
    // The sixth RenderFrame argument must be at least half the received width, rounded up; for
    // 320x240 that is 160.
    QVERIFY(remote.args.at(5).toInt() >= (received.width() + 1) / 2);
}

void tst_RtcVideo::mutedVideoSendsNoFrames()
{
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    QVERIFY(a && b);
    QCOMPARE(a->engine()->startPreview(), 0);
    // b must render a frame before the mute, so frames missing later can be put down to the mute
    // and not to a slow start.
    QVERIFY(b->timeline().waitFor("RenderFrame").seq >= 0);

    // Muted but still capturing: a's camera keeps running, nothing of it leaves.
    QCOMPARE(a->setBool("rtc.video.mute_me", true), 0);
    // Events before this mark happened before the mute took effect at a.
    const qint64 aMuted = a->syncPoint();
    const RtcEvent bMuted =
        b->timeline().waitFor("UserMuteVideo", [](const RtcEvent& e) { return e.args.at(1).toBool(); });
    QVERIFY(bMuted.seq >= 0);
    // Four camera ticks after the mute: unmuted, two of them would have been sent.
    QVERIFY(
        a->timeline()
            .waitFor(
                "CaptureFrame",
                [&](const RtcEvent& e) { return a->timeline().count("CaptureFrame", aMuted) >= 4 && e.seq > aMuted; },
                aMuted)
            .seq >= 0);
    // Unmuting sends b a second UserMuteVideo event, this one with false, and it must come after
    // the muted one.
    QCOMPARE(a->setBool("rtc.video.mute_me", false), 0);
    const RtcEvent bUnmuted =
        b->timeline().waitFor("UserMuteVideo", [](const RtcEvent& e) { return !e.args.at(1).toBool(); });
    QVERIFY(bUnmuted.seq > bMuted.seq);
    // What a sends travels in order on its connection: anything sent while muted came before the unmute.
    QCOMPARE(countFrom(b->timeline(), 11, bMuted.seq, bUnmuted.seq), 0);
    // Frames from a reach b again once video is unmuted.
    QVERIFY(b->timeline().waitFor("RenderFrame", nullptr, bUnmuted.seq).seq >= 0);
}

void tst_RtcVideo::memberMutedHereShowsNoFrames()
{
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    QVERIFY(a && b);
    int stream = -1;
    // This stream carries a marker message that follows a's frames.
    QCOMPARE(a->engine()->createDataStream(&stream, true, true), 0);
    QCOMPARE(a->engine()->startPreview(), 0);
    QVERIFY(b->timeline().waitFor("RenderFrame").seq >= 0);

    // The mute is set at b only, for uid 11, so a keeps capturing and sending.
    QCOMPARE(b->setObject("rtc.video.mute_peer", R"({"uid":11,"mute":true})"), 0);
    // Frames b shows after this mark would have come in after the mute.
    const qint64 bMuted = b->syncPoint();
    const qint64 aFrom = a->syncPoint();
    QVERIFY(
        a->timeline()
            .waitFor(
                "CaptureFrame", [&](const RtcEvent&) { return a->timeline().count("CaptureFrame", aFrom) >= 4; }, aFrom)
            .seq >= 0);
    // The message follows a's frames on its connection: when b has it, b had those frames too.
    QCOMPARE(a->engine()->sendStreamMessage(stream, "after", 5), 0);
    const RtcEvent after = b->timeline().waitFor("StreamMessage");
    QVERIFY(after.seq > bMuted);
    // No frame from 11 is shown between the mute and the marker, even though a captured at least
    // four frames in that time.
    QCOMPARE(countFrom(b->timeline(), 11, bMuted, after.seq), 0);

    QCOMPARE(b->setObject("rtc.video.mute_peer", R"({"uid":11,"mute":false})"), 0);
    // Unmuting the member at b makes its frames show again.
    QVERIFY(b->timeline().waitFor("RenderFrame", nullptr, b->syncPoint()).seq >= 0);
}

void tst_RtcVideo::lowStreamHalvesTheFrames()
{
    auto a = joinedPeer(11);
    auto b = joinedPeer(22);
    QVERIFY(a && b);
    QCOMPARE(a->engine()->setVideoProfile(30, false), 0);
    QCOMPARE(a->engine()->startPreview(), 0);
    // Profile 30 is 320 wide, so it is not halved on the way and arrives at full size.
    QCOMPARE(renderSize(b->timeline().waitFor("RenderFrame")), QSize(320, 240));

    // Choosing stream 1 for uid 11 asks for the low stream, which halves each side: 320x240
    // becomes 160x120.
    QCOMPARE(b->setParameters(R"({"che.video.setstream":{"uid":11,"stream":1}})"), 0);
    qint64 mark = b->syncPoint();
    QVERIFY(b->timeline().waitFor("RenderFrame", nullptr, mark).seq >= 0);
    // Every frame after the mark must be low-stream; a full-size frame after the switch fails the
    // compare.
    for (const RtcEvent& e : b->timeline().events("RenderFrame", mark))
        QCOMPARE(renderSize(e), QSize(160, 120));

    // Stream 0 brings back the full 320x240 frames.
    QCOMPARE(b->setParameters(R"({"che.video.setstream":{"uid":11,"stream":0}})"), 0);
    mark = b->syncPoint();
    QVERIFY(b->timeline().waitFor("RenderFrame", nullptr, mark).seq >= 0);
    for (const RtcEvent& e : b->timeline().events("RenderFrame", mark))
        QCOMPARE(renderSize(e), QSize(320, 240));
}

using PeerCall = std::function<int(RtcPeer&)>;
// Registers the function type with the meta-type system, which QTest needs before it can hold a
// PeerCall in a data column.
Q_DECLARE_METATYPE(PeerCall)

void tst_RtcVideo::cameraStopsAndStartsAgain_data()
{
    QTest::addColumn<PeerCall>("stop");
    QTest::addColumn<PeerCall>("start");
    QTest::newRow("che.video.local.capture")
        << PeerCall([](RtcPeer& p) { return p.setBool("che.video.local.capture", false); })
        << PeerCall([](RtcPeer& p) { return p.setBool("che.video.local.capture", true); });
    QTest::newRow("rtc.video.capture") << PeerCall([](RtcPeer& p) { return p.setBool("rtc.video.capture", false); })
                                       << PeerCall([](RtcPeer& p) { return p.setBool("rtc.video.capture", true); });
    QTest::newRow("preview") << PeerCall([](RtcPeer& p) { return p.engine()->stopPreview(); })
                             << PeerCall([](RtcPeer& p) { return p.engine()->startPreview(); });
    // Unplugging always returns 0; plugging the camera back in doesn't select it by itself, so the
    // start call also sets it as the device through the video device manager, and returns -1 if
    // that interface can't be obtained.
    QTest::newRow("camera unplugged") << PeerCall([](RtcPeer&) {
        RtcStandInSeam::unplugDevice(kCaptureDevice, "standin-camera-0");
        return 0;
    }) << PeerCall([](RtcPeer& p) {
        RtcStandInSeam::plugDevice(kCaptureDevice, "standin-camera-0", "Stand-in Camera");
        agora::rtc::InterfaceHandle<IVideoDeviceManager> video;
        return video.queryInterface(p.engine(), kVideoDeviceManagerId) ? video->setDevice("standin-camera-0")
                                                                                : -1;
    });
}

void tst_RtcVideo::cameraStopsAndStartsAgain()
{
    QFETCH(PeerCall, stop);
    QFETCH(PeerCall, start);
    RtcPeer peer;
    QCOMPARE(peer.initialize(), 0);
    QCOMPARE(peer.engine()->startPreview(), 0);
    QVERIFY(peer.timeline().waitFor("CaptureFrame").seq >= 0);
    // The camera must be running when stop is called, so the stop is real.
    QCOMPARE(stop(peer), 0);
    // Without a point between them a stop and a start may meet in one state change on the engine's
    // thread, and the camera rightly runs on.
    peer.syncPoint();
    QCOMPARE(start(peer), 0);
    // A second camera start and a second first frame: it had stopped.
    const RtcEvent again = peer.timeline().waitFor("CameraReady", nullptr, peer.timeline().waitFor("CameraReady").seq);
    QVERIFY(again.seq >= 0);
    // A new first local frame after the second ready shows that capture began again from a stop.
    QVERIFY(peer.timeline().waitFor("FirstLocalVideoFrame", nullptr, again.seq).seq >= 0);
}

QTEST_GUILESS_MAIN(tst_RtcVideo)
#include "tst_rtcvideo.moc"
