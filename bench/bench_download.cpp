// A courseware-sized download over HTTPS from devcloud's file service: the client's
// KLHttpManager::download (ranges, 1 MB appends to the partial file, the final rename) against the curl
// command fetching the same file from the same server in the same run.
//
// Figures:
//   - CPU efficiency of 100 MB over loopback, the project's goal: bytes per CPU-second (ours: this
//     process's CPU time, all its threads; curl: its process's), so above 1 means ours spends less CPU on
//     the same bytes. What curl pays whatever the size (starting the process, reading the CA file, the TLS
//     handshake) is measured in the same round by a run that fetches one byte, and left out;
//   - throughput over loopback, where the client's own costs are the limit;
//   - throughput with the server pacing every download to 100 Mbit/s, the link users have.
// devcloud runs as a process of its own, so its CPU time is counted on neither side.
#include "KLHttpFileRequest.h"
#include "KLHttpManager.h"
#include "RatioReport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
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

constexpr qint64 kLoopbackBytes = 100LL * 1024 * 1024;
constexpr qint64 kLimitedBytes = 20LL * 1024 * 1024;
constexpr qint64 kLinkBytesPerSec = 100LL * 1000 * 1000 / 8; // 100 Mbit/s
constexpr int kStepTimeoutMs = 120000;
constexpr int kStartTimeoutMs = 60000;
constexpr double kMegabyte = 1024.0 * 1024.0;

// One tolvane-devcloud process serving one payload file.
class Devcloud
{
public:
    ~Devcloud() { stop(); }

    bool start(const QString& dataDir, qint64 rateLimit, qint64 fileBytes)
    {
        m_process.setProgram(QStringLiteral(TOLVANE_DEVCLOUD_PATH));
        m_process.setArguments({QStringLiteral("--data-dir"), dataDir, QStringLiteral("--http-port"),
                                QStringLiteral("0"), QStringLiteral("--live-port"), QStringLiteral("0"),
                                QStringLiteral("--download-rate-limit"), QString::number(rateLimit)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        QByteArray out;
        QByteArray base;
        QElapsedTimer clock;
        clock.start();
        while (base.isEmpty() && clock.elapsed() < kStartTimeoutMs && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(1000);
            out += m_process.readAllStandardOutput();
            for (const QByteArray& line : out.split('\n')) {
                if (line.startsWith("school api: ") && out.contains(line + '\n'))
                    base = line.mid(12).trimmed();
            }
        }
        if (base.isEmpty()) {
            std::fprintf(stderr, "bench_download: devcloud did not start\n");
            return false;
        }
        // Noise, so nothing compresses anywhere on the way.
        const QString path = QDir(dataDir).filePath(QStringLiteral("files/bench/payload.bin"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        QRandomGenerator random(5);
        for (qint64 written = 0; written < fileBytes; written += block.size()) {
            random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            if (file.write(block) != block.size())
                return false;
        }
        m_url = QString::fromLatin1(base) + QStringLiteral("files/bench/payload.bin");
        m_caFile = QDir(dataDir).filePath(QStringLiteral("ca.pem"));
        m_bytes = fileBytes;
        return KLHttpManager::instance()->addCaFile(m_caFile);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    QString url() const { return m_url; }
    QString caFile() const { return m_caFile; }
    qint64 bytes() const { return m_bytes; }

private:
    QProcess m_process;
    QString m_url;
    QString m_caFile;
    qint64 m_bytes = 0;
};

QString freshTarget(const QTemporaryDir& dir, const char* name)
{
    const QString path = dir.filePath(QStringLiteral("client/%1.bin").arg(QLatin1String(name)));
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (const QString& suffix : {QString(), QStringLiteral(".temp"), QStringLiteral(".ini"), QStringLiteral(".lock")})
        QFile::remove(path + suffix);
    return path;
}

struct Run
{
    bool ok = false;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
};

Run ours(const Devcloud& server, const QTemporaryDir& dir)
{
    const QString target = freshTarget(dir, "ours");
    Run run;
    const double cpuBefore = bench::processCpuSeconds();
    const bench::WallTimer wall;
    KLHttpFileRequest* request = KLHttpManager::instance()->download(server.url(), target, 0);
    QEventLoop loop;
    bool success = false;
    QObject::connect(request, &KLHttpFileRequest::onSuccess, &loop, [&success] { success = true; });
    QObject::connect(request, &KLHttpFileRequest::onFinish, &loop, &QEventLoop::quit);
    QTimer::singleShot(kStepTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    run.wallSeconds = wall.seconds();
    run.cpuSeconds = bench::processCpuSeconds() - cpuBefore;
    run.ok = success && QFileInfo(target).size() == server.bytes();
    if (!run.ok)
        std::fprintf(stderr, "bench_download: our download failed\n");
    return run;
}

// One curl process fetching the file (or its first byte only) into target.
Run runCurl(const Devcloud& server, const QString& target, bool firstByteOnly)
{
    static const QString program = QStandardPaths::findExecutable(QStringLiteral("curl"));
    Run run;
    if (program.isEmpty()) {
        std::fprintf(stderr, "bench_download: curl is not installed\n");
        return run;
    }
    QStringList arguments{QStringLiteral("--silent"), QStringLiteral("--fail"),
                          QStringLiteral("--cacert"), server.caFile(),
                          QStringLiteral("--output"), target};
    if (firstByteOnly)
        arguments << QStringLiteral("--range") << QStringLiteral("0-0");
    arguments << server.url();
    const double cpuBefore = bench::childrenCpuSeconds();
    const bench::WallTimer wall;
    const int code = QProcess::execute(program, arguments);
    run.wallSeconds = wall.seconds();
    run.cpuSeconds = bench::childrenCpuSeconds() - cpuBefore;
    run.ok = code == 0 && QFileInfo(target).size() == (firstByteOnly ? 1 : server.bytes());
    if (!run.ok)
        std::fprintf(stderr, "bench_download: curl failed\n");
    return run;
}

Run curl(const Devcloud& server, const QTemporaryDir& dir)
{
    return runCurl(server, freshTarget(dir, "curl"), false);
}

// curl's CPU time for the bytes alone: a one-byte fetch in the same round stands for its fixed costs.
Run curlWithoutStartUp(const Devcloud& server, const QTemporaryDir& dir)
{
    const Run startUp = runCurl(server, freshTarget(dir, "curl-start"), true);
    Run run = runCurl(server, freshTarget(dir, "curl"), false);
    run.ok = run.ok && startUp.ok && run.cpuSeconds > startUp.cpuSeconds;
    run.cpuSeconds -= startUp.cpuSeconds;
    run.wallSeconds -= startUp.wallSeconds;
    std::printf("    curl: %.3f CPU-s for the file, %.3f CPU-s of it for start-up and handshake\n",
                run.cpuSeconds + startUp.cpuSeconds, startUp.cpuSeconds);
    return run;
}

bench::Sample throughput(const Run& run, qint64 bytes)
{
    return run.ok ? bench::Sample{double(bytes) / kMegabyte, run.wallSeconds} : bench::Sample{};
}

bench::Sample cpuEfficiency(const Run& run, qint64 bytes)
{
    return run.ok ? bench::Sample{double(bytes) / kMegabyte, run.cpuSeconds} : bench::Sample{};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A debug line per progress report would measure the terminal, not the download.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));

    QTemporaryDir dir;
    Devcloud loopback;
    Devcloud limited;
    if (!dir.isValid() || !loopback.start(dir.filePath(QStringLiteral("loopback")), 0, kLoopbackBytes) ||
        !limited.start(dir.filePath(QStringLiteral("limited")), kLinkBytesPerSec, kLimitedBytes)) {
        std::fprintf(stderr, "bench_download: the servers could not be set up\n");
        return 1;
    }

    bench::RatioReport report(argc, argv);
    // The project's goal: at least half curl's bytes per CPU-second.
    report.add({"download 100 MB over loopback, bytes per CPU-second", "MB per CPU-s", 0.5,
                [&] { return cpuEfficiency(ours(loopback, dir), loopback.bytes()); },
                [&] { return cpuEfficiency(curlWithoutStartUp(loopback, dir), loopback.bytes()); }});
    report.add({"download 100 MB over loopback", "MB/s", 0.3,
                [&] { return throughput(ours(loopback, dir), loopback.bytes()); },
                [&] { return throughput(curl(loopback, dir), loopback.bytes()); }});
    report.add({"download 20 MB at 100 Mbit/s", "MB/s", 0.95,
                [&] { return throughput(ours(limited, dir), limited.bytes()); },
                [&] { return throughput(curl(limited, dir), limited.bytes()); }});
    const int status = report.run();
    // Closes the client's connections so the servers stop at once.
    KLHttpManager::instance()->dispose();
    loopback.stop();
    limited.stop();
    return status;
}
