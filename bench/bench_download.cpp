// A 200 MB courseware-sized download over HTTPS from devcloud's file service: through the client's
// KLHttpManager::download (ranges, 1 MB appends to the partial file, the final rename) against the
// curl command fetching the same file from the same server in the same run.
#include "KLHttpFileRequest.h"
#include "KLHttpManager.h"
#include "LiveTokens.h"
#include "RatioReport.h"
#include "SchoolServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

constexpr qint64 kFileBytes = 200LL * 1024 * 1024;
constexpr int kIterations = 3;
constexpr int kStepTimeoutMs = 120000;
const QString kFile = QStringLiteral("bench/payload.bin");

struct Setup
{
    QTemporaryDir dir; // the file and everything else goes with it
    std::unique_ptr<LiveTokens> tokens;
    std::unique_ptr<SchoolServer> server;
    QString url;
};
Setup* g_setup = nullptr;

bool setUp(Setup& setup)
{
    if (!setup.dir.isValid())
        return false;
    QByteArray secret(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(secret.data()), 8);
    setup.tokens = std::make_unique<LiveTokens>(secret);
    setup.server = std::make_unique<SchoolServer>(setup.dir.filePath(QStringLiteral("devcloud")), *setup.tokens);
    QString error;
    if (!setup.server->start(0, &error)) {
        std::fprintf(stderr, "bench_download: devcloud did not start: %s\n", qPrintable(error));
        return false;
    }
    // Noise, so nothing compresses anywhere on the way.
    const QString path = QDir(setup.server->filesDir()).filePath(kFile);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(5);
    for (qint64 written = 0; written < kFileBytes; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        if (file.write(block) != block.size())
            return false;
    }
    file.close();
    setup.url = setup.server->baseUrl() + QStringLiteral("files/") + kFile;
    return KLHttpManager::instance()->addCaFile(setup.server->caFile());
}

QString freshTarget(const char* name)
{
    const QString path = g_setup->dir.filePath(QStringLiteral("client/%1.bin").arg(QLatin1String(name)));
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (const QString& suffix : {QString(), QStringLiteral(".temp"), QStringLiteral(".ini")})
        QFile::remove(path + suffix);
    return path;
}

void downloadKLHttpManager(benchmark::State& state)
{
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QString target = freshTarget("client");
        state.ResumeTiming();

        KLHttpFileRequest* request = KLHttpManager::instance()->download(g_setup->url, target, 0);
        QEventLoop loop;
        bool success = false;
        QObject::connect(request, &KLHttpFileRequest::onSuccess, &loop, [&success] { success = true; });
        QObject::connect(request, &KLHttpFileRequest::onFinish, &loop, &QEventLoop::quit);
        QTimer::singleShot(kStepTimeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        ok = ok && success && QFileInfo(target).size() == kFileBytes;
    }
    if (!ok)
        state.SkipWithError("the download failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

void downloadCurl(benchmark::State& state)
{
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        state.SkipWithError("curl is not installed");
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QString target = freshTarget("curl");
        state.ResumeTiming();
        const int code =
            QProcess::execute(curl, {QStringLiteral("--silent"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                                     g_setup->server->caFile(), QStringLiteral("--output"), target, g_setup->url});
        ok = ok && code == 0 && QFileInfo(target).size() == kFileBytes;
    }
    if (!ok)
        state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}

} // namespace

BENCHMARK(downloadKLHttpManager)->UseRealTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(downloadCurl)->UseRealTime()->Iterations(kIterations)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A debug line per progress report would measure the terminal, not the download.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));

    Setup setup;
    g_setup = &setup;
    if (!setUp(setup)) {
        std::fprintf(stderr, "bench_download: the file could not be set up\n");
        return 1;
    }
    const std::string suffix = "/iterations:" + std::to_string(kIterations) + "/real_time";
    const int status = LegacyRatioReport::run(argc, argv, {{"downloadKLHttpManager" + suffix, "downloadCurl" + suffix}});
    // Closes the client's connections so the server stops at once.
    KLHttpManager::instance()->dispose();
    setup.server->stop();
    g_setup = nullptr;
    return status;
}
