#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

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

// Runs the event loop until condition holds, looking every 50 ms, for at most timeoutMs; whether it held.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The number of a "<prefix>N" argument (prefix as "--duration="), at least minimum; fallback without one.
inline int numberArgument(int argc, char** argv, const char* prefix, int fallback, int minimum)
{
    const size_t length = std::strlen(prefix);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, length) == 0)
            return std::max(minimum, std::atoi(argv[i] + length));
    }
    return fallback;
}

// The seconds of a --duration=SECONDS argument, at least minimum; fallback without one.
inline int durationSeconds(int argc, char** argv, int fallback, int minimum)
{
    return numberArgument(argc, argv, "--duration=", fallback, minimum);
}

// Ends the application on a "quit" line or at the end of standard input, as devcloud's control does: how
// a benchmark's helper process is told to end.
inline void quitOnQuitLine(QCoreApplication& app)
{
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(input, &QSocketNotifier::activated, &app, [input, pending] {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        pending->append(chunk, int(std::max<ssize_t>(got, 0)));
        if (got <= 0 || pending->contains("quit")) {
            input->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

} // namespace bench
