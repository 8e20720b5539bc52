/*
 * Tests HYCpuVideoRender by feeding it frames built here and checking the pixels it paints, either
 * offscreen through QWidget::render or inside a shown window. The helpers build ARGB or RGB24
 * frames in malloc'd planes with a chosen stride and a per-pixel colour. painted() renders over a
 * transparent image, so any pixel the view leaves unpainted keeps alpha 0. near() compares colours
 * with a tolerance for smoothing. CountingView counts the view's timer events (its looks for a new
 * frame) and its paint events, so tests can wait a given number of looks and then compare paint
 * counts exactly.
 */
#include "HYCpuVideoRender.h"
#include "HYLiveVideoFrame.h"
#include "HYOpenGLVideoRender.h"
#include "HYVideoRender.h"
#include "PaintCounter.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtTest>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

using ViewChange = std::function<void(HYCpuVideoRender&)>;
Q_DECLARE_METATYPE(ViewChange)

namespace {

using FramePtr = std::shared_ptr<HYLiveVideoFrame>;

// An ARGB frame of width x height whose pixel (x, y) is colour(x, y), rows stride bytes apart.
FramePtr argbFrame(int width, int height, const std::function<QRgb(int, int)>& colour, int extraBytes = 0)
{
    auto frame = std::make_shared<HYLiveVideoFrame>();
    frame->width = width;
    frame->height = height;
    frame->pixelType = HYLiveVideoFrame::ARGB;
    // With extraBytes each row is padded, e.g. width 16 with 24 extra gives 16 * 4 + 24 = 88 bytes
    // a row.
    const int stride = width * 4 + extraBytes;
    frame->strides = {stride};
    auto* plane = static_cast<unsigned char*>(std::malloc(size_t(stride) * size_t(height)));
    for (int y = 0; y < height; ++y) {
        // Each row starts at y * stride, so only the first width pixels of a row are written and
        // any padding after them is never set.
        auto* row = reinterpret_cast<QRgb*>(plane + size_t(y) * size_t(stride));
        for (int x = 0; x < width; ++x)
            row[x] = colour(x, y);
    }
    frame->planes = {plane};
    return frame;
}

// An RGB24 frame of one colour whose rows are exactly 3 x width bytes (not 32-bit aligned).
FramePtr rgb24Frame(int width, int height, QRgb colour)
{
    auto frame = std::make_shared<HYLiveVideoFrame>();
    frame->width = width;
    frame->height = height;
    frame->pixelType = HYLiveVideoFrame::RGB24;
    frame->strides = {width * 3};
    // Packed without padding: a 5x3 frame takes 15 bytes a row, 45 in all, and pixel i sits at
    // byte 3 * i.
    auto* plane = static_cast<unsigned char*>(std::malloc(size_t(width) * 3 * size_t(height)));
    for (int i = 0; i < width * height; ++i) {
        plane[i * 3] = uchar(qRed(colour));
        plane[i * 3 + 1] = uchar(qGreen(colour));
        plane[i * 3 + 2] = uchar(qBlue(colour));
    }
    frame->planes = {plane};
    return frame;
}

FramePtr uniform(QRgb colour)
{
    // A 64x48 ARGB frame of one colour, for tests where only the colour matters.
    return argbFrame(64, 48, [colour](int, int) { return colour; });
}

// What the widget paints over a transparent background.
QImage painted(QWidget& widget)
{
    // Filled transparent so that corners and muted or empty views read alpha 0, whatever the view
    // does not paint.
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool near(QRgb a, QRgb b, int tolerance = 6)
{
    // All four channels, alpha included, must lie within tolerance; the default of 6 absorbs
    // rounding from smooth scaling.
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

// A CPU view that counts its looks for a new frame and its paints.
class CountingView : public HYCpuVideoRender
{
public:
    explicit CountingView(QWidget* parent) : HYCpuVideoRender(parent) {}
    int looks = 0;
    int paints = 0;

protected:
    // Each timer event counts as one look for a new frame.
    void timerEvent(QTimerEvent* event) override
    {
        ++looks;
        HYCpuVideoRender::timerEvent(event);
    }
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        HYCpuVideoRender::paintEvent(event);
    }
};

// The colours are far enough apart that near() with tolerance 40 still tells them apart.
const QRgb kRed = qRgb(220, 0, 0);
const QRgb kBlue = qRgb(0, 0, 220);
const QRgb kGreen = qRgb(0, 200, 0);
const QRgb kYellow = qRgb(230, 230, 0);

// Shows window and hands view (shown in it) a frame of colour; true once the view has painted it.
bool showWithFrame(QWidget& window, CountingView& view, QRgb colour)
{
    window.show();
    // Waits first for the paint caused by exposing the window, so the count taken next excludes
    // it; false if any wait runs out.
    if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([&] { return view.paints > 0; }))
        return false;
    const int exposed = view.paints;
    view.onFrame(uniform(colour));
    // True only once a paint after the exposure one has happened, i.e. the frame was drawn.
    return QTest::qWaitFor([&] { return view.paints > exposed; });
}

} // namespace

// The CPU view's pixels, painted offscreen.
class tst_HYCpuVideoRender : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void frameFillsViewAndOverflowIsCut();
    void cornersAreRounded();
    void transparentWithoutPicture_data();
    void transparentWithoutPicture();
    void unmutingShowsTheHeldFrame();
    void rgb24RowsAreReadAtTheirStride();
    void paddedArgbRowsAreReadAtTheirStride();
    void cpuHolderForwardsAndFollowsItsSize();
    void holderWithoutOpenGlUsesCpu();

    void repaintsOnlyWhenSomethingNewCame_data();
    void repaintsOnlyWhenSomethingNewCame();
    void newFrameRepaintsTheViewAlone_data();
    void newFrameRepaintsTheViewAlone();
    void viewHoldsTheFrameItself();
    void coveringFrameIsDrawnAsItIs();
    void shownViewPaintsWhatTheRoundedOutlineClips_data();
    void shownViewPaintsWhatTheRoundedOutlineClips();
};

void tst_HYCpuVideoRender::frameFillsViewAndOverflowIsCut()
{
    // 640x480 into 200x200: drawn 266x200 at left -33. Source columns below 79 and from 560 on
    // fall outside; the red/blue border at column 320 lands at x = 100.
    HYCpuVideoRender view(nullptr);
    view.resize(200, 200);
    // 1 is the render mode the CPU view reports; the holder tests expect the same value for the
    // CPU path.
    QCOMPARE(view.getRenderMode(), 1);
    view.onFrame(argbFrame(640, 480, [](int x, int) {
        return x < 70 ? kGreen : x < 320 ? kRed : x < 570 ? kBlue : kYellow;
    }));
    const QImage image = painted(view);
    for (int y = 10; y < 190; y += 30) {
        QVERIFY(near(image.pixel(10, y), kRed));
        // Column 320 lands at x = 100, so 97 and 104 keep three or four pixels of room on each
        // side for the smoothed border.
        QVERIFY(near(image.pixel(97, y), kRed));
        QVERIFY(near(image.pixel(104, y), kBlue));
        QVERIFY(near(image.pixel(189, y), kBlue));
    }
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 200; ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Tolerance 40 also catches a smoothed mix that is mostly green or yellow, so none of
            // those columns may leak in even at the edges.
            QVERIFY2(!near(pixel, kGreen, 40) && !near(pixel, kYellow, 40),
                     qPrintable(QStringLiteral("cut-off colour at %1,%2").arg(x).arg(y)));
        }
    }
}

void tst_HYCpuVideoRender::cornersAreRounded()
{
    HYCpuVideoRender view(nullptr);
    view.resize(120, 90);
    view.onFrame(uniform(kRed));
    const QImage image = painted(view);
    // Corner pixels lie outside the rounded outline and stay fully transparent.
    for (const QPoint corner : {QPoint(0, 0), QPoint(119, 0), QPoint(0, 89), QPoint(119, 89)})
        QCOMPARE(qAlpha(image.pixel(corner)), 0);
    // (8, 8) is just inside the curve, and the edge midpoints lie on the straight sides of the
    // outline, so all are painted.
    for (const QPoint inside : {QPoint(8, 8), QPoint(60, 0), QPoint(0, 45), QPoint(111, 81)})
        QVERIFY(near(image.pixel(inside), kRed));
}

void tst_HYCpuVideoRender::transparentWithoutPicture_data()
{
    QTest::addColumn<ViewChange>("change");
    // Each row leaves the view with nothing to show; an I420 frame is treated like no frame here,
    // since the CPU view paints nothing for it.
    QTest::newRow("no frame yet") << ViewChange([](HYCpuVideoRender&) {});
    QTest::newRow("muted") << ViewChange([](HYCpuVideoRender& v) {
        v.onFrame(uniform(kRed));
        v.muteVideo(true);
    });
    QTest::newRow("cleared") << ViewChange([](HYCpuVideoRender& v) {
        v.onFrame(uniform(kRed));
        v.clear();
    });
    QTest::newRow("I420 frame") << ViewChange([](HYCpuVideoRender& v) {
        auto frame = uniform(kRed);
        frame->pixelType = HYLiveVideoFrame::I420;
        v.onFrame(frame);
    });
    QTest::newRow("null frame") << ViewChange([](HYCpuVideoRender& v) { v.onFrame(nullptr); });
}

void tst_HYCpuVideoRender::transparentWithoutPicture()
{
    QFETCH(ViewChange, change);
    HYCpuVideoRender view(nullptr);
    view.resize(100, 80);
    change(view);
    const QImage image = painted(view);
    // Whatever lies beneath shows through the whole inside.
    for (int y = 1; y < 80; y += 7) {
        for (int x = 1; x < 100; x += 7)
            QCOMPARE(qAlpha(image.pixel(x, y)), 0);
    }
}

void tst_HYCpuVideoRender::unmutingShowsTheHeldFrame()
{
    HYCpuVideoRender view(nullptr);
    view.resize(100, 80);
    view.onFrame(uniform(kBlue));
    view.muteVideo(true);
    // Muting hides the held frame without dropping it.
    QCOMPARE(qAlpha(painted(view).pixel(50, 40)), 0);
    // Unmuting shows the same frame again with no new onFrame call.
    view.muteVideo(false);
    QVERIFY(near(painted(view).pixel(50, 40), kBlue));
}

void tst_HYCpuVideoRender::rgb24RowsAreReadAtTheirStride()
{
    HYCpuVideoRender view(nullptr);
    view.resize(50, 30);
    // 5 pixels a row: 15 bytes, where a 32-bit aligned row would be 16.
    view.onFrame(rgb24Frame(5, 3, kYellow));
    const QImage image = painted(view);
    // Sampling down column 25 crosses all three source rows; with 16-byte rows the second row
    // would start one byte late and read G, B, R as 230, 0, 230 instead of yellow.
    for (int y = 2; y < 28; y += 5)
        QVERIFY(near(image.pixel(25, y), kYellow));
}

void tst_HYCpuVideoRender::paddedArgbRowsAreReadAtTheirStride()
{
    HYCpuVideoRender view(nullptr);
    view.resize(64, 48);
    // 16x12 with 24 padding bytes: stride 88. Scaled 4x into 64x48, x = 12 shows source column 3
    // (red) and x = 52 column 13 (blue).
    view.onFrame(argbFrame(
        16, 12, [](int x, int) { return x < 8 ? kRed : kBlue; }, 24));
    const QImage image = painted(view);
    for (int y = 4; y < 44; y += 4) {
        QVERIFY(near(image.pixel(12, y), kRed));
        QVERIFY(near(image.pixel(52, y), kBlue));
    }
}

void tst_HYCpuVideoRender::cpuHolderForwardsAndFollowsItsSize()
{
    QWidget window;
    window.resize(300, 200);
    HYVideoRender view(&window, true);
    // Hidden widgets get their resize events only when shown.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(view.getRenderMode(), 1);
    // setSize resizes the holder itself and getSize reports it.
    view.setSize(QSize(160, 90));
    QCOMPARE(view.size(), QSize(160, 90));
    QCOMPARE(view.getSize(), QSize(160, 90));
    // A plain resize is reflected too, and the frame, mute and clear calls below reach the CPU
    // view inside.
    view.resize(80, 60);
    QCOMPARE(view.getSize(), QSize(80, 60));
    view.onFrame(uniform(kGreen));
    QVERIFY(near(painted(view).pixel(40, 30), kGreen));
    view.muteVideo(true);
    QCOMPARE(qAlpha(painted(view).pixel(40, 30)), 0);
    view.muteVideo(false);
    view.clear();
    QCOMPARE(qAlpha(painted(view).pixel(40, 30)), 0);
}

void tst_HYCpuVideoRender::holderWithoutOpenGlUsesCpu()
{
    if (HYOpenGLVideoRender::isSupported())
        QSKIP("this platform has OpenGL; tst_hyopenglvideorender covers the OpenGL holder");
    // No context could ever be made, so the OpenGL view would never even try its shaders.
    QWidget window;
    HYVideoRender view(&window, false);
    QCOMPARE(view.getRenderMode(), 1);
    QVERIFY(view.findChild<HYCpuVideoRender*>() != nullptr);
    // QTRY polls, so an OpenGL child that disappears only after events run still passes.
    QTRY_VERIFY(view.findChild<HYOpenGLVideoRender*>() == nullptr);
}

void tst_HYCpuVideoRender::repaintsOnlyWhenSomethingNewCame_data()
{
    QTest::addColumn<ViewChange>("change");
    QTest::addColumn<int>("repaints");
    // Second column: exact number of paints expected after the change; an unmute that changes
    // nothing and an undrawable I420 frame cause none.
    QTest::newRow("nothing new") << ViewChange([](HYCpuVideoRender&) {}) << 0;
    QTest::newRow("new frame") << ViewChange([](HYCpuVideoRender& v) { v.onFrame(uniform(kBlue)); }) << 1;
    QTest::newRow("muted") << ViewChange([](HYCpuVideoRender& v) { v.muteVideo(true); }) << 1;
    QTest::newRow("unmuted while not muted") << ViewChange([](HYCpuVideoRender& v) { v.muteVideo(false); }) << 0;
    QTest::newRow("cleared") << ViewChange([](HYCpuVideoRender& v) { v.clear(); }) << 1;
    QTest::newRow("I420 frame") << ViewChange([](HYCpuVideoRender& v) {
        auto frame = uniform(kBlue);
        frame->pixelType = HYLiveVideoFrame::I420;
        v.onFrame(frame);
    }) << 0;
}

void tst_HYCpuVideoRender::repaintsOnlyWhenSomethingNewCame()
{
    QFETCH(ViewChange, change);
    QFETCH(int, repaints);
    QWidget window;
    window.resize(200, 150);
    auto* view = new CountingView(&window);
    view->resize(160, 120);
    QVERIFY(showWithFrame(window, *view, kRed));
    const int shown = view->looks;
    // Two more looks let the first frame settle, so no paint from it is counted below.
    QTRY_VERIFY(view->looks >= shown + 2);

    // Every look of the view's own timer comes three times over; only what changed since the last
    // look is painted, once.
    const int paintsBefore = view->paints;
    change(*view);
    const int looksBefore = view->looks;
    // Three looks after the change, enough for any repaint it causes to happen.
    QTRY_VERIFY(view->looks >= looksBefore + 3);
    QTRY_COMPARE(view->paints - paintsBefore, repaints);
    const int looksAfter = view->looks;
    // Two looks more with the count compared again proves no late or repeated paint follows.
    QTRY_VERIFY(view->looks >= looksAfter + 2);
    QCOMPARE(view->paints - paintsBefore, repaints);
}

void tst_HYCpuVideoRender::newFrameRepaintsTheViewAlone_data()
{
    QTest::addColumn<QString>("styleSheet");
    QTest::newRow("plain parent") << QString();
    QTest::newRow("parent style sheet background : transparent;") << QStringLiteral("background : transparent;");
}

void tst_HYCpuVideoRender::newFrameRepaintsTheViewAlone()
{
    QFETCH(QString, styleSheet);
    QWidget window;
    window.resize(240, 200);
    auto* parent = new QWidget(&window);
    parent->setGeometry(10, 10, 220, 180);
    parent->setStyleSheet(styleSheet);
    auto* view = new CountingView(parent);
    view->setGeometry(10, 10, 200, 150);
    // Counts paints of the window and of the parent, i.e. everything beneath the view.
    PaintCounter beneath;
    beneath.watch(&window);
    beneath.watch(parent);
    QVERIFY(showWithFrame(window, *view, kRed));
    QVERIFY(near(window.grab().toImage().pixel(120, 95), kRed));

    const int beneathBefore = beneath.paints;
    const int viewBefore = view->paints;
    view->onFrame(uniform(kBlue));
    QTRY_VERIFY(view->paints > viewBefore);
    // The new frame repainted the view without repainting anything beneath it, even with a
    // transparent parent style sheet.
    QCOMPARE(beneath.paints, beneathBefore);
    // Still shown as before, its rounded corners with whatever lies beneath.
    const QImage shown = window.grab().toImage();
    QVERIFY(near(shown.pixel(120, 95), kBlue));
    // (20, 20) is the view's top-left corner in window coordinates (10 + 10), outside its rounded
    // outline, so it shows the same background as (5, 5).
    QCOMPARE(shown.pixel(20, 20), shown.pixel(5, 5));
    QCOMPARE(qAlpha(painted(*view).pixel(0, 0)), 0);
    QVERIFY(near(painted(*view).pixel(100, 0), kBlue));

    // Muted, it is transparent again: what lies beneath paints through it.
    const int beforeMute = beneath.paints;
    view->muteVideo(true);
    // Once transparent, the view makes Qt repaint what lies beneath it.
    QTRY_VERIFY(beneath.paints > beforeMute);
    QVERIFY(!near(window.grab().toImage().pixel(120, 95), kBlue));
}

void tst_HYCpuVideoRender::viewHoldsTheFrameItself()
{
    // The frame is never changed once handed on, so the view shows it without a copy of its own.
    HYCpuVideoRender view(nullptr);
    view.resize(64, 48);
    const FramePtr frame = uniform(kGreen);
    view.onFrame(frame);
    // A use count above 1 shows the view keeps the shared frame itself instead of copying it.
    QVERIFY(frame.use_count() > 1);
    QVERIFY(near(painted(view).pixel(32, 24), kGreen));
    view.onFrame(uniform(kRed));
    // Replacing the frame releases the view's hold on the old one.
    QCOMPARE(frame.use_count(), 1L);
    view.onFrame(frame);
    view.clear();
    // clear releases it as well.
    QCOMPARE(frame.use_count(), 1L);
}

void tst_HYCpuVideoRender::shownViewPaintsWhatTheRoundedOutlineClips_data()
{
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<int>("format");
    QTest::newRow("320x240 frame in 320x240, rgb32 target")
        << QSize(320, 240) << QSize(320, 240) << int(QImage::Format_RGB32);
    // At scale 1 the 427-wide frame overhangs both sides, about 53 pixels left and 54 right.
    QTest::newRow("427x240 frame in 320x240, cut") << QSize(320, 240) << QSize(427, 240) << int(QImage::Format_RGB32);
    QTest::newRow("640x480 frame in 200x200, scaled")
        << QSize(200, 200) << QSize(640, 480) << int(QImage::Format_RGB32);
    // Odd sizes and an ARGB32 target check rounding of the picture rect and target format.
    QTest::newRow("odd 201x151 frame in 199x151, argb32 target")
        << QSize(199, 151) << QSize(201, 151) << int(QImage::Format_ARGB32);
}

void tst_HYCpuVideoRender::shownViewPaintsWhatTheRoundedOutlineClips()
{
    QFETCH(QSize, viewSize);
    QFETCH(QSize, frameSize);
    QFETCH(int, format);
    // Shown, the view paints inside its mask piece by piece; the pixels are those of the picture drawn
    // through the rounded outline in one go.
    QWidget window;
    window.resize(viewSize + QSize(20, 20));
    auto* view = new CountingView(&window);
    view->setGeometry(QRect(QPoint(10, 10), viewSize));
    // Every pixel gets a distinct-looking colour so any misplaced or missing pixel changes the
    // comparison.
    const auto colour = [](int x, int y) { return qRgb((x * 5) % 256, (y * 3) % 256, (x + y) % 256); };
    const FramePtr frame = argbFrame(frameSize.width(), frameSize.height(), colour);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view->onFrame(frame);
    // A non-empty mask shows the view has taken the frame and set up its rounded outline.
    QTRY_VERIFY(!view->mask().isEmpty());

    QImage shown(viewSize, QImage::Format(format));
    // A non-transparent background, so pixels the view leaves unpainted match the same background
    // in expected.
    shown.fill(qRgb(40, 50, 60));
    view->render(&shown, QPoint(), QRegion(), QWidget::DrawChildren);

    QImage expected(viewSize, QImage::Format(format));
    expected.fill(qRgb(40, 50, 60));
    {
        // The plane is wrapped without copying; qRgb gave every pixel alpha 255, so reading it as
        // RGB32 yields the same colours.
        const QImage picture(frame->planes[0], frame->width, frame->height, frame->strides[0], QImage::Format_RGB32);
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath outline;
        // Radius 8 in absolute pixels, the outline the view is expected to clip to.
        outline.addRoundedRect(QRectF(QPointF(), QSizeF(viewSize)), 8.0, 8.0, Qt::AbsoluteSize);
        painter.setClipPath(outline);
        // pictureRect supplies the same placement the view uses, so only the clipping and painting
        // path is under test.
        painter.drawImage(HYCpuVideoRender::pictureRect(viewSize, frameSize), picture, QRect(QPoint(), frameSize));
    }
    for (int y = 0; y < viewSize.height(); ++y) {
        for (int x = 0; x < viewSize.width(); ++x) {
            QVERIFY2(shown.pixel(x, y) == expected.pixel(x, y),
                     qPrintable(QStringLiteral("pixel %1,%2: %3, expected %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(shown.pixel(x, y), 8, 16)
                                    .arg(expected.pixel(x, y), 8, 16)));
        }
    }
}

void tst_HYCpuVideoRender::coveringFrameIsDrawnAsItIs()
{
    // A frame the render thread scaled to cover the view (267x200 for 200x200) is drawn pixel for pixel,
    // centred: at left 100 - 133.
    HYCpuVideoRender view(nullptr);
    view.resize(200, 200);
    const auto colour = [](int x, int y) { return qRgb(x % 256, y, (x * 7 + y * 3) % 256); };
    // 267 is 200 * 640 / 480 rounded, the width a 4:3 frame covers in 200x200.
    view.onFrame(argbFrame(267, 200, colour));
    const QImage image = painted(view);
    // Drawn unscaled at left -33, view pixel x shows frame column x + 33, so pixels must match
    // exactly.
    for (int y = 20; y < 180; y += 17) {
        for (int x = 20; x < 180; x += 13)
            QCOMPARE(image.pixel(x, y), colour(x + 33, y));
    }
}

QTEST_MAIN(tst_HYCpuVideoRender)
#include "tst_hycpuvideorender.moc"
