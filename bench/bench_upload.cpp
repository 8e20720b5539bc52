// Uploads through the upload workers against curl sending the same requests (the same parts of the same
// size, signed the same way) to the same devcloud storage service:
//   - throughput over loopback: one PUT, the multipart upload, the resumable upload, the Upyun upload;
//   - throughput through a link of 100 Mbit/s (the service receives no faster), what users feel;
//   (curl's side of these wall-time rows is, per curl process, the time from the start of its first transfer
//   to the end of its last, so the start-up and exit of its processes, a tenth of a second each on a busy
//   machine, are left out, but not the pauses between one request's answer and the next request, which ours
//   pays too: the service's link makes up for a pause of up to 20 ms at the next body, so the transfers'
//   times alone would count a paused link as a faster one)
//   - MB per CPU-second over loopback: our process against the curl processes, less what each curl process
//     costs whatever it sends (starting, connecting), measured in the same round by as many trivial requests.
// The service runs in a child process (this program started with --serve), so our CPU time holds only the
// client's work. Each figure is our throughput over curl's.
#include "RatioReport.h"

#include "KLDeployConfig.h"
#include "OssAliUploader.h"
#include "OssAppendUploader.h"
#include "OssMutipartUploader.h"
#include "OssSigleObjectUploader.h"
#include "OssUploadThread.h"
#include "StorageService.h"
#include "StorageWire.h"
#include "UpyunAuth.h"
#include "UpyunMutipartUploader.h"
#include "UpyunUploader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr qint64 kLoopbackFileBytes = 50LL * 1000 * 1000;
// The CPU rows send more: curl's own work on 50 MB is about the size of the start-ups left out of it, and
// the estimate's spread would swamp the figure.
constexpr qint64 kCpuFileBytes = 200LL * 1000 * 1000;
constexpr qint64 kLinkFileBytes = 10LL * 1000 * 1000;
constexpr qint64 kLinkBytesPerSec = 100LL * 1000 * 1000 / 8; // 100 Mbit/s
constexpr double kMB = 1000.0 * 1000.0;
const QString kKeyId = QStringLiteral("BENCHKEYID000001");
const QString kSecret = QStringLiteral("bench-secret-of-thirty-chars-0");
const QString kPassword = QStringLiteral("bench-passwd");
const std::string kBucket = "tolvane";

// The storage service in a child process: prints its port, serves until its input closes.
int serve(const QString& dataDir, qint64 receiveBytesPerSec)
{
    StorageSettings settings;
    settings.dataDir = dataDir;
    settings.accessKeyId = kKeyId;
    settings.accessKeySecret = kSecret;
    settings.upyunPassword = kPassword;
    settings.receiveBytesPerSec = receiveBytesPerSec;
    StorageService service(settings);
    if (!service.listen(0)) {
        return 1;
    }
    std::printf("%d\n", service.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    service.close();
    return 0;
}

// A child process serving storage.
class Server
{
public:
    bool start(const QString& dataDir, qint64 receiveBytesPerSec)
    {
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--serve"), dataDir, QString::number(receiveBytesPerSec)});
        if (!m_process.waitForReadyRead(30000)) {
            return false;
        }
        const int port = m_process.readLine().trimmed().toInt();
        m_base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        return port > 0;
    }
    ~Server()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(-1);
        }
    }
    QString base() const { return m_base; }
    std::string endPoint() const { return StorageService::ossEndPoint(m_base).toStdString(); }

private:
    QProcess m_process;
    QString m_base;
};

bool makeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 written = 0; written < size;) {
        for (int i = 0; i < chunk.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            chunk[i] = static_cast<char>(x);
        }
        const qint64 n = qMin<qint64>(chunk.size(), size - written);
        if (file.write(chunk.constData(), n) != n) {
            return false;
        }
        written += n;
    }
    return true;
}

// The file cut into part files for curl (untimed), or the file itself when it is one part.
QStringList splitFile(const QString& path, qint64 partSize, const QString& dir)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    if (file.size() <= partSize) {
        return {path};
    }
    QStringList parts;
    for (int n = 1; !file.atEnd(); ++n) {
        const QByteArray bytes = file.read(partSize);
        const QString name = QStringLiteral("%1/part-%2").arg(dir).arg(n);
        QFile out(name);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
            return {};
        }
        parts << name;
    }
    return parts;
}

std::vector<std::pair<std::string, std::string>> signedHeaders(const std::string& method, const std::string& key,
                                                               const storagewire::Params& params)
{
    const std::int64_t now = std::time(nullptr);
    const std::string text =
        storagewire::stringToSign(method, storagewire::canonicalResource(kBucket, key, params), now);
    return {{storagewire::kDateHeader, std::to_string(now)},
            {"Authorization", storagewire::authorizationValue(kKeyId.toStdString(),
                                                              storagewire::signature(kSecret.toStdString(), text))}};
}

// Appended to every request's write-out: curl reports the time of each transfer on standard error (from
// its start, connecting included, to its end) as the transfer ends. This program notes when each report
// comes: a process's first transfer started its time before the first report came, and its last transfer
// ended when the last report came; the wall-time rows count the span between.
const QString kTransferTime = QStringLiteral("%{stderr}transfer-seconds %{time_total}\n");
const QByteArray kTransferTimeLine = "transfer-seconds ";

// One request in a curl command line: what goes before "--next".
QStringList curlRequest(const Server& server, const std::string& method, const std::string& key,
                        const storagewire::Params& params, const QString& bodyFile, const QString& bodyText,
                        const QString& writeOut)
{
    QStringList args{QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                     writeOut + kTransferTime};
    if (method == "HEAD") {
        args << QStringLiteral("-I");
    } else {
        args << QStringLiteral("-X") << QString::fromStdString(method);
    }
    if (!bodyFile.isEmpty()) {
        // Streamed from the file, as our client does, and sent at once as ours is (no "Expect: 100-continue").
        args << QStringLiteral("-H") << QStringLiteral("Content-Type: application/octet-stream") << QStringLiteral("-T")
             << bodyFile << QStringLiteral("-H") << QStringLiteral("Expect:");
    } else if (method == "POST") {
        args << QStringLiteral("-H") << QStringLiteral("Content-Type: text/plain") << QStringLiteral("--data-binary")
             << bodyText;
    }
    for (const auto& header : signedHeaders(method, key, params)) {
        args << QStringLiteral("-H") << QString::fromStdString(header.first + ": " + header.second);
    }
    args << server.base() + QString::fromStdString(storagewire::requestTarget("/oss", kBucket, key, params));
    return args;
}

// curl processes started so far: the CPU rows leave out one start-up per process.
int curlProcessCount = 0;
// What one start-up cost, per round of a CPU row: printed under the ratios.
std::vector<double> curlStartUpMs;
// Wall seconds of curl's processes so far, of the transfers they reported, and of the spans from the start
// of each process's first transfer to the end of its last.
double curlProcessSeconds = 0.0;
double curlTransferSeconds = 0.0;
double curlSpanSeconds = 0.0;
int curlTransfers = 0;
// Per round of a wall row: the processes' wall time over their spans, and the pauses between transfers over
// the transfers, printed under the ratios.
std::vector<double> curlProcessOverTransfer;
std::vector<double> curlPausesOverTransfer;

QByteArray runCurl(const QStringList& args)
{
    ++curlProcessCount;
    QProcess curl;
    curl.setReadChannel(QProcess::StandardError);
    const bench::WallTimer wall;
    curl.start(QStringLiteral("curl"), args);
    double transfers = 0.0;
    double spanStart = -1.0;
    double spanEnd = -1.0;
    // The lines of standard error that came so far, noted when they came: this thread wakes for each within
    // a fraction of a millisecond (a report seen late moves the span's start or end as late).
    const auto takeLines = [&](bool all) {
        const double now = wall.seconds();
        while (curl.canReadLine() || (all && curl.bytesAvailable() > 0)) {
            const QByteArray line = curl.readLine().trimmed();
            if (line.startsWith(kTransferTimeLine)) {
                const double seconds = line.mid(kTransferTimeLine.size()).toDouble();
                transfers += seconds;
                ++curlTransfers;
                spanStart = spanStart < 0.0 ? now - seconds : spanStart;
                spanEnd = now;
            } else if (!line.isEmpty()) {
                std::fprintf(stderr, "%s\n", line.constData());
            }
        }
    };
    while (curl.waitForReadyRead(-1)) {
        takeLines(false);
    }
    curl.waitForFinished(-1);
    curlProcessSeconds += wall.seconds();
    takeLines(true);
    curlTransferSeconds += transfers;
    // The transfers are never longer than their span, whatever the moment a report was seen.
    curlSpanSeconds += std::max(spanEnd - spanStart, transfers);
    return curl.exitCode() == 0 ? curl.readAllStandardOutput() : QByteArray();
}

QStringList joined(const QList<QStringList>& requests)
{
    QStringList args;
    for (int i = 0; i < requests.size(); ++i) {
        if (i > 0) {
            args << QStringLiteral("--next");
        }
        args << requests.at(i);
    }
    return args;
}

// The requests our multipart worker sends for a new key: stat, unfinished uploads, initiate; the parts on one
// connection; the part listing and the completion. False when the service did not store the object.
bool curlMultipart(const Server& server, const std::string& key, const QStringList& parts)
{
    const QString status = QStringLiteral("%{http_code}\\n");
    const QByteArray started = runCurl(
        joined({curlRequest(server, "HEAD", key, {}, {}, {}, status),
                curlRequest(server, "GET", std::string(),
                            {{storagewire::kUploadsParam, ""}, {storagewire::kPrefixParam, key}}, {}, {}, status),
                curlRequest(server, "POST", key, {{storagewire::kUploadsParam, ""}}, {}, QString(),
                            QStringLiteral("%{header_json}"))}));
    const int at = started.indexOf("\"x-tvs-upload-id\"");
    if (at < 0) {
        return false;
    }
    const int open = started.indexOf('"', started.indexOf('[', at) + 1);
    const std::string uploadId = started.mid(open + 1, started.indexOf('"', open + 1) - open - 1).toStdString();

    QList<QStringList> sends;
    for (int n = 1; n <= parts.size(); ++n) {
        sends << curlRequest(
            server, "PUT", key,
            {{storagewire::kPartNumberParam, std::to_string(n)}, {storagewire::kUploadIdParam, uploadId}},
            parts.at(n - 1), {}, QStringLiteral("%header{etag}\\n"));
    }
    const QList<QByteArray> eTags = runCurl(joined(sends)).split('\n');
    std::vector<storagewire::PartEntry> entries;
    for (int n = 1; n <= parts.size(); ++n) {
        if (eTags.size() < n || eTags.at(n - 1).isEmpty()) {
            return false;
        }
        entries.push_back({n, QFile(parts.at(n - 1)).size(), eTags.at(n - 1).toStdString()});
    }
    const QByteArray done =
        runCurl(joined({curlRequest(server, "GET", key, {{storagewire::kUploadIdParam, uploadId}}, {}, {}, status),
                        curlRequest(server, "POST", key, {{storagewire::kUploadIdParam, uploadId}}, {},
                                    QString::fromStdString(storagewire::encodeParts(entries)), status)}));
    return done.endsWith("200\n");
}

// One Upyun request signed by the operator: what goes before "--next".
QStringList curlUpyunRequest(const Server& server, const QString& key,
                             const QList<QPair<QByteArray, QByteArray>>& headers, const QString& bodyFile,
                             const QString& writeOut)
{
    QNetworkRequest signedRequest;
    UpyunAuth::sign(&signedRequest, QStringLiteral("PUT"), key, QStringLiteral("upload"), kPassword,
                    QDateTime::currentDateTimeUtc());
    QStringList args{QStringLiteral("-sS"),    QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                     writeOut + kTransferTime, QStringLiteral("-X"), QStringLiteral("PUT")};
    if (bodyFile.isEmpty()) {
        args << QStringLiteral("--data-binary") << QString();
    } else {
        args << QStringLiteral("-T") << bodyFile << QStringLiteral("-H") << QStringLiteral("Expect:");
    }
    QList<QPair<QByteArray, QByteArray>> all = headers;
    for (const QByteArray& name : signedRequest.rawHeaderList()) {
        all << qMakePair(name, signedRequest.rawHeader(name));
    }
    for (const auto& header : all) {
        args << QStringLiteral("-H") << QString::fromLatin1(header.first + ": " + header.second);
    }
    args << StorageService::upyunBaseUrl(server.base()) + key;
    return args;
}

// The requests our Upyun worker sends: initiate, the parts of 1 MiB on one connection, complete.
bool curlUpyun(const Server& server, const std::string& name, const QStringList& parts, qint64 size)
{
    const QString key =
        QStringLiteral("/%1/dorn/%2").arg(QString::fromStdString(kBucket), QString::fromStdString(name));
    const QByteArray uuid = runCurl(curlUpyunRequest(server, key,
                                                     {{"mkdir", "true"},
                                                      {"x-upyun-multi-stage", "initiate"},
                                                      {"x-upyun-multi-type", "image/jpeg"},
                                                      {"x-upyun-multi-length", QByteArray::number(size)}},
                                                     {}, QStringLiteral("%header{x-upyun-multi-uuid}")));
    if (uuid.isEmpty()) {
        return false;
    }
    QList<QStringList> sends;
    for (int i = 0; i < parts.size(); ++i) {
        sends << curlUpyunRequest(server, key,
                                  {{"mkdir", "true"},
                                   {"x-upyun-multi-stage", "upload"},
                                   {"x-upyun-multi-uuid", uuid},
                                   {"x-upyun-part-id", QByteArray::number(i)}},
                                  parts.at(i), QStringLiteral("%{http_code}\\n"));
    }
    if (runCurl(joined(sends)).count("204\n") != parts.size()) {
        return false;
    }
    return runCurl(curlUpyunRequest(server, key, {{"x-upyun-multi-stage", "complete"}, {"x-upyun-multi-uuid", uuid}},
                                    {}, QStringLiteral("%{http_code}"))) == "204";
}

bool curlPut(const Server& server, const std::string& key, const QString& file)
{
    return runCurl(curlRequest(server, "PUT", key, {}, file, {}, QStringLiteral("%{http_code}"))) == "200";
}

bool runWorker(OssAliUploader* worker, const Server& server, const QString& file, const std::string& key)
{
    // The deployment points at the server of this run (the Upyun worker takes its address from there).
    KLDeployConfig::loadFromJson(QJsonObject{{"ossAccessKeyId", kKeyId},
                                             {"ossAccessKeySecret", kSecret},
                                             {"ossDefaultBucket", QString::fromStdString(kBucket)},
                                             {"ossDefaultEndPoint", QString::fromStdString(server.endPoint())},
                                             {"upyunBaseUrl", StorageService::upyunBaseUrl(server.base())},
                                             {"upyunOperatorPassword", kPassword}});
    worker->setFileName(file.toLocal8Bit().toStdString());
    worker->setRemoteName(key);
    worker->setBucketName(kBucket);
    worker->setEndPoint(server.endPoint());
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

// Each round stores under a new key (so nothing is found stored already) and removes the object after.
void removeObject(const Server& server, const std::string& key)
{
    httplib::Client client(server.base().toStdString());
    httplib::Headers headers;
    for (const auto& header : signedHeaders("DELETE", key, {})) {
        headers.emplace(header.first, header.second);
    }
    client.Delete(storagewire::requestTarget("/oss", kBucket, key, {}), headers);
}

// What a curl process costs whatever it uploads (starting, connecting): the CPU seconds of one that sends
// a request without a body to the server and takes its short answer, the median of a few such processes,
// as one alone varies by half on a busy machine. A negative value when one failed.
double curlStartUpSeconds(const Server& server)
{
    constexpr int kSamples = 5;
    std::vector<double> samples;
    for (int i = 0; i < kSamples; ++i) {
        const double cpuBefore = bench::childrenCpuSeconds();
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            server.base() + QStringLiteral("/")});
        if (!curl.waitForFinished(-1) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
            return -1.0;
        }
        samples.push_back(bench::childrenCpuSeconds() - cpuBefore);
    }
    return bench::RatioReport::medianOf(samples);
}

enum class Cost
{
    Wall,
    Cpu
};

// One round of one side: bytes over wall seconds (ours: the upload; curl: its transfers), or over CPU
// seconds (ours: this process; curl: its processes, less their start-ups). Nothing measured when the
// upload fails.
bench::Sample measure(Cost cost, bool curlSide, const Server& server, qint64 bytes, const std::function<bool()>& upload)
{
    const int processesBefore = curlProcessCount;
    const double processSecondsBefore = curlProcessSeconds;
    const double transferSecondsBefore = curlTransferSeconds;
    const double spanSecondsBefore = curlSpanSeconds;
    const int transfersBefore = curlTransfers;
    const double cpuBefore = curlSide ? bench::childrenCpuSeconds() : bench::processCpuSeconds();
    const bench::WallTimer wall;
    const bool ok = upload();
    double wallSeconds = wall.seconds();
    double cpuSeconds = (curlSide ? bench::childrenCpuSeconds() : bench::processCpuSeconds()) - cpuBefore;
    if (!ok) {
        std::fprintf(stderr, "bench_upload: an upload failed\n");
        return bench::Sample();
    }
    if (cost == Cost::Wall && curlSide) {
        const double processSeconds = curlProcessSeconds - processSecondsBefore;
        const double transferSeconds = curlTransferSeconds - transferSecondsBefore;
        const double spanSeconds = curlSpanSeconds - spanSecondsBefore;
        std::printf("    curl: %d processes, %.3f s in all, %.3f s of it from their first transfers' starts to their "
                    "last ones' ends, %.3f s of that in %d transfers\n",
                    curlProcessCount - processesBefore, processSeconds, spanSeconds, transferSeconds,
                    curlTransfers - transfersBefore);
        if (transferSeconds <= 0.0 || spanSeconds > processSeconds) {
            std::fprintf(stderr, "bench_upload: curl's transfer time could not be read\n");
            return bench::Sample();
        }
        curlProcessOverTransfer.push_back(processSeconds / spanSeconds);
        curlPausesOverTransfer.push_back(spanSeconds / transferSeconds - 1.0);
        wallSeconds = spanSeconds;
    }
    if (cost == Cost::Cpu && curlSide) {
        const int processes = curlProcessCount - processesBefore;
        const double startUp = curlStartUpSeconds(server);
        std::printf("    curl: %d processes, %.3f CPU-s in all, %.3f CPU-s of it for start-ups (%.1f ms each)\n",
                    processes, cpuSeconds, startUp * processes, 1000.0 * startUp);
        if (startUp < 0.0 || startUp * processes >= cpuSeconds) {
            std::fprintf(stderr, "bench_upload: curl's start-up cost could not be measured\n");
            return bench::Sample();
        }
        cpuSeconds -= startUp * processes;
        curlStartUpMs.push_back(1000.0 * startUp);
    }
    return bench::Sample{static_cast<double>(bytes) / kMB, cost == Cost::Wall ? wallSeconds : cpuSeconds};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--serve") {
        return serve(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong());
    }
    QCoreApplication app(argc, argv);
    bench::RatioReport report(argc, argv);

    QTemporaryDir data;
    QTemporaryDir files;
    const QString big = files.path() + QStringLiteral("/upload-50MB.bin");
    const QString small = files.path() + QStringLiteral("/upload-10MB.bin");
    if (!makeFile(big, kLoopbackFileBytes) || !makeFile(small, kLinkFileBytes) ||
        !QDir(files.path()).mkpath(QStringLiteral("big")) || !QDir(files.path()).mkpath(QStringLiteral("small"))) {
        std::fprintf(stderr, "bench_upload: cannot write the files\n");
        return 1;
    }
    const QStringList bigParts =
        splitFile(big, OssMutipartUploader::kPartSizeBytes, files.path() + QStringLiteral("/big"));
    const QStringList smallParts =
        splitFile(small, OssMutipartUploader::kPartSizeBytes, files.path() + QStringLiteral("/small"));
    const QStringList resumableParts = splitFile(big, OssAppendUploader::kPartSizeBytes, files.path());
    // The parts of file in a folder of their own under files; none when the folder cannot be made.
    const auto partsIn = [&files](const QString& file, qint64 partSize, const QString& folder) {
        return QDir(files.path()).mkpath(folder) ? splitFile(file, partSize, files.path() + '/' + folder)
                                                 : QStringList();
    };
    const QStringList smallUpyunParts =
        partsIn(small, UpyunMutipartUploader::kPartSizeBytes, QStringLiteral("small-upyun"));
    const QStringList upyunParts = partsIn(big, UpyunMutipartUploader::kPartSizeBytes, QStringLiteral("upyun"));
    const QString cpuFile = files.path() + QStringLiteral("/upload-200MB.bin");
    const QStringList cpuParts = makeFile(cpuFile, kCpuFileBytes)
                                     ? partsIn(cpuFile, OssMutipartUploader::kPartSizeBytes, QStringLiteral("cpu"))
                                     : QStringList();
    const QStringList cpuUpyunParts =
        partsIn(cpuFile, UpyunMutipartUploader::kPartSizeBytes, QStringLiteral("cpu-upyun"));
    if (cpuParts.isEmpty() || cpuUpyunParts.isEmpty()) {
        std::fprintf(stderr, "bench_upload: cannot write the files\n");
        return 1;
    }

    Server loopback;
    Server link;
    if (!loopback.start(data.path() + QStringLiteral("/loopback"), 0) ||
        !link.start(data.path() + QStringLiteral("/link"), kLinkBytesPerSec)) {
        std::fprintf(stderr, "bench_upload: the storage service did not start\n");
        return 1;
    }
    OssUploadThread::initSDK();

    int round = 0;
    const auto nextKey = [&round](const char* what) {
        return "bench/" + std::string(what) + std::to_string(++round) + ".bin";
    };
    // One side of a comparison: an upload under a fresh key, measured, then removed.
    const auto side = [&](Cost cost, bool curlSide, const Server& server, qint64 bytes, const char* what,
                          std::function<bool(const std::string&)> upload) {
        return [&, cost, curlSide, bytes, what, upload] {
            const std::string key = nextKey(what);
            const bench::Sample sample = measure(cost, curlSide, server, bytes, [&] { return upload(key); });
            removeObject(server, key);
            return sample;
        };
    };
    const auto single = [&](const Server& server, const QString& file) {
        return [&server, file](const std::string& key) {
            return runWorker(new OssSigleObjectUploader, server, file, key);
        };
    };
    const auto multipart = [&](const Server& server, const QString& file) {
        return
            [&server, file](const std::string& key) { return runWorker(new OssMutipartUploader, server, file, key); };
    };
    const auto resumable = [&](const Server& server, const QString& file) {
        return [&server, file](const std::string& key) { return runWorker(new OssAppendUploader, server, file, key); };
    };
    const auto curlParts = [&](const Server& server, const QStringList& parts) {
        return [&server, parts](const std::string& key) { return curlMultipart(server, key, parts); };
    };
    const auto upyun = [&](const Server& server, const QString& file) {
        return [&server, file](const std::string& key) { return runWorker(new UpyunUploader, server, file, key); };
    };
    const auto curlUpyunParts = [&](const Server& server, const QStringList& parts, qint64 size) {
        return [&server, parts, size](const std::string& key) { return curlUpyun(server, key, parts, size); };
    };
    const auto curlOnePut = [&](const Server& server, const QString& file) {
        return [&server, file](const std::string& key) { return curlPut(server, key, file); };
    };

    report.add({"one PUT of 50 MB over loopback", "MB/s", 1.0,
                side(Cost::Wall, false, loopback, kLoopbackFileBytes, "put", single(loopback, big)),
                side(Cost::Wall, true, loopback, kLoopbackFileBytes, "curl-put", curlOnePut(loopback, big))});
    report.add({"multipart upload of 50 MB over loopback", "MB/s", 1.0,
                side(Cost::Wall, false, loopback, kLoopbackFileBytes, "parts", multipart(loopback, big)),
                side(Cost::Wall, true, loopback, kLoopbackFileBytes, "curl-parts", curlParts(loopback, bigParts))});
    report.add(
        {"resumable upload of 50 MB over loopback", "MB/s", 1.0,
         side(Cost::Wall, false, loopback, kLoopbackFileBytes, "resumable", resumable(loopback, big)),
         side(Cost::Wall, true, loopback, kLoopbackFileBytes, "curl-resumable", curlParts(loopback, resumableParts))});
    report.add({"Upyun upload of 50 MB over loopback", "MB/s", 1.0,
                side(Cost::Wall, false, loopback, kLoopbackFileBytes, "upyun", upyun(loopback, big)),
                side(Cost::Wall, true, loopback, kLoopbackFileBytes, "curl-upyun",
                     curlUpyunParts(loopback, upyunParts, kLoopbackFileBytes))});
    report.add({"multipart upload of 10 MB at 100 Mbit/s", "MB/s", 0.95,
                side(Cost::Wall, false, link, kLinkFileBytes, "link-parts", multipart(link, small)),
                side(Cost::Wall, true, link, kLinkFileBytes, "link-curl-parts", curlParts(link, smallParts))});
    report.add({"Upyun upload of 10 MB at 100 Mbit/s", "MB/s", 0.95,
                side(Cost::Wall, false, link, kLinkFileBytes, "link-upyun", upyun(link, small)),
                side(Cost::Wall, true, link, kLinkFileBytes, "link-curl-upyun",
                     curlUpyunParts(link, smallUpyunParts, kLinkFileBytes))});
    report.add({"one PUT of 200 MB over loopback, CPU", "MB per CPU-s", 1.0 / 3.0,
                side(Cost::Cpu, false, loopback, kCpuFileBytes, "cpu-put", single(loopback, cpuFile)),
                side(Cost::Cpu, true, loopback, kCpuFileBytes, "cpu-curl-put", curlOnePut(loopback, cpuFile))});
    report.add({"multipart upload of 200 MB over loopback, CPU", "MB per CPU-s", 1.0 / 3.0,
                side(Cost::Cpu, false, loopback, kCpuFileBytes, "cpu-parts", multipart(loopback, cpuFile)),
                side(Cost::Cpu, true, loopback, kCpuFileBytes, "cpu-curl-parts", curlParts(loopback, cpuParts))});
    report.add({"Upyun upload of 200 MB over loopback, CPU", "MB per CPU-s", 1.0 / 3.0,
                side(Cost::Cpu, false, loopback, kCpuFileBytes, "cpu-upyun", upyun(loopback, cpuFile)),
                side(Cost::Cpu, true, loopback, kCpuFileBytes, "cpu-curl-upyun",
                     curlUpyunParts(loopback, cpuUpyunParts, kCpuFileBytes))});

    const int code = report.run();
    if (!curlProcessOverTransfer.empty()) {
        std::printf("  curl's wall rows count each process from its first transfer's start to its last one's end; "
                    "its processes took %.2f times as long (median of %zu rounds; min %.2f, max %.2f)\n",
                    bench::RatioReport::medianOf(curlProcessOverTransfer), curlProcessOverTransfer.size(),
                    *std::min_element(curlProcessOverTransfer.begin(), curlProcessOverTransfer.end()),
                    *std::max_element(curlProcessOverTransfer.begin(), curlProcessOverTransfer.end()));
        std::printf("  the pauses between curl's transfers inside those spans add %.1f%% to its transfers (median "
                    "of %zu rounds; min %.1f%%, max %.1f%%)\n",
                    100.0 * bench::RatioReport::medianOf(curlPausesOverTransfer), curlPausesOverTransfer.size(),
                    100.0 * *std::min_element(curlPausesOverTransfer.begin(), curlPausesOverTransfer.end()),
                    100.0 * *std::max_element(curlPausesOverTransfer.begin(), curlPausesOverTransfer.end()));
    }
    if (!curlStartUpMs.empty()) {
        std::printf("  curl's CPU rows leave out its start-up per process: %.1f ms (median of %zu rounds; min %.1f, "
                    "max %.1f)\n",
                    bench::RatioReport::medianOf(curlStartUpMs), curlStartUpMs.size(),
                    *std::min_element(curlStartUpMs.begin(), curlStartUpMs.end()),
                    *std::max_element(curlStartUpMs.begin(), curlStartUpMs.end()));
    }
    OssUploadThread::unInitSDK();
    return code;
}
