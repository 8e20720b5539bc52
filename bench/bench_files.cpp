// Unpacking packages with KLUnzipThread against the unzip command, process against process so that start-up
// counts on both sides; and log lines from four threads through the program's logger (Qt's message output,
// the line put together, app.log) against spdlog alone writing lines of the same bytes to a file the usual
// way (its pattern making the line, one mutex-guarded file sink, buffered by the C library, flushed on
// warnings).
#include "BenchTools.h"
#include "KLLogger.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kLogThreads = 4;
const int kLinesPerThread = 100000;
const QString kLogMessage = QStringLiteral("request finished : serve/course/file/getmaterial.json status 1 in 35 ms");
// The project's aim: the program's logger within a tenth of spdlog's own rate.
constexpr double kLogGoal = 0.9;

struct Package
{
    QString path;
    int files = 0;
};

void addEntry(QuaZip& zip, const QString& name, const QByteArray& data)
{
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)) || file.write(data) != data.size()) {
        qFatal("cannot write the bench package");
    }
    file.close();
}

// Text that compresses like pages and scripts do, or noise that does not (pictures, sound).
QByteArray content(QRandomGenerator& random, int size, bool noise)
{
    QByteArray data;
    data.reserve(size + 64);
    while (data.size() < size) {
        if (noise) {
            const quint32 word = random.generate();
            data.append(reinterpret_cast<const char*>(&word), sizeof(word));
        } else {
            data.append("<div class=\"step\" data-anim=\"fade\" data-step=\"");
            data.append(QByteArray::number(random.bounded(100)));
            data.append("\">Presentation text</div>\n");
        }
    }
    data.truncate(size);
    return data;
}

// A grown sample package: 5000 files of a few KB over 50 pages, mostly pages, scripts and styles,
// some pictures.
Package manySmallFiles()
{
    static Package package;
    if (!package.path.isEmpty()) {
        return package;
    }
    package.path = bench::workDir().filePath(QStringLiteral("many-small.zip"));
    package.files = 5000;
    QuaZip zip(package.path);
    if (!zip.open(QuaZip::mdCreate)) {
        qFatal("cannot create the bench package");
    }
    QRandomGenerator random(7);
    static const char* const kinds[] = {"html", "js", "css", "json", "png"};
    for (int i = 0; i < package.files; ++i) {
        const char* kind = kinds[i % 5];
        const QString name = QStringLiteral("course/page%1/%2/item%3.%4")
                                 .arg(i % 50)
                                 .arg(i % 5 == 4 ? QStringLiteral("img") : QStringLiteral("res"))
                                 .arg(i)
                                 .arg(QLatin1String(kind));
        addEntry(zip, name, content(random, 1024 + int(random.bounded(5 * 1024)), i % 5 == 4));
    }
    zip.close();
    return package;
}

// A courseware-sized package: 400 files of 1 to 49 KB, a quarter of them media-like noise.
Package coursewareSized()
{
    static Package package;
    if (!package.path.isEmpty()) {
        return package;
    }
    package.path = bench::workDir().filePath(QStringLiteral("courseware.zip"));
    package.files = 400;
    QuaZip zip(package.path);
    if (!zip.open(QuaZip::mdCreate)) {
        qFatal("cannot create the bench package");
    }
    QRandomGenerator random(42);
    for (int i = 0; i < package.files; ++i) {
        const QString name = QStringLiteral("course/slide%1/%2.%3")
                                 .arg(i % 20)
                                 .arg(i)
                                 .arg(i % 4 == 0 ? QStringLiteral("mp3") : QStringLiteral("html"));
        addEntry(zip, name, content(random, 1024 + int(random.bounded(48 * 1024)), i % 4 == 0));
    }
    zip.close();
    return package;
}

QString freshTarget(const QString& name)
{
    QDir target(bench::workDir().filePath(name));
    target.removeRecursively();
    QDir().mkpath(target.path());
    return target.path() + QLatin1Char('/');
}

// One timed run of a program that unpacks the package into a fresh folder; no units when it failed.
bench::Sample timedUnpack(const QString& program, const QStringList& arguments, const Package& package)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const bench::WallTimer timer;
    process.start(program, arguments);
    const bool finished = process.waitForFinished(-1);
    bench::Sample sample;
    sample.seconds = timer.seconds();
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        sample.units = package.files;
    } else {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), qPrintable(process.errorString()));
    }
    return sample;
}

bench::Comparison unpackComparison(const std::string& name, std::function<Package()> makePackage)
{
    const QString tool = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_unpack_tool");
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    return {name, "files/s", 0.8,
            [=] {
                const Package package = makePackage();
                const QString target = freshTarget(QStringLiteral("by-tool"));
                return timedUnpack(tool, {package.path, target}, package);
            },
            [=] {
                const Package package = makePackage();
                const QString target = freshTarget(QStringLiteral("by-unzip"));
                if (unzip.isEmpty()) {
                    std::fprintf(stderr, "unzip is not installed\n");
                    return bench::Sample();
                }
                return timedUnpack(
                    unzip, {QStringLiteral("-q"), QStringLiteral("-o"), package.path, QStringLiteral("-d"), target},
                    package);
            }};
}

void runThreads(const std::function<void()>& body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kLogThreads; ++t) {
        threads.emplace_back(body);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

const double kLinesPerRound = double(kLogThreads) * kLinesPerThread;

// The function the program's logger names in its lines, as the compiler spells it; the reference names
// the same one, so both write the same bytes per line.
const char* g_loggingFunction = "";
constexpr int kLoggingLine = __LINE__ + 11; // the line of the qInfo() call below

bench::Sample logKLLogger()
{
    // Each round starts on an empty file, so the rounds write alike and the disk does not fill.
    KLLogger::instance()->flush();
    ::truncate(QFile::encodeName(KLLogger::instance()->getAppLogPath()).constData(), 0);
    const bench::WallTimer timer;
    runThreads([] {
        g_loggingFunction = Q_FUNC_INFO;
        for (int n = 0; n < kLinesPerThread; ++n) {
            qInfo().noquote() << kLogMessage; // kLoggingLine
        }
    });
    KLLogger::instance()->flush();
    return {kLinesPerRound, timer.seconds()};
}

QString spdlogPath()
{
    return bench::workDir().filePath(QStringLiteral("log-spdlog/app.log"));
}

// A program's own spdlog logger as spdlog is used: one mutex-guarded file sink, the C library's buffer,
// flushed on warnings, and the line made by spdlog's pattern from the time, the level and the call's
// function and line, in the program's line format.
bench::Sample logSpdlogAlone()
{
    static std::shared_ptr<spdlog::logger> logger = [] {
        QDir().mkpath(bench::workDir().filePath(QStringLiteral("log-spdlog")));
        const std::string path = QFile::encodeName(spdlogPath()).toStdString();
        auto made = std::make_shared<spdlog::logger>("bench-reference",
                                                     std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false));
        made->set_level(spdlog::level::debug);
        made->set_pattern("%H:%M:%S:%e  %L [ %! : %#] %v");
        made->flush_on(spdlog::level::warn);
        return made;
    }();
    const QByteArray message = kLogMessage.toUtf8();
    const spdlog::source_loc call{__FILE__, kLoggingLine, g_loggingFunction};
    ::truncate(QFile::encodeName(spdlogPath()).constData(), 0);
    const bench::WallTimer timer;
    runThreads([&] {
        for (int n = 0; n < kLinesPerThread; ++n) {
            logger->log(call, spdlog::level::info, spdlog::string_view_t(message.constData(), size_t(message.size())));
        }
    });
    logger->flush();
    const double seconds = timer.seconds();
    // Same bytes per line, or the comparison says nothing.
    const qint64 ours = QFileInfo(KLLogger::instance()->getAppLogPath()).size();
    const qint64 reference = QFileInfo(spdlogPath()).size();
    if (ours > 0 && ours != reference) {
        std::fprintf(stderr, "bench_files: the logs differ in size (ours %lld bytes, spdlog's %lld)\n",
                     static_cast<long long>(ours), static_cast<long long>(reference));
        return bench::Sample();
    }
    return {kLinesPerRound, seconds};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench"));
    KLLogger::instance()->setConsoleEcho(KLLogger::ConsoleEcho::Off);

    bench::RatioReport report(argc, argv);
    report.add(unpackComparison("unpack 5000 small files (process against process)", manySmallFiles));
    report.add(unpackComparison("unpack 400 courseware files (process against process)", coursewareSized));
    report.add({"log lines from 4 threads, same bytes per line", "lines/s", kLogGoal, logKLLogger, logSpdlogAlone});
    KLLogger::instance()->init(bench::workDir().filePath(QStringLiteral("log-kl")));
    const int status = report.run();
    KLLogger::instance()->unInit();
    return status;
}
