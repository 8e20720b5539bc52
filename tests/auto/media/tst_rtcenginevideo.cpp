/*
 * Checks that RtcEngine delivers video frames to views in three cases: the own camera in the
 * device test, a remote member's video through a LiveServiceFixture channel, and frames that the
 * test's own QWebSocket service sends in parts. Tests set a camera format or a service address
 * through RtcStandInSeam, and init and cleanup reset it so nothing set by one test reaches the
 * next. RecordingView collects the frames. Each check waits on its frame count before it reads the
 * last frame.
 */
#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"
#include "RecordingView.h"

#include "HYLiveVideoFrame.h"
#include "IHYLiveDeviceManager.h"
#include "RtcEngine.h"

#include "RtcStandInSeam.h"

#include "LiveCodec.h"

#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <functional>

namespace {

const QString kChannel = QStringLiteral("video");
constexpr quint32 kTeacherUid = 3000000000u;
constexpr quint32 kStudentUid = 2002;

// Builds an engine, initialises it with the kit's app id and joins kChannel as uid with a key from
// the fixture. join() only starts the join, so callers wait for frames or signals rather than
// assume it is done.
std::unique_ptr<RtcEngine> joinedEngine(MediaTestKit::LiveServiceFixture& live, quint32 uid)
{
    auto engine = std::make_unique<RtcEngine>();
    engine->setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
    engine->init();
    HYLiveJoinParams params;
    params.uid = QString::number(uid);
    params.channel = kChannel;
    params.token = live.channelKey(kChannel, uid);
    engine->setJoinParams(params);
    engine->join();
    return engine;
}

} // namespace

// The own camera and other members' video reaching views through the engine.
class tst_RtcEngineVideo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void cameraTestShowsTheCameraUpright_data();
    void cameraTestShowsTheCameraUpright();
    void memberVideoReachesItsView();
    void brokenFramePartsShowNoFrame();
};

void tst_RtcEngineVideo::init()
{
    // Clears what an earlier test set through the seam, such as a camera frame format or a service
    // URL.
    RtcStandInSeam::reset();
}

void tst_RtcEngineVideo::cleanup()
{
    // Reset again so nothing set here outlives this test.
    RtcStandInSeam::reset();
}

void tst_RtcEngineVideo::cameraTestShowsTheCameraUpright_data()
{
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("renderMode");
    QTest::addColumn<QSize>("shown");
    // Odd sizes make any rounding of width or height show. A turn of 90 or 270 swaps them, so
    // 33x17 is shown as 17x33.
    QTest::newRow("33x17, cpu view") << 0 << int(IHYLiveVideoView::RenderModeCpu) << QSize(33, 17);
    QTest::newRow("33x17 turned 90, cpu view") << 90 << int(IHYLiveVideoView::RenderModeCpu) << QSize(17, 33);
    QTest::newRow("33x17 turned 270, opengl view") << 270 << int(IHYLiveVideoView::RenderModeOpenGL) << QSize(17, 33);
}

void tst_RtcEngineVideo::cameraTestShowsTheCameraUpright()
{
    QFETCH(int, rotation);
    QFETCH(int, renderMode);
    QFETCH(QSize, shown);
    // The camera gives 33x17 frames turned by rotation degrees, and the view must get them
    // upright.
    RtcStandInSeam::setCameraFrameFormat(nullptr, 33, 17, rotation);
    RtcEngine engine;
    engine.setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
    engine.init();
    RecordingView view(renderMode);
    // As the device test window does: the view first, then the test.
    engine.setupLocalVideo(&view);
    engine.getDeviceManager()->queryDevices();
    engine.getDeviceManager()->testCamera(true);
    QVERIFY(view.waitForFrames(2));
    const auto frame = view.lastFrame();
    QCOMPARE(QSize(frame->width, frame->height), shown);
    // The pixel type follows the view's render mode: 1 for a CPU view, 0 for an OpenGL one.
    QCOMPARE(frame->pixelType, renderMode == IHYLiveVideoView::RenderModeCpu ? 1 : 0);
    // The camera test is stopped and the view detached while the local view still exists.
    engine.getDeviceManager()->testCamera(false);
    engine.setupLocalVideo(nullptr);
}

void tst_RtcEngineVideo::memberVideoReachesItsView()
{
    MediaTestKit::LiveServiceFixture live;
    QVERIFY(live.isListening());
    auto teacher = joinedEngine(live, kTeacherUid);
    auto student = joinedEngine(live, kStudentUid);
    MediaSignalRecorder studentSignals(student->object());
    RecordingView view;
    // kTeacherUid is above the signed 32-bit range, so the int passed here is negative. Frames
    // still arriving shows the engine matches it to the teacher's uid.
    student->setupRemoteVideo(&view, static_cast<int>(kTeacherUid));
    // The teacher's preview runs since the join; the default profile sends 320x180.
    QVERIFY(view.waitForFrames(2));
    // This size holds only with the default profile; another profile changes it.
    QCOMPARE(QSize(view.lastFrame()->width, view.lastFrame()->height), QSize(320, 180));

    teacher->muteLocalVideo(true);
    // The mute reaches the student through the service as the teacher's uid as a string, device
    // kind 3 for video, and true.
    QVERIFY(studentSignals.waitFor("onLiveDeviceMute") >= 0);
    QCOMPARE(studentSignals.named("onLiveDeviceMute").first().args,
             (QVariantList{QString::number(kTeacherUid), 3, true}));
    // Detaches the view before the locals end.
    student->setupRemoteVideo(nullptr, static_cast<int>(kTeacherUid));
    // The engines before the recorder: they report from their own threads until they go.
    student.reset();
    teacher.reset();
}

void tst_RtcEngineVideo::brokenFramePartsShowNoFrame()
{
    using liveproto::Kind;
    using liveproto::LiveCodec;
    // A service of our own that sends the engine frames in parts, some of them broken as a faulty or
    // hostile service would: only the frames whose parts come whole and in order reach the view.
    QWebSocketServer server(QStringLiteral("parts"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, and the URL below is built from the port it picked.
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    // Points the engine at this server. init() resets it for the next test.
    RtcStandInSeam::setServiceUrl(nullptr, QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort()).toStdString());
    constexpr quint32 kMemberUid = 7;
    QWebSocket* engineSide = nullptr;
    QJsonObject join;
    connect(&server, &QWebSocketServer::newConnection, this, [&] {
        // Each new connection replaces engineSide, so the test expects the engine to open only
        // one.
        engineSide = server.nextPendingConnection();
        // Goes with the server.
        engineSide->setParent(&server);
        connect(engineSide, &QWebSocket::binaryMessageReceived, this, [&](const QByteArray& bytes) {
            liveproto::LiveMessage message;
            // Any message that does not decode as an RtcJoin is ignored. The join body is kept for
            // the check below.
            if (!LiveCodec::decode(bytes, &message, nullptr) || message.kind != Kind::RtcJoin)
                return;
            join = message.body;
            // The reply lists member kMemberUid with video unmuted, so the engine knows the member
            // whose view is set up below.
            engineSide->sendBinaryMessage(LiveCodec::encode(
                Kind::RtcJoined, QJsonObject{{"channel", kChannel},
                                             {"uid", qint64(kStudentUid)},
                                             {"rejoin", false},
                                             {"members", QJsonArray{QJsonObject{{"uid", qint64(kMemberUid)},
                                                                                {"audioMuted", false},
                                                                                {"videoMuted", false}}}}}));
        });
    });
    RtcEngine engine;
    engine.setInitParams({QString::fromLatin1(MediaTestKit::kAppId)});
    engine.init();
    HYLiveJoinParams params;
    params.uid = QString::number(kStudentUid);
    params.channel = kChannel;
    params.token = QStringLiteral("a key this service does not check");
    engine.setJoinParams(params);
    engine.join();
    // Gives the engine up to 10 s to connect and send its join.
    QTRY_VERIFY_WITH_TIMEOUT(!join.isEmpty(), 10000);
    // The engine asks for frames in parts.
    QCOMPARE(join.value("frameParts").toBool(), true);
    RecordingView view;
    engine.setupRemoteVideo(&view, static_cast<int>(kMemberUid));

    // A part of a frame of width x height: its planes from offset, bytes of them, announcing total.
    auto sendPart = [&](int width, int height, qint64 offset, qint64 bytes, qint64 total) {
        // Strides of a planar layout whose two chroma planes are half the width, rounded up: 33
        // gives 17.
        const QJsonObject body{{"uid", qint64(kMemberUid)},
                               {"width", width},
                               {"height", height},
                               {"rotation", 0},
                               {"yStride", width},
                               {"uStride", (width + 1) / 2},
                               {"vStride", (width + 1) / 2},
                               {"offset", offset},
                               {"total", total}};
        engineSide->sendBinaryMessage(
            LiveCodec::encode(Kind::RtcVideoFramePart, body, QByteArray(int(bytes), char(0x40))));
    };
    auto planeBytes = [](int width, int height) {
        // Luma width x height plus two chroma planes at half size, rounded up: 64x36 gives 2304 +
        // 2x32x18 = 3456.
        return qint64(width) * height + 2 * qint64((width + 1) / 2) * ((height + 1) / 2);
    };
    // A whole frame in parts of 1000 bytes.
    int shown = 0;
    auto sendWhole = [&](int width, int height) {
        const qint64 total = planeBytes(width, height);
        // 48x28 is 2016 bytes, sent as parts of 1000, 1000 and 16. 32x18 is 864 bytes in one part.
        for (qint64 offset = 0; offset < total; offset += 1000)
            sendPart(width, height, offset, qMin<qint64>(1000, total - offset), total);
        ++shown;
        // Waits for the running count, so if a broken frame had shown, the size check or the later
        // count check fails.
        QVERIFY(view.waitForFrames(shown));
        QCOMPARE(QSize(view.lastFrame()->width, view.lastFrame()->height), QSize(width, height));
    };
    const qint64 broken = planeBytes(64, 36); // 3456 bytes
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"out of order",
         [&] {
             // Offsets 0, 2000, then 1000: the gap is filled only after a later part came.
             sendPart(64, 36, 0, 1000, broken);
             sendPart(64, 36, 2000, 1456, broken);
             sendPart(64, 36, 1000, 1000, broken);
         }},
        {"overlapping",
         [&] {
             // The second part starts at 1000, inside the first one's 0 to 2000.
             sendPart(64, 36, 0, 2000, broken);
             sendPart(64, 36, 1000, 2456, broken);
         }},
        {"a part of a frame never begun", [&] { sendPart(64, 36, 1000, 2456, broken); }},
        {"past its total",
         [&] {
             sendPart(64, 36, 0, 2000, broken);
             // 2000 + 2000 = 4000 goes past the announced 3456.
             sendPart(64, 36, 2000, 2000, broken);
         }},
        {"a total over the largest payload", [&] { sendPart(64, 36, 0, 3456, LiveCodec::kMaxPayloadBytes + 1); }},
        {"a total other than the planes'", [&] { sendPart(64, 36, 0, 3000, 3000); }},
        // Begun and never finished: the next frame of the member replaces it.
        {"a huge announced total", [&] { sendPart(2048, 1024, 0, 1000, planeBytes(2048, 1024)); }},
        {"another size within a frame",
         [&] {
             // The next part claims 32x108 where this one claims 64x36, under the same total.
             sendPart(64, 36, 0, 1000, broken);
             sendPart(32, 108, 1000, 2456, broken);
         }},
    };
    // This first whole frame, 32x18, makes shown 1, so from here the loop alternates 48x28 and
    // 32x18.
    sendWhole(32, 18);
    for (const auto& broke : cases) {
        broke.second();
        // The next whole frame, of another size each time, shows; the broken one never did.
        sendWhole(shown % 2 == 0 ? 32 : 48, shown % 2 == 0 ? 18 : 28);
        // The count equals shown only if no broken case added a frame. The case name is the
        // failure message.
        QVERIFY2(view.frameCount() == shown, broke.first);
    }
    // Detaches the view and leaves while server, view and engine are all alive.
    engine.setupRemoteVideo(nullptr, static_cast<int>(kMemberUid));
    engine.leave();
}

QTEST_GUILESS_MAIN(tst_RtcEngineVideo)
#include "tst_rtcenginevideo.moc"
