// The live media library's frame path under a steady load: 1, 4 and 16 sources at 640x480 and
// 1280x720, each fed continuously at the camera's 15 frames a second from a thread of its own, as
// the media SDK's threads feed them. Each frame goes through the frame observer's copy, its
// source's render thread, the scaling to the view and the conversion to ARGB, and the delivery to
// a CPU view; the views are shown in a window (320x240 each, as tiles of a class), so they paint
// what they get on the main thread as the program's do. The figure is frames delivered to views per
// CPU-second of the whole process (every thread: feeding, render threads, painting), against a bare
// pipeline doing the same work with the same threading, written here on plain Qt and libyuv: paced
// feeders copying each frame to a render thread per source, which scales it to cover its view and
// converts it, and bare views that paint the newest picture every 50 ms. A bare libyuv I420ToARGB
// loop over one whole frame on one core is printed beside it as information: it feeds, scales and
// paints nothing. A round feeds for several seconds after a warm-up, and for as long as its sources take
// to send a few hundred frames: a single source's round would otherwise cost too little CPU time to tell
// the two sides apart.
// Then the memory each source holds once its frames have gone through, with a view that never
// paints and with a view that stalls.
#include "RatioReport.h"

#include "HYCpuVideoRender.h"
#include "HYLiveVideoFrame.h"
#include "HYVideoRenderThread.h"
#include "RtcFrameObserver.h"

#include <libyuv.h>

#include <QApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QTimerEvent>
#include <QWidget>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Size
{
    int width;
    int height;
};

const Size kSizes[] = {{640, 480}, {1280, 720}};
const int kSources[] = {1, 4, 16};
// What the stand-in camera sends; every source is fed at it.
constexpr int kFramesPerSecond = 15;
// Each round feeds for the warm-up first (threads started, buffers allocated, views shown), then
// measures for at least kMeasuredMs and until its sources sent kMeasuredFrames: 20 s of a single source
// (300 frames), 5 s of four (300) and of sixteen (1200).
constexpr int kWarmUpMs = 1000;
constexpr int kMeasuredMs = 5000;
constexpr int kMeasuredFrames = 300;
// CPU time the bare conversion loop spends in one round.
constexpr double kReferenceCpuSeconds = 0.5;
// The project's goal: the whole path at least 0.9 of the bare pipeline's frames per CPU-second.
constexpr double kGoal = 0.9;
// The size of a shown view: a tile of the class's video wall.
constexpr int kViewWidth = 320;
constexpr int kViewHeight = 240;
// No wait for a frame may take longer; a stall ends the run instead of hanging it.
constexpr int kStepTimeoutMs = 20000;

// One I420 frame as the media SDK hands it over, with a moving pattern.
class SdkFrame
{
public:
    SdkFrame(int width, int height, unsigned char firstSample = 16)
        : m_width(width), m_height(height), m_chromaWidth((width + 1) / 2), m_chromaHeight((height + 1) / 2),
          m_y(size_t(width) * size_t(height)), m_u(size_t(m_chromaWidth) * size_t(m_chromaHeight)), m_v(m_u.size())
    {
        for (size_t i = 0; i < m_y.size(); ++i)
            m_y[i] = static_cast<unsigned char>(16 + (i * 7) % 200);
        for (size_t i = 0; i < m_u.size(); ++i) {
            m_u[i] = static_cast<unsigned char>(64 + (i * 3) % 128);
            m_v[i] = static_cast<unsigned char>(192 - (i * 5) % 128);
        }
        m_y[0] = firstSample;
    }

    agora::media::IVideoFrameObserver::VideoFrame videoFrame()
    {
        agora::media::IVideoFrameObserver::VideoFrame frame{};
        frame.type = agora::media::IVideoFrameObserver::kFrameI420;
        frame.width = m_width;
        frame.height = m_height;
        frame.yStride = m_width;
        frame.uStride = m_chromaWidth;
        frame.vStride = m_chromaWidth;
        frame.yBuffer = m_y.data();
        frame.uBuffer = m_u.data();
        frame.vBuffer = m_v.data();
        return frame;
    }

    void toArgb(uint8_t* argb) const
    {
        libyuv::I420ToARGB(m_y.data(), m_width, m_u.data(), m_chromaWidth, m_v.data(), m_chromaWidth, argb, m_width * 4,
                           m_width, m_height);
    }

private:
    int m_width;
    int m_height;
    int m_chromaWidth;
    int m_chromaHeight;
    std::vector<uint8_t> m_y;
    std::vector<uint8_t> m_u;
    std::vector<uint8_t> m_v;
};

// Counts what the CPU views were handed, for the feeding thread to wait on.
class Tally
{
public:
    explicit Tally(int views) : m_counts(size_t(views), 0), m_firstSamples(size_t(views), 0) {}

    void delivered(int view, int firstSample)
    {
        m_total.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[size_t(view)];
        m_firstSamples[size_t(view)] = firstSample;
        m_changed.notify_all();
    }

    // Frames handed to every view so far.
    long total() const { return m_total.load(std::memory_order_relaxed); }

    bool waitForFirstSampleAbove(int value)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kStepTimeoutMs), [&] {
            return std::all_of(m_firstSamples.begin(), m_firstSamples.end(), [value](int v) { return v > value; });
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<long> m_counts;
    std::vector<int> m_firstSamples;
    std::atomic<long> m_total{0};
};

// A CPU view that tells the tally what it got, and can stall its render thread. Shown, it paints as
// the program's views do; hidden, it never paints.
class CountingView : public HYCpuVideoRender
{
public:
    CountingView(Tally& tally, int index) : HYCpuVideoRender(nullptr), m_tally(tally), m_index(index) {}

    void onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame) override
    {
        HYCpuVideoRender::onFrame(frame);
        const int firstSample =
            frame && !frame->planes.isEmpty() ? qGray(*reinterpret_cast<QRgb*>(frame->planes[0])) : 0;
        m_tally.delivered(m_index, firstSample);
        std::unique_lock<std::mutex> lock(m_stallMutex);
        m_stalled = m_stall;
        m_stallChanged.notify_all();
        m_stallChanged.wait(lock, [this] { return !m_stall; });
        m_stalled = false;
    }

    void stall(bool on)
    {
        std::lock_guard<std::mutex> lock(m_stallMutex);
        m_stall = on;
        m_stallChanged.notify_all();
    }

    bool waitUntilStalled()
    {
        std::unique_lock<std::mutex> lock(m_stallMutex);
        return m_stallChanged.wait_for(lock, std::chrono::milliseconds(kStepTimeoutMs), [this] { return m_stalled; });
    }

private:
    Tally& m_tally;
    int m_index;
    std::mutex m_stallMutex;
    std::condition_variable m_stallChanged;
    bool m_stall = false;
    bool m_stalled = false;
};

// Sources 1..count, each with its own view, on one observer; the views in a window of their own,
// shown or not.
struct Pipeline
{
    enum class Views
    {
        Shown,
        Hidden
    };

    Pipeline(int count, Views shown) : tally(count)
    {
        auto* grid = new QGridLayout(&window);
        grid->setSpacing(10);
        const int columns = int(std::ceil(std::sqrt(double(count))));
        for (int i = 0; i < count; ++i) {
            auto* view = new CountingView(tally, i);
            view->setFixedSize(kViewWidth, kViewHeight);
            grid->addWidget(view, i / columns, i % columns);
            views.push_back(view);
            observer.registVideoRender(view, i + 1);
        }
        if (shown == Views::Shown)
            window.show();
    }
    ~Pipeline()
    {
        for (size_t i = 0; i < views.size(); ++i) {
            views[i]->stall(false);
            observer.registVideoRender(nullptr, int(i) + 1);
        }
    }

    void feedAll(SdkFrame& frame)
    {
        auto videoFrame = frame.videoFrame();
        for (size_t i = 0; i < views.size(); ++i)
            observer.onRenderVideoFrame(unsigned(i) + 1, videoFrame);
    }

    Tally tally;
    RtcFrameObserver observer;
    QWidget window;
    std::vector<CountingView*> views; // children of window
};

void runEventLoopMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The bare pipeline's view: holds the newest picture a render thread hands it, and every 50 ms paints
// it (scaled to cover the view, centred) when a new one came.
class BareView : public QWidget
{
public:
    BareView() { m_timer = startTimer(50, Qt::CoarseTimer); }

    void setPicture(const QImage& picture)
    {
        QImage previous;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            previous = m_picture;
            m_picture = picture;
            m_changed = true;
        }
        m_delivered.fetch_add(1, std::memory_order_relaxed);
    }

    long delivered() const { return m_delivered.load(std::memory_order_relaxed); }

protected:
    void timerEvent(QTimerEvent* event) override
    {
        if (event->timerId() != m_timer)
            return;
        bool changed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            changed = m_changed;
            m_changed = false;
        }
        if (changed)
            update();
    }

    void paintEvent(QPaintEvent*) override
    {
        QImage picture;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            picture = m_picture;
        }
        if (picture.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const double scale = std::max(double(width()) / picture.width(), double(height()) / picture.height());
        const int w = int(picture.width() * scale);
        const int h = int(picture.height() * scale);
        painter.drawImage(QRect((width() - w) / 2, (height() - h) / 2, w, h), picture);
    }

private:
    int m_timer = 0;
    std::mutex m_mutex;
    QImage m_picture;
    bool m_changed = false;
    std::atomic<long> m_delivered{0};
};

// One source of the bare pipeline: the feeder copies the SDK's frame into a queue of at most three, and
// a thread of its own takes the oldest, scales it to cover its view, converts it to RGB32 and hands it
// to the view.
class BareSource
{
public:
    explicit BareSource(BareView& view) : m_view(view), m_viewSize(view.size())
    {
        m_thread = std::thread([this] { run(); });
    }

    ~BareSource()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_queued.notify_all();
        m_thread.join();
    }

    BareSource(const BareSource&) = delete;
    BareSource& operator=(const BareSource&) = delete;

    // On the feeding thread: the frame's planes copied into a buffer of the source's.
    void feed(const agora::media::IVideoFrameObserver::VideoFrame& frame)
    {
        std::vector<uint8_t> copy;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spare.empty()) {
                copy = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        const size_t ySize = size_t(frame.yStride) * size_t(frame.height);
        const size_t cSize = size_t(frame.uStride) * size_t((frame.height + 1) / 2);
        copy.resize(ySize + 2 * cSize);
        std::memcpy(copy.data(), frame.yBuffer, ySize);
        std::memcpy(copy.data() + ySize, frame.uBuffer, cSize);
        std::memcpy(copy.data() + ySize + cSize, frame.vBuffer, cSize);
        std::vector<uint8_t> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_width = frame.width;
            m_height = frame.height;
            m_frames.push_back(std::move(copy));
            if (m_frames.size() > 3) {
                dropped = std::move(m_frames.front());
                m_frames.erase(m_frames.begin());
            }
        }
        m_queued.notify_one();
    }

private:
    void run()
    {
        std::vector<uint8_t> scaled;
        QImage pictures[3];
        for (;;) {
            std::vector<uint8_t> frame;
            int width;
            int height;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_queued.wait(lock, [this] { return m_stopped || !m_frames.empty(); });
                if (m_stopped)
                    return;
                frame = std::move(m_frames.front());
                m_frames.erase(m_frames.begin());
                width = m_width;
                height = m_height;
            }
            const int chromaWidth = (width + 1) / 2;
            const uint8_t* y = frame.data();
            const uint8_t* u = y + size_t(width) * size_t(height);
            const uint8_t* v = u + size_t(chromaWidth) * size_t((height + 1) / 2);
            // The smallest size of the frame's aspect ratio that covers the view.
            const double scale = std::max(double(m_viewSize.width()) / width, double(m_viewSize.height()) / height);
            int outWidth = width;
            int outHeight = height;
            int outChroma = chromaWidth;
            if (scale < 1.0) {
                outWidth = std::max(m_viewSize.width(), int(std::lround(width * scale)));
                outHeight = std::max(m_viewSize.height(), int(std::lround(height * scale)));
                outChroma = (outWidth + 1) / 2;
                const size_t outY = size_t(outWidth) * size_t(outHeight);
                scaled.resize(outY + 2 * size_t(outChroma) * size_t((outHeight + 1) / 2));
                uint8_t* sy = scaled.data();
                uint8_t* su = sy + outY;
                uint8_t* sv = su + size_t(outChroma) * size_t((outHeight + 1) / 2);
                libyuv::I420Scale(y, width, u, chromaWidth, v, chromaWidth, width, height, sy, outWidth, su, outChroma,
                                  sv, outChroma, outWidth, outHeight, libyuv::kFilterBilinear);
                y = sy;
                u = su;
                v = sv;
            }
            // A picture nobody else holds any more (the view keeps the newest), or a new one.
            QImage* picture = nullptr;
            for (QImage& candidate : pictures) {
                if (candidate.width() == outWidth && candidate.height() == outHeight && candidate.isDetached()) {
                    picture = &candidate;
                    break;
                }
            }
            if (picture == nullptr) {
                for (QImage& candidate : pictures) {
                    if (!candidate.isDetached() && !candidate.isNull())
                        continue;
                    candidate = QImage(outWidth, outHeight, QImage::Format_RGB32);
                    picture = &candidate;
                    break;
                }
            }
            QImage fresh;
            if (picture == nullptr) {
                fresh = QImage(outWidth, outHeight, QImage::Format_RGB32);
                picture = &fresh;
            }
            libyuv::I420ToARGB(y, outWidth, u, outChroma, v, outChroma, picture->bits(), int(picture->bytesPerLine()),
                               outWidth, outHeight);
            m_view.setPicture(*picture);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_spare.size() < 3)
                m_spare.push_back(std::move(frame));
        }
    }

    BareView& m_view;
    const QSize m_viewSize;
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::vector<std::vector<uint8_t>> m_frames; // guarded by m_mutex, as the rest below
    std::vector<std::vector<uint8_t>> m_spare;
    int m_width = 0;
    int m_height = 0;
    bool m_stopped = false;
    std::thread m_thread;
};

// The bare pipeline: sources 1..count with their views in a shown window.
struct BarePipeline
{
    explicit BarePipeline(int count)
    {
        auto* grid = new QGridLayout(&window);
        grid->setSpacing(10);
        const int columns = int(std::ceil(std::sqrt(double(count))));
        for (int i = 0; i < count; ++i) {
            auto* view = new BareView;
            view->setFixedSize(kViewWidth, kViewHeight);
            grid->addWidget(view, i / columns, i % columns);
            views.push_back(view);
        }
        window.show();
        for (BareView* view : views)
            sources.push_back(std::make_unique<BareSource>(*view));
    }

    long delivered() const
    {
        long total = 0;
        for (const BareView* view : views)
            total += view->delivered();
        return total;
    }

    QWidget window;
    std::vector<BareView*> views; // children of window
    std::vector<std::unique_ptr<BareSource>> sources;
};

// Every source of a pipeline fed at kFramesPerSecond from a thread of its own, each with its own
// frame; the sources' ticks are spread evenly over one frame interval.
class SteadyFeed
{
public:
    // feed(source, frame) hands one frame of source 0..sources-1 over, on the source's feeding thread.
    using Feed = std::function<void(int, agora::media::IVideoFrameObserver::VideoFrame&)>;

    SteadyFeed(int sources, const Size& size, Feed feed)
    {
        for (int i = 0; i < sources; ++i)
            m_frames.push_back(std::make_unique<SdkFrame>(size.width, size.height));
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / kFramesPerSecond));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < sources; ++i) {
            m_threads.emplace_back([this, feed, i, sources, interval, start] {
                auto next = start + interval * i / sources;
                SdkFrame& frame = *m_frames[size_t(i)];
                std::unique_lock<std::mutex> lock(m_mutex);
                while (!m_stopped) {
                    if (m_stop.wait_until(lock, next, [this] { return m_stopped; }))
                        break;
                    lock.unlock();
                    auto videoFrame = frame.videoFrame();
                    feed(i, videoFrame);
                    next += interval;
                    lock.lock();
                }
            });
        }
    }

    ~SteadyFeed()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_stop.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }

    SteadyFeed(const SteadyFeed&) = delete;
    SteadyFeed& operator=(const SteadyFeed&) = delete;

private:
    std::vector<std::unique_ptr<SdkFrame>> m_frames;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

// How long a round of sources is measured.
int measuredMs(int sources)
{
    return std::max(kMeasuredMs, kMeasuredFrames * 1000 / (sources * kFramesPerSecond));
}

// One round of our side: frames delivered to the shown views over the process's CPU seconds, the
// main thread painting meanwhile.
bench::Sample pipelineRound(const Size& size, int sources)
{
    Pipeline pipeline(sources, Pipeline::Views::Shown);
    SteadyFeed feed(sources, size, [&pipeline](int source, agora::media::IVideoFrameObserver::VideoFrame& frame) {
        pipeline.observer.onRenderVideoFrame(unsigned(source) + 1, frame);
    });
    runEventLoopMs(kWarmUpMs);
    const long deliveredBefore = pipeline.tally.total();
    const double cpuBefore = bench::processCpuSeconds();
    runEventLoopMs(measuredMs(sources));
    const long delivered = pipeline.tally.total() - deliveredBefore;
    const double cpu = bench::processCpuSeconds() - cpuBefore;
    return {double(delivered), cpu};
}

// One round of the bare pipeline, measured as ours is.
bench::Sample barePipelineRound(const Size& size, int sources)
{
    BarePipeline pipeline(sources);
    SteadyFeed feed(sources, size, [&pipeline](int source, agora::media::IVideoFrameObserver::VideoFrame& frame) {
        pipeline.sources[size_t(source)]->feed(frame);
    });
    runEventLoopMs(kWarmUpMs);
    const long deliveredBefore = pipeline.delivered();
    const double cpuBefore = bench::processCpuSeconds();
    runEventLoopMs(measuredMs(sources));
    const long delivered = pipeline.delivered() - deliveredBefore;
    const double cpu = bench::processCpuSeconds() - cpuBefore;
    return {double(delivered), cpu};
}

// One round of the information line: one whole frame converted over and over on this thread.
bench::Sample bareRound(const Size& size)
{
    SdkFrame frame(size.width, size.height);
    std::vector<uint8_t> argb(size_t(size.width) * size_t(size.height) * 4);
    const double start = bench::threadCpuSeconds();
    double frames = 0;
    double spent = 0;
    do {
        frame.toArgb(argb.data());
        benchmark::DoNotOptimize(argb.data());
        benchmark::ClobberMemory();
        ++frames;
        spent = bench::threadCpuSeconds() - start;
    } while (spent < kReferenceCpuSeconds);
    return {frames, spent};
}

// Bytes the allocator has handed out and not got back; 0 where it cannot tell (under the
// sanitizers, whose allocator glibc cannot see).
double heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

// What each source holds once 50 frames went through its path; -1 when not measured.
double heldPerSource(bool stalling, int width, int height, int sources)
{
    constexpr int kFrames = 50;
    SdkFrame frame(width, height);
    SdkFrame last(width, height, 235);
    malloc_trim(0);
    const double before = heapInUse();
    double held = -1;
    {
        Pipeline pipeline(sources, Pipeline::Views::Hidden);
        if (stalling) {
            for (auto& view : pipeline.views)
                view->stall(true);
        }
        for (int i = 0; i < kFrames - 1; ++i)
            pipeline.feedAll(frame);
        pipeline.feedAll(last);
        bool settled = true;
        if (stalling) {
            for (auto& view : pipeline.views)
                settled = view->waitUntilStalled() && settled;
        } else {
            settled = pipeline.tally.waitForFirstSampleAbove(200);
        }
        const double after = heapInUse();
        if (settled && before > 0)
            held = (after - before) / sources;
    }
    return held;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    bench::RatioReport report(argc, argv);
    for (const Size& size : kSizes) {
        for (int sources : kSources) {
            const std::string name = std::to_string(sources) + (sources == 1 ? " source" : " sources") + " at " +
                                     std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                                     std::to_string(kFramesPerSecond) + " fps each";
            report.add({name + ", vs a bare pipeline", "frames per CPU-s", kGoal,
                        [size, sources] { return pipelineRound(size, sources); },
                        [size, sources] { return barePipelineRound(size, sources); }});
        }
    }
    // Information only: the whole path against converting one whole frame, which feeds, scales and paints
    // nothing, so no pipeline could match it.
    for (const Size& size : kSizes) {
        const int sources = 16;
        report.add({std::to_string(sources) + " sources at " + std::to_string(size.width) + "x" +
                        std::to_string(size.height) + ", vs a bare I420ToARGB loop (information)",
                    "frames per CPU-s", 0.0, [size, sources] { return pipelineRound(size, sources); },
                    [size] { return bareRound(size); }});
    }
    const int status = report.run();

    std::printf("\nmemory held per source after 50 frames, against one ARGB frame (what a view must keep):\n");
    for (const Size& size : kSizes) {
        const double frameBytes = double(size.width) * size.height * 4;
        for (bool stalling : {false, true}) {
            const double held = heldPerSource(stalling, size.width, size.height, 4);
            const char* kind = stalling ? "view that stalls" : "view that never paints";
            if (held < 0) {
                std::printf("  %dx%d, %s: not measured\n", size.width, size.height, kind);
                continue;
            }
            std::printf("  %dx%d, %s: %.0f bytes / %.0f = %.2f\n", size.width, size.height, kind, held, frameBytes,
                        held / frameBytes);
        }
    }
    return status;
}
