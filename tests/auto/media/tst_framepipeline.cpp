/*
 * Drives RtcFrameObserver the way the SDK would, through its capture and render callbacks, and
 * checks what a RecordingView receives on the render thread. The picture tests compare each
 * delivery with SdkI420Frame's libyuv references. Local frames are expected mirrored, every
 * delivered frame upright and unmirrored, CPU views are expected to get tight ARGB and OpenGL
 * views I420. The concurrency tests use the view's hold and release to park the render thread
 * inside onFrame while the test feeds frames, registers another view or clears the view. Other
 * tests inspect buffer reuse in the frame pool, the cover geometry, and the scaling of frames to a
 * view's shown size.
 */
#include "RecordingView.h"
#include "SdkI420Frame.h"

#include "HYCpuVideoRender.h"
#include "HYFramePool.h"
#include "HYLiveVideoFrame.h"
#include "HYVideoRenderThread.h"
#include "RtcFrameObserver.h"

#include <QPointer>
#include <QSemaphore>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

constexpr int kLocal = RtcFrameObserver::kLocalKey;
// Above INT_MAX, so keyOf's cast to int turns it into a negative key, -1294967296 with two's
// complement wrapping.
constexpr unsigned int kRemoteUid = 3000000000u;

// One frame layout: name labels the test rows, and the paddings are the bytes added past the
// picture in luma and chroma rows.
struct Size
{
    const char* name;
    int width;
    int height;
    int yPadding;
    int chromaPadding;
};

// Asymmetric frames: rows wider than the picture, odd sizes, the smallest.
const Size kSizes[] = {
    {"640x480 tight", 640, 480, 0, 0}, {"641x481 padded", 641, 481, 7, 3}, {"97x35 padded", 97, 35, 31, 1},
    {"2x3 padded", 2, 3, 5, 2},        {"1x1 padded", 1, 1, 3, 3},
};

// Feeds one frame as the SDK would: the local camera or the remote user.
void feed(RtcFrameObserver& observer, SdkI420Frame& frame, bool local)
{
    // The SDK structure points into frame's planes rather than copying them.
    auto videoFrame = frame.videoFrame();
    if (local)
        observer.onCaptureVideoFrame(videoFrame);
    else
        observer.onRenderVideoFrame(kRemoteUid, videoFrame);
}

int keyOf(bool local)
{
    // The registration key of a source: kLocal for the camera, the remote uid cast to int for the
    // other user.
    return local ? kLocal : static_cast<int>(kRemoteUid);
}

// Strict > keeps the first maximum in row-major order, so a tie resolves to the topmost, then
// leftmost pixel.
QPoint brightestPixel(const QImage& image)
{
    QPoint best;
    int bestValue = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int value = qGray(image.pixel(x, y));
            if (value > bestValue) {
                bestValue = value;
                best = QPoint(x, y);
            }
        }
    }
    return best;
}

// The centre of the bright part of a picture (grey over 128).
QPointF brightCentre(const QImage& image)
{
    double x = 0;
    double y = 0;
    int count = 0;
    for (int row = 0; row < image.height(); ++row) {
        for (int column = 0; column < image.width(); ++column) {
            if (qGray(image.pixel(column, row)) > 128) {
                x += column;
                y += row;
                ++count;
            }
        }
    }
    // With no bright pixel the result lies far outside any picture, so a distance check against it
    // fails.
    return count > 0 ? QPointF(x / count, y / count) : QPointF(-1000, -1000);
}

// A render thread whose loop is stopped between its check for a stop and its wait for a frame.
class StopRacingThread : public HYVideoRenderThread
{
public:
    QSemaphore checked;
    QSemaphore proceed;
    std::shared_ptr<HYLiveVideoFrame> frameAfterStop;

protected:
    // Replaces the render loop with one pass that pauses between the interruption check and
    // getFrame. checked tells the test that this point was reached; proceed lets the pass go on
    // after the test has stopped the thread.
    void run() override
    {
        if (isInterruptionRequested())
            return;
        checked.release();
        proceed.acquire();
        // If the stop was honoured, getFrame returns no frame instead of waiting for one.
        frameAfterStop = getFrame();
    }
};

} // namespace

// From the SDK's frame to the view: the copy, the render thread, the conversions and the queue.
class tst_FramePipeline : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deliveredFrameMatchesLibyuv_data();
    void deliveredFrameMatchesLibyuv();
    void cpuAndOpenGlViewsShowTheSamePicture_data();
    void cpuAndOpenGlViewsShowTheSamePicture();
    void pictureTurnsThenMirrors_data();
    void pictureTurnsThenMirrors();

    void slowViewGetsOnlyTheNewestFrames();
    void secondViewTakesOverTheSource();
    void clearedViewGetsNoFurtherFrame();
    void framesBeforeTheViewAreDropped();
    void renderThreadNeverMissesItsStop();
    void framesThatDescribeNoPictureAreDropped();

    void sourceReusesItsBuffers_data();
    void sourceReusesItsBuffers();
    void copiesReuseTheirBuffers();
    void frameOutlivesItsRenderThread();
    void poolKeepsFewBuffersOfTheRightSize();

    void coverSizeIsDrawnAsItIs_data();
    void coverSizeIsDrawnAsItIs();
    void largeFramesComeScaledToTheShownSize_data();
    void largeFramesComeScaledToTheShownSize();
};

// 5 sizes × 4 rotations × 2 sources × 2 view modes give 80 rows.
void tst_FramePipeline::deliveredFrameMatchesLibyuv_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("yPadding");
    QTest::addColumn<int>("chromaPadding");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("renderMode");
    for (const Size& size : kSizes) {
        for (int rotation : {0, 90, 180, 270}) {
            for (bool local : {true, false}) {
                for (int mode : {int(IHYLiveVideoView::RenderModeCpu), int(IHYLiveVideoView::RenderModeOpenGL)}) {
                    QTest::addRow("%s, rotation %d, %s, %s view", size.name, rotation, local ? "local" : "remote",
                                  mode == IHYLiveVideoView::RenderModeCpu ? "cpu" : "opengl")
                        << size.width << size.height << size.yPadding << size.chromaPadding << rotation << local
                        << mode;
                }
            }
        }
    }
}

void tst_FramePipeline::deliveredFrameMatchesLibyuv()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, yPadding);
    QFETCH(int, chromaPadding);
    QFETCH(int, rotation);
    QFETCH(bool, local);
    QFETCH(int, renderMode);

    SdkI420Frame frame(width, height, yPadding, chromaPadding, rotation);
    RecordingView view(renderMode);
    RtcFrameObserver observer;
    observer.registVideoRender(&view, keyOf(local));
    feed(observer, frame, local);
    QVERIFY(view.waitForFrames(1));
    const auto delivered = view.lastFrame();
    QVERIFY(delivered);
    QString why;
    if (renderMode == IHYLiveVideoView::RenderModeCpu) {
        // Local frames are expected mirrored, so local doubles as the mirror flag; the CPU view
        // must get tight ARGB rows with a stride of width × 4.
        QVERIFY2(sameArgb(*delivered, frame.referenceArgb(local), &why), qPrintable(why));
        QCOMPARE(delivered->strides.at(0), delivered->width * 4);
    } else {
        int w = 0;
        int h = 0;
        const auto planes = frame.referenceI420(local, &w, &h);
        QVERIFY2(sameI420(*delivered, planes, w, h, &why), qPrintable(why));
    }
    // The pipeline applies the turn and the flip itself, so the delivered frame reports neither.
    QCOMPARE(delivered->rotation, 0);
    QVERIFY(!delivered->mirror);
    // Unregisters before the view and the observer go out of scope.
    observer.registVideoRender(nullptr, keyOf(local));
}

void tst_FramePipeline::cpuAndOpenGlViewsShowTheSamePicture_data()
{
    QTest::addColumn<int>("rotation");
    QTest::addColumn<bool>("local");
    for (int rotation : {0, 90, 180, 270}) {
        for (bool local : {true, false})
            QTest::addRow("rotation %d, %s", rotation, local ? "local" : "remote") << rotation << local;
    }
}

void tst_FramePipeline::cpuAndOpenGlViewsShowTheSamePicture()
{
    QFETCH(int, rotation);
    QFETCH(bool, local);
    // Even sizes: 4:2:0 chroma then follows every turn and flip exactly, whatever the order.
    SdkI420Frame frame(64, 36, 8, 4, rotation);
    RecordingView cpu(IHYLiveVideoView::RenderModeCpu);
    RecordingView gl(IHYLiveVideoView::RenderModeOpenGL);
    RtcFrameObserver observer;
    observer.registVideoRender(&cpu, keyOf(local));
    feed(observer, frame, local);
    QVERIFY(cpu.waitForFrames(1));
    // Registering gl under the same key replaces cpu, so the second frame goes to gl. The two
    // pictures must then agree byte for byte once gl's I420 is converted through libyuv.
    observer.registVideoRender(&gl, keyOf(local));
    feed(observer, frame, local);
    QVERIFY(gl.waitForFrames(1));
    QString why;
    QVERIFY2(sameArgb(*cpu.lastFrame(), argbOfI420(*gl.lastFrame()), &why), qPrintable(why));
}

void tst_FramePipeline::pictureTurnsThenMirrors_data()
{
    QTest::addColumn<int>("rotation");
    QTest::addColumn<bool>("local");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("spot");
    // An 8x6 picture with one bright sample at (1, 2): turned clockwise, then (for the own camera)
    // flipped left to right as a mirror shows it.
    QTest::newRow("remote, rotation 0") << 0 << false << QSize(8, 6) << QPoint(1, 2);
    // For rotation 90, a clockwise quarter turn of the 8x6 picture maps (x, y) to (h − 1 − y, x) =
    // (6 − 1 − 2, 1) = (3, 1) in a 6x8 picture; the local row then mirrors x to 6 − 1 − 3 = 2,
    // giving (2, 1).
    QTest::newRow("remote, rotation 90") << 90 << false << QSize(6, 8) << QPoint(3, 1);
    QTest::newRow("remote, rotation 180") << 180 << false << QSize(8, 6) << QPoint(6, 3);
    // Rotation 270 maps (x, y) to (y, w − 1 − x) = (2, 8 − 1 − 1) = (2, 6).
    QTest::newRow("remote, rotation 270") << 270 << false << QSize(6, 8) << QPoint(2, 6);
    QTest::newRow("local, rotation 0") << 0 << true << QSize(8, 6) << QPoint(6, 2);
    QTest::newRow("local, rotation 90") << 90 << true << QSize(6, 8) << QPoint(2, 1);
    QTest::newRow("local, rotation 180") << 180 << true << QSize(8, 6) << QPoint(1, 3);
    QTest::newRow("local, rotation 270") << 270 << true << QSize(6, 8) << QPoint(3, 6);
}

void tst_FramePipeline::pictureTurnsThenMirrors()
{
    QFETCH(int, rotation);
    QFETCH(bool, local);
    QFETCH(QSize, size);
    QFETCH(QPoint, spot);
    SdkI420Frame frame(8, 6, 2, 2, rotation);
    // Dark luma 16 and neutral chroma 128 everywhere, with one sample at 235, so after conversion
    // the brightest pixel is the only bright one.
    frame.fillLuma(16);
    frame.fillChroma(128, 128);
    frame.setLuma(1, 2, 235);
    for (int mode : {int(IHYLiveVideoView::RenderModeCpu), int(IHYLiveVideoView::RenderModeOpenGL)}) {
        // A fresh view and observer for each mode, so nothing from the CPU run carries into the
        // OpenGL run.
        RecordingView view(mode);
        RtcFrameObserver observer;
        observer.registVideoRender(&view, keyOf(local));
        feed(observer, frame, local);
        QVERIFY(view.waitForFrames(1));
        const auto delivered = view.lastFrame();
        // The CPU frame's single ARGB plane is wrapped without copying; the OpenGL frame's I420 is
        // converted.
        const QImage picture = mode == IHYLiveVideoView::RenderModeCpu
                                   ? QImage(delivered->planes[0], delivered->width, delivered->height,
                                            delivered->strides[0], QImage::Format_ARGB32)
                                   : argbOfI420(*delivered);
        QCOMPARE(picture.size(), size);
        QCOMPARE(brightestPixel(picture), spot);
    }
}

void tst_FramePipeline::slowViewGetsOnlyTheNewestFrames()
{
    RecordingView view;
    RtcFrameObserver observer;
    observer.registVideoRender(&view, kLocal);
    // Held before the first frame, so that frame parks the render thread in onFrame and the next
    // nine pile up behind it.
    view.hold();
    // Frames told apart by their width.
    std::vector<std::unique_ptr<SdkI420Frame>> frames;
    for (int i = 0; i < 10; ++i)
        frames.push_back(std::make_unique<SdkI420Frame>(10 + i, 4, 0, 0, 0));
    feed(observer, *frames[0], true);
    QVERIFY(view.waitUntilBlocked());
    for (int i = 1; i < 10; ++i)
        feed(observer, *frames[size_t(i)], true);
    view.release();
    // The last frame fed is the last one shown; once it arrived nothing else can.
    QTRY_VERIFY(view.lastFrame() && view.lastFrame()->width == 19);
    // The parked frame plus a full queue. Every frame beyond kMaxQueuedFrames was dropped, and
    // since width 19 still arrived last, the dropped frames were the older ones.
    QCOMPARE(view.frameCount(), 1 + HYVideoRenderThread::kMaxQueuedFrames);
    observer.registVideoRender(nullptr, kLocal);
}

void tst_FramePipeline::secondViewTakesOverTheSource()
{
    SdkI420Frame frame(16, 8, 4, 2, 0);
    SdkI420Frame last(18, 8, 4, 2, 0);
    RecordingView first;
    RecordingView second;
    RtcFrameObserver observer;
    observer.registVideoRender(&first, keyOf(false));
    feed(observer, frame, false);
    QVERIFY(first.waitForFrames(1));
    observer.registVideoRender(&second, keyOf(false));
    // Retired right after the takeover: any frame the first view records from here on counts as a
    // delivery to a detached view.
    first.retire();
    for (int i = 0; i < 5; ++i)
        feed(observer, frame, false);
    // The last frame has a different size and marks the end: once the second view shows width 18,
    // the frames fed before it have passed.
    feed(observer, last, false);
    QTRY_VERIFY(second.lastFrame() && second.lastFrame()->width == 18);
    QCOMPARE(first.framesAfterRetired(), 0);
    observer.registVideoRender(nullptr, keyOf(false));
}

void tst_FramePipeline::clearedViewGetsNoFurtherFrame()
{
    SdkI420Frame frame(16, 8, 4, 2, 90);
    auto first = std::make_unique<RecordingView>();
    RecordingView second;
    RtcFrameObserver observer;
    observer.registVideoRender(first.get(), kLocal);
    feed(observer, frame, true);
    QVERIFY(first->waitForFrames(1));
    // A frame is being delivered while the view is cleared.
    first->hold();
    feed(observer, frame, true);
    QVERIFY(first->waitUntilBlocked());
    // The clear runs on a thread of its own, so the main thread stays free to release the parked
    // delivery while the clear is under way; the 10-second wait then checks that the clear
    // returns.
    QThread* clearing = QThread::create([&] { observer.registVideoRender(nullptr, kLocal); });
    clearing->start();
    first->release();
    QVERIFY(clearing->wait(10000));
    delete clearing;
    // retire comes only after the clear has returned, so any later frame counts against the first
    // view.
    first->retire();
    // Deleted as soon as the call returned: a later delivery would touch freed memory.
    first.reset();
    // The key must still work after the clear: a new view registered under it gets frames.
    observer.registVideoRender(&second, kLocal);
    feed(observer, frame, true);
    QVERIFY(second.waitForFrames(1));
    observer.registVideoRender(nullptr, kLocal);
}

void tst_FramePipeline::framesBeforeTheViewAreDropped()
{
    SdkI420Frame early(20, 10, 0, 0, 0);
    SdkI420Frame late(30, 10, 0, 0, 0);
    RecordingView view;
    RtcFrameObserver observer;
    // No view is registered yet. The count of 1 and the width of 30 show this frame was not kept
    // for the view registered later.
    feed(observer, early, false);
    observer.registVideoRender(&view, keyOf(false));
    feed(observer, late, false);
    QVERIFY(view.waitForFrames(1));
    QCOMPARE(view.lastFrame()->width, 30);
    QCOMPARE(view.frameCount(), 1);
    // Clearing a source that has no thread changes nothing.
    observer.registVideoRender(nullptr, 12345);
    observer.registVideoRender(nullptr, keyOf(false));
    // A second clear of the same key finds nothing registered and must change nothing.
    observer.registVideoRender(nullptr, keyOf(false));
}

void tst_FramePipeline::renderThreadNeverMissesItsStop()
{
    // The stop comes right between the loop's check and its wait for a frame.
    QPointer<StopRacingThread> thread = new StopRacingThread();
    thread->start();
    // Up to ten seconds for the thread to reach the point between its check and its wait.
    QVERIFY(thread->checked.tryAcquire(1, 10000));
    // clear is the stop under test, issued while run is held between the two semaphores.
    thread->clear();
    thread->proceed.release();
    const bool ended = thread->wait(5000);
    if (!ended) {
        // Free it, so the failure does not hang the suite.
        thread->addFrame(std::make_shared<HYLiveVideoFrame>());
        thread->wait();
    }
    QVERIFY2(ended, "the thread kept waiting for a frame after it was stopped");
    QVERIFY(thread->frameAfterStop == nullptr);
    // The test expects the thread object to be deleted after it finishes; the QPointer turns null
    // when that happens.
    QTRY_VERIFY(thread.isNull());
}

void tst_FramePipeline::framesThatDescribeNoPictureAreDropped()
{
    SdkI420Frame frame(16, 8, 0, 0, 0);
    RecordingView view;
    RtcFrameObserver observer;
    observer.registVideoRender(&view, kLocal);
    auto narrow = frame.videoFrame();
    narrow.uStride = 7; // narrower than the 8 chroma samples of a row
    observer.onCaptureVideoFrame(narrow);
    auto empty = frame.videoFrame();
    empty.width = 0;
    observer.onCaptureVideoFrame(empty);
    auto missing = frame.videoFrame();
    missing.vBuffer = nullptr;
    observer.onCaptureVideoFrame(missing);
    // A valid frame of another width: once it arrives, a count of 1 shows that none of the three
    // broken frames was delivered.
    SdkI420Frame good(24, 8, 0, 0, 0);
    feed(observer, good, true);
    QVERIFY(view.waitForFrames(1));
    QCOMPARE(view.lastFrame()->width, 24);
    QCOMPARE(view.frameCount(), 1);
    observer.registVideoRender(nullptr, kLocal);
}

void tst_FramePipeline::sourceReusesItsBuffers_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("renderMode");
    QTest::addColumn<QVector<QSize>>("sizes");
    // Eight frames of one size, against eight whose sizes change back and forth, including 66x38,
    // which matches no other.
    const QVector<QSize> steady(8, QSize(64, 36));
    const QVector<QSize> changing = {QSize(64, 36), QSize(32, 18), QSize(66, 38), QSize(64, 36),
                                     QSize(32, 18), QSize(32, 18), QSize(64, 36), QSize(64, 36)};
    QTest::newRow("remote, cpu view") << false << 0 << int(IHYLiveVideoView::RenderModeCpu) << steady;
    QTest::newRow("local (mirrored), cpu view") << true << 0 << int(IHYLiveVideoView::RenderModeCpu) << steady;
    QTest::newRow("remote, rotation 90, cpu view") << false << 90 << int(IHYLiveVideoView::RenderModeCpu) << steady;
    QTest::newRow("local, rotation 270, opengl view")
        << true << 270 << int(IHYLiveVideoView::RenderModeOpenGL) << steady;
    QTest::newRow("remote, size changes, cpu view") << false << 0 << int(IHYLiveVideoView::RenderModeCpu) << changing;
    QTest::newRow("local, size changes, opengl view")
        << true << 90 << int(IHYLiveVideoView::RenderModeOpenGL) << changing;
}

void tst_FramePipeline::sourceReusesItsBuffers()
{
    QFETCH(bool, local);
    QFETCH(int, rotation);
    QFETCH(int, renderMode);
    QFETCH(QVector<QSize>, sizes);
    RecordingView view(renderMode);
    RtcFrameObserver observer;
    observer.registVideoRender(&view, keyOf(local));
    // A frame held after the view has moved on (as a paint in progress holds one) must stay as it
    // was delivered, whatever the buffers are reused for meanwhile.
    RecordingView::FramePtr held;
    QImage heldPicture;
    for (int i = 0; i < sizes.size(); ++i) {
        // The paddings i % 3 and i % 2 and the seed i + 1 change the layout and the content each
        // round, so a delivery built from a stale or reused buffer shows as a mismatch. Waiting
        // for the running count i + 1 feeds one frame at a time, so the queue drops none.
        SdkI420Frame frame(sizes.at(i).width(), sizes.at(i).height(), i % 3, i % 2, rotation, i + 1);
        feed(observer, frame, local);
        QVERIFY(view.waitForFrames(i + 1));
        const auto delivered = view.lastFrame();
        QString why;
        if (renderMode == IHYLiveVideoView::RenderModeCpu) {
            QVERIFY2(sameArgb(*delivered, frame.referenceArgb(local), &why), qPrintable(QString::number(i) + why));
        } else {
            int w = 0;
            int h = 0;
            const auto planes = frame.referenceI420(local, &w, &h);
            QVERIFY2(sameI420(*delivered, planes, w, h, &why), qPrintable(QString::number(i) + why));
        }
        // The third delivery is kept while five more follow, which may reuse buffers, and it is
        // compared again at the end. Only CPU deliveries get that later check, since heldPicture
        // stays null for OpenGL.
        if (i == 2) {
            held = delivered;
            heldPicture = renderMode == IHYLiveVideoView::RenderModeCpu ? frame.referenceArgb(local) : QImage();
        }
    }
    // The pool is reached through the last delivered frame.
    QVERIFY(view.lastFrame()->pool);
    QVERIFY2(view.lastFrame()->pool->reusedBuffers() > 0, "every conversion took a fresh buffer");
    QString why;
    if (!heldPicture.isNull())
        QVERIFY2(sameArgb(*held, heldPicture, &why), qPrintable(why));
    observer.registVideoRender(nullptr, keyOf(local));
}

void tst_FramePipeline::copiesReuseTheirBuffers()
{
    // A pool that keeps as many free buffers as the render thread keeps for copies.
    const std::shared_ptr<HYFramePool> pool = HYFramePool::create(HYVideoRenderThread::kFreeCopyBuffers);
    SdkI420Frame first(41, 23, 3, 1, 0, 1);
    SdkI420Frame second(41, 23, 3, 1, 0, 2);
    auto firstSdk = first.videoFrame();
    // The flag passed to convYUVFrame carries through to convYuvToARGB's mirroring, as the
    // references with false and then true show.
    auto copy = RtcFrameObserver::convYUVFrame(firstSdk, false, pool.get());
    QVERIFY(copy);
    QString why;
    QVERIFY2(sameArgb(*HYVideoRenderThread::convYuvToARGB(copy), first.referenceArgb(false), &why), qPrintable(why));
    // The plane pointers are recorded before the copy is released, to compare them with the next
    // copy's.
    const QVector<unsigned char*> firstPlanes = copy->planes;
    copy.reset();
    auto secondSdk = second.videoFrame();
    copy = RtcFrameObserver::convYUVFrame(secondSdk, true, pool.get());
    QVERIFY(copy);
    // Same 41x23 layout, so the three planes of the released copy come back: three reuses, and the
    // same pointers in any order.
    QCOMPARE(pool->reusedBuffers(), 3L);
    QVERIFY(std::is_permutation(firstPlanes.begin(), firstPlanes.end(), copy->planes.begin()));
    QVERIFY2(sameArgb(*HYVideoRenderThread::convYuvToARGB(copy), second.referenceArgb(true), &why), qPrintable(why));
}

void tst_FramePipeline::frameOutlivesItsRenderThread()
{
    // The view still shows the last frame when the whole pipeline is gone; its buffers go back to
    // a pool that must still be there.
    SdkI420Frame frame(32, 18, 2, 2, 0);
    RecordingView view;
    {
        RtcFrameObserver observer;
        observer.registVideoRender(&view, kLocal);
        // Three frames, each one awaited, so the view's last frame comes from a finished delivery
        // before the observer is destroyed.
        for (int i = 1; i <= 3; ++i) {
            feed(observer, frame, true);
            QVERIFY(view.waitForFrames(i));
        }
        observer.registVideoRender(nullptr, kLocal);
    }
    QVERIFY(view.lastFrame());
    QString why;
    // A local frame, so it is compared with the mirrored reference.
    QVERIFY2(sameArgb(*view.lastFrame(), frame.referenceArgb(true), &why), qPrintable(why));
    // Dropping the view's reference releases the last frame's buffers.
    view.clear();
    QVERIFY(!view.lastFrame());
}

void tst_FramePipeline::poolKeepsFewBuffersOfTheRightSize()
{
    // A pool that keeps at most three free buffers.
    const std::shared_ptr<HYFramePool> pool = HYFramePool::create(3);
    std::vector<std::shared_ptr<HYLiveVideoFrame>> frames;
    // 16x8 ARGB, where 64 is 16 × 4 bytes per row.
    for (int i = 0; i < 8; ++i)
        frames.push_back(HYFramePool::frame(pool.get(), 16, 8, HYLiveVideoFrame::ARGB, {64}, {8}));
    frames.clear();
    // Eight frames released, but only three buffers kept.
    QCOMPARE(pool->freeBuffers(), 3);
    // A frame of another size never gets a kept buffer, which would be too small or too large.
    auto other = HYFramePool::frame(pool.get(), 17, 8, HYLiveVideoFrame::ARGB, {68}, {8});
    QCOMPARE(pool->reusedBuffers(), 0L);
    // The matching size takes one of the three kept buffers.
    auto same = HYFramePool::frame(pool.get(), 16, 8, HYLiveVideoFrame::ARGB, {64}, {8});
    QCOMPARE(pool->reusedBuffers(), 1L);
    // Frames of the new size only from now on: they take the place of the old size's buffers.
    same.reset();
    other.reset();
    for (int i = 0; i < 4; ++i)
        frames.push_back(HYFramePool::frame(pool.get(), 17, 8, HYLiveVideoFrame::ARGB, {68}, {8}));
    frames.clear();
    // After four 17-wide frames are released, three buffers are kept again; the next three frames
    // all reuse, so every kept buffer is of the new size.
    QCOMPARE(pool->freeBuffers(), 3);
    const long reused = pool->reusedBuffers();
    for (int i = 0; i < 3; ++i)
        frames.push_back(HYFramePool::frame(pool.get(), 17, 8, HYLiveVideoFrame::ARGB, {68}, {8}));
    QCOMPARE(pool->reusedBuffers(), reused + 3);
}

void tst_FramePipeline::coverSizeIsDrawnAsItIs_data()
{
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("cover");
    // The cover scale is the larger of the two ratios: 200/640 = 0.3125 and 200/480 ≈ 0.417, so
    // 640x480 becomes 266.7x200, rounded to 267x200.
    QTest::newRow("640x480 in 200x200") << QSize(200, 200) << QSize(640, 480) << QSize(267, 200);
    QTest::newRow("640x360 in a 408x306 tile") << QSize(408, 306) << QSize(640, 360) << QSize(544, 306);
    QTest::newRow("640x480 in 320x240") << QSize(320, 240) << QSize(640, 480) << QSize(320, 240);
    // An upright picture: 408/360 ≈ 1.133 beats 306/640, so 640 × 1.133 ≈ 725.3 rounds to 725.
    QTest::newRow("upright 360x640 in 408x306") << QSize(408, 306) << QSize(360, 640) << QSize(408, 725);
    QTest::newRow("odd 641x481 in 199x151") << QSize(199, 151) << QSize(641, 481) << QSize(201, 151);
    // A scale of 3 gives 3x3: coverSize enlarges small pictures.
    QTest::newRow("1x1 in 3x2") << QSize(3, 2) << QSize(1, 1) << QSize(3, 3);
}

void tst_FramePipeline::coverSizeIsDrawnAsItIs()
{
    QFETCH(QSize, shown);
    QFETCH(QSize, picture);
    QFETCH(QSize, cover);
    QCOMPARE(HYVideoRenderThread::coverSize(shown, picture), cover);
    // A picture of that size is drawn without scaling, centred.
    const QRect drawn = HYCpuVideoRender::pictureRect(shown, cover);
    QCOMPARE(drawn.size(), cover);
    // Covering means the centred rectangle spans the whole shown area.
    QVERIFY(drawn.contains(QRect(QPoint(), shown)));
}

void tst_FramePipeline::largeFramesComeScaledToTheShownSize_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("renderMode");
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<QSize>("delivered");
    const int cpu = IHYLiveVideoView::RenderModeCpu;
    const int gl = IHYLiveVideoView::RenderModeOpenGL;
    // For CPU views the delivered size follows coverSize: 640x480 into 200x200 arrives as 267x200.
    QTest::newRow("remote into 200x200") << false << 0 << cpu << QSize(200, 200) << QSize(267, 200);
    QTest::newRow("local (mirrored) into 160x120") << true << 0 << cpu << QSize(160, 120) << QSize(160, 120);
    QTest::newRow("remote, rotation 90, into 120x160") << false << 90 << cpu << QSize(120, 160) << QSize(120, 160);
    // After rotation 270 the picture is 480x640. Covering 150x100 takes the larger ratio, 150/480
    // = 0.3125, which gives 150x200.
    QTest::newRow("local, rotation 270, into 150x100") << true << 270 << cpu << QSize(150, 100) << QSize(150, 200);
    // Frames are not enlarged: a view larger than the frame gets the full 640x480.
    QTest::newRow("view larger than the frame") << false << 0 << cpu << QSize(1280, 960) << QSize(640, 480);
    QTest::newRow("view as large as the frame") << false << 0 << cpu << QSize(640, 480) << QSize(640, 480);
    // OpenGL views get the frame at full size, whatever their shown size.
    QTest::newRow("opengl view, not scaled") << false << 0 << gl << QSize(200, 200) << QSize(640, 480);
}

void tst_FramePipeline::largeFramesComeScaledToTheShownSize()
{
    QFETCH(bool, local);
    QFETCH(int, rotation);
    QFETCH(int, renderMode);
    QFETCH(QSize, shown);
    QFETCH(QSize, delivered);
    // A dark 640x480 picture with a bright square: where the square lands tells the geometry.
    SdkI420Frame frame(640, 480, 8, 4, rotation);
    frame.fillLuma(16);
    frame.fillChroma(128, 128);
    // The square spans x 40..119 and y 60..139, so at full size its centre is (79.5, 99.5).
    const QRect square(40, 60, 80, 80);
    for (int y = square.top(); y <= square.bottom(); ++y) {
        for (int x = square.left(); x <= square.right(); ++x)
            frame.setLuma(x, y, 235);
    }
    RecordingView view(renderMode);
    view.setShownSize(shown);
    RtcFrameObserver observer;
    observer.registVideoRender(&view, keyOf(local));
    feed(observer, frame, local);
    QVERIFY(view.waitForFrames(1));
    const auto got = view.lastFrame();
    // Rotation and mirroring are applied before delivery, so the size already reflects any quarter
    // turn.
    QCOMPARE(QSize(got->width, got->height), delivered);
    QCOMPARE(got->rotation, 0);
    QVERIFY(!got->mirror);

    // The whole picture, upright and mirrored as the view shows it, at the delivered size: its square's
    // centre where the full-size picture's lands once scaled, within a pixel or two of filtering.
    const QImage full = frame.referenceArgb(local);
    const QImage shrunk = renderMode == IHYLiveVideoView::RenderModeCpu
                              ? QImage(got->planes[0], got->width, got->height, got->strides[0], QImage::Format_RGB32)
                              : argbOfI420(*got);
    // The reference is scaled to the delivered size while ignoring aspect, so both centres are
    // measured in the same coordinates.
    const QPointF expected = brightCentre(full.scaled(delivered, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    const QPointF found = brightCentre(shrunk);
    // A Manhattan distance of 2 pixels allows for differences between the filters.
    QVERIFY2((found - expected).manhattanLength() <= 2.0, qPrintable(QStringLiteral("bright at %1,%2, expected %3,%4")
                                                                         .arg(found.x())
                                                                         .arg(found.y())
                                                                         .arg(expected.x())
                                                                         .arg(expected.y())));
    observer.registVideoRender(nullptr, keyOf(local));
}

// No GUI application is created; qWaitFor and the QTRY_ macros still run a core event loop.
QTEST_GUILESS_MAIN(tst_FramePipeline)
#include "tst_framepipeline.moc"
