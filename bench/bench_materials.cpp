// Courseware packages through the material manager, against devcloud's school services in this process.
//
// Figures:
//   - a many-file package (2000 small files and three short videos) from the address request to
//     "complete" (download, unpack, player files, the sound of each video) against the same package
//     fetched with curl, unpacked with unzip and converted with ffmpeg, run one after another, in files
//     per second of wall time;
//   - the main thread's cost of following a download: a 64 MB package downloaded over loopback while 100
//     materials-tab rows follow its progress, against the same download with no rows, in megabytes per
//     CPU second of the main thread (where the rows, the manager and every signal run).
#include "BenchRoom.h"
#include "RatioReport.h"

#include "DevcloudSchool.h"
#include "KLMaterialItem.h"
#include "KLMaterialManager.h"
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

#include <cstdio>
#include <memory>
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

// A data folder of its own for each run, so every run starts from nothing on disk.
QString freshRoot(const QTemporaryDir& dir, const char* side)
{
    static int counter = 0;
    const QString root = dir.filePath(QStringLiteral("%1-%2").arg(QLatin1String(side)).arg(++counter));
    QDir().mkpath(root);
    return root;
}

struct Run
{
    bool ok = false;
    double wallSeconds = 0.0;
    double mainThreadCpuSeconds = 0.0;
};

// The manager prepares the material from nothing; rows (none or many) follow it in a shown list.
Run prepare(const QTemporaryDir& dir, int materialId, int rows)
{
    KLConfig::setAppDataPathOverride(freshRoot(dir, "ours") + QStringLiteral("/org/app"));
    KLMaterialManager manager;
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
    const bench::WallTimer wall;
    manager.syncDownload(materialId);
    loop.exec();
    run.wallSeconds = wall.seconds();
    run.mainThreadCpuSeconds = bench::threadCpuSeconds() - cpuBefore;
    run.ok = state == 5;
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
    const QString root = freshRoot(dir, "tools");
    const QString zip = root + QStringLiteral("/package.zip");
    const QString folder = root + QStringLiteral("/package");
    const QString url = const_cast<DevcloudSchool&>(devcloud).server().baseUrl() + QStringLiteral("files/") +
                        relativePathOf(materialId);
    const QString ca = const_cast<DevcloudSchool&>(devcloud).server().caFile();
    Run run;
    const bench::WallTimer wall;
    bool ok =
        runTool(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--fail"),
                                         QStringLiteral("--cacert"), ca, QStringLiteral("--output"), zip, url}) == 0;
    ok = ok && runTool(QStringLiteral("unzip"),
                       {QStringLiteral("-q"), QStringLiteral("-o"), zip, QStringLiteral("-d"), folder}) == 0;
    for (const QString& video : KLMaterialTrans::videos(folder)) {
        ok = ok && runTool(QStringLiteral("ffmpeg"),
                           KLMaterialTrans::arguments(video, KLMaterialTrans::outputPath(video))) == 0;
    }
    run.wallSeconds = wall.seconds();
    run.ok = ok && QFileInfo(folder + QStringLiteral("/template.html")).isFile();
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
    // Goal: the manager's extra steps (player files, staging, one step at a time) cost little over the
    // bare tools.
    report.add({"package of 2003 files, request to complete, vs curl + unzip + ffmpeg", "files/s", 0.8,
                [&] {
                    const Run run = prepare(dir, kManyFilesMaterial, 0);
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
    KLMaterialTrans::setProgramOverride(QString());
    KLConfig::setAppDataPathOverride(QString());
    KLHttpManager::instance()->dispose();
    return status;
}
