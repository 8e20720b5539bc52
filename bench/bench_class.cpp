// A whole class for 30 seconds: devcloud, a teacher, a student and a staff member, each a process of its
// own (the class test's launcher, which logs in and enters the lesson as the program does, with its
// window probe off and no screenshots). The teacher turns pages back and forth and the student writes
// chat lines while every member's camera pattern goes through devcloud to the others. The reference is
// the same four processes idle in empty channels: each member alone in a channel of its own, nothing
// sent but its own camera.
//
// Figures per process (devcloud, teacher, student, staff): CPU seconds spent during the 30 s (the
// process and everything it started: web engine processes, the teacher's recorder) and peak resident
// memory at the end (the same processes, each one's own peak, summed). Each is printed as reference over
// ours (the library's throughput ratio with one run as the unit of work), so above 1 means the class
// costs less than idling; the raw figures of every run are printed too.
//
// The class runs on an X server of its own (xvfb-run; the web engine and the recorder need one).
//   bench_class [--rounds=N] [--filter=TEXT]     (3 rounds unless given)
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

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kClassMs = 30000;
constexpr int kStartTimeoutMs = 180000;
constexpr int kPageTurnEveryMs = 2000;
constexpr int kChatEveryMs = 5000;
constexpr int kSides = 2; // 0: the class, 1: idle in empty channels
constexpr int kMaterial = 501;

struct Seat
{
    const char* name;
    const char* account;
    int role;
    int uid;
};

const std::array<Seat, 3> kSeats = {{{"teacher", "teacher@tolvane.test", 0, 1001 * 8},
                                     {"student", "student1@tolvane.test", 1, 2001 * 8 + 1},
                                     {"staff", "staff@tolvane.test", 3, 3001 * 8 + 3}}};
const std::array<const char*, 4> kProcessNames = {"devcloud", "teacher", "student", "staff"};

// CPU seconds and peak memory of one process and its descendants, read from /proc.
struct Usage
{
    double cpuSeconds = 0.0;
    double peakMiB = 0.0;
};

QByteArray readProc(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// pid -> parent pid of every process now.
std::vector<std::pair<qint64, qint64>> processTable()
{
    std::vector<std::pair<qint64, qint64>> table;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        bool ok = false;
        const qint64 pid = it.next().section('/', -1).toLongLong(&ok);
        if (!ok)
            continue;
        const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(pid));
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() > 2)
            table.emplace_back(pid, fields.at(1).toLongLong());
    }
    return table;
}

std::vector<qint64> treeOf(qint64 root)
{
    const auto table = processTable();
    std::vector<qint64> tree{root};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& entry : table) {
            if (entry.second == tree[i])
                tree.push_back(entry.first);
        }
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

double peakMiBOf(qint64 pid)
{
    const QRegularExpression hwm(QStringLiteral("^VmHWM:\\s+(\\d+) kB$"), QRegularExpression::MultilineOption);
    return hwm.match(QString::fromLatin1(readProc(QStringLiteral("/proc/%1/status").arg(pid)))).captured(1).toDouble() /
           1024.0;
}

// CPU seconds of every process of the tree, by pid.
std::vector<std::pair<qint64, double>> cpuOfTree(qint64 root)
{
    std::vector<std::pair<qint64, double>> cpu;
    for (qint64 pid : treeOf(root))
        cpu.emplace_back(pid, cpuSecondsOf(pid));
    return cpu;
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
    void send(const QByteArray& command) { m_process.write(command + '\n'); }
    qint64 pid() const { return m_process.processId(); }
    bool ended() const { return m_process.state() == QProcess::NotRunning; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
};

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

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

// One 30 s run; empty figures when the class did not come together.
std::array<Usage, 4> runOnce(bool inClass)
{
    std::array<Usage, 4> usage{};
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("devcloud"));
    const QString deploy = dir.filePath(QStringLiteral("deploy.json"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    Child devcloud(QStringLiteral(TOLVANE_DEVCLOUD_EXE),
                   {"--live-port", "0", "--data-dir", data, "--write-client-deploy", deploy, "--control-stdin"}, env);
    if (!waitUntil([&] { return devcloud.has(QStringLiteral("ready")) || devcloud.ended(); }, kStartTimeoutMs) ||
        !devcloud.has(QStringLiteral("ready"))) {
        std::fprintf(stderr, "bench_class: devcloud did not start\n");
        return {};
    }
    const QString live = devcloud.find(QRegularExpression(QStringLiteral("^live service: (\\S+)$")));
    const QString api = devcloud.find(QRegularExpression(QStringLiteral("^school api: (\\S+)$")));
    const QJsonObject secrets = readJson(data + QStringLiteral("/school-secrets.json"));
    int lesson = 0;
    for (const QJsonValue& value : readJson(data + QStringLiteral("/school-state.json")).value("lessons").toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value("englishName").toString() == QLatin1String("Greetings"))
            lesson = entry.value("tchLessonId").toInt();
    }
    env.insert(QStringLiteral("TOLVANE_LIVE_SERVICE"), live);

    std::vector<std::unique_ptr<Child>> members;
    for (const Seat& seat : kSeats) {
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
        members.push_back(std::make_unique<Child>(QStringLiteral(TOLVANE_CLASSCLIENT_EXE), args, env));
    }
    // Everybody in, and in the class the courseware open on every member's page.
    auto allIn = [&] {
        for (const auto& member : members) {
            if (!member->has(QStringLiteral("media-joined")))
                return false;
        }
        return true;
    };
    if (!waitUntil(allIn, kStartTimeoutMs)) {
        std::fprintf(stderr, "bench_class: the members did not all join\n");
        return {};
    }
    if (inClass) {
        members[0]->send("open");
        if (!waitUntil([&] { return members[1]->has(QStringLiteral("page 1 0")); }, kStartTimeoutMs)) {
            std::fprintf(stderr, "bench_class: the courseware did not open\n");
            return {};
        }
    }

    std::array<std::vector<std::pair<qint64, double>>, 4> before;
    before[0] = cpuOfTree(devcloud.pid());
    for (size_t i = 0; i < members.size(); ++i)
        before[i + 1] = cpuOfTree(members[i]->pid());

    QTimer pages;
    QTimer chat;
    int turn = 0;
    int line = 0;
    if (inClass) {
        QObject::connect(&pages, &QTimer::timeout, &pages,
                         [&] { members[0]->send(turn++ % 2 == 0 ? "next" : "prev"); });
        QObject::connect(&chat, &QTimer::timeout, &chat,
                         [&] { members[1]->send("chat line " + QByteArray::number(++line)); });
        pages.start(kPageTurnEveryMs);
        chat.start(kChatEveryMs);
    }
    QEventLoop loop;
    QTimer::singleShot(kClassMs, &loop, &QEventLoop::quit);
    loop.exec();
    pages.stop();
    chat.stop();

    std::array<qint64, 4> roots = {devcloud.pid(), members[0]->pid(), members[1]->pid(), members[2]->pid()};
    for (size_t i = 0; i < roots.size(); ++i) {
        for (qint64 pid : treeOf(roots[i])) {
            double start = 0.0;
            for (const auto& entry : before[i]) {
                if (entry.first == pid)
                    start = entry.second;
            }
            usage[i].cpuSeconds += cpuSecondsOf(pid) - start;
            usage[i].peakMiB += peakMiBOf(pid);
        }
    }
    std::printf("  %s run:", inClass ? "class" : "idle");
    for (size_t i = 0; i < usage.size(); ++i)
        std::printf(" %s %.2f CPU-s %.0f MiB;", kProcessNames[i], usage[i].cpuSeconds, usage[i].peakMiB);
    std::printf("\n");
    std::fflush(stdout);

    for (const auto& member : members)
        member->send("quit");
    for (const auto& member : members)
        member->process().waitForFinished(60000);
    devcloud.send("quit");
    devcloud.process().waitForFinished(30000);
    return usage;
}

// Runs are shared by all comparisons: the n-th call of a comparison's side reads the n-th run of it.
class Runs
{
public:
    const Usage& figure(int side, int process, int call)
    {
        while (static_cast<int>(m_runs[side].size()) <= call)
            m_runs[side].push_back(runOnce(side == 0));
        return m_runs[side][call][process];
    }

private:
    std::array<std::vector<std::array<Usage, 4>>, kSides> m_runs;
};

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
    std::vector<std::string> storage{argv[0]};
    bool roundsGiven = false;
    for (int i = 1; i < argc; ++i) {
        storage.emplace_back(argv[i]);
        roundsGiven = roundsGiven || storage.back().rfind("--rounds=", 0) == 0;
    }
    if (!roundsGiven)
        storage.emplace_back("--rounds=3");
    std::vector<char*> args;
    for (std::string& arg : storage)
        args.push_back(arg.data());

    bench::RatioReport report(static_cast<int>(args.size()), args.data());
    Runs runs;
    // Goals: the class may cost up to twice (devcloud, relaying every camera: four times) the CPU of
    // idling, and a quarter more memory.
    const std::array<double, 4> cpuGoals = {0.25, 0.5, 0.5, 0.5};
    for (int process = 0; process < 4; ++process) {
        auto calls = std::make_shared<std::array<int, kSides>>();
        // One run is the unit of work; what it cost is its CPU seconds (here) or its peak memory in GiB.
        auto sample = [&runs, process, calls](int side) {
            const Usage& usage = runs.figure(side, process, (*calls)[side]++);
            return bench::Sample{1.0, usage.cpuSeconds};
        };
        const std::string name = kProcessNames[process];
        report.add({name + " CPU, class over idle (reference / ours)", "runs per CPU-s", cpuGoals[process],
                    [sample] { return sample(0); }, [sample] { return sample(1); }});
        auto memoryCalls = std::make_shared<std::array<int, kSides>>();
        auto memorySample = [&runs, process, memoryCalls](int side) {
            const Usage& usage = runs.figure(side, process, (*memoryCalls)[side]++);
            return bench::Sample{1.0, usage.peakMiB / 1024.0};
        };
        report.add({name + " peak memory, class over idle (reference / ours)", "runs per GiB", 0.8,
                    [memorySample] { return memorySample(0); }, [memorySample] { return memorySample(1); }});
    }
    return report.run();
}
