#include "MediaSignalRecorder.h"
#include "MediaTestKit.h"
#include "RecordingView.h"

#include "HYLiveVideoFrame.h"
#include "IHYLiveDeviceManager.h"
#include "RtcEngine.h"

#include "RtcStandInSeam.h"

#include <QtTest>

namespace {

const QString kChannel = QStringLiteral("video");
constexpr quint32 kTeacherUid = 3000000000u;
constexpr quint32 kStudentUid = 2002;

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
};

void tst_RtcEngineVideo::init()
{
    RtcStandInSeam::reset();
}

void tst_RtcEngineVideo::cleanup()
{
    RtcStandInSeam::reset();
}

void tst_RtcEngineVideo::cameraTestShowsTheCameraUpright_data()
{
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("renderMode");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("33x17, cpu view") << 0 << int(IHYLiveVideoView::RenderModeCpu) << QSize(33, 17);
    QTest::newRow("33x17 turned 90, cpu view") << 90 << int(IHYLiveVideoView::RenderModeCpu) << QSize(17, 33);
    QTest::newRow("33x17 turned 270, opengl view") << 270 << int(IHYLiveVideoView::RenderModeOpenGL) << QSize(17, 33);
}

void tst_RtcEngineVideo::cameraTestShowsTheCameraUpright()
{
    QFETCH(int, rotation);
    QFETCH(int, renderMode);
    QFETCH(QSize, shown);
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
    QCOMPARE(frame->pixelType, renderMode == IHYLiveVideoView::RenderModeCpu ? 1 : 0);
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
    student->setupRemoteVideo(&view, static_cast<int>(kTeacherUid));
    // The teacher's preview runs since the join; the default profile sends 320x180.
    QVERIFY(view.waitForFrames(2));
    QCOMPARE(QSize(view.lastFrame()->width, view.lastFrame()->height), QSize(320, 180));

    teacher->muteLocalVideo(true);
    QVERIFY(studentSignals.waitFor("onLiveDeviceMute") >= 0);
    QCOMPARE(studentSignals.named("onLiveDeviceMute").first().args,
             (QVariantList{QString::number(kTeacherUid), 3, true}));
    student->setupRemoteVideo(nullptr, static_cast<int>(kTeacherUid));
}

QTEST_GUILESS_MAIN(tst_RtcEngineVideo)
#include "tst_rtcenginevideo.moc"
