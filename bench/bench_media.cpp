// The live media library's frame path under a steady load: 1, 4 and 16 sources at 640x480 and
// 1280x720, each fed continuously at the camera's 15 frames a second from a thread of its own, as
// the media SDK's threads feed them. Each frame goes through the frame observer's copy, its
// source's render thread, the conversion to ARGB and the delivery to a CPU view; the views are
// shown in a window (320x240 each, as tiles of a class), so they paint what they get on the main
// thread as the program's do. The figure is frames delivered to views per CPU-second of the whole
// process (every thread: feeding, render threads, painting), against a bare libyuv I420ToARGB loop
// over a frame of the same size on one core; a round feeds for several seconds after a warm-up.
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
#include <QTimer>
#include <QWidget>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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
// measures: 75 frames of a single source, 1200 of sixteen.
constexpr int kWarmUpMs = 1000;
constexpr int kMeasuredMs = 5000;
// CPU time the reference spends in one round.
constexpr double kReferenceCpuSeconds = 0.5;
// The project's aim: the whole path (the observer's copy, the conversion, the wake-ups, the paint)
// at no more than twice the bare conversion's CPU per frame.
constexpr double kGoal = 0.5;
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

// Every source of a pipeline fed at kFramesPerSecond from a thread of its own, each with its own
// frame; the sources' ticks are spread evenly over one frame interval.
class SteadyFeed
{
public:
    SteadyFeed(Pipeline& pipeline, const Size& size)
    {
        const int sources = int(pipeline.views.size());
        for (int i = 0; i < sources; ++i)
            m_frames.push_back(std::make_unique<SdkFrame>(size.width, size.height));
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / kFramesPerSecond));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < sources; ++i) {
            m_threads.emplace_back([this, &pipeline, i, sources, interval, start] {
                auto next = start + interval * i / sources;
                SdkFrame& frame = *m_frames[size_t(i)];
                std::unique_lock<std::mutex> lock(m_mutex);
                while (!m_stopped) {
                    if (m_stop.wait_until(lock, next, [this] { return m_stopped; }))
                        break;
                    lock.unlock();
                    auto videoFrame = frame.videoFrame();
                    pipeline.observer.onRenderVideoFrame(unsigned(i) + 1, videoFrame);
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

// One round of our side: frames delivered to the shown views over the process's CPU seconds, the
// main thread painting meanwhile.
bench::Sample pipelineRound(const Size& size, int sources)
{
    Pipeline pipeline(sources, Pipeline::Views::Shown);
    SteadyFeed feed(pipeline, size);
    runEventLoopMs(kWarmUpMs);
    const long deliveredBefore = pipeline.tally.total();
    const double cpuBefore = bench::processCpuSeconds();
    runEventLoopMs(kMeasuredMs);
    const long delivered = pipeline.tally.total() - deliveredBefore;
    const double cpu = bench::processCpuSeconds() - cpuBefore;
    return {double(delivered), cpu};
}

// One round of the reference: one frame converted over and over on this thread.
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
            report.add({std::to_string(sources) + (sources == 1 ? " source" : " sources") + " at " +
                            std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                            std::to_string(kFramesPerSecond) + " fps each",
                        "frames per CPU-s", kGoal, [size, sources] { return pipelineRound(size, sources); },
                        [size] { return bareRound(size); }});
        }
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
