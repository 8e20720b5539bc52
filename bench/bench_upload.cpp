// A 100 MB upload through each upload worker against the curl command putting the same file to the same
// in-process devcloud storage service; each worker is printed as a ratio to curl.
#include "RatioReport.h"

#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssAppendUploader.h"
#include "OssMutipartUploader.h"
#include "OssSigleObjectUploader.h"
#include "OssUploadThread.h"
#include "StorageService.h"
#include "StorageWire.h"
#include "UpyunUploader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

constexpr qint64 kFileBytes = 100LL * 1000 * 1000;
const QString kKeyId = QStringLiteral("BENCHKEYID000001");
const QString kSecret = QStringLiteral("bench-secret-of-thirty-chars-0");
const QString kPassword = QStringLiteral("bench-passwd");
const QString kBucket = QStringLiteral("tolvane");

struct Setup
{
    QTemporaryDir data;
    QTemporaryDir files;
    QString file;
    std::unique_ptr<StorageService> service;
};

Setup* g_setup = nullptr;

bool makeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 written = 0; written < kFileBytes;) {
        for (int i = 0; i < chunk.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            chunk[i] = static_cast<char>(x);
        }
        const qint64 n = qMin<qint64>(chunk.size(), kFileBytes - written);
        if (file.write(chunk.constData(), n) != n) {
            return false;
        }
        written += n;
    }
    return true;
}

httplib::Headers signedHeaders(const std::string& method, const std::string& key)
{
    const std::int64_t now = std::time(nullptr);
    const std::string text =
        storagewire::stringToSign(method, storagewire::canonicalResource(kBucket.toStdString(), key, {}), now);
    return {{storagewire::kDateHeader, std::to_string(now)},
            {"Authorization", storagewire::authorizationValue(kKeyId.toStdString(),
                                                              storagewire::signature(kSecret.toStdString(), text))}};
}

// Each run starts from an empty key, so no worker finds its object there already.
void removeObject(const std::string& key)
{
    httplib::Client client(g_setup->service->baseUrl().toStdString());
    client.Delete(storagewire::requestTarget("/oss", kBucket.toStdString(), key, {}), signedHeaders("DELETE", key));
}

bool runWorker(OssAliUploader* worker, const std::string& key)
{
    worker->setFileName(g_setup->file.toLocal8Bit().toStdString());
    worker->setRemoteName(key);
    worker->setBucketName(kBucket.toStdString());
    worker->setEndPoint(StorageService::ossEndPoint(g_setup->service->baseUrl()).toStdString());
    bool ok = false;
    QEventLoop loop;
    QObject::connect(worker->object(), &OssSignalObject::onUploadSuccess, &loop, [&] {
        ok = true;
        loop.quit();
    });
    QObject::connect(worker->object(), &OssSignalObject::onUploadFailed, &loop, [&] { loop.quit(); });
    worker->startUpload();
    loop.exec();
    worker->disponse();
    // Let the worker go before the next run.
    while (OssAliUploader::liveCount() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return ok;
}

template <typename Worker> void BM_Worker(benchmark::State& state)
{
    const std::string key = "bench/worker.bin";
    for (auto _ : state) {
        state.PauseTiming();
        removeObject(key);
        state.ResumeTiming();
        if (!runWorker(new Worker, key)) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_Curl(benchmark::State& state)
{
    const std::string key = "bench/curl.bin";
    for (auto _ : state) {
        state.PauseTiming();
        QStringList arguments{QStringLiteral("-sS"), QStringLiteral("-o"),           QStringLiteral("/dev/null"),
                              QStringLiteral("-w"),  QStringLiteral("%{http_code}"), QStringLiteral("-T"),
                              g_setup->file};
        for (const auto& header : signedHeaders("PUT", key)) {
            arguments << QStringLiteral("-H")
                      << QString::fromStdString(header.first) + QStringLiteral(": ") +
                             QString::fromStdString(header.second);
        }
        arguments << QString::fromStdString(g_setup->service->baseUrl().toStdString() +
                                            storagewire::requestTarget("/oss", kBucket.toStdString(), key, {}));
        QProcess curl;
        state.ResumeTiming();
        curl.start(QStringLiteral("curl"), arguments);
        curl.waitForFinished(-1);
        if (curl.readAllStandardOutput() != "200") {
            state.SkipWithError("curl did not store the file");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}

} // namespace

BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Worker, OssSigleObjectUploader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Worker, OssMutipartUploader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Worker, OssAppendUploader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Worker, UpyunUploader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Setup setup;
    g_setup = &setup;
    setup.file = setup.files.path() + QStringLiteral("/upload-100MB.bin");
    if (!makeFile(setup.file)) {
        std::fprintf(stderr, "bench_upload: cannot write the 100 MB file\n");
        return 1;
    }
    StorageSettings settings;
    settings.dataDir = setup.data.path();
    settings.accessKeyId = kKeyId;
    settings.accessKeySecret = kSecret;
    settings.upyunPassword = kPassword;
    setup.service = std::make_unique<StorageService>(settings);
    if (!setup.service->listen(0)) {
        std::fprintf(stderr, "bench_upload: the storage service cannot listen\n");
        return 1;
    }
    const QString base = setup.service->baseUrl();
    KLDeployConfig::loadFromJson(QJsonObject{{"ossAccessKeyId", kKeyId},
                                             {"ossAccessKeySecret", kSecret},
                                             {"ossDefaultBucket", kBucket},
                                             {"ossDefaultEndPoint", StorageService::ossEndPoint(base)},
                                             {"upyunBaseUrl", StorageService::upyunBaseUrl(base)},
                                             {"upyunOperatorPassword", kPassword}});
    OssUploadThread::initSDK();

    const std::string curl = "BM_Curl/iterations:3/real_time";
    const int code = LegacyRatioReport::run(argc, argv,
                                      {{"BM_Worker<OssSigleObjectUploader>/iterations:3/real_time", curl},
                                       {"BM_Worker<OssMutipartUploader>/iterations:3/real_time", curl},
                                       {"BM_Worker<OssAppendUploader>/iterations:3/real_time", curl},
                                       {"BM_Worker<UpyunUploader>/iterations:3/real_time", curl}});

    OssUploadThread::unInitSDK();
    setup.service->close();
    QFile::remove(setup.file);
    return code;
}
