// Courseware packages through the material manager, against devcloud's school services in this process.
//
// Figures:
//   - a many-file package (2000 small files and three short videos) from the address request to
//     "complete" (download, unpack, player files, the sound of each video) against the same package
//     fetched with curl, unpacked with unzip and converted with ffmpeg, run one after another, in files
//     per second of wall time;
//   - the main thread's cost of following a download: a 64 MB package downloaded over loopback while 100
//     materials-tab rows follow its progress, against the same download with no rows, in megabytes per
//     CPU second of the main thread (where the rows, the manager and every signal run). The rows are shown
//     and painted before the measure begins.
// Then where the many-file package's time goes, phase by phase (medians over the rounds): ours timed at
// the steps the manager starts and their reports (the address request, the download, the unpacking,
// the player files copied in, the conversion, the move into place, and the time between the steps), the
// tools' at each command.
#include "BenchRoom.h"
#include "RatioReport.h"

#include "DevcloudSchool.h"
#include "KLMaterialItem.h"
#include "KLMaterialManager.h"
#include "KLMaterialRealSteps.h"
#include "KLMaterialStep.h"
#include "KLMaterialTrans.h"

#include "CoursewarePackage.h"
#include "FileService.h"
#include "SchoolServer.h"
#include "ZipWriter.h"

#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kSmallFiles = 2000;
constexpr int kVideos = 3;
constexpr int kLargeMegabytes = 64;
constexpr int kRows = 100;
constexpr int kStepTimeoutMs = 300000;
constexpr int kManyFilesMaterial = 501; // the seeded lesson packages whose files the bench replaces
constexpr int kLargeMaterial = 502;

QByteArray noise(QRandomGenerator& random, int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(data.data()), bytes / 4);
    return data;
}

// Page-like text: compresses the way the packages' scripts and pages do.
QByteArray pageText(QRandomGenerator& random, int bytes)
{
    static const char* const words[] = {"<div class=\"step\">",
                                        "</div>",
                                        "Presentation",
                                        "animation",
                                        "lesson",
                                        "function",
                                        "var",
                                        "return",
                                        "colour",
                                        "greeting",
                                        "\n"};
    QByteArray text;
    while (text.size() < bytes)
        text += QByteArray(words[random.bounded(int(sizeof(words) / sizeof(words[0])))]) + ' ';
    return text;
}

bool makeVideo(const QString& path, int index)
{
    const QString tone = QStringLiteral("sine=frequency=%1:duration=2").arg(330 + 110 * index);
    return QProcess::execute(QStringLiteral("ffmpeg"),
                             {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                              QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                              QStringLiteral("testsrc=size=320x240:rate=15:duration=2"), QStringLiteral("-f"),
                              QStringLiteral("lavfi"), QStringLiteral("-i"), tone, QStringLiteral("-shortest"),
                              QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-c:a"),
                              QStringLiteral("aac"), path}) == 0;
}

// Writes the many-file package; returns its number of files, 0 on failure.
int writeManyFilePackage(const QString& zipPath, const QString& scratch)
{
    QRandomGenerator random(16);
    ZipWriter zip(zipPath);
    if (!zip.open())
        return 0;
    int files = 0;
    const auto add = [&](const QString& name, const QByteArray& bytes, ZipWriter::Method method) {
        files += zip.addFile(name, bytes, method) ? 1 : 0;
    };
    add(QStringLiteral("template.html"), pageText(random, 4000), ZipWriter::Method::Deflate);
    for (int i = 0; i < kSmallFiles - 1; ++i) {
        if (i % 2 == 0)
            add(QStringLiteral("data/pic/%1/p%2.png").arg(i % 20).arg(i), noise(random, 2048 + 4 * (i % 512)),
                ZipWriter::Method::Store);
        else
            add(QStringLiteral("data/page/%1/s%2.js").arg(i % 20).arg(i), pageText(random, 1000 + (i % 3000)),
                ZipWriter::Method::Deflate);
    }
    for (int i = 0; i < kVideos; ++i) {
        const QString video = scratch + QStringLiteral("/v%1.mp4").arg(i);
        QFile file(video);
        if (!makeVideo(video, i) || !file.open(QIODevice::ReadOnly))
            return 0;
        add(QStringLiteral("data/pres/v%1.mp4").arg(i), file.readAll(), ZipWriter::Method::Store);
    }
    return zip.close() && files == kSmallFiles + kVideos ? files : 0;
}

bool writeLargePackage(const QString& zipPath)
{
    QRandomGenerator random(17);
    ZipWriter zip(zipPath);
    return zip.open() &&
           zip.addFile(QStringLiteral("template.html"), pageText(random, 4000), ZipWriter::Method::Deflate) &&
           zip.addFile(QStringLiteral("data/media.bin"), noise(random, kLargeMegabytes * 1024 * 1024),
                       ZipWriter::Method::Store) &&
           zip.close();
}

bool replaceServed(DevcloudSchool& devcloud, const QString& relativePath, const QString& zipPath)
{
    QFile file(zipPath);
    return file.open(QIODevice::ReadOnly) && devcloud.server().files().replaceFile(relativePath, file.readAll());
}

QString relativePathOf(int materialId)
{
    return CoursewarePackage::samples().at(materialId - kManyFilesMaterial).relativePath;
}

bool login(DevcloudSchool& devcloud)
{
    // Staff may read every lesson's package.
    const QString account = QStringLiteral("staff@tolvane.test");
    KLHttpRequest* request = KLHttpApi::login(account, devcloud.password(account), KLDeployConfig::current().appKey(3),
                                              QStringLiteral("employee"), QStringLiteral("00:11:22:33:44:55"));
    QEventLoop loop;
    QString token;
    QObject::connect(request, &KLHttpRequest::onSuccess, &loop, [&](const QString& text) {
        token = QJsonDocument::fromJson(text.toUtf8()).object().value("data").toObject().value("token").toString();
        loop.quit();
    });
    QObject::connect(request, &KLHttpRequest::onFail, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (token.isEmpty())
        return false;
    KLHttpApi::setToken(token);
    return true;
}

// A data folder of its own for each run, so every run starts from nothing on disk; removed when the run
// ends, so the next run's files reuse the memory this run's files had. Kept, every run wrote into memory
// the system had not used before, which on the virtual machines this runs on cost the main thread's
// writes up to four times as much from the second round on and swamped what the rows add.
class RunFolder
{
public:
    RunFolder(const QTemporaryDir& dir, const char* side)
    {
        static int counter = 0;
        m_path = dir.filePath(QStringLiteral("%1-%2").arg(QLatin1String(side)).arg(++counter));
        QDir().mkpath(m_path);
    }
    ~RunFolder() { QDir(m_path).removeRecursively(); }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// Where a preparation's wall time goes, phase by phase.
enum Phase
{
    Address,    // ours: the school API's address request
    Download,   // ours: the resumable download; tools: curl
    Unpack,     // ours: the unpacking into the staging folder; tools: unzip
    PlayerCopy, // ours: the player files copied into the staging folder
    Convert,    // ours: the sound of the videos; tools: ffmpeg, once per video
    Settle,     // ours: the move into place and the report of completion
    Between,    // ours: from the address to the download's start, from the download's end to the unpacking's
    kPhases
};
const char* const kPhaseNames[kPhases] = {"address request",     "download",   "unpacking",
                                          "player files copied", "conversion", "move into place",
                                          "between the steps"};

// Seconds per phase of each round, per side.
std::map<std::string, std::vector<std::array<double, kPhases>>> phaseRounds;

// The program's steps, timed: when each is started and when it reports success. The marks are shared
// with the connections, which may outlive this object with a step the manager let go of.
class TimedSteps : public KLMaterialSteps
{
public:
    using Clock = std::chrono::steady_clock;

    TimedSteps() : m_marks(std::make_shared<std::array<Clock::time_point, 8>>()) {}

    KLMaterialStep* requestInfo(int materialId) override { return timed(0, m_real.requestInfo(materialId)); }
    KLMaterialStep* download(int materialId, const QString& url, const QString& zipPath) override
    {
        return timed(1, m_real.download(materialId, url, zipPath));
    }
    KLMaterialStep* unzip(int materialId, const QString& zipPath, const QString& savePath) override
    {
        return timed(2, m_real.unzip(materialId, zipPath, savePath));
    }
    KLMaterialStep* trans(int materialId, const QString& folder) override
    {
        return timed(3, m_real.trans(materialId, folder));
    }

    // The phases of a round that began at begin and completed at complete: each step's start and end, and
    // the gaps between them.
    std::array<double, kPhases> phases(Clock::time_point begin, Clock::time_point complete) const
    {
        const auto& marks = *m_marks;
        const auto between = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double>(to - from).count();
        };
        std::array<double, kPhases> out{};
        out[Address] = between(begin, marks[1]);
        out[Download] = between(marks[2], marks[3]);
        out[Unpack] = between(marks[4], marks[5]);
        out[PlayerCopy] = between(marks[5], marks[6]);
        out[Convert] = between(marks[6], marks[7]);
        out[Settle] = between(marks[7], complete);
        out[Between] = between(marks[1], marks[2]) + between(marks[3], marks[4]);
        return out;
    }

private:
    KLMaterialStep* timed(int step, KLMaterialStep* started)
    {
        (*m_marks)[size_t(2 * step)] = Clock::now();
        QObject::connect(started, &KLMaterialStep::succeeded, started,
                         [marks = m_marks, step] { (*marks)[size_t(2 * step + 1)] = Clock::now(); });
        return started;
    }

    KLMaterialRealSteps m_real;
    // The start and end of the four steps.
    const std::shared_ptr<std::array<Clock::time_point, 8>> m_marks;
};

void printPhases()
{
    if (phaseRounds.empty())
        return;
    std::printf("\npackage of 2003 files, where the wall time goes (median seconds over the rounds):\n");
    for (const auto& side : phaseRounds) {
        std::printf("  %s:", side.first.c_str());
        double total = 0.0;
        for (int p = 0; p < kPhases; ++p) {
            std::vector<double> values;
            for (const auto& round : side.second)
                values.push_back(round[size_t(p)]);
            const double median = bench::RatioReport::medianOf(values);
            if (median <= 0.0)
                continue;
            total += median;
            std::printf(" %s %.3f;", kPhaseNames[p], median);
        }
        std::printf(" sum %.3f\n", total);
    }
}

struct Run
{
    bool ok = false;
    double wallSeconds = 0.0;
    double mainThreadCpuSeconds = 0.0;
};

// The manager prepares the material from nothing; rows (none or many) follow it in a shown list.
// With timePhases, the phases of the round go to phaseRounds.
Run prepare(const QTemporaryDir& dir, int materialId, int rows, bool timePhases = false)
{
    // Declared first, so it goes after the manager and the rows.
    const RunFolder folder(dir, "ours");
    KLConfig::setAppDataPathOverride(folder.path() + QStringLiteral("/org/app"));
    auto steps = std::make_unique<TimedSteps>();
    TimedSteps& timed = *steps;
    KLMaterialManager manager(std::move(steps));
    QListWidget list;
    for (int i = 0; i < rows; ++i) {
        auto* row = new KLMaterialItem(&list, &manager);
        auto* item = new QListWidgetItem(&list);
        row->setMode(KLMaterialMode::Material);
        row->setCoursewareInfo(KLCoursewareInfo{QStringLiteral("Lesson %1").arg(i), materialId, i});
        item->setSizeHint(row->size());
        list.setItemWidget(item, row);
    }
    if (rows > 0) {
        list.resize(620, 600);
        list.show();
    }
    // The list is laid out, styled and painted once before the measure begins, so what the rows add is what
    // following the material costs them, not showing them for the first time.
    QEventLoop settle;
    QTimer::singleShot(200, &settle, &QEventLoop::quit);
    settle.exec();

    QEventLoop loop;
    int state = 0;
    QObject::connect(&manager, &KLMaterialManager::onMaterialInfoChanged, &loop, [&](int id) {
        state = manager.getMaterialInfo(id).state;
        if (id == materialId && (state == 3 || state == 5 || state == 6))
            loop.quit();
    });
    QTimer::singleShot(kStepTimeoutMs, &loop, &QEventLoop::quit);
    Run run;
    const double cpuBefore = bench::threadCpuSeconds();
    const auto begin = TimedSteps::Clock::now();
    const bench::WallTimer wall;
    manager.syncDownload(materialId);
    loop.exec();
    run.wallSeconds = wall.seconds();
    run.mainThreadCpuSeconds = bench::threadCpuSeconds() - cpuBefore;
    run.ok = state == 5;
    if (run.ok && timePhases)
        phaseRounds["ours"].push_back(timed.phases(begin, TimedSteps::Clock::now()));
    if (!run.ok)
        std::fprintf(stderr, "bench_materials: material %d ended in state %d\n", materialId, state);
    return run;
}

int runTool(const QString& program, const QStringList& arguments)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        std::fprintf(stderr, "bench_materials: %s is not installed\n", qPrintable(program));
        return -1;
    }
    QProcess process;
    process.setProgram(path);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForFinished(kStepTimeoutMs))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// curl, unzip and ffmpeg one after another on the same package, with the arguments the program's own
// conversion uses.
Run tools(const QTemporaryDir& dir, const DevcloudSchool& devcloud, int materialId)
{
    const RunFolder runFolder(dir, "tools");
    const QString& root = runFolder.path();
    const QString zip = root + QStringLiteral("/package.zip");
    const QString folder = root + QStringLiteral("/package");
    const QString url = const_cast<DevcloudSchool&>(devcloud).server().baseUrl() + QStringLiteral("files/") +
                        relativePathOf(materialId);
    const QString ca = const_cast<DevcloudSchool&>(devcloud).server().caFile();
    Run run;
    std::array<double, kPhases> phases{};
    const bench::WallTimer wall;
    bool ok =
        runTool(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--fail"),
                                         QStringLiteral("--cacert"), ca, QStringLiteral("--output"), zip, url}) == 0;
    phases[Download] = wall.seconds();
    ok = ok && runTool(QStringLiteral("unzip"),
                       {QStringLiteral("-q"), QStringLiteral("-o"), zip, QStringLiteral("-d"), folder}) == 0;
    phases[Unpack] = wall.seconds() - phases[Download];
    for (const QString& video : KLMaterialTrans::videos(folder)) {
        ok = ok && runTool(QStringLiteral("ffmpeg"),
                           KLMaterialTrans::arguments(video, KLMaterialTrans::outputPath(video))) == 0;
    }
    run.wallSeconds = wall.seconds();
    phases[Convert] = run.wallSeconds - phases[Download] - phases[Unpack];
    run.ok = ok && QFileInfo(folder + QStringLiteral("/template.html")).isFile();
    if (run.ok && materialId == kManyFilesMaterial)
        phaseRounds["curl + unzip + ffmpeg"].push_back(phases);
    if (!run.ok)
        std::fprintf(stderr, "bench_materials: the tools failed\n");
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(bench::discardLog);

    QTemporaryDir dir;
    DevcloudSchool devcloud;
    QString error;
    if (!dir.isValid() || !devcloud.start(&error) || !login(devcloud)) {
        std::fprintf(stderr, "bench_materials: devcloud could not be set up: %s\n", qPrintable(error));
        return 1;
    }
    const QString scratch = dir.filePath(QStringLiteral("scratch"));
    QDir().mkpath(scratch);
    const int files = writeManyFilePackage(scratch + QStringLiteral("/many.zip"), scratch);
    if (files == 0 ||
        !replaceServed(devcloud, relativePathOf(kManyFilesMaterial), scratch + QStringLiteral("/many.zip")) ||
        !writeLargePackage(scratch + QStringLiteral("/large.zip")) ||
        !replaceServed(devcloud, relativePathOf(kLargeMaterial), scratch + QStringLiteral("/large.zip"))) {
        std::fprintf(stderr, "bench_materials: the packages could not be made (is ffmpeg installed?)\n");
        return 1;
    }
    KLMaterialTrans::setProgramOverride(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")));

    bench::RatioReport report(argc, argv);
    // The project's goal: preparing a package, its address request, player files and staging included, as
    // fast as the bare tools one after another.
    report.add({"package of 2003 files, request to complete, vs curl + unzip + ffmpeg", "files/s", 1.0,
                [&] {
                    const Run run = prepare(dir, kManyFilesMaterial, 0, true);
                    return run.ok ? bench::Sample{double(files), run.wallSeconds} : bench::Sample{};
                },
                [&] {
                    const Run run = tools(dir, devcloud, kManyFilesMaterial);
                    return run.ok ? bench::Sample{double(files), run.wallSeconds} : bench::Sample{};
                }});
    // Goal: 100 rows following the progress add at most a quarter to the main thread's work.
    report.add({"64 MB package with 100 rows following, vs no rows", "MB per main-thread CPU-s", 0.8,
                [&] {
                    const Run run = prepare(dir, kLargeMaterial, kRows);
                    return run.ok ? bench::Sample{double(kLargeMegabytes), run.mainThreadCpuSeconds} : bench::Sample{};
                },
                [&] {
                    const Run run = prepare(dir, kLargeMaterial, 0);
                    return run.ok ? bench::Sample{double(kLargeMegabytes), run.mainThreadCpuSeconds} : bench::Sample{};
                }});
    const int status = report.run();
    printPhases();
    KLMaterialTrans::setProgramOverride(QString());
    KLConfig::setAppDataPathOverride(QString());
    KLHttpManager::instance()->dispose();
    return status;
}
