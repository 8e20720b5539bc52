// The class recorder's CPU: the screen-recording library recording a 1920x1080 window at 15 frames a second
// (its guard, the guard's ffmpeg encoder, and the X server's share while they run) against ffmpeg recording
// the same window alone: `ffmpeg -f x11grab` of the window's area, with the encoder arguments the library
// gave its own encoder (the same codec, preset, tuning, rate, size, pixel format and silent sound track),
// only the picture's input replaced. Both run on one Xvfb server of the benchmark's own, in turn, while the
// same window (this process's, as the program's own window is the recording program's) repaints at a
// class's pace: three camera tiles at 15 frames a second, a page that turns every 2 s, a clock each second.
//
// Each side starts its recording, warms up (--warm-up=SECONDS, 3 s unless given: the encoder's start and
// the window's first pictures fall in it), and is then measured for 20 s (--duration=SECONDS): the CPU
// seconds of each of its processes and of the X server, from /proc. Printed per round and part (guard,
// encoder, X server), with the pictures of the window each side took and the frames each file holds, and
// as the ratio of the window's pictures per CPU-second against the goal of 0.9: at the same pictures, the
// reference's CPU over ours (above 1, ours is cheaper). Counted by pictures because a side that falls
// behind on a busy machine takes fewer: x11grab then leaves frames out, the guard repeats the frame
// before, which its encoder takes for next to nothing; neither is counted as a picture.
//
//   bench_screenrec [--duration=SECONDS] [--rounds=N] [--warm-up=SECONDS]
#include "BenchTools.h"
#include "RatioReport.h"

#include "ScreenRecStandInSeam.h"
#include "libmedia.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTime>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFramesPerSecond = 15;
constexpr int kDefaultDurationSecs = 20;
constexpr int kDefaultWarmUpSecs = 3;
constexpr int kPageTurnMs = 2000;
constexpr double kGoal = 0.9;
constexpr int kWaitMs = 60000;
const char* const kTitle = "Tolvane Live Room";

// The parts whose CPU is counted: ours has a guard, the reference none.
enum Part
{
    Guard,
    Encoder,
    XServer,
    kParts
};
const char* const kPartNames[kParts] = {"guard", "encoder", "X server"};

struct Round
{
    bool measured = false;
    double seconds = 0.0; // the measured wall time
    std::array<double, kParts> cpu = {};
    long long pictures = 0;  // pictures of the window taken and encoded over the measured time
    long long frames = -1;   // the file's picture frames
    long long repeated = -1; // ours: frames of the measured time that the guard had no new picture for
    double total() const { return cpu[Guard] + cpu[Encoder] + cpu[XServer]; }
};

double cpuSecondsOf(long long pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray stat = file.readAll();
    const int close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // After the name: state is field 3 of the man page, utime 14 and stime 15 (the whole process's).
    if (close < 0 || fields.size() < 13)
        return 0.0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

long long parentOf(long long pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// The benchmark's own X server, started before the application connects to it.
struct OwnXServer
{
    pid_t pid = -1;
    QByteArray display;

    bool start()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return false;
        }
        char number[32] = {};
        size_t got = 0;
        while (got < sizeof number - 1) {
            const ssize_t n = ::read(fds[0], number + got, sizeof number - 1 - got);
            if (n <= 0 || std::memchr(number, '\n', got + size_t(n)) != nullptr) {
                got += size_t(std::max<ssize_t>(n, 0));
                break;
            }
            got += size_t(n);
        }
        ::close(fds[0]);
        display = ':' + QByteArray(number).trimmed();
        return display.size() > 1;
    }
    ~OwnXServer()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A classroom's picture at its pace: a head bar with a clock, a page that turns every 2 s, and a column of
// three camera tiles, each a scene that moves with every frame at 15 a second.
class ClassWindow : public QWidget
{
public:
    ClassWindow()
    {
        setWindowTitle(QString::fromLatin1(kTitle));
        setWindowFlag(Qt::FramelessWindowHint);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(0, 0, kWidth, kHeight);
        // A camera's scene: soft blobs of colour, larger than a tile so that it can pan across.
        m_scene = QImage(1280, 960, QImage::Format_RGB32);
        m_scene.fill(QColor(70, 60, 50));
        QPainter painter(&m_scene);
        painter.setRenderHint(QPainter::Antialiasing);
        QRandomGenerator random(7);
        for (int i = 0; i < 220; ++i) {
            const QPointF centre(random.bounded(1280), random.bounded(960));
            const double radius = 20 + random.bounded(120);
            QRadialGradient gradient(centre, radius);
            const QColor colour = QColor::fromHsv(random.bounded(360), 80 + random.bounded(150), 90 + random.bounded(160));
            gradient.setColorAt(0, colour);
            gradient.setColorAt(1, QColor(colour.red(), colour.green(), colour.blue(), 0));
            painter.setBrush(gradient);
            painter.setPen(Qt::NoPen);
            painter.drawEllipse(centre, radius, radius);
        }
        for (int t = 0; t < kTiles; ++t)
            m_tiles[size_t(t)] = QRect(kWidth - kTileWidth - 20, 70 + t * (kTileHeight + 10), kTileWidth, kTileHeight);
        QObject::connect(&m_frames, &QTimer::timeout, this, [this] {
            ++m_frame;
            for (const QRect& tile : m_tiles)
                update(tile);
            if (m_frame % kFramesPerSecond == 0)
                update(QRect(0, 0, kWidth, kHeadHeight));
        });
        QObject::connect(&m_pages, &QTimer::timeout, this, [this] {
            ++m_page;
            update(pageRect());
        });
        m_frames.start(1000 / kFramesPerSecond);
        m_pages.start(kPageTurnMs);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        const QRect area = event->rect();
        if (area.intersects(QRect(0, 0, kWidth, kHeadHeight))) {
            painter.fillRect(0, 0, kWidth, kHeadHeight, QColor(38, 44, 58));
            painter.setPen(Qt::white);
            painter.setFont(QFont(QStringLiteral("Sans"), 16));
            painter.drawText(QRect(20, 0, 800, kHeadHeight), Qt::AlignVCenter,
                             QStringLiteral("Greetings  %1").arg(m_frame / kFramesPerSecond));
        }
        if (area.intersects(pageRect()))
            paintPage(painter);
        const QRect column(pageRect().right() + 1, kHeadHeight, kWidth - pageRect().width(), kHeight - kHeadHeight);
        if (area.intersects(column))
            painter.fillRect(column.intersected(area), QColor(24, 26, 32));
        for (int t = 0; t < kTiles; ++t) {
            const QRect& tile = m_tiles[size_t(t)];
            if (!area.intersects(tile))
                continue;
            // Each camera pans its scene on a path of its own, and a bright spot moves across it.
            const double phase = m_frame * 0.05 + t * 2.1;
            const int x = int(200 + 180 * std::sin(phase));
            const int y = int(150 + 140 * std::cos(phase * 0.7));
            painter.drawImage(tile, m_scene, QRect(x, y, kTileWidth, kTileHeight));
            painter.setBrush(QColor(250, 240, 220));
            painter.setPen(Qt::NoPen);
            painter.drawEllipse(QPoint(tile.x() + (m_frame * 7 + t * 90) % tile.width(), tile.center().y()), 24, 24);
        }
    }

private:
    static constexpr int kTiles = 3;
    static constexpr int kTileWidth = 440;
    static constexpr int kTileHeight = 330;
    static constexpr int kHeadHeight = 50;

    QRect pageRect() const { return QRect(0, kHeadHeight, kWidth - kTileWidth - 40, kHeight - kHeadHeight); }

    void paintPage(QPainter& painter)
    {
        const QRect page = pageRect();
        painter.fillRect(page, m_page % 2 == 0 ? QColor(250, 248, 240) : QColor(236, 244, 252));
        QRandomGenerator random(quint32(m_page % 2));
        painter.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 12; ++i) {
            painter.setBrush(QColor::fromHsv(random.bounded(360), 160, 220));
            painter.setPen(Qt::NoPen);
            painter.drawRoundedRect(QRect(page.x() + 60 + random.bounded(page.width() - 400),
                                          page.y() + 200 + random.bounded(page.height() - 400), 120 + random.bounded(200),
                                          80 + random.bounded(160)),
                                    16, 16);
        }
        painter.setPen(QColor(30, 30, 30));
        painter.setFont(QFont(QStringLiteral("Sans"), 44, QFont::Bold));
        painter.drawText(QRect(page.x() + 60, page.y() + 40, page.width() - 120, 100), Qt::AlignLeft,
                         m_page % 2 == 0 ? QStringLiteral("Hello! How are you?") : QStringLiteral("I am fine, thank you."));
        painter.setFont(QFont(QStringLiteral("Sans"), 22));
        for (int line = 0; line < 6; ++line)
            painter.drawText(QPoint(page.x() + 60, page.bottom() - 260 + line * 40),
                             QStringLiteral("Line %1 of page %2: good morning, good afternoon, good evening.")
                                 .arg(line + 1)
                                 .arg(m_page % 2 + 1));
        painter.setRenderHint(QPainter::Antialiasing, false);
    }

    QImage m_scene;
    std::array<QRect, kTiles> m_tiles;
    QTimer m_frames;
    QTimer m_pages;
    int m_frame = 0;
    int m_page = 0;
};

// The picture frames a file holds (its packets, without decoding them); -1 when it cannot be read.
long long framesOf(const QString& path)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                             "stream=nb_read_packets", "-of", "csv=p=0", "file:" + path});
    if (!ffprobe.waitForFinished(kWaitMs) || ffprobe.exitCode() != 0)
        return -1;
    bool ok = false;
    const long long frames = ffprobe.readAllStandardOutput().trimmed().toLongLong(&ok);
    return ok ? frames : -1;
}

// Runs the event loop (the window keeps repainting) for ms.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

class Sides
{
public:
    Sides(pid_t xServer, QByteArray display, int durationSecs, int warmUpSecs)
        : m_xServer(xServer), m_display(std::move(display)), m_durationSecs(durationSecs), m_warmUpSecs(warmUpSecs)
    {
    }

    // Ours: the library records the window, as the program does.
    Round ours()
    {
        Round round;
        const QString path = bench::workDir().filePath(QStringLiteral("ours-%1.mp4").arg(++m_oursRuns));
        libmedia_set_record_window_titile(kTitle);
        if (libmedia_start_record(path.toUtf8().constData(), kFramesPerSecond, 0) != LIBMEDIA_OK) {
            std::fprintf(stderr, "bench_screenrec: the recording did not start\n");
            return round;
        }
        m_encoderArguments = ScreenRecStandInSeam::encoderArguments();
        runFor(m_warmUpSecs * 1000);
        // A recording that holds no picture of the window (frames of black, or all repeated) costs its
        // encoder next to nothing: measured only once the guard grabs the window's pictures.
        const long long grabbedAtWarmUp = ScreenRecStandInSeam::frameCounts().grabbed();
        const bool grabbing = bench::waitUntil(
            [&] { return ScreenRecStandInSeam::frameCounts().grabbed() >= grabbedAtWarmUp + kFramesPerSecond; },
            kWaitMs);
        if (!grabbing)
            std::fprintf(stderr, "bench_screenrec: the guard grabs no pictures of the window\n");
        const long long encoder = ScreenRecStandInSeam::encoderProcessId();
        const long long guard = parentOf(encoder);
        const ScreenRecStandInSeam::FrameCounts before = ScreenRecStandInSeam::frameCounts();
        round = measure({guard, encoder});
        const ScreenRecStandInSeam::FrameCounts after = ScreenRecStandInSeam::frameCounts();
        const bool stopped = libmedia_stop_record(1) == LIBMEDIA_OK;
        round.measured = round.measured && grabbing && guard > 1 && encoder > 0 && stopped;
        round.frames = framesOf(path);
        round.repeated = after.repeated - before.repeated;
        round.pictures = after.grabbed() - before.grabbed();
        print("ours", round);
        QFile::remove(path);
        return round;
    }

    // The reference: ffmpeg grabbing the window's area of the screen itself, with our encoder's arguments.
    Round reference()
    {
        Round round;
        if (m_encoderArguments.empty()) {
            // The arguments come from a recording of ours; one is made once to learn them.
            ours();
        }
        const QStringList args = referenceArguments(++m_referenceRuns);
        if (args.isEmpty()) {
            std::fprintf(stderr, "bench_screenrec: our encoder's picture input was not found in its arguments\n");
            return round;
        }
        QProcess ffmpeg;
        ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Its progress (every half second) says how many pictures it has encoded.
        long long encoded = 0;
        QByteArray pending;
        QObject::connect(&ffmpeg, &QProcess::readyReadStandardOutput, &ffmpeg, [&] {
            pending += ffmpeg.readAllStandardOutput();
            int end = 0;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (line.startsWith("frame="))
                    encoded = line.mid(6).toLongLong();
            }
        });
        ffmpeg.start(QStringLiteral("ffmpeg"), QStringList{"-progress", "pipe:1"} + args);
        if (!ffmpeg.waitForStarted(kWaitMs)) {
            std::fprintf(stderr, "bench_screenrec: ffmpeg did not start\n");
            return round;
        }
        runFor(m_warmUpSecs * 1000);
        const long long encodedBefore = encoded;
        round = measure({0, ffmpeg.processId()});
        // The progress of the measured time's end comes within half a second.
        runFor(600);
        round.pictures = encoded - encodedBefore;
        // ffmpeg finishes its file on SIGINT, as on its "q".
        ::kill(pid_t(ffmpeg.processId()), SIGINT);
        bool finished = false;
        bench::waitUntil(
            [&] {
                finished = ffmpeg.state() == QProcess::NotRunning;
                return finished;
            },
            kWaitMs);
        round.measured = round.measured && finished && ffmpeg.exitStatus() == QProcess::NormalExit;
        const QString path = args.last().mid(5);
        round.frames = framesOf(path);
        print("reference", round);
        QFile::remove(path);
        return round;
    }

    const std::vector<Round>& rounds(bool ours) const { return ours ? m_ours : m_references; }
    void keep(bool ours, const Round& round) { (ours ? m_ours : m_references).push_back(round); }

private:
    // CPU seconds of pids (guard, encoder; 0 for none) and of the X server over the measured time.
    Round measure(const std::array<long long, 2>& pids)
    {
        Round round;
        auto read = [&] {
            return std::array<double, kParts>{pids[0] > 0 ? cpuSecondsOf(pids[0]) : 0.0,
                                              pids[1] > 0 ? cpuSecondsOf(pids[1]) : 0.0, cpuSecondsOf(m_xServer)};
        };
        const std::array<double, kParts> start = read();
        bench::WallTimer wall;
        runFor(m_durationSecs * 1000);
        const std::array<double, kParts> end = read();
        round.seconds = wall.seconds();
        for (int part = 0; part < kParts; ++part)
            round.cpu[size_t(part)] = end[size_t(part)] - start[size_t(part)];
        round.measured = round.cpu[Encoder] > 0.0;
        return round;
    }

    // Our encoder's arguments with its picture input (the options before "-i pipe:0", and that input)
    // replaced by x11grab of the window's area, and a file of the reference's own.
    QStringList referenceArguments(int run) const
    {
        QStringList args;
        for (const std::string& arg : m_encoderArguments)
            args << QString::fromStdString(arg);
        const int input = args.indexOf(QStringLiteral("pipe:0"));
        if (input < 1 || args.at(input - 1) != QLatin1String("-i"))
            return QStringList();
        // The picture input's options begin after the input before it.
        int from = 0;
        for (int i = input - 2; i > 0; --i) {
            if (args.at(i) == QLatin1String("-i")) {
                from = i + 2;
                break;
            }
        }
        QStringList grab;
        for (int i = from; i + 1 < input - 1; i += 2) {
            if (args.at(i) == QLatin1String("-thread_queue_size"))
                grab << args.at(i) << args.at(i + 1);
        }
        // The window lies at 0,0; the pointer is not drawn, as ours does not record it.
        grab << "-f" << "x11grab" << "-draw_mouse" << "0" << "-framerate" << QString::number(kFramesPerSecond)
             << "-video_size" << QStringLiteral("%1x%2").arg(kWidth).arg(kHeight) << "-i"
             << QString::fromLatin1(m_display) + QStringLiteral("+0,0");
        args = args.mid(0, from) + grab + args.mid(input + 1);
        args.last() = QStringLiteral("file:") + bench::workDir().filePath(QStringLiteral("reference-%1.mp4").arg(run));
        return args;
    }

    void print(const char* side, const Round& round) const
    {
        std::printf("    %s: over %.1f s, guard %.2f, encoder %.2f, X server %.2f CPU-s (%.1f %% of a core in all); "
                    "%lld pictures of the window taken (%.1f a second), %lld frames in the file",
                    side, round.seconds, round.cpu[Guard], round.cpu[Encoder], round.cpu[XServer],
                    round.seconds > 0 ? 100.0 * round.total() / round.seconds : 0.0, round.pictures,
                    round.seconds > 0 ? double(round.pictures) / round.seconds : 0.0, round.frames);
        if (round.repeated >= 0)
            std::printf(", %lld of the measured time's frames repeated", round.repeated);
        std::printf("\n");
        std::fflush(stdout);
    }

    pid_t m_xServer;
    QByteArray m_display;
    int m_durationSecs;
    int m_warmUpSecs;
    int m_oursRuns = 0;
    int m_referenceRuns = 0;
    std::vector<std::string> m_encoderArguments;
    std::vector<Round> m_ours;
    std::vector<Round> m_references;
};

void printParts(const Sides& sides)
{
    std::printf("\nrecorder CPU per part, %% of a core (medians over the rounds; min, max):\n");
    for (const bool ours : {true, false}) {
        std::printf("  %s:", ours ? "ours" : "reference");
        for (int part = 0; part < kParts; ++part) {
            std::vector<double> shares;
            for (const Round& round : sides.rounds(ours)) {
                if (round.measured)
                    shares.push_back(100.0 * round.cpu[size_t(part)] / round.seconds);
            }
            if (shares.empty())
                continue;
            std::printf(" %s %.1f (%.1f, %.1f)%s", kPartNames[part], bench::RatioReport::medianOf(shares),
                        *std::min_element(shares.begin(), shares.end()),
                        *std::max_element(shares.begin(), shares.end()), part + 1 < kParts ? "," : "");
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    OwnXServer xServer;
    if (!xServer.start()) {
        std::fprintf(stderr, "bench_screenrec: cannot start Xvfb\n");
        return 2;
    }
    qputenv("DISPLAY", xServer.display);
    // The window is a real one on that server (the benchmarks otherwise run offscreen).
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const int durationSecs = bench::durationSeconds(argc, argv, kDefaultDurationSecs, 5);
    const int warmUpSecs = bench::numberArgument(argc, argv, "--warm-up=", kDefaultWarmUpSecs, 1);
    std::vector<char*> args;
    std::copy_if(argv, argv + argc, std::back_inserter(args),
                 [](const char* a) { return std::strncmp(a, "--warm-up=", 10) != 0; });

    ClassWindow window;
    window.show();
    if (!bench::waitUntil([&] { return window.isVisible() && window.windowHandle()->isExposed(); }, kWaitMs) ||
        !libmedia_startup()) {
        std::fprintf(stderr, "bench_screenrec: the window or the recorder did not start\n");
        return 2;
    }
    runFor(1000);
    std::printf("recording a %dx%d window at %d fps on Xvfb %s, %d s measured after a warm-up of %d s\n", kWidth,
                kHeight, kFramesPerSecond, xServer.display.constData(), durationSecs, warmUpSecs);

    bench::RatioReport report(static_cast<int>(args.size()), args.data());
    Sides sides(xServer.pid, xServer.display, durationSecs, warmUpSecs);
    auto sample = [&sides](bool ours) {
        const Round round = ours ? sides.ours() : sides.reference();
        sides.keep(ours, round);
        return round.measured ? bench::Sample{double(round.pictures), round.total()} : bench::Sample{};
    };
    report.add({"recorder CPU at 1920x1080, 15 fps, with the X server's share, against ffmpeg's x11grab (reference / "
                "ours)",
                "pictures per CPU-s", kGoal, [&] { return sample(true); }, [&] { return sample(false); }});
    const int status = report.run();
    printParts(sides);
    return status;
}
