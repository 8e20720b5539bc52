#pragma once

// A live service in a process of its own, so its memory and CPU are its own: tolvane-devcloud with a
// data folder of its own, or a reference program that announces itself the same way. Its address comes
// from its "live service:" line, once it said "ready"; it is told to end with a "quit" line.
//
//   bench::LiveServerProcess server;
//   server.start(devcloudPath, {"--live-port", "0", "--data-dir", server.dataDir(), "--control-stdin"});
//   if (server.waitReady()) ... server.url(), server.secret(), bench::processFigures(server.pid()) ...

#include "BenchTools.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

namespace bench {

inline QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Resident bytes now and at their peak, and CPU seconds so far, of one process.
struct ProcessFigures
{
    double residentBytes = 0;
    double peakBytes = 0;
    double cpuSeconds = 0;
};

inline ProcessFigures processFigures(qint64 pid)
{
    ProcessFigures figures;
    const QString status = QString::fromLatin1(readWholeFile(QStringLiteral("/proc/%1/status").arg(pid)));
    const QRegularExpression rss(QStringLiteral("^VmRSS:\\s+(\\d+) kB$"), QRegularExpression::MultilineOption);
    const QRegularExpression hwm(QStringLiteral("^VmHWM:\\s+(\\d+) kB$"), QRegularExpression::MultilineOption);
    figures.residentBytes = rss.match(status).captured(1).toDouble() * 1024.0;
    figures.peakBytes = hwm.match(status).captured(1).toDouble() * 1024.0;
    const QByteArray stat = readWholeFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : stat.mid(close + 2).split(' ');
    // After the name: utime and stime are fields 14 and 15 of the man page.
    if (fields.size() > 12)
        figures.cpuSeconds =
            double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    return figures;
}

class LiveServerProcess
{
public:
    static constexpr int kStartTimeoutMs = 120000;

    LiveServerProcess() { m_process.setStandardErrorFile(QProcess::nullDevice()); }
    ~LiveServerProcess() { stop(); }
    LiveServerProcess(const LiveServerProcess&) = delete;
    LiveServerProcess& operator=(const LiveServerProcess&) = delete;

    // A folder for the process's data, removed with this object.
    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    void start(const QString& program, const QStringList& arguments) { m_process.start(program, arguments); }
    // Whether it announced its address and said "ready" within kStartTimeoutMs.
    bool waitReady()
    {
        return waitUntil(
                   [this] {
                       while (m_process.canReadLine()) {
                           const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                           if (line.startsWith(QLatin1String("live service: ")))
                               m_url = line.mid(14);
                           if (line == QLatin1String("ready"))
                               m_ready = true;
                       }
                       return m_ready || m_process.state() == QProcess::NotRunning;
                   },
                   kStartTimeoutMs) &&
               m_ready && !m_url.isEmpty();
    }
    // Tells it to end and waits for it; what it wrote after its "ready" line and had not been read.
    QByteArray stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return QByteArray();
        m_process.write("quit\n");
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        return m_process.readAllStandardOutput();
    }
    QString url() const { return m_url; }
    qint64 pid() const { return m_process.processId(); }
    // The live service's secret, which devcloud keeps in its data folder.
    QByteArray secret() const
    {
        return QByteArray::fromHex(readWholeFile(dataDir() + QStringLiteral("/live-secret")).trimmed());
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_url;
    bool m_ready = false;
};

} // namespace bench
