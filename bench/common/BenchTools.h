#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace bench {

// One scratch folder for the whole run, removed at exit.
inline QTemporaryDir& workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// The ffmpeg program on the PATH; empty when there is none.
inline QString ffmpeg()
{
    static const QString path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    return path;
}

// Runs program to its end with its output dropped and its errors shown; true when it exited with 0.
inline bool runQuietly(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace bench
