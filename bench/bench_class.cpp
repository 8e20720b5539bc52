// A whole class: devcloud, a teacher, two students and a staff member, each a process of its own (the
// class test's launcher, which logs in and enters the lesson as the program does, with its window probe
// off and no screenshots), for 30 s unless --duration says otherwise. The teacher turns pages back and
// forth every 2 s and a student writes a chat line every 5 s while every member's camera pattern goes
// through devcloud to the others; the teacher records the class, as the program does.
//
// Two references, each a run of its own:
// - the same drawing without the program, per member: bench_class_reference_tool shows the member's
//   remote and own tiles on bare video views at the wall's tile size, fed camera frames through the media
//   library's frame path, and the same page set in a bare web view, turned as the teacher turns it;
// - the same processes idle in empty channels: each member alone in a channel of its own, nothing sent
//   but its own camera.
//
// Every run warms up before it is measured: once every member is in (and in the class the courseware
// open and the pages turning), at least 20 s (--warm-up=SECONDS) and then until the resident memory of
// each part of every member (its own process, its web engine processes, its recorder: below) has settled
// (over the last 10 s it moved by no more than 3 MiB or 1 % of the part, whichever is more), for at most
// 120 s; the page's load and the recorder's start fall in it, not in the figures. Each run
// prints the warm-up it took. The run is then measured for 30 s unless --duration says otherwise.
//
// Figures per process and run: CPU seconds over the measured time (the process and all it started: web
// engine processes and, for the teacher, the recorder, which is counted on its own line and left out of
// the teacher's), peak resident memory (each process's own peak, summed) and resident memory sampled
// every second (of the members' own process trees alone, found through their children, so a sample
// costs little however many processes the machine runs). Printed for every run; as ratios (reference /
// ours, above 1: the class costs less); and against the project's goals, medians over the class runs: in
// class, a student and the staff member use at most a quarter of a core, the teacher (without the
// recorder) at most half. Resident memory over the measured time gives a growth line per member (the
// median of the last tenth of the samples over that of the first tenth): the steady state of a long run
// (--duration=600).
//
// Each member's resident memory is also shown part by part: its own process, its web engine processes and
// its recorder. Two parts rise over a run of some minutes without holding anything for good: the page's
// renderer by about 0.2 MiB a minute, the garbage of each page turn and page script, which the engine's
// collector takes back in one go after some thousands of turns (a saw-tooth over hours of turns at this
// pace); and the teacher's recorder by about 0.23 MiB a minute, the MP4 muxer's index of the samples
// written (some 64 bytes for each of the 15 video and 47 audio packets a second), held until the
// recording ends.
//
// To look into one member, TOLVANE_BENCH_CLASS_WRAP="<member>:<command>" starts that member (teacher,
// student1, student2 or staff) of the class runs under a command of its own, e.g. a profiler:
//   TOLVANE_BENCH_CLASS_WRAP="teacher:heaptrack -o /tmp/teacher" bench_class --filter="teacher CPU, the same"
// (with --rounds=1 for one class run; the wrapper's processes are counted in the member's own part).
//
// --turn-every=MS turns the pages at another pace (in the class and the reference alike): a fast pace
// shows in minutes what hours of a class hold (--turn-every=100 --duration=600: 6000 turns).
//
// The class runs on an X server of its own (xvfb-run; the web engine and the recorder need one).
//   bench_class [--duration=SECONDS] [--rounds=N] [--filter=TEXT] [--turn-every=MS] [--warm-up=SECONDS]
//   (30 s measured, 3 rounds, a turn every 2 s and a warm-up of at least 20 s unless given)
#include "BenchTools.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultDurationSecs = 30;
constexpr int kStartTimeoutMs = 180000;
constexpr int kDefaultPageTurnEveryMs = 2000;
constexpr int kChatEveryMs = 5000;
constexpr int kSampleEveryMs = 1000;
// The warm-up: at least this long (--warm-up=SECONDS), then until the memory of every measured process
// tree moved by no more than the larger of kSettledMiB and kSettledShare of it over kSettledWindowSecs,
// for at most kMaxWarmUpSecs in all.
constexpr int kDefaultMinWarmUpSecs = 20;
constexpr int kSettledWindowSecs = 10;
constexpr double kSettledMiB = 3.0;
constexpr double kSettledShare = 0.01;
constexpr int kMaxWarmUpSecs = 120;
constexpr int kMaterial = 501;
// The lesson's members (a teacher and two students): each member's wall has a tile per member, and shows
// those in the channel.
constexpr int kRoomMembers = 3;

enum Side
{
    Class = 0,
    Idle = 1,
    Reference = 2,
    kSides = 3,
};
const char* const kSideNames[kSides] = {"class", "idle", "reference"};

struct Seat
{
    const char* name;
    const char* account;
    int role;
    int uid;
    bool ownTile; // staff members have none
    double goalShareOfCore;
};

constexpr int kSeats = 4;
const std::array<Seat, kSeats> kSeatList = {{{"teacher", "teacher@tolvane.test", 0, 1001 * 8, true, 0.50},
                                             {"student1", "student1@tolvane.test", 1, 2001 * 8 + 1, true, 0.25},
                                             {"student2", "student2@tolvane.test", 1, 2002 * 8 + 1, true, 0.25},
                                             {"staff", "staff@tolvane.test", 3, 3001 * 8 + 3, false, 0.25}}};
// Processes measured per run: devcloud (not in a reference run) and the members.
constexpr int kProcesses = kSeats + 1;
const std::array<const char*, kProcesses> kProcessNames = {"devcloud", "teacher", "student1", "student2", "staff"};

// The parts of a process tree whose resident memory is followed apart: the member's own process (with
// a wrapper's, when one runs it), its web engine processes and its recorder.
enum Part
{
    OwnProcess,
    WebEngine,
    Recorder,
    kParts
};
const char* const kPartNames[kParts] = {"own process", "web engine", "recorder"};

struct Usage
{
    double cpuSeconds = 0.0;      // the process tree, the recorder left out
    double recorderSeconds = 0.0; // the recorder's own (the teacher's ffmpeg)
    double peakMiB = 0.0;
    std::vector<double> residentMiB;                              // the whole tree, sampled over the run
    std::array<std::vector<double>, kParts> residentPartMiB = {}; // the same samples, part by part
};

struct Run
{
    bool measured = false;
    double seconds = 0.0; // the measured time, after the warm-up
    double warmUpSeconds = 0.0;
    bool settled = false;              // every member's memory settled within the warm-up
    std::vector<double> sampleMinutes; // when each sample of the measured time was taken, from its start
    std::array<Usage, kProcesses> usage{};
    double load = -1.0; // the machine's load (1-minute average) at the end of the measured time
};

QByteArray readProc(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The machine's load: the 1-minute average of /proc/loadavg (runnable processes), shown beside the
// figures a busy machine moves (the recorder's CPU and its grabbed frames); -1 when it cannot be read.
double machineLoad()
{
    bool ok = false;
    const double load = readProc(QStringLiteral("/proc/loadavg")).split(' ').value(0).toDouble(&ok);
    return ok ? load : -1.0;
}

// The children of a process: those of each of its threads, which the kernel lists per thread.
std::vector<qint64> childrenOf(qint64 pid)
{
    std::vector<qint64> children;
    QDirIterator threads(QStringLiteral("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    while (threads.hasNext()) {
        for (const QByteArray& child : readProc(threads.next() + QStringLiteral("/children")).split(' ')) {
            bool ok = false;
            const qint64 childPid = child.trimmed().toLongLong(&ok);
            if (ok)
                children.push_back(childPid);
        }
    }
    return children;
}

// root and every process below it, walked down from root alone: the rest of the machine is not read.
std::vector<qint64> treeOf(qint64 root)
{
    std::vector<qint64> tree{root};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (qint64 child : childrenOf(tree[i]))
            tree.push_back(child);
    }
    return tree;
}

double cpuSecondsOf(qint64 pid)
{
    const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0.0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // After the name: state is field 3 of the man page, utime 14 and stime 15.
    if (fields.size() < 13)
        return 0.0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// A "<field>:   <n> kB" line of the process's status; 0 without one.
double statusKiB(qint64 pid, const char* field)
{
    const QByteArray status = '\n' + readProc(QStringLiteral("/proc/%1/status").arg(pid));
    const QByteArray key = QByteArray("\n") + field + ':';
    const int at = status.indexOf(key);
    if (at < 0)
        return 0.0;
    const int end = status.indexOf('\n', at + 1);
    return status.mid(at + key.size(), end < 0 ? -1 : end - at - key.size()).trimmed().split(' ').value(0).toDouble();
}

// The recorder: the encoder (ffmpeg) and the guard the screen-recording library runs it under.
bool isRecorderName(const QByteArray& name)
{
    return name == "ffmpeg" || name == "screenrec-guard";
}

bool isRecorder(qint64 pid)
{
    return isRecorderName(readProc(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed());
}

// CPU seconds of every process of the tree, by pid.
std::vector<std::pair<qint64, double>> cpuOfTree(qint64 root)
{
    std::vector<std::pair<qint64, double>> cpu;
    for (qint64 pid : treeOf(root))
        cpu.emplace_back(pid, cpuSecondsOf(pid));
    return cpu;
}

Part partOf(qint64 pid)
{
    const QByteArray name = readProc(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed();
    if (isRecorderName(name))
        return Recorder;
    // The kernel keeps 15 characters of the name: QtWebEngineProc.
    return name.startsWith("QtWebEngine") ? WebEngine : OwnProcess;
}

// The tree's resident memory, part by part.
std::array<double, kParts> residentMiBOfTree(qint64 root)
{
    std::array<double, kParts> miB = {};
    for (qint64 pid : treeOf(root))
        miB[partOf(pid)] += statusKiB(pid, "VmRSS") / 1024.0;
    return miB;
}

// A child whose standard output is read as it comes (a full pipe would stall it), its lines kept only
// until the ones waited for have come.
class Child
{
public:
    Child(const QString& program, const QStringList& args, const QProcessEnvironment& env)
    {
        m_process.setProcessEnvironment(env);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            m_pending += m_process.readAllStandardOutput();
            int end = 0;
            while ((end = m_pending.indexOf('\n')) >= 0) {
                m_lines.append(QString::fromUtf8(m_pending.left(end)));
                m_pending.remove(0, end + 1);
            }
            if (m_lines.size() > 2000)
                m_lines = m_lines.mid(m_lines.size() - 1000);
        });
        m_process.start(program, args);
    }
    ~Child()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(30000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }
    bool has(const QString& line) const { return m_lines.contains(line); }
    QString find(const QRegularExpression& pattern) const
    {
        for (const QString& line : m_lines) {
            const QRegularExpressionMatch match = pattern.match(line);
            if (match.hasMatch())
                return match.captured(1);
        }
        return QString();
    }
    // Every line (of the last thousand or more) that pattern matches.
    QStringList matching(const QRegularExpression& pattern) const
    {
        QStringList found;
        for (const QString& line : m_lines) {
            if (pattern.match(line).hasMatch())
                found.append(line);
        }
        return found;
    }
    void send(const QByteArray& command) { m_process.write(command + '\n'); }
    qint64 pid() const { return m_process.processId(); }
    bool ended() const { return m_process.state() == QProcess::NotRunning; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
};

QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(readProc(path)).object();
}

QString printed(const QString& data, const QString& option, const QString& value)
{
    QProcess p;
    p.start(QStringLiteral(TOLVANE_DEVCLOUD_EXE), {"--data-dir", data, option, value});
    return p.waitForFinished(30000) && p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()).trimmed()
                                                         : QString();
}

QProcessEnvironment displayEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return env;
}

std::unique_ptr<Child> startDevcloud(const QString& data, const QString& deploy)
{
    auto devcloud = std::make_unique<Child>(
        QStringLiteral(TOLVANE_DEVCLOUD_EXE),
        QStringList{"--live-port", "0", "--data-dir", data, "--write-client-deploy", deploy, "--control-stdin"},
        displayEnvironment());
    if (!bench::waitUntil([&] { return devcloud->has(QStringLiteral("ready")) || devcloud->ended(); },
                          kStartTimeoutMs) ||
        !devcloud->has(QStringLiteral("ready"))) {
        std::fprintf(stderr, "bench_class: devcloud did not start\n");
        return nullptr;
    }
    return devcloud;
}

// The lesson's package as devcloud makes it, kept for the reference runs.
QString lessonPackage()
{
    static QTemporaryDir kept;
    static QString path;
    if (!path.isEmpty())
        return path;
    const QString data = kept.filePath(QStringLiteral("devcloud"));
    if (!startDevcloud(data, kept.filePath(QStringLiteral("deploy.json"))))
        return QString();
    path = data + QStringLiteral("/files/courseware/greetings.zip");
    return path;
}

// Runs the event loop until clock reads atMs; at once when it is past.
void waitUntilMs(const QElapsedTimer& clock, qint64 atMs)
{
    const qint64 waitMs = atMs - clock.elapsed();
    if (waitMs <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(int(waitMs), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Whether the last kSettledWindowSecs of every series moved by no more than its settled bound. Each part
// of each member is a series of its own: judged on a member's whole tree (some 600 MiB for the teacher),
// the bound would let a part grow by tens of MiB a minute unseen.
bool settled(const std::vector<std::vector<double>>& series)
{
    const size_t window = size_t(kSettledWindowSecs * 1000 / kSampleEveryMs);
    for (const std::vector<double>& samples : series) {
        if (samples.empty())
            continue; // a root that is not measured in this run
        if (samples.size() < window)
            return false;
        const auto range = std::minmax_element(samples.end() - long(window), samples.end());
        if (*range.second - *range.first > std::max(kSettledMiB, kSettledShare * *range.second))
            return false;
    }
    return true;
}

// Warms the trees of roots up (the class's messages started by startTraffic), then measures them over the
// run's duration. Samples are taken on the second of a clock started with them, so a slow sample delays no
// later one.
void measure(Run& run, const std::vector<qint64>& roots, int durationSecs, int minWarmUpSecs,
             const std::function<void()>& startTraffic)
{
    startTraffic();
    QElapsedTimer warmUp;
    warmUp.start();
    // One series per part of each root's tree.
    std::vector<std::vector<double>> warmUpMiB(roots.size() * kParts);
    for (qint64 tick = 1;; ++tick) {
        waitUntilMs(warmUp, tick * kSampleEveryMs);
        for (size_t i = 0; i < roots.size(); ++i) {
            if (roots[i] > 0) {
                const std::array<double, kParts> parts = residentMiBOfTree(roots[i]);
                for (int part = 0; part < kParts; ++part)
                    warmUpMiB[i * kParts + size_t(part)].push_back(parts[size_t(part)]);
            }
        }
        run.settled = settled(warmUpMiB);
        if (warmUp.elapsed() >= qint64(std::max(kMaxWarmUpSecs, minWarmUpSecs)) * 1000 ||
            (warmUp.elapsed() >= qint64(minWarmUpSecs) * 1000 && run.settled))
            break;
    }
    run.warmUpSeconds = double(warmUp.elapsed()) / 1000.0;

    std::vector<std::vector<std::pair<qint64, double>>> before;
    for (qint64 root : roots)
        before.push_back(root > 0 ? cpuOfTree(root) : std::vector<std::pair<qint64, double>>());
    QElapsedTimer clock;
    clock.start();
    for (qint64 tick = 1; tick * kSampleEveryMs <= qint64(durationSecs) * 1000; ++tick) {
        waitUntilMs(clock, tick * kSampleEveryMs);
        run.sampleMinutes.push_back(double(clock.elapsed()) / 60000.0);
        for (size_t i = 0; i < roots.size(); ++i) {
            if (roots[i] <= 0)
                continue;
            const std::array<double, kParts> parts = residentMiBOfTree(roots[i]);
            double total = 0.0;
            for (int part = 0; part < kParts; ++part) {
                run.usage[i].residentPartMiB[size_t(part)].push_back(parts[size_t(part)]);
                total += parts[size_t(part)];
            }
            run.usage[i].residentMiB.push_back(total);
        }
    }
    run.seconds = double(clock.elapsed()) / 1000.0;
    run.load = machineLoad();
    for (size_t i = 0; i < roots.size(); ++i) {
        if (roots[i] <= 0)
            continue;
        for (qint64 pid : treeOf(roots[i])) {
            double start = 0.0;
            for (const auto& entry : before[i]) {
                if (entry.first == pid)
                    start = entry.second;
            }
            const double spent = cpuSecondsOf(pid) - start;
            if (isRecorder(pid))
                run.usage[i].recorderSeconds += spent;
            else
                run.usage[i].cpuSeconds += spent;
            run.usage[i].peakMiB += statusKiB(pid, "VmHWM") / 1024.0;
        }
    }
    run.measured = true;
}

// One line of resident memory samples taken at minutes: the first, at the end of every tenth of them, and
// the slope over all of them.
void printGrowth(const std::string& name, const std::vector<double>& samples, const std::vector<double>& minutes)
{
    const size_t tenth = samples.size() / 10;
    if (tenth == 0 || minutes.size() != samples.size())
        return;
    std::printf("    %s resident MiB after the warm-up %.0f, then every tenth:", name.c_str(), samples.front());
    for (size_t k = 1; k <= 10; ++k)
        std::printf(" %.0f", samples[std::min(samples.size(), k * tenth) - 1]);
    double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
    const size_t n = samples.size();
    for (size_t k = 0; k < n; ++k) {
        sumX += minutes[k];
        sumY += samples[k];
        sumXX += minutes[k] * minutes[k];
        sumXY += minutes[k] * samples[k];
    }
    const double denominator = double(n) * sumXX - sumX * sumX;
    if (n > 1 && denominator > 0)
        std::printf("; slope after the warm-up %+.2f MiB/min", (double(n) * sumXY - sumX * sumY) / denominator);
    std::printf("\n");
}

void printRun(Side side, const Run& run)
{
    std::printf("  %s run, warm-up %.0f s (memory %s), then %zu samples over %.0f s:", kSideNames[side],
                run.warmUpSeconds, run.settled ? "settled" : "still moving at its end", run.sampleMinutes.size(),
                run.seconds);
    for (size_t i = 0; i < run.usage.size(); ++i) {
        const Usage& u = run.usage[i];
        if (u.residentMiB.empty())
            continue;
        std::printf(" %s %.0f %% of a core", kProcessNames[i], 100.0 * u.cpuSeconds / run.seconds);
        if (u.recorderSeconds > 0)
            std::printf(" (recorder %.0f %% at a load of %.1f)", 100.0 * u.recorderSeconds / run.seconds, run.load);
        std::printf(", %.0f MiB;", u.peakMiB);
    }
    std::printf("\n");
    // Resident memory after the warm-up, at the end of each tenth of the measured time, and its slope (least
    // squares over every sample): a member that grows shows it here, run by run, and the parts of its tree
    // that hold more than a few MiB show which of its processes it is.
    for (size_t i = 0; i < run.usage.size(); ++i) {
        const Usage& u = run.usage[i];
        printGrowth(kProcessNames[i], u.residentMiB, run.sampleMinutes);
        std::vector<int> shown;
        for (int part = 0; part < kParts; ++part) {
            const std::vector<double>& samples = u.residentPartMiB[size_t(part)];
            if (!samples.empty() && *std::max_element(samples.begin(), samples.end()) > 4.0)
                shown.push_back(part);
        }
        if (shown.size() < 2)
            continue; // the whole line above says it
        for (int part : shown)
            printGrowth(std::string("  ") + kProcessNames[i] + "'s " + kPartNames[part],
                        u.residentPartMiB[size_t(part)], run.sampleMinutes);
    }
    std::fflush(stdout);
}

// The teacher's class recordings under folder, as FFmpeg reads them: each track's length and the picture's
// frames, against what the recording's 15 frames a second ask for over the time the class ran (from the
// members' start to their end: the recording starts when the first student comes in, a little later).
//
// The picture is written at a constant 15 frames a second: where the grab had no new picture in time,
// the recorder's guard repeats the one before, so the file's frames always look complete. What the grab delivered
// is in the recorder's "recording stopped" lines of the teacher's log (stopLines): frames, repeated and
// dropped; the grabbed frames (frames - repeated) are set against the 15 a second the recording's length
// asks for (goal: at least 90 % on an idle machine).
void printRecording(const QString& folder, double classSeconds, const QStringList& stopLines,
                    const QString& grabbedSize)
{
    constexpr int kRecordingFramesPerSecond = 15;
    constexpr double kGoalGrabbedShare = 0.9;
    QDirIterator files(folder, {QStringLiteral("*.mp4")}, QDir::Files, QDirIterator::Subdirectories);
    bool any = false;
    double recordedS = 0.0;
    while (files.hasNext()) {
        const QString path = files.next();
        QProcess ffprobe;
        ffprobe.start(QStringLiteral("ffprobe"),
                      {"-v", "error", "-count_frames", "-show_streams", "-of", "json", QStringLiteral("file:") + path});
        if (!ffprobe.waitForFinished(120000) || ffprobe.exitCode() != 0)
            continue;
        double videoS = 0.0;
        double audioS = 0.0;
        long long frames = 0;
        const QJsonArray streams =
            QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object().value("streams").toArray();
        for (const QJsonValue& value : streams) {
            const QJsonObject stream = value.toObject();
            if (stream.value("codec_type").toString() == QLatin1String("video")) {
                videoS = stream.value("duration").toString().toDouble();
                frames = stream.value("nb_read_frames").toString().toLongLong();
            } else if (stream.value("codec_type").toString() == QLatin1String("audio")) {
                audioS = stream.value("duration").toString().toDouble();
            }
        }
        std::printf("  class run's recording: video %.2f s, audio %.2f s, %lld frames (%.0f %% of the frames of the "
                    "class's %.0f s at %d a second)\n",
                    videoS, audioS, frames, 100.0 * double(frames) / (classSeconds * kRecordingFramesPerSecond),
                    classSeconds, kRecordingFramesPerSecond);
        recordedS += videoS;
        any = true;
    }
    if (!any)
        std::printf("  class run's recording: none found\n");

    const QRegularExpression counts(QStringLiteral("(\\d+) frames, (\\d+) repeated, (\\d+) dropped"));
    long long written = 0;
    long long repeated = 0;
    long long dropped = 0;
    for (const QString& line : stopLines) {
        const QRegularExpressionMatch match = counts.match(line);
        written += match.captured(1).toLongLong();
        repeated += match.captured(2).toLongLong();
        dropped += match.captured(3).toLongLong();
    }
    if (stopLines.isEmpty() || recordedS <= 0.0) {
        std::printf("  class run's grabbed frames: the recorder's stop line or its file is missing\n");
    } else {
        const double asked = recordedS * kRecordingFramesPerSecond;
        const double share = double(written - repeated) / asked;
        std::printf("  class run's grabbed frames (%s): %lld of %lld written (%lld repeated, %lld dropped): %.0f %% of "
                    "the %.0f that %d a second ask for over the recorded %.2f s (goal on an idle machine: at least "
                    "%.0f %%, %s; the machine's load %.1f)\n",
                    grabbedSize.isEmpty() ? "size not logged" : qPrintable(grabbedSize), written - repeated, written,
                    repeated, dropped, 100.0 * share, asked, kRecordingFramesPerSecond, recordedS,
                    100.0 * kGoalGrabbedShare, share >= kGoalGrabbedShare ? "met" : "not met", machineLoad());
    }
    std::fflush(stdout);
}

// Under TOLVANE_BENCH_CLASS_WRAP="<member>:<command>", that member of the class runs is started by the
// command, the launcher and its arguments after the command's own.
void wrapped(const Seat& seat, QString& program, QStringList& args)
{
    const QString wrap = qEnvironmentVariable("TOLVANE_BENCH_CLASS_WRAP");
    const int colon = wrap.indexOf(':');
    if (colon <= 0 || wrap.left(colon) != QLatin1String(seat.name))
        return;
    QStringList command = QProcess::splitCommand(wrap.mid(colon + 1));
    if (command.isEmpty())
        return;
    args = command.mid(1) + QStringList{program} + args;
    program = command.first();
}

// A class or idle run: devcloud and the four members.
Run classOrIdleRun(bool inClass, int durationSecs, int warmUpSecs, int turnEveryMs)
{
    Run run;
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("devcloud"));
    const QString deploy = dir.filePath(QStringLiteral("deploy.json"));
    std::unique_ptr<Child> devcloud = startDevcloud(data, deploy);
    if (!devcloud)
        return run;
    const QString live = devcloud->find(QRegularExpression(QStringLiteral("^live service: (\\S+)$")));
    const QString api = devcloud->find(QRegularExpression(QStringLiteral("^school api: (\\S+)$")));
    const QJsonObject secrets = readJson(data + QStringLiteral("/school-secrets.json"));
    int lesson = 0;
    for (const QJsonValue& value : readJson(data + QStringLiteral("/school-state.json")).value("lessons").toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value("englishName").toString() == QLatin1String("Greetings"))
            lesson = entry.value("tchLessonId").toInt();
    }
    QProcessEnvironment env = displayEnvironment();
    env.insert(QStringLiteral("TOLVANE_LIVE_SERVICE"), live);

    QElapsedTimer sinceStart;
    sinceStart.start();
    std::vector<std::unique_ptr<Child>> members;
    for (const Seat& seat : kSeatList) {
        QString password;
        for (const QJsonValue& entry : secrets.value("accounts").toArray()) {
            if (entry.toObject().value("account").toString() == QLatin1String(seat.account))
                password = entry.toObject().value("password").toString();
        }
        QStringList args{"--api",      api,
                         "--deploy",   deploy,
                         "--account",  seat.account,
                         "--password", password,
                         "--role",     QString::number(seat.role),
                         "--lesson",   QString::number(lesson),
                         "--material", QString::number(kMaterial),
                         "--package",  data + "/files/courseware/greetings.zip",
                         "--data",     dir.filePath(QString::fromLatin1(seat.name)),
                         "--no-probe"};
        if (!inClass) {
            const QString channel = QStringLiteral("idle-%1").arg(seat.uid);
            const QString key =
                printed(data, QStringLiteral("--print-channel-key"),
                        QStringLiteral("%1:%2:%3").arg(secrets.value("liveAppId").toString(), channel).arg(seat.uid));
            args << "--channel" << channel << "--channel-key" << key;
        }
        QString program = QStringLiteral(TOLVANE_CLASSCLIENT_EXE);
        if (inClass)
            wrapped(seat, program, args);
        members.push_back(std::make_unique<Child>(program, args, env));
    }
    // Everybody in, and in the class the courseware open on every member's page.
    auto allIn = [&] {
        for (const auto& member : members) {
            if (!member->has(QStringLiteral("media-joined")))
                return false;
        }
        return true;
    };
    if (!bench::waitUntil(allIn, kStartTimeoutMs)) {
        std::fprintf(stderr, "bench_class: the members did not all join\n");
        return run;
    }
    if (inClass) {
        members[0]->send("open");
        if (!bench::waitUntil([&] { return members[1]->has(QStringLiteral("page 1 0")); }, kStartTimeoutMs)) {
            std::fprintf(stderr, "bench_class: the courseware did not open\n");
            return run;
        }
    }

    QTimer pages;
    QTimer chat;
    int turn = 0;
    int line = 0;
    std::vector<qint64> roots{devcloud->pid()};
    for (const auto& member : members)
        roots.push_back(member->pid());
    measure(run, roots, durationSecs, warmUpSecs, [&] {
        if (!inClass)
            return;
        QObject::connect(&pages, &QTimer::timeout, &pages,
                         [&] { members[0]->send(turn++ % 2 == 0 ? "next" : "prev"); });
        QObject::connect(&chat, &QTimer::timeout, &chat,
                         [&] { members[1]->send("chat line " + QByteArray::number(++line)); });
        pages.start(turnEveryMs);
        chat.start(kChatEveryMs);
    });
    pages.stop();
    chat.stop();
    printRun(inClass ? Class : Idle, run);

    const double classSeconds = double(sinceStart.elapsed()) / 1000.0;
    for (const auto& member : members)
        member->send("quit");
    for (const auto& member : members)
        member->process().waitForFinished(60000);
    devcloud->send("quit");
    devcloud->process().waitForFinished(30000);
    if (inClass)
        printRecording(dir.filePath(QString::fromLatin1(kSeatList[0].name)), classSeconds,
                       members[0]->matching(QRegularExpression(QStringLiteral("recording stopped: .* repeated"))),
                       members[0]->find(QRegularExpression(QStringLiteral("recording started: .* (\\d+x\\d+), mode"))));
    return run;
}

// A reference run: the four members' drawing, each in a process of its own, at once.
Run referenceRun(int durationSecs, int warmUpSecs, int turnEveryMs)
{
    Run run;
    const QString package = lessonPackage();
    if (package.isEmpty())
        return run;
    std::vector<std::unique_ptr<Child>> members;
    for (const Seat& seat : kSeatList) {
        QStringList args{"--package",    package,
                         "--tiles",      QString::number(kRoomMembers),
                         "--room",       QString::number(kRoomMembers),
                         "--turn-every", QString::number(turnEveryMs)};
        if (seat.ownTile)
            args << "--own";
        members.push_back(
            std::make_unique<Child>(QStringLiteral(TOLVANE_CLASS_REFERENCE_EXE), args, displayEnvironment()));
    }
    auto allReady = [&] {
        for (const auto& member : members) {
            if (!member->has(QStringLiteral("ready")))
                return false;
        }
        return true;
    };
    if (!bench::waitUntil(allReady, kStartTimeoutMs)) {
        std::fprintf(stderr, "bench_class: the references did not all start\n");
        return run;
    }
    std::vector<qint64> roots{0};
    for (const auto& member : members)
        roots.push_back(member->pid());
    measure(run, roots, durationSecs, warmUpSecs, [] {});
    printRun(Reference, run);
    return run;
}

// Runs are shared by all comparisons: the n-th call of a comparison's side reads the n-th run of it.
class Runs
{
public:
    Runs(int durationSecs, int warmUpSecs, int turnEveryMs)
        : m_durationSecs(durationSecs), m_warmUpSecs(warmUpSecs), m_turnEveryMs(turnEveryMs)
    {
    }
    const Run& run(Side side, int call)
    {
        while (static_cast<int>(m_runs[side].size()) <= call)
            m_runs[side].push_back(side == Reference
                                       ? referenceRun(m_durationSecs, m_warmUpSecs, m_turnEveryMs)
                                       : classOrIdleRun(side == Class, m_durationSecs, m_warmUpSecs, m_turnEveryMs));
        return m_runs[side][size_t(call)];
    }
    const std::vector<Run>& of(Side side) const { return m_runs[side]; }

private:
    int m_durationSecs;
    int m_warmUpSecs;
    int m_turnEveryMs;
    std::array<std::vector<Run>, kSides> m_runs;
};

// One run is the unit of work; cost(usage) is what it cost.
bench::Comparison comparison(Runs& runs, const std::string& name, const std::string& unit, double goal, Side ours,
                             Side reference, int process, std::function<double(const Usage&)> cost)
{
    auto calls = std::make_shared<std::array<int, kSides>>();
    auto sample = [&runs, calls, process, cost](Side side) {
        const Run& run = runs.run(side, (*calls)[side]++);
        return run.measured ? bench::Sample{1.0, cost(run.usage[size_t(process)])} : bench::Sample{};
    };
    return {name, unit, goal, [sample, ours] { return sample(ours); },
            [sample, reference] { return sample(reference); }};
}

double medianOf(std::vector<double> values)
{
    return bench::RatioReport::medianOf(std::move(values));
}

// The median of values[from, to) of a sorted-in-time series.
double medianOfPart(const std::vector<double>& values, size_t from, size_t to)
{
    return medianOf(std::vector<double>(values.begin() + long(from), values.begin() + long(to)));
}

void printAgainstGoals(const Runs& runs)
{
    std::printf("\nin class, against the project's goals (medians over %zu class runs):\n", runs.of(Class).size());
    std::vector<double> warmUps;
    for (const Run& run : runs.of(Class)) {
        if (run.measured)
            warmUps.push_back(run.warmUpSeconds);
    }
    if (!warmUps.empty())
        std::printf("  measured after a warm-up of %.0f s (min %.0f, max %.0f)\n", medianOf(warmUps),
                    *std::min_element(warmUps.begin(), warmUps.end()),
                    *std::max_element(warmUps.begin(), warmUps.end()));
    for (int s = 0; s < kSeats; ++s) {
        std::vector<double> shares;
        std::vector<double> recorder;
        std::vector<double> loads;
        std::vector<double> growth;
        for (const Run& run : runs.of(Class)) {
            if (!run.measured)
                continue;
            const Usage& u = run.usage[size_t(s + 1)];
            shares.push_back(u.cpuSeconds / run.seconds);
            recorder.push_back(u.recorderSeconds / run.seconds);
            loads.push_back(run.load);
            const size_t tenth = u.residentMiB.size() / 10;
            if (tenth > 0)
                growth.push_back(medianOfPart(u.residentMiB, u.residentMiB.size() - tenth, u.residentMiB.size()) -
                                 medianOfPart(u.residentMiB, 0, tenth));
        }
        if (shares.empty())
            continue;
        const Seat& seat = kSeatList[size_t(s)];
        const double share = medianOf(shares);
        std::printf("  %s: %.0f %% of a core%s (min %.0f, max %.0f), goal at most %.0f %% %s\n", seat.name,
                    100.0 * share, seat.role == 0 ? " without the recorder" : "",
                    100.0 * *std::min_element(shares.begin(), shares.end()),
                    100.0 * *std::max_element(shares.begin(), shares.end()), 100.0 * seat.goalShareOfCore,
                    share <= seat.goalShareOfCore ? "(met)" : "(not met)");
        if (medianOf(recorder) > 0)
            std::printf("  %s's recorder: %.0f %% of a core, goal on a quiet machine at most 25 %% (the machine's "
                        "load %.1f)\n",
                        seat.name, 100.0 * medianOf(recorder), medianOf(loads));
        if (!growth.empty())
            std::printf("  %s memory over the run: %+.1f MiB (last tenth of the samples over the first)\n", seat.name,
                        medianOf(growth));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The members' web engine and the teacher's recorder need an X server, which the offscreen platform
    // the benchmarks run on is not: without one of its own the program runs again under xvfb-run, so the
    // class's windows have a server to themselves.
    if (qEnvironmentVariableIsEmpty("TOLVANE_BENCH_CLASS_XVFB")) {
        setenv("TOLVANE_BENCH_CLASS_XVFB", "1", 1);
        std::vector<char*> again{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                 const_cast<char*>("-screen 0 1920x1080x24")};
        for (int i = 0; i < argc; ++i)
            again.push_back(argv[i]);
        again.push_back(nullptr);
        execvp("xvfb-run", again.data());
        std::fprintf(stderr, "bench_class: cannot run xvfb-run\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    const int durationSecs = bench::durationSeconds(argc, argv, kDefaultDurationSecs, 10);
    const int turnEveryMs = bench::numberArgument(argc, argv, "--turn-every=", kDefaultPageTurnEveryMs, 50);
    const int warmUpSecs = bench::numberArgument(argc, argv, "--warm-up=", kDefaultMinWarmUpSecs, 0);
    // --turn-every and --warm-up are the class's own; the report is given the other arguments.
    std::vector<char*> args;
    std::copy_if(argv, argv + argc, std::back_inserter(args), [](const char* a) {
        return std::strncmp(a, "--turn-every=", 13) != 0 && std::strncmp(a, "--warm-up=", 10) != 0;
    });
    static char threeRounds[] = "--rounds=3";
    if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::strncmp(a, "--rounds=", 9) == 0; }))
        args.push_back(threeRounds);

    bench::RatioReport report(static_cast<int>(args.size()), args.data());
    Runs runs(durationSecs, warmUpSecs, turnEveryMs);
    auto cpu = [](const Usage& u) { return u.cpuSeconds; };
    auto peakGiB = [](const Usage& u) { return u.peakMiB / 1024.0; };
    for (int process = 1; process < kProcesses; ++process) {
        const std::string name = kProcessNames[size_t(process)];
        report.add(comparison(runs, name + " CPU, the same drawing over the class (reference / ours)", "runs per CPU-s",
                              0.0, Class, Reference, process, cpu));
    }
    for (int process = 0; process < kProcesses; ++process) {
        const std::string name = kProcessNames[size_t(process)];
        report.add(comparison(runs, name + " CPU, idle over the class (reference / ours)", "runs per CPU-s", 0.0, Class,
                              Idle, process, cpu));
        report.add(comparison(runs, name + " peak memory, idle over the class (reference / ours)", "runs per GiB", 0.0,
                              Class, Idle, process, peakGiB));
    }
    const int status = report.run();
    printAgainstGoals(runs);
    return status;
}
