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
//
// Two rows follow the class recording's start, as the teacher's program makes it when a student joins
// (the screen-recording library with the classroom window's title and the stand-in microphone's id, which
// no sound input on this machine answers to), against ffmpeg's own x11grab of the same window with the
// same encoder and a silent track, started the same way: the time from the start until the recording has
// taken its first frame (the library's start returns then; ffmpeg reports its first frame), goal 1 s; and
// the time from the recording's first frame until the end of the first frame that shows the window
// (its position in the file plus one frame's 1/15 s, so the reference's first frame counts 1/15 s), goal
// 0.5 s. The recordings need an X display and a window of the recording process itself: a child process
// of this program (--record-start-child) shows the window on an Xvfb server of the benchmark's own and
// makes both sides' recordings on request.
#include "BenchTools.h"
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

#include "libmedia.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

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

// The class recording's start -------------------------------------------------------------------------

constexpr int kRecordWidth = 640;
constexpr int kRecordHeight = 480;
const char* const kRoomTitle = "Tolvane Live Room";
// The stand-in microphone's id, as the program hands it to the recorder; no sound input answers to it.
const char* const kRoomMicrophone = "standin-microphone-0";
const QColor kRoomColour(40, 180, 60);
constexpr int kRecordWaitMs = 60000;

class RoomWindow : public QWidget
{
public:
    RoomWindow()
    {
        setWindowTitle(QString::fromLatin1(kRoomTitle));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(0, 0, kRecordWidth, kRecordHeight);
    }
    int paints() const { return m_paints; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), kRoomColour);
        ++m_paints;
    }

private:
    int m_paints = 0;
};

// The index of the first frame of a recording whose pixels are nearly all the window's colour; -1 when
// none is.
int firstFrameShowingTheRoom(const QString& path)
{
    QProcess decoder;
    decoder.start(bench::ffmpeg(), {"-v", "error", "-i", "file:" + path, "-map", "0:v", "-f", "rawvideo", "-pix_fmt",
                                    "rgb24", "-s", QStringLiteral("%1x%2").arg(kRecordWidth).arg(kRecordHeight),
                                    "pipe:1"});
    if (!decoder.waitForFinished(kRecordWaitMs) || decoder.exitCode() != 0)
        return -1;
    const QByteArray all = decoder.readAllStandardOutput();
    const int frameBytes = kRecordWidth * kRecordHeight * 3;
    for (int at = 0, index = 0; at + frameBytes <= all.size(); at += frameBytes, ++index) {
        const auto* rgb = reinterpret_cast<const uchar*>(all.constData() + at);
        int inRoom = 0;
        for (int p = 0; p < kRecordWidth * kRecordHeight; ++p, rgb += 3) {
            if (std::abs(rgb[0] - kRoomColour.red()) <= 40 && std::abs(rgb[1] - kRoomColour.green()) <= 40 &&
                std::abs(rgb[2] - kRoomColour.blue()) <= 40)
                ++inRoom;
        }
        if (inRoom >= kRecordWidth * kRecordHeight * 95 / 100)
            return index;
    }
    return -1;
}

// One recording of the window by either side: seconds from the start until the first frame was taken, and
// the index of the first frame that shows the window. "failed <why>" when it could not be made.
QString recordOnce(bool ours, RoomWindow& window, int round)
{
    const QString path =
        bench::workDir().filePath(QStringLiteral("%1-%2.mp4").arg(ours ? "ours" : "reference").arg(round));
    QFile::remove(path);
    QElapsedTimer sinceStart;
    double startS = 0.0;
    if (ours) {
        // The program creates the file before it starts.
        QFile empty(path);
        if (!empty.open(QIODevice::WriteOnly))
            return QStringLiteral("failed cannot create %1").arg(path);
        empty.close();
        libmedia_set_audioin(kRoomMicrophone);
        libmedia_set_record_window_titile(kRoomTitle);
        sinceStart.start();
        const int result = libmedia_start_record(QFile::encodeName(path).constData(), kFramesPerSecond, 0);
        startS = double(sinceStart.nsecsElapsed()) / 1e9;
        if (result != LIBMEDIA_OK)
            return QStringLiteral("failed the library's start gave %1").arg(result);
        // A second of recording, the window handled as the program's event loop would.
        bench::waitUntil([&] { return sinceStart.elapsed() >= 1000 + qint64(startS * 1000); }, kRecordWaitMs);
        if (libmedia_stop_record(1) != LIBMEDIA_OK)
            return QStringLiteral("failed the library's stop");
    } else {
        const QString display = QString::fromLocal8Bit(qgetenv("DISPLAY"));
        QProcess encoder;
        encoder.setProcessChannelMode(QProcess::SeparateChannels);
        sinceStart.start();
        encoder.start(bench::ffmpeg(),
                      {"-hide_banner", "-nostats", "-loglevel", "error", "-y", "-progress", "pipe:1", "-stats_period",
                       "0.02", "-f", "x11grab", "-window_id", QString::number(window.winId()), "-framerate",
                       QString::number(kFramesPerSecond), "-i", display, "-re", "-f", "lavfi", "-i",
                       "anullsrc=channel_layout=mono:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-shortest",
                       "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                       "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-f", "mp4", "file:" + path});
        bool began = false;
        QByteArray progress;
        const bool reported = bench::waitUntil(
            [&] {
                progress += encoder.readAllStandardOutput();
                for (const QByteArray& line : progress.split('\n')) {
                    if (line.startsWith("frame=") && line.mid(6).trimmed().toInt() >= 1)
                        began = true;
                }
                if (began && startS == 0.0)
                    startS = double(sinceStart.nsecsElapsed()) / 1e9;
                return began || encoder.state() == QProcess::NotRunning;
            },
            kRecordWaitMs);
        if (!reported || !began) {
            encoder.kill();
            encoder.waitForFinished(kRecordWaitMs);
            return QStringLiteral("failed ffmpeg's x11grab did not begin: %1")
                .arg(QString::fromLocal8Bit(encoder.readAllStandardError()).trimmed());
        }
        bench::waitUntil([&] { return sinceStart.elapsed() >= 1000 + qint64(startS * 1000); }, kRecordWaitMs);
        encoder.terminate();
        if (!encoder.waitForFinished(kRecordWaitMs))
            return QStringLiteral("failed ffmpeg's x11grab did not end");
    }
    const int shown = firstFrameShowingTheRoom(path);
    if (shown < 0)
        return QStringLiteral("failed no frame of %1 shows the window").arg(path);
    return QStringLiteral("result %1 %2").arg(startS, 0, 'f', 4).arg(shown);
}

// The child: shows the window and makes a recording for each "ours" or "reference" line on its input.
int recordStartChild(int argc, char** argv)
{
    QApplication app(argc, argv);
    RoomWindow window;
    window.show();
    if (!bench::waitUntil([&] { return window.windowHandle()->isExposed() && window.paints() > 0; }, kRecordWaitMs)) {
        std::printf("failed the window was not shown\n");
        return 1;
    }
    if (libmedia_startup() == 0) {
        std::printf("failed the recorder did not start up\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int round = 0;
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const QByteArray command = QByteArray(line).trimmed();
        if (command != "ours" && command != "reference")
            break;
        std::printf("%s\n", qPrintable(recordOnce(command == "ours", window, ++round)));
        std::fflush(stdout);
    }
    return 0;
}

// The parent's side: an Xvfb server and the child on it, started on first use.
class RecordStart
{
public:
    explicit RecordStart(const char* program) : m_program(QString::fromLocal8Bit(program)) {}
    ~RecordStart()
    {
        if (m_child.state() != QProcess::NotRunning) {
            m_child.closeWriteChannel();
            if (!m_child.waitForFinished(kRecordWaitMs))
                m_child.kill();
            m_child.waitForFinished(kRecordWaitMs);
        }
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            m_server.waitForFinished(kRecordWaitMs);
        }
    }

    // One recording by either side: seconds until its first frame was taken, and the index of the first
    // frame showing the window; false when it failed (said on standard error).
    bool record(bool ours, double* startS, int* shownFrame)
    {
        if (!ensureChild())
            return false;
        m_child.write(ours ? "ours\n" : "reference\n");
        const QByteArray answer = nextLine();
        const QList<QByteArray> words = answer.split(' ');
        if (words.value(0) != "result" || words.size() != 3) {
            std::fprintf(stderr, "class recording start (%s): %s\n", ours ? "ours" : "reference", answer.constData());
            return false;
        }
        *startS = words[1].toDouble();
        *shownFrame = words[2].toInt();
        return true;
    }

private:
    QByteArray nextLine()
    {
        bench::waitUntil([this] { return m_child.canReadLine() || m_child.state() == QProcess::NotRunning; },
                         kRecordWaitMs * 2);
        return m_child.canReadLine() ? m_child.readLine().trimmed() : QByteArray("failed the child ended");
    }

    bool ensureChild()
    {
        if (m_child.state() == QProcess::Running)
            return true;
        if (m_failed)
            return false;
        m_failed = true;
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
        if (!m_server.waitForStarted(kRecordWaitMs) ||
            !bench::waitUntil([this] { return m_server.canReadLine(); }, kRecordWaitMs)) {
            std::fprintf(stderr, "class recording start: no Xvfb server\n");
            return false;
        }
        const QString display = QLatin1Char(':') + QString::fromLatin1(m_server.readLine().trimmed());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        m_child.setProcessEnvironment(environment);
        m_child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_child.start(m_program, {"--record-start-child"});
        if (nextLine() != "ready") {
            std::fprintf(stderr, "class recording start: the recording child did not come up\n");
            return false;
        }
        m_failed = false;
        return true;
    }

    QString m_program;
    QProcess m_server;
    QProcess m_child;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--record-start-child") == 0)
        return recordStartChild(argc, argv);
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

    RecordStart recordings(argv[0]);
    const auto startRound = [&recordings](bool ours) {
        double startS = 0.0;
        int shown = 0;
        if (!recordings.record(ours, &startS, &shown))
            return bench::Sample();
        std::printf("    %s: first frame taken %.3f s after the start\n", ours ? "ours" : "reference", startS);
        return bench::Sample{1.0, startS};
    };
    const auto shownRound = [&recordings](bool ours) {
        double startS = 0.0;
        int shown = 0;
        if (!recordings.record(ours, &startS, &shown))
            return bench::Sample();
        std::printf("    %s: frame %d of the recording is the first to show the window\n", ours ? "ours" : "reference",
                    shown);
        return bench::Sample{1.0, double(shown + 1) / kFramesPerSecond};
    };
    // Goals as throughputs: 1 start a second is a start within 1 s; 2 a second, within 0.5 s.
    bench::Comparison start{"class recording's start, with a sound input that cannot be opened", "starts/s", 0.0,
                            [&] { return startRound(true); }, [&] { return startRound(false); }};
    start.oursAtLeast = 1.0;
    report.add(start);
    bench::Comparison shown{"class recording's first frame showing the window (from the recording's first)",
                            "per s", 0.0, [&] { return shownRound(true); }, [&] { return shownRound(false); }};
    shown.oursAtLeast = 2.0;
    report.add(shown);
    return report.run();
}
