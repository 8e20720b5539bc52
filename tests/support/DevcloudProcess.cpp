/*
 * Runs devcloud for a test in a temporary data folder and gives a class member process what it
 * needs. Ready is read from the child's output, and keys and tokens come from separate devcloud
 * runs on the same folder.
 */
#include "DevcloudProcess.h"

#include "DevcloudFilesSeed.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// Multiline, so ^ and $ match each printed line; the capture is the whole address with the port
// devcloud chose.
const QRegularExpression kLiveLine(QStringLiteral("^live service: (ws://127\\.0\\.0\\.1:\\d+)$"),
                                   QRegularExpression::MultilineOption);

} // namespace

// Members initialise in declaration order (m_data, the seed, then the child), so the files are in
// place before devcloud starts on port 0.
DevcloudProcess::DevcloudProcess(const QString& executable)
    : m_executable(executable),
      m_filesSeeded(DevcloudFilesSeed::copyInto(m_data.path())),
      m_child(std::make_unique<ChildProcess>(executable, QStringList{"--live-port", "0", "--data-dir", m_data.path()}))
{
}

bool DevcloudProcess::waitForReady(int timeoutMs)
{
    // Stops early when the child exits; the final isReady() tells a ready devcloud from one that
    // died or timed out.
    return QTest::qWaitFor([this]() { return isReady() || m_child->process().state() == QProcess::NotRunning; },
                           timeoutMs) &&
           isReady();
}

bool DevcloudProcess::isReady() const
{
    return m_child->has(QStringLiteral("ready"));
}

QString DevcloudProcess::liveUrl() const
{
    // Lines printed before "ready" may be complete while later ones are not; nothing counts before it.
    return isReady() ? kLiveLine.match(m_child->output()).captured(1) : QString();
}

QString DevcloudProcess::print(const QString& option, const QString& value) const
{
    QProcess p;
    p.start(m_executable, {"--data-dir", m_data.path(), option, value});
    // A run that outlasts 10 s or exits nonzero gives an empty string, which memberArguments
    // treats as refusal.
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QProcessEnvironment DevcloudProcess::memberEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOLVANE_LIVE_SERVICE"), liveUrl());
    return env;
}

QStringList DevcloudProcess::memberArguments(const QString& app, const QString& channel, const QString& uid) const
{
    // The key is asked for "app:channel:uid" and the token for "app:uid".
    const QString key = print(QStringLiteral("--print-channel-key"), app + ':' + channel + ':' + uid);
    const QString token = print(QStringLiteral("--print-signaling-token"), app + ':' + uid);
    if (key.isEmpty() || token.isEmpty()) {
        return {};
    }
    return {"--app", app, "--channel", channel, "--uid", uid, "--key", key, "--token", token};
}
