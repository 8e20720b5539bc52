#include "DevcloudLog.h"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

std::atomic<DevcloudLog*> g_log{nullptr};

// How often the end of an interval is looked for while no line comes.
constexpr int kSweepMs = 1000;
// A line longer than this is cut: one line is not the whole budget.
constexpr int kMaxLineChars = 2000;

// The message as one line of the file: a line break, a carriage return or a terminal's control sequence
// that a client put in what is logged (a path, a name) is written as \x0a and the like, so it cannot
// forge a line of its own or hide the ones before it. Cut to kMaxLineChars, escapes included.
QString oneLine(const QString& text)
{
    QString out;
    out.reserve(std::min(text.size(), kMaxLineChars) + 16);
    bool cut = false;
    for (const QChar c : text) {
        if (out.size() >= kMaxLineChars) {
            cut = true;
            break;
        }
        const ushort code = c.unicode();
        if ((code < 0x20 && code != '\t') || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029 ||
            c.category() == QChar::Other_Format)
            out += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (cut || out.size() > kMaxLineChars) {
        out.truncate(kMaxLineChars);
        out += QStringLiteral("...");
    }
    return out;
}

std::function<qint64()> monotonicMs()
{
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    return [clock] { return clock->elapsed(); };
}

LiveLogBudget::Pool poolOf(const QMessageLogContext& context)
{
    const QLatin1String category(context.category != nullptr ? context.category : "");
    if (category == QLatin1String("tolvane.devcloud.live"))
        return LiveLogBudget::Scope::current(LiveLogBudget::Pool::Connections);
    if (category == QLatin1String("tolvane.devcloud.school"))
        return LiveLogBudget::Scope::current(LiveLogBudget::Pool::School);
    return LiveLogBudget::Scope::current(LiveLogBudget::Pool::Process);
}

} // namespace

DevcloudLog::DevcloudLog(std::function<qint64()> nowMs, QObject* parent)
    : QObject(parent), m_budget(nowMs ? std::move(nowMs) : monotonicMs()), m_timer(this)
{
    connect(&m_timer, &QTimer::timeout, this, &DevcloudLog::endIntervalIfOver);
    m_timer.start(kSweepMs);
    g_log.store(this);
    m_previous = qInstallMessageHandler(&DevcloudLog::handle);
}

DevcloudLog::~DevcloudLog()
{
    qInstallMessageHandler(m_previous);
    g_log.store(nullptr);
    // What the last interval left out is said, over or not: devcloud stops after the flood that ended it
    // as after any other.
    const std::lock_guard<std::mutex> lock(m_lock);
    const QString leftOut = m_budget.endInterval();
    if (!leftOut.isEmpty())
        writeLocked(leftOut.toUtf8() + '\n');
}

bool DevcloudLog::openFile(const QString& path, qint64 maxBytes, DevcloudLogFile::StandardStreams streams,
                           QString* error)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_file.open(path, maxBytes, streams, error);
}

void DevcloudLog::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (DevcloudLog* log = g_log.load())
        log->take(type, context, message);
}

void DevcloudLog::take(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray line = oneLine(qFormatLogMessage(type, context, message)).toUtf8() + '\n';
    const std::lock_guard<std::mutex> lock(m_lock);
    const QString leftOut = m_budget.endIntervalIfOver();
    if (!leftOut.isEmpty())
        writeLocked(leftOut.toUtf8() + '\n');
    // The line before a fatal end is always written.
    if (type == QtFatalMsg || m_budget.admit(poolOf(context), line.size()))
        writeLocked(line);
}

void DevcloudLog::endIntervalIfOver()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    const QString leftOut = m_budget.endIntervalIfOver();
    if (!leftOut.isEmpty())
        writeLocked(leftOut.toUtf8() + '\n');
}

void DevcloudLog::writeLocked(const QByteArray& line)
{
    if (m_file.isOpen()) {
        m_file.write(line);
        return;
    }
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
