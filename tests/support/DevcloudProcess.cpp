#include "DevcloudProcess.h"

#include <QRegularExpression>
#include <QTest>

namespace {

const QRegularExpression kLiveLine(QStringLiteral("live service: (ws://127\\.0\\.0\\.1:\\d+)"));

} // namespace

DevcloudProcess::DevcloudProcess(const QString& executable)
    : m_executable(executable),
      m_child(std::make_unique<ChildProcess>(executable,
                                             QStringList{"--live-port", "0", "--data-dir", m_data.path()}))
{
}

bool DevcloudProcess::waitForLive(int timeoutMs)
{
    return QTest::qWaitFor([this]() { return !liveUrl().isEmpty(); }, timeoutMs);
}

QString DevcloudProcess::liveUrl() const
{
    return kLiveLine.match(m_child->output()).captured(1);
}

QString DevcloudProcess::print(const QString& option, const QString& value) const
{
    QProcess p;
    p.start(m_executable, {"--data-dir", m_data.path(), option, value});
    if (!p.waitForFinished(10000) || p.exitCode() != 0) {
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
