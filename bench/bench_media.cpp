// The live media library's frame path: the frame observer's copy, the render thread, the
// conversion to ARGB and the delivery to a CPU view, in frames per second for 1, 4 and 16 sources
// at 640x480 and 1280x720, against a bare libyuv I420ToARGB loop over the same frames on one
// core. Then the memory each source holds once its frames have gone through, with a view that
// never paints and with a view that stalls.
#include "RatioReport.h"

#include "HYCpuVideoRender.h"
#include "HYLiveVideoFrame.h"
#include "HYVideoRenderThread.h"
#include "RtcFrameObserver.h"

#include <libyuv.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Size
{
    int width;
    int height;
    int frames; // frames per benchmark run, spread over the sources
};

const Size kSizes[] = {{640, 480, 240}, {1280, 720, 80}};
const int kSources[] = {1, 4, 16};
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
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[size_t(view)];
        m_firstSamples[size_t(view)] = firstSample;
        m_changed.notify_all();
    }

    bool waitForCount(long count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kStepTimeoutMs), [&] {
            return std::all_of(m_counts.begin(), m_counts.end(), [count](long c) { return c >= count; });
        });
    }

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
};

// A CPU view (never shown, so it never paints) that tells the tally what it got, and can stall
// its render thread.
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

// Sources 1..count, each with its own view, on one observer.
struct Pipeline
{
    explicit Pipeline(int count) : tally(count)
    {
        for (int i = 0; i < count; ++i) {
            views.push_back(std::make_unique<CountingView>(tally, i));
            observer.registVideoRender(views.back().get(), i + 1);
        }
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
    std::vector<std::unique_ptr<CountingView>> views;
};

int iterationsFor(const Size& size, int sources)
{
    return std::max(3, size.frames / sources);
}

std::string suffix(const Size& size, int sources)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height) + "/sources:" + std::to_string(sources) +
           "/iterations:" + std::to_string(iterationsFor(size, sources)) + "/real_time";
}

void pipelineBench(benchmark::State& state, Size size, int sources)
{
    SdkFrame frame(size.width, size.height);
    Pipeline pipeline(sources);
    long fed = 0;
    for (auto _ : state) {
        pipeline.feedAll(frame);
        if (!pipeline.tally.waitForCount(++fed)) {
            state.SkipWithError("a view stopped receiving frames");
            break;
        }
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * sources, benchmark::Counter::kIsRate);
}

void bareBench(benchmark::State& state, Size size, int sources)
{
    SdkFrame frame(size.width, size.height);
    std::vector<uint8_t> argb(size_t(size.width) * size_t(size.height) * 4);
    for (auto _ : state) {
        for (int i = 0; i < sources; ++i) {
            frame.toArgb(argb.data());
            benchmark::DoNotOptimize(argb.data());
            benchmark::ClobberMemory();
        }
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()) * sources, benchmark::Counter::kIsRate);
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
        Pipeline pipeline(sources);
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

    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Size& size : kSizes) {
        for (int sources : kSources) {
            const int iterations = iterationsFor(size, sources);
            benchmark::RegisterBenchmark(("framePath/" + std::to_string(size.width) + "x" +
                                          std::to_string(size.height) + "/sources:" + std::to_string(sources))
                                             .c_str(),
                                         pipelineBench, size, sources)
                ->Iterations(iterations)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("bareI420ToARGB/" + std::to_string(size.width) + "x" +
                                          std::to_string(size.height) + "/sources:" + std::to_string(sources))
                                             .c_str(),
                                         bareBench, size, sources)
                ->Iterations(iterations)
                ->UseRealTime();
            pairs.emplace_back("framePath/" + suffix(size, sources), "bareI420ToARGB/" + suffix(size, sources));
        }
    }
    const int status = LegacyRatioReport::run(argc, argv, pairs);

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
