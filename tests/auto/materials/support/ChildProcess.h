#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>

// What the recording suites ask of the processes they start.
namespace ChildProcess {

// Whether the process is gone (or only a zombie nobody has reaped yet).
inline bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // "pid (name) state ...": the name may hold anything, the state follows its last ')'.
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

// The next line the process prints, without its end; empty when none comes within waitMs.
inline QString nextLine(QProcess& process, int waitMs)
{
    if (!QTest::qWaitFor([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, waitMs))
        return QString();
    return QString::fromUtf8(process.readLine()).trimmed();
}

} // namespace ChildProcess
