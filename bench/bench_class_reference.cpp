// The reference of one class member for bench_class: the same drawing as the member's classroom window
// with nothing of the program around it. A full-screen window holds, as the classroom does, a column of
// bare video views (HYVideoRender, CPU) at the wall's tile size, each showing a camera's 640x360 frames
// at 15 a second through the media library's frame path (the frame observer, a render thread per
// source, the conversion), and beside it a bare web view showing the lesson's page set, turned back and
// forth as the teacher turns it in the benchmark's class.
//
//   bench_class_reference_tool --package ZIP --tiles N --room N [--own] [--turn-every MS]
//     --tiles  views shown (the members in the channel the member sees)
//     --room   the lesson's members, which decide the tile size as on the wall
//     --own    the first view shows the own camera (mirrored, as the local camera's frames are)
// Prints "ready" once the page has loaded, and ends on "quit" or the end of its input.
#include "BenchTools.h"
#include "EngineProcess.h"
#include "KLPageCompositing.h"
#include "LessonPackage.h"

#include "HYVideoRender.h"
#include "KLClassRoomLayout.h"
#include "RtcFrameObserver.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QHBoxLayout>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 360;
constexpr int kFramesPerSecond = 15;
// The classroom window's head bar and the wall's spacing.
constexpr int kHeadHeight = 50;
constexpr int kTileSpacing = 10;

// The wall's tile for count tiles in width x height: 4:3, as large as the column allows.
QSize tileSize(int count, int width, int height)
{
    const int free = height / count - kTileSpacing * count;
    const int fullWidth = static_cast<int>(free * 4.0 / 3.0);
    if (fullWidth <= width)
        return QSize(fullWidth, free);
    return QSize(width, static_cast<int>(width / 1.3333333333333333));
}

// A camera's frame as the media SDK hands it over, its pattern moving with every frame.
class Camera
{
public:
    Camera()
        : m_y(size_t(kFrameWidth) * kFrameHeight), m_u(size_t(kFrameWidth / 2) * (kFrameHeight / 2), 128),
          m_v(m_u.size(), 128)
    {
    }
    agora::media::IVideoFrameObserver::VideoFrame next()
    {
        ++m_tick;
        for (int row = 0; row < kFrameHeight; ++row) {
            for (int column = 0; column < kFrameWidth; ++column)
                m_y[size_t(row) * kFrameWidth + size_t(column)] =
                    static_cast<unsigned char>(16 + (row + column + m_tick * 4) % 220);
        }
        agora::media::IVideoFrameObserver::VideoFrame frame{};
        frame.type = agora::media::IVideoFrameObserver::kFrameI420;
        frame.width = kFrameWidth;
        frame.height = kFrameHeight;
        frame.yStride = kFrameWidth;
        frame.uStride = kFrameWidth / 2;
        frame.vStride = kFrameWidth / 2;
        frame.yBuffer = m_y.data();
        frame.uBuffer = m_u.data();
        frame.vBuffer = m_v.data();
        return frame;
    }

private:
    std::vector<unsigned char> m_y, m_u, m_v;
    int m_tick = 0;
};

// Every source fed at the camera's rate from a thread of its own, as the media SDK's threads feed them.
class Feed
{
public:
    Feed(RtcFrameObserver& observer, int sources, bool own)
    {
        const auto interval = std::chrono::microseconds(1000000 / kFramesPerSecond);
        for (int i = 0; i < sources; ++i) {
            const bool local = own && i == 0;
            m_threads.emplace_back([this, &observer, i, local, interval] {
                Camera camera;
                auto next = std::chrono::steady_clock::now() + interval * i / 4;
                std::unique_lock<std::mutex> lock(m_mutex);
                while (!m_stopped) {
                    if (m_stop.wait_until(lock, next, [this] { return m_stopped; }))
                        break;
                    lock.unlock();
                    auto frame = camera.next();
                    if (local)
                        observer.onCaptureVideoFrame(frame);
                    else
                        observer.onRenderVideoFrame(unsigned(1000 + i), frame);
                    next += interval;
                    lock.lock();
                }
            });
        }
    }
    ~Feed()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_stop.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

} // namespace

int main(int argc, char** argv)
{
    EngineProcess::prepare();
    QApplication app(argc, argv);
    // Pages composed as the program composes them.
    KLPageCompositing::choose();
    QCommandLineParser parser;
    const QCommandLineOption packageOpt("package", "the lesson's courseware package", "zip");
    const QCommandLineOption tilesOpt("tiles", "views shown", "n");
    const QCommandLineOption roomOpt("room", "the lesson's members", "n");
    const QCommandLineOption ownOpt("own", "the first view shows the own camera");
    const QCommandLineOption turnOpt("turn-every", "page turns every MS", "ms", "0");
    parser.addOptions({packageOpt, tilesOpt, roomOpt, ownOpt, turnOpt});
    parser.process(app);
    const int tiles = parser.value(tilesOpt).toInt();
    const int room = std::max(1, parser.value(roomOpt).toInt());

    QTemporaryDir package;
    if (!LessonPackage::unpack(parser.value(packageOpt), package.path()) ||
        !LessonPackage::copyRuntimeOver(package.path())) {
        std::printf("failed package\n");
        return 1;
    }

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const KLClassRoomLayout::Sizes sizes = KLClassRoomLayout::forScreen(available, kHeadHeight);
    const QSize tile = tileSize(room, sizes.wallWidth, sizes.wallHeight);

    QWidget window;
    window.setGeometry(available);
    auto* body = new QHBoxLayout(&window);
    auto* column = new QVBoxLayout;
    column->setSpacing(kTileSpacing);
    column->setAlignment(Qt::AlignTop);
    body->addLayout(column);
    RtcFrameObserver observer;
    std::vector<HYVideoRender*> views;
    for (int i = 0; i < tiles; ++i) {
        auto* view = new HYVideoRender(&window, true);
        view->setFixedSize(tile);
        column->addWidget(view);
        views.push_back(view);
        observer.registVideoRender(view, parser.isSet(ownOpt) && i == 0 ? RtcFrameObserver::kLocalKey : 1000 + i);
    }
    auto* page = new QWebEngineView(&window);
    page->setFixedWidth(sizes.coursewareWidth);
    body->addWidget(page);
    page->load(QUrl::fromLocalFile(QDir(package.path()).filePath(QStringLiteral("template.html"))));
    QObject::connect(page, &QWebEngineView::loadFinished, &app, [](bool ok) {
        std::printf(ok ? "ready\n" : "failed page\n");
        std::fflush(stdout);
    });
    window.showFullScreen();

    QTimer turns;
    bool forward = true;
    QObject::connect(&turns, &QTimer::timeout, page, [&] {
        page->page()->runJavaScript(forward ? QStringLiteral("Presentation.Next();")
                                            : QStringLiteral("Presentation.Prev();"));
        forward = !forward;
    });
    if (parser.value(turnOpt).toInt() > 0)
        turns.start(parser.value(turnOpt).toInt());

    Feed feed(observer, tiles, parser.isSet(ownOpt));
    bench::quitOnQuitLine(app);
    const int code = app.exec();
    for (int i = 0; i < tiles; ++i)
        observer.registVideoRender(nullptr, parser.isSet(ownOpt) && i == 0 ? RtcFrameObserver::kLocalKey : 1000 + i);
    return code;
}
