/*
 * Limits the per-member event lines: note() keeps a tally per member of lines logged and left out
 * in its current ten-second interval, logs within the limit and counts the rest. A one-second
 * timer, started by note() and stopped once no tallies remain, runs endIntervals(), which reports
 * what each ended interval left out and forgets that member. note() does the same itself when a
 * member's interval ended before a sweep reached it. escaped() readies client text for such lines.
 */
#include "LiveEventLog.h"

#include "LiveLog.h"
#include "LiveLogBudget.h"

#include <utility>

namespace {

// How often intervals that are over are looked for, in the clock's time.
constexpr int kSweepMs = 1000;
// Client text is cut to this many characters, with "..." marking the cut.
constexpr int kMaxTextChars = 64;

} // namespace

LiveEventLog::LiveEventLog(std::function<qint64()> nowMs, QObject* parent)
    : QObject(parent), m_nowMs(std::move(nowMs)), m_timer(this)
{
    connect(&m_timer, &QTimer::timeout, this, &LiveEventLog::endIntervals);
}

void LiveEventLog::note(const QString& member, const QString& line)
{
    const qint64 now = m_nowMs();
    auto tally = m_tallies.find(member);
    // An interval that ended before a sweep saw it is closed here: its left-out count is said and
    // a new interval begins now.
    if (tally != m_tallies.end() && now - tally->intervalStartMs >= kIntervalMs) {
        sayLeftOut(member, *tally);
        *tally = Tally{now, 0, 0};
    }
    if (tally == m_tallies.end())
        tally = m_tallies.insert(member, Tally{now, 0, 0});
    // The 21st line of an interval and later ones are only counted.
    if (tally->lines < kLinesPerInterval) {
        ++tally->lines;
        const LiveLogBudget::Scope members(LiveLogBudget::Pool::Members);
        qCInfo(lcLive).noquote() << member << line;
    } else {
        ++tally->leftOut;
    }
    if (!m_timer.isActive())
        m_timer.start(kSweepMs);
}

void LiveEventLog::endIntervals()
{
    const qint64 now = m_nowMs();
    for (auto it = m_tallies.begin(); it != m_tallies.end();) {
        if (now - it->intervalStartMs < kIntervalMs) {
            ++it;
            continue;
        }
        sayLeftOut(it.key(), it.value());
        it = m_tallies.erase(it);
    }
    // Stopped when nothing is left to sweep; the next note() starts it again.
    if (m_tallies.isEmpty())
        m_timer.stop();
}

void LiveEventLog::sayLeftOut(const QString& member, const Tally& tally)
{
    if (tally.leftOut > 0) {
        const LiveLogBudget::Scope members(LiveLogBudget::Pool::Members);
        qCInfo(lcLive).noquote() << member << "had" << tally.leftOut << "more joins, leaves and mute changes in"
                                 << kIntervalMs / 1000 << "s than the" << kLinesPerInterval << "logged";
    }
}

QString LiveEventLog::escaped(const QString& text)
{
    QString out;
    for (const QChar c : text.left(kMaxTextChars)) {
        // Control characters, DEL and invisible format characters become hex escapes of at least
        // two digits: a tab gives \x09, U+200B gives \x200b.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > kMaxTextChars)
        out += QStringLiteral("...");
    return out;
}
