/*
 * Runs the OpenGL video view on a real context and checks its picture, read back from the
 * framebuffer. The checks are that row padding stays out of view, that fitting keeps the aspect
 * ratio, that muting and clearing show the clear colour, and that a rotated remote frame arrives
 * turned through RtcFrameObserver and the render thread. The last tests put a bad fragment shader
 * in place with setShaderFiles. They then check that the HYVideoRender holder swaps its OpenGL
 * child for a HYCpuVideoRender, reports mode 1 and keeps its size while frames keep coming. Frames
 * are built with i420Frame or SdkI420Frame, and colours are compared with a tolerance because the
 * YUV-to-RGB conversion rounds.
 */
#include "RecordingView.h"
#include "SdkI420Frame.h"

#include "HYCpuVideoRender.h"
#include "HYLiveVideoFrame.h"
#include "HYOpenGLVideoRender.h"
#include "HYVideoRender.h"
#include "HYVideoRenderThread.h"
#include "RtcFrameObserver.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using FramePtr = std::shared_ptr<HYLiveVideoFrame>;

// BT.601 limited range: Y 82, U 90, V 240 is red, about (255, 0, 1); Y 41, U 240, V 110 is blue.
struct Yuv
{
    // One colour as limited-range Y, U and V samples.
    uchar y, u, v;
};
const Yuv kRed = {82, 90, 240};
const Yuv kBlue = {41, 240, 110};
// The RGB the conversion gives for kRed; it is compared through near(), so small rounding
// differences pass.
const QRgb kRedRgb = qRgb(255, 0, 1);
const QRgb kBlueRgb = qRgb(0, 0, 255);
// The view's clear colour, 0.2 grey.
const QRgb kGrey = qRgb(51, 51, 51);

// An I420 frame whose left part (x < split) is one colour and the rest another, with padding
// bytes of 0xFF at the end of every row: white, and a strong tint in the chroma planes.
FramePtr i420Frame(int width, int height, int padding, Yuv left, Yuv right, int split)
{
    auto frame = std::make_shared<HYLiveVideoFrame>();
    frame->width = width;
    frame->height = height;
    frame->pixelType = HYLiveVideoFrame::I420;
    // Chroma planes get half the padding, rounded down: 3 bytes of luma padding leave 1 per chroma
    // row, and 64 leave 32.
    const int cw = HYLiveVideoFrame::chromaWidth(width);
    const int ch = HYLiveVideoFrame::chromaHeight(height);
    frame->strides = {width + padding, cw + padding / 2, cw + padding / 2};
    const int widths[3] = {width, cw, cw};
    const int rows[3] = {height, ch, ch};
    for (int p = 0; p < 3; ++p) {
        const int stride = frame->strides[p];
        // Each plane is first filled with 0xFF, so every byte past the picture's width keeps that
        // value; the loop below writes only the first widths[p] bytes of each row.
        auto* plane = static_cast<uchar*>(std::malloc(size_t(stride) * size_t(rows[p])));
        std::memset(plane, 0xFF, size_t(stride) * size_t(rows[p]));
        for (int y = 0; y < rows[p]; ++y) {
            for (int x = 0; x < widths[p]; ++x) {
                // A chroma sample covers luma columns 2x and 2x+1, so it is compared at 2x. With
                // split 160, chroma column 79 (luma 158) is left and column 80 (luma 160) is
                // right.
                const bool isLeft = (p == 0 ? x : x * 2) < split;
                const Yuv& c = isLeft ? left : right;
                plane[size_t(y) * size_t(stride) + size_t(x)] = p == 0 ? c.y : p == 1 ? c.u : c.v;
            }
        }
        // The malloc'ed planes are handed to the frame, and this function keeps no pointer to
        // them.
        frame->planes.append(plane);
    }
    return frame;
}

// Alpha is not compared; each colour channel may differ by up to tolerance.
bool near(QRgb a, QRgb b, int tolerance = 12)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString describe(QRgb c)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

// The view's picture, once it has been set up and has drawn the frame it holds.
QImage grab(HYOpenGLVideoRender& view)
{
    QImage image;
    // qWaitFor processes events and polls until the lambda returns true or its default 5 s runs
    // out. On time-out a null image is returned, so the caller's size check fails.
    const bool drawn = QTest::qWaitFor([&] {
        image = view.grabFramebuffer();
        return !image.isNull();
    });
    return drawn ? image : QImage();
}

QImage painted(QWidget& widget)
{
    // Renders the widget and its children over transparency without the window background, so the
    // pixels are only what they paint.
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Mesa's driver keeps memory through its own globals and is unloaded when the process ends, so
// LeakSanitizer would report that memory as leaked. Keeping the loaded drivers until the very end
// leaves it reachable.
void pinOpenGlDrivers()
{
    // Walks every loaded object. For each DRI driver, dlopen with RTLD_NOLOAD only takes one more
    // reference on the library already loaded, and RTLD_NODELETE keeps it mapped after the last
    // dlclose. Returning 0 lets the walk go on, and drivers loaded after this call are not pinned.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (QByteArray(info->dlpi_name).contains("_dri.so"))
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// Fails to compile, unlike the three below.
const char* const kBrokenFragmentShader = "#version 330 core\nthis is not a shader;\n";

// Fragment shaders that compile alone but do not link with the built-in vertex shader.
const char* const kFragmentWithoutMain = "#version 330 core\n"
                                         "in vec2 textureOut;\n"
                                         "out vec4 fragColor;\n"
                                         "void paint(void) { fragColor = vec4(textureOut, 0.0, 1.0); }\n";
const char* const kFragmentCallingAnUndefinedFunction = "#version 330 core\n"
                                                        "in vec2 textureOut;\n"
                                                        "out vec4 fragColor;\n"
                                                        "vec4 shade(vec2 at);\n"
                                                        "void main(void) { fragColor = shade(textureOut); }\n";
const char* const kFragmentInputOfAnotherType = "#version 330 core\n"
                                                "in vec4 textureOut;\n"
                                                "out vec4 fragColor;\n"
                                                "void main(void) { fragColor = textureOut; }\n";

} // namespace

// The OpenGL view on a real context (Mesa under an X server), and the holder's fall-back to the
// CPU view.
class tst_HYOpenGLVideoRender : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void rowPaddingNeverShows_data();
    void rowPaddingNeverShows();
    void fitKeepsTheAspectRatio();
    void mutedViewShowsItsClearColour();
    void rotatedFrameThroughTheRenderThread();
    void brokenShaderFallsBackToCpuWhileFramesFlow();
    void unlinkedProgramFallsBackToCpu_data();
    void unlinkedProgramFallsBackToCpu();

private:
    QTemporaryDir m_dir;
};

void tst_HYOpenGLVideoRender::initTestCase()
{
    // A failure here fails the whole test case, since every test needs the context.
    QVERIFY2(HYOpenGLVideoRender::isSupported(), "an OpenGL 3.3 core context is needed (Mesa on an X server)");
    pinOpenGlDrivers();
}

void tst_HYOpenGLVideoRender::cleanup()
{
    // Runs after every test, so the shader paths set by one test are not used by the next.
    HYOpenGLVideoRender::setShaderFiles(QString(), QString());
}

void tst_HYOpenGLVideoRender::rowPaddingNeverShows_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("padding");
    // The rows cover an even size, an odd width and height, and a padding too small to split
    // evenly across the chroma planes.
    QTest::newRow("320x180, 64 bytes of padding") << 320 << 180 << 64;
    QTest::newRow("321x181, 30 bytes of padding") << 321 << 181 << 30;
    QTest::newRow("97x35, 3 bytes of padding") << 97 << 35 << 3;
}

void tst_HYOpenGLVideoRender::rowPaddingNeverShows()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, padding);
    HYOpenGLVideoRender view(nullptr);
    // The view is the frame's size, so the picture fills it with no bands.
    view.resize(width, height);
    // Before show the view still reports mode 0, the OpenGL mode.
    QCOMPARE(view.getRenderMode(), 0);
    // The frame is given before the view is shown; grab waits until it has been drawn.
    view.onFrame(i420Frame(width, height, padding, kRed, kBlue, width / 2));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage image = grab(view);
    QCOMPARE(image.size(), QSize(width, height));
    // Samples about nine rows and skips the first and last: the step is 20 for height 180 and 3
    // for height 35.
    for (int y = 1; y < height - 1; y += std::max(1, height / 9)) {
        // The last columns are the picture's own, not its padding.
        for (int x : {width - 1, width - 2, width - 4}) {
            // If padding bytes reached the texture, these right-hand columns would show white luma
            // and tinted chroma instead of blue.
            const QRgb pixel = image.pixel(x, y);
            QVERIFY2(near(pixel, kBlueRgb),
                     qPrintable(QStringLiteral("%1,%2 is %3").arg(x).arg(y).arg(describe(pixel))));
        }
        // Column 1 lies in the red left half.
        QVERIFY2(near(image.pixel(1, y), kRedRgb), qPrintable(describe(image.pixel(1, y))));
    }
}

void tst_HYOpenGLVideoRender::fitKeepsTheAspectRatio()
{
    HYOpenGLVideoRender view(nullptr);
    view.resize(200, 200);
    // 64x32 fitted into 200x200: 200x100 in the middle, grey above and below.
    view.onFrame(i420Frame(64, 32, 0, kRed, kRed, 64));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage image = grab(view);
    QVERIFY(near(image.pixel(100, 100), kRedRgb));
    // Rows 10 and 190 lie in the bands outside the 200x100 picture, so the clear colour shows
    // there, within 2.
    QVERIFY(near(image.pixel(100, 10), kGrey, 2));
    QVERIFY(near(image.pixel(100, 190), kGrey, 2));
    // grabFramebuffer renders the view again, so no wait is needed after setScale.
    view.setScale(true);
    const QImage filled = view.grabFramebuffer();
    // When filling, 64x32 covers 200x200 as 400x200, so row 10 is picture and red.
    QVERIFY(near(filled.pixel(100, 10), kRedRgb));
}

void tst_HYOpenGLVideoRender::mutedViewShowsItsClearColour()
{
    HYOpenGLVideoRender view(nullptr);
    view.resize(64, 48);
    view.onFrame(i420Frame(64, 48, 0, kRed, kRed, 64));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(near(grab(view).pixel(32, 24), kRedRgb));
    // Muting hides the picture but keeps the frame, so unmuting shows red again without a new
    // frame.
    view.muteVideo(true);
    QVERIFY(near(view.grabFramebuffer().pixel(32, 24), kGrey, 2));
    view.muteVideo(false);
    QVERIFY(near(view.grabFramebuffer().pixel(32, 24), kRedRgb));
    // clear drops the held frame, so grey stays.
    view.clear();
    QVERIFY(near(view.grabFramebuffer().pixel(32, 24), kGrey, 2));
}

void tst_HYOpenGLVideoRender::rotatedFrameThroughTheRenderThread()
{
    // A remote frame 64 wide and 32 high, red on the left, to be turned a quarter clockwise: the
    // view shows it 32 wide and 64 high, red on top.
    SdkI420Frame frame(64, 32, 16, 8, 90);
    // Luma: columns below 32 are red, the rest blue.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x)
            frame.plane(0)[y * frame.stride(0) + x] = x < 32 ? kRed.y : kBlue.y;
    }
    // Chroma is 32x16, and its columns below 16 cover luma columns 0 to 31.
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x) {
            frame.plane(1)[y * frame.stride(1) + x] = x < 16 ? kRed.u : kBlue.u;
            frame.plane(2)[y * frame.stride(2) + x] = x < 16 ? kRed.v : kBlue.v;
        }
    }
    QWidget window;
    window.resize(32, 64);
    // With false the holder uses an OpenGL child, found below.
    HYVideoRender view(&window, false);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* gl = view.findChild<HYOpenGLVideoRender*>();
    QVERIFY(gl != nullptr);
    view.setSize(QSize(32, 64));
    RtcFrameObserver observer;
    // Frames for uid 77 now go to this view.
    observer.registVideoRender(&view, 77);
    auto videoFrame = frame.videoFrame();
    // Each poll sends the frame again and reads the framebuffer, until the top (row 4) is red and
    // the bottom (row 60) blue: the left half turned a quarter clockwise becomes the top.
    QVERIFY(QTest::qWaitFor([&] {
        observer.onRenderVideoFrame(77, videoFrame);
        const QImage image = gl->grabFramebuffer();
        return !image.isNull() && near(image.pixel(16, 4), kRedRgb) && near(image.pixel(16, 60), kBlueRgb);
    }));
    // Detaches uid 77 from the view before both go out of scope.
    observer.registVideoRender(nullptr, 77);
}

void tst_HYOpenGLVideoRender::brokenShaderFallsBackToCpuWhileFramesFlow()
{
    const QString broken = m_dir.filePath(QStringLiteral("broken.frag"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kBrokenFragmentShader);
    file.close();
    // Only the fragment shader path is set.
    HYOpenGLVideoRender::setShaderFiles(QString(), broken);

    QWidget window;
    window.resize(64, 32);
    HYVideoRender view(&window, false);
    view.setSize(QSize(64, 32));
    QPointer<HYOpenGLVideoRender> gl = view.findChild<HYOpenGLVideoRender*>();
    QVERIFY(!gl.isNull());
    // The OpenGL child exists before show and reports mode 0 until its set-up fails.
    QCOMPARE(view.getRenderMode(), 0);

    // Frames keep coming through a render thread while the view switches its child.
    auto observer = std::make_unique<RtcFrameObserver>();
    observer->registVideoRender(&view, 5);
    std::atomic<bool> producing{true};
    // Sends a red 64x32 frame to uid 5 every 2 ms until producing turns false.
    std::unique_ptr<QThread> producer(QThread::create([&] {
        SdkI420Frame frame(64, 32, 8, 4, 0);
        frame.fillLuma(kRed.y);
        frame.fillChroma(kRed.u, kRed.v);
        while (producing) {
            auto videoFrame = frame.videoFrame();
            observer->onRenderVideoFrame(5, videoFrame);
            QThread::msleep(2);
        }
    }));
    producer->start();
    view.muteVideo(false);
    // Showing the window sets up the context, and that is where the shader fails to compile.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Mode 1 together with the deleted OpenGL child (the QPointer turns null) shows the swap to
    // the CPU child.
    QTRY_COMPARE(view.getRenderMode(), 1);
    QTRY_VERIFY(gl.isNull());
    QVERIFY(view.findChild<HYCpuVideoRender*>() != nullptr);
    // The holder keeps the size it was given before the swap.
    QCOMPARE(view.getSize(), QSize(64, 32));
    // The red comes from the producer's frames, now drawn by the CPU child.
    QTRY_VERIFY(near(painted(view).pixel(32, 16), kRedRgb));
    // Stops the loop and waits up to 10 s for the thread before unregistering.
    producing = false;
    QVERIFY(producer->wait(10000));
    observer->registVideoRender(nullptr, 5);
}

void tst_HYOpenGLVideoRender::unlinkedProgramFallsBackToCpu_data()
{
    QTest::addColumn<QByteArray>("fragmentShader");
    QTest::newRow("fragment shader without main") << QByteArray(kFragmentWithoutMain);
    QTest::newRow("fragment calling a function nobody defines") << QByteArray(kFragmentCallingAnUndefinedFunction);
    QTest::newRow("fragment input of another type than the vertex output") << QByteArray(kFragmentInputOfAnotherType);
}

void tst_HYOpenGLVideoRender::unlinkedProgramFallsBackToCpu()
{
    QFETCH(QByteArray, fragmentShader);
    // Each row's data tag, with spaces turned into underscores, names its file.
    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".frag");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(fragmentShader);
    file.close();
    HYOpenGLVideoRender::setShaderFiles(QString(), path);

    // Both shaders compile; the program is what fails.
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^link shader program failed !")));
    QWidget window;
    window.resize(64, 32);
    HYVideoRender view(&window, false);
    view.setSize(QSize(64, 32));
    QPointer<HYOpenGLVideoRender> gl = view.findChild<HYOpenGLVideoRender*>();
    QVERIFY(!gl.isNull());
    window.show();
    // Generous waits: a sanitizer build on a loaded machine sets up a context slowly.
    constexpr int kWaitMs = 30000;
    QVERIFY(QTest::qWaitForWindowExposed(&window, kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(view.getRenderMode(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(gl.isNull(), kWaitMs);
    QVERIFY(view.findChild<HYCpuVideoRender*>() != nullptr);

    // The CPU child shows what comes.
    view.onFrame(HYVideoRenderThread::convertForView(1, i420Frame(64, 32, 0, kBlue, kBlue, 64)));
    QTRY_VERIFY_WITH_TIMEOUT(near(painted(view).pixel(32, 16), kBlueRgb), kWaitMs);
}

QTEST_MAIN(tst_HYOpenGLVideoRender)
#include "tst_hyopenglvideorender.moc"
