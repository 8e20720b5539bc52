// The classroom's video wall on the main thread: 7 participant tiles (KLVideoItem, 640x480, in a column)
// each receiving its participant's video at the camera's 15 frames a second, the engine's volume reports
// every 100 ms and each remote participant's audio-quality report every 2 s, against the same frames
// shown by 7 bare libStageLink views (HYVideoRender) in the same column. The figure is frames shown per
// CPU-second of the main thread alone (the thread that paints the wall and runs the tiles' slots); the
// feeding threads are not counted on either side. A second row runs the same wall without the reports,
// so what the tiles' handling of the reports costs shows apart from their painting.
//
// Frames reach the views as the live pipeline hands them over: a thread per source converts each I420
// frame to ARGB (libyuv, as the render threads do for a CPU view) and calls the view's onFrame under that
// source's view lock. The tiles' views are attached through the live-class control (startVideo) to an
// engine of this program that records the view per uid; the reports come from another thread through the
// engine's signals, queued to the main thread as the media SDK's are.
#include "RatioReport.h"

#include "HYLiveObject.h"
#include "HYLiveVideoFrame.h"
#include "HYVideoRender.h"
#include "IHYLiveEngine.h"
#include "IHYLiveVideoView.h"
#include "KLAgoraLiveManager.h"
#include "KLAgoraVideoManager.h"
#include "KLAppConfig.h"
#include "KLVideoItem.h"

#include <libyuv.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kTiles = 7;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFramesPerSecond = 15;
constexpr int kVolumeEveryMs = 100;
constexpr int kQualityEveryMs = 2000;
constexpr auto kWarmUpMs = 1000;
constexpr auto kMeasuredMs = 5000;
// The project's aim: the tiles' bars, badges and reports cost the main thread at most a quarter more
// than the bare views' pictures.
constexpr double kGoal = 0.8;

// The own uid (the teacher, user id 10) and six students'.
constexpr int kOwnUid = 80;
int tileUid(int index)
{
    return index == 0 ? kOwnUid : (11 + index) * 8 + 1;
}

// Where each source's frames go: the view attached for it, under that source's view lock.
class ViewSlots
{
public:
    void attach(int uid, IHYLiveVideoView* view)
    {
        std::lock_guard<std::mutex> lock(slotFor(uid).mutex);
        slotFor(uid).view = view;
    }

    // Hands the frame to the source's view, if one is attached; true when one was.
    bool deliver(int uid, const std::shared_ptr<HYLiveVideoFrame>& frame)
    {
        Slot& s = slotFor(uid);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.view)
            return false;
        s.view->onFrame(frame);
        return true;
    }

private:
    struct Slot
    {
        std::mutex mutex;
        IHYLiveVideoView* view = nullptr;
    };
    Slot& slotFor(int uid)
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        return m_slots[uid];
    }

    std::mutex m_mapMutex;
    std::map<int, Slot> m_slots; // nodes never move
};

ViewSlots& viewSlots()
{
    static ViewSlots s;
    return s;
}

// An engine that only attaches views; everything else is accepted and ignored.
class BenchEngine final : public IHYLiveEngine
{
public:
    void init() override {}
    void join() override {}
    void leave() override {}
    bool isLogin() override { return true; }
    void release() override {}
    void muteLocalAudio(bool) override {}
    void muteLocalVideo(bool) override {}
    void setupLocalVideo(IHYLiveVideoView* view) override { viewSlots().attach(kOwnUid, view); }
    void setupRemoteVideo(IHYLiveVideoView* view, int uid) override { viewSlots().attach(uid, view); }
    void muteRemoteAudio(int, bool) override {}
    void muteRemoteVideo(int, bool) override {}
    void setRecordVolume(int) override {}
    void setPlayBackVolume(int) override {}
    void setLogPath(const QString&) override {}
    void setVideoProfile(HYLiveVideoProfile) override {}
    void setInitParams(const HYLiveInitParams& p) override { m_init = p; }
    void setJoinParams(const HYLiveJoinParams& p) override { m_join = p; }
    void setCaptureMode(int) override {}
    bool isInited() override { return true; }
    HYLiveInitParams& getInitParams() override { return m_init; }
    HYLiveJoinParams& getJoinParams() override { return m_join; }
    IHYLiveDeviceManager* getDeviceManager() override { return nullptr; }
    IHYLiveAudioMixer* getAudioMixer() override { return nullptr; }
    IHYLiveMessageEngine* getMessageEngine() override { return nullptr; }
    HYLiveObject* object() override { return &m_events; }

private:
    HYLiveObject m_events;
    HYLiveInitParams m_init;
    HYLiveJoinParams m_join;
};

BenchEngine& engine()
{
    static BenchEngine e;
    return e;
}

// One I420 camera frame with a pattern, converted to a fresh ARGB frame per delivery as a render thread
// does for a CPU view.
class Source
{
public:
    Source() : m_y(size_t(kWidth) * kHeight), m_u(size_t(kWidth / 2) * (kHeight / 2)), m_v(m_u.size())
    {
        for (size_t i = 0; i < m_y.size(); ++i)
            m_y[i] = static_cast<uint8_t>(16 + (i * 7) % 200);
        for (size_t i = 0; i < m_u.size(); ++i) {
            m_u[i] = static_cast<uint8_t>(64 + (i * 3) % 128);
            m_v[i] = static_cast<uint8_t>(192 - (i * 5) % 128);
        }
    }

    std::shared_ptr<HYLiveVideoFrame> argbFrame() const
    {
        auto frame = std::make_shared<HYLiveVideoFrame>();
        frame->width = kWidth;
        frame->height = kHeight;
        frame->pixelType = HYLiveVideoFrame::ARGB;
        frame->strides = {kWidth * 4};
        auto* argb = static_cast<unsigned char*>(std::malloc(size_t(kWidth) * kHeight * 4));
        libyuv::I420ToARGB(m_y.data(), kWidth, m_u.data(), kWidth / 2, m_v.data(), kWidth / 2, argb, kWidth * 4, kWidth,
                           kHeight);
        frame->planes = {argb};
        return frame;
    }

private:
    std::vector<uint8_t> m_y, m_u, m_v;
};

// Threads that stop together.
class Workers
{
public:
    ~Workers() { stop(); }

    // Runs tick every periodMs from a thread of its own, the first after offsetMs.
    void every(int periodMs, int offsetMs, std::function<void()> tick)
    {
        m_threads.emplace_back([this, periodMs, offsetMs, tick = std::move(tick)] {
            // Named, so a profile of the main thread can leave the feeders out.
            pthread_setname_np(pthread_self(), "bench-feeder");
            auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(offsetMs);
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stopped) {
                if (m_wake.wait_until(lock, next, [this] { return m_stopped; }))
                    break;
                lock.unlock();
                tick();
                next += std::chrono::microseconds(periodMs * 1000);
                lock.lock();
            }
        });
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_threads)
            t.join();
        m_threads.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

void runEventLoopMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Feeds every tile's source at kFramesPerSecond (ticks spread over one interval) and, when reports is
// set, sends the engine's reports; then measures frames shown per main-thread CPU-second.
bench::Sample measure(bool reports, std::atomic<long>& shown, const std::vector<Source>& sources)
{
    Workers workers;
    const int intervalMs = 1000 / kFramesPerSecond;
    for (int i = 0; i < kTiles; ++i) {
        const int uid = tileUid(i);
        const Source* source = &sources[size_t(i)];
        workers.every(intervalMs, intervalMs * i / kTiles, [uid, source, &shown] {
            if (viewSlots().deliver(uid, source->argbFrame()))
                shown.fetch_add(1, std::memory_order_relaxed);
        });
    }
    if (reports) {
        HYLiveObject* events = engine().object();
        std::atomic<int> tick{0};
        workers.every(kVolumeEveryMs, 0, [events, &tick] {
            const int t = tick.fetch_add(1);
            // The own level (the teacher talking) comes with an empty uid, as the engine reports it; one
            // student answers, the others are quiet (room noise).
            emit events->onLiveVolumeChange(QString(), (t * 13) % 101);
            for (int i = 1; i < kTiles; ++i) {
                const int level = i == 1 ? (t * 7) % 101 : (t + i) % 6;
                emit events->onLiveVolumeChange(QString::number(tileUid(i)), level);
            }
        });
        for (int i = 1; i < kTiles; ++i) {
            workers.every(kQualityEveryMs, kQualityEveryMs * i / kTiles, [events, i] {
                QVariantMap data;
                data.insert("userId", tileUid(i));
                data.insert("quality", 1 + i % 5);
                data.insert("delay", 40 + i * 10);
                emit events->onLivePrivateSignal("audio_quality", data);
            });
        }
    }

    runEventLoopMs(kWarmUpMs);
    const long before = shown.load();
    const double cpuBefore = bench::threadCpuSeconds();
    runEventLoopMs(kMeasuredMs);
    const double cpu = bench::threadCpuSeconds() - cpuBefore;
    const long frames = shown.load() - before;
    workers.stop();
    return {double(frames), cpu};
}

std::unique_ptr<QWidget> column()
{
    auto wall = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(wall.get());
    layout->setSpacing(10);
    layout->setContentsMargins(0, 0, 0, 0);
    return wall;
}

bench::Sample tilesRound(const std::vector<Source>& sources, bool reports)
{
    std::atomic<long> shown{0};
    auto wall = column();
    for (int i = 0; i < kTiles; ++i) {
        auto* item = new KLVideoItem(tileUid(i), wall.get());
        item->setFixedSize(kWidth, kHeight);
        wall->layout()->addWidget(item);
        item->showVideo();
    }
    wall->show();
    const bench::Sample sample = measure(reports, shown, sources);
    wall.reset(); // the tiles detach their views
    return sample;
}

bench::Sample bareRound(const std::vector<Source>& sources)
{
    std::atomic<long> shown{0};
    auto wall = column();
    for (int i = 0; i < kTiles; ++i) {
        auto* view = new HYVideoRender(wall.get(), true);
        view->setFixedSize(kWidth, kHeight);
        wall->layout()->addWidget(view);
        viewSlots().attach(tileUid(i), view);
    }
    wall->show();
    const bench::Sample sample = measure(false, shown, sources);
    for (int i = 0; i < kTiles; ++i)
        viewSlots().attach(tileUid(i), nullptr);
    return sample;
}

void setUpClass()
{
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    live.getVideoManager()->setEngineSource([] { return &engine(); });
    live.initAgora("bench", "bench", {"Tina", "bench", QString::number(kOwnUid), "Linux", "", "1.0"});

    KLAppRoomInfo room;
    room.channel = "1";
    for (int i = 0; i < kTiles; ++i) {
        KLAppUserInfo user;
        user.uid = tileUid(i);
        user.id = user.uid / 8;
        user.role = user.uid % 8;
        user.name = QString("Participant %1").arg(i);
        room.users.append(user);
    }
    KLAppConfig::instance()->setRoomInfo(room);
    KLAppConfig::instance()->setSelfInfo(room.users.first());
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setUpClass();

    const std::vector<Source> sources(kTiles);
    bench::RatioReport report(argc, argv);
    report.add({"wall of 7 tiles at 640x480, 15 fps each, volume every 100 ms, quality every 2 s",
                "frames per main-thread CPU-s", kGoal, [&sources] { return tilesRound(sources, true); },
                [&sources] { return bareRound(sources); }});
    report.add({"the same wall without the engine's reports (the tiles' pictures and bars alone)",
                "frames per main-thread CPU-s", kGoal, [&sources] { return tilesRound(sources, false); },
                [&sources] { return bareRound(sources); }});
    return report.run();
}
