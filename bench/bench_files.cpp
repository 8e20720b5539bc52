// Unpacking a courseware-sized package against the unzip command, and log lines from four threads
// through the program's logger against spdlog writing the same lines alone.
#include "KLLogger.h"
#include "KLUnzipThread.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

const int kPackageFiles = 400;
const int kLogThreads = 4;
const int kLinesPerThread = 2000;
const QString kLogMessage = QStringLiteral("request finished : serve/course/file/getmaterial.json status 1 in 35 ms");

QTemporaryDir& workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Pages, scripts and media-like blobs: part text that compresses, part noise that does not.
QString package()
{
    static QString path;
    if (!path.isEmpty()) {
        return path;
    }
    path = workDir().filePath(QStringLiteral("package.zip"));
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate)) {
        qFatal("cannot create the bench package");
    }
    QRandomGenerator random(42);
    for (int i = 0; i < kPackageFiles; ++i) {
        const QString name = QStringLiteral("course/slide%1/%2.%3")
                                 .arg(i % 20)
                                 .arg(i)
                                 .arg(i % 4 == 0 ? QStringLiteral("mp3") : QStringLiteral("html"));
        QByteArray data;
        const int size = 1024 + static_cast<int>(random.bounded(48 * 1024));
        data.reserve(size);
        while (data.size() < size) {
            if (i % 4 == 0) {
                const quint32 noise = random.generate();
                data.append(reinterpret_cast<const char*>(&noise), sizeof(noise));
            } else {
                data.append("<div class=\"step\" data-anim=\"fade\">Presentation text</div>\n");
            }
        }
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name))) {
            qFatal("cannot write the bench package");
        }
        file.write(data);
        file.close();
    }
    zip.close();
    return path;
}

QString freshTarget(const char* name)
{
    QDir target(workDir().filePath(QString::fromLatin1(name)));
    target.removeRecursively();
    QDir().mkpath(target.path());
    return target.path() + QLatin1Char('/');
}

void unpackKLUnzipThread(benchmark::State& state)
{
    const QString archive = package();
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QString target = freshTarget("by-thread");
        state.ResumeTiming();

        auto* thread = new KLUnzipThread;
        thread->setFilePathName(archive);
        thread->setSavePath(target);
        QEventLoop loop;
        QObject::connect(thread, &KLUnzipThread::unZipFileFailed, &loop, [&ok] { ok = false; });
        QObject::connect(thread, &QObject::destroyed, &loop, &QEventLoop::quit);
        thread->start();
        loop.exec();
    }
    if (!ok) {
        state.SkipWithError("unpack failed");
    }
    state.counters["files/s"] =
        benchmark::Counter(double(state.iterations()) * kPackageFiles, benchmark::Counter::kIsRate);
}

void unpackUnzipCommand(benchmark::State& state)
{
    const QString archive = package();
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty()) {
        state.SkipWithError("unzip not installed");
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QString target = freshTarget("by-unzip");
        state.ResumeTiming();
        ok = QProcess::execute(
                 unzip, {QStringLiteral("-q"), QStringLiteral("-o"), archive, QStringLiteral("-d"), target}) == 0 &&
             ok;
    }
    if (!ok) {
        state.SkipWithError("unzip failed");
    }
    state.counters["files/s"] =
        benchmark::Counter(double(state.iterations()) * kPackageFiles, benchmark::Counter::kIsRate);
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

void logKLLogger(benchmark::State& state)
{
    KLLogger* logger = KLLogger::instance();
    logger->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    logger->init(workDir().filePath(QStringLiteral("log-kl")));
    for (auto _ : state) {
        runThreads([] {
            for (int n = 0; n < kLinesPerThread; ++n) {
                qInfo().noquote() << kLogMessage;
            }
        });
    }
    logger->unInit();
    state.counters["lines/s"] =
        benchmark::Counter(double(state.iterations()) * kLogThreads * kLinesPerThread, benchmark::Counter::kIsRate);
}

// The same writer set-up the logger uses (one mutex-guarded file sink, flushed per line), fed the
// message directly.
void logSpdlogAlone(benchmark::State& state)
{
    QDir().mkpath(workDir().filePath(QStringLiteral("log-spdlog")));
    const std::string path = workDir().filePath(QStringLiteral("log-spdlog/app.log")).toStdString();
    auto logger = std::make_shared<spdlog::logger>("bench-reference",
                                                   std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false));
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%v");
    logger->flush_on(spdlog::level::debug);
    const QByteArray message = kLogMessage.toUtf8();
    for (auto _ : state) {
        runThreads([&] {
            for (int n = 0; n < kLinesPerThread; ++n) {
                logger->log(spdlog::level::info, spdlog::string_view_t(message.constData(), size_t(message.size())));
            }
        });
    }
    state.counters["lines/s"] =
        benchmark::Counter(double(state.iterations()) * kLogThreads * kLinesPerThread, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(unpackKLUnzipThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(unpackUnzipCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(logKLLogger)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(logSpdlogAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bench"));
    // The unpack's own log lines would otherwise fill the report.
    KLLogger::instance()->setConsoleEcho(KLLogger::ConsoleEcho::Off);
    return LegacyRatioReport::run(argc, argv,
                            {{"unpackKLUnzipThread/real_time", "unpackUnzipCommand/real_time"},
                             {"logKLLogger/real_time", "logSpdlogAlone/real_time"}});
}
