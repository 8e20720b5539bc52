/*
 * Limits how many lines each member's events get. admit counts each event against the member's own
 * tally, or against the shared others tally once kMaxMembers tallies exist. The first event after
 * an idle spell queues the start of the sweep timer on the object's thread. Each sweep reports and
 * drops the tallies whose interval is over, and stops the timer when none are left; flush reports
 * and drops them all. One mutex guards the tallies, the others flag and the clock.
 */
#include "RtcMemberEventLog.h"

#include <QDebug>
#include <QMutexLocker>

#include <chrono>
#include <utility>

namespace {

// How often intervals that are over are looked for.
constexpr int kSweepMs = 1000;

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

RtcMemberEventLog::RtcMemberEventLog(QObject* parent) : QObject(parent), m_sweepTimer(this)
{
    m_sweepTimer.setInterval(kSweepMs);
    connect(&m_sweepTimer, &QTimer::timeout, this, &RtcMemberEventLog::sweep);
}

RtcMemberEventLog::~RtcMemberEventLog() = default;

bool RtcMemberEventLog::admit(unsigned int uid)
{
    QMutexLocker lock(&m_mutex);
    const qint64 nowMs = now();
    // Only an event that finds no tally at all asks for the timer, so a busy channel does not
    // queue a call per event.
    const bool wasIdle = m_tallies.isEmpty() && !m_othersCounting;
    auto it = m_tallies.find(uid);
    // An interval that is over but not yet swept is reported here and restarted at this event, so
    // a member back after 12 s gets a fresh 20 lines.
    if (it != m_tallies.end() && nowMs - it->intervalStartMs >= kIntervalMs) {
        sayLeftOut(QStringLiteral("member %1").arg(uid), it->leftOut, it->lines);
        *it = Tally{nowMs, 0, 0};
    }
    // The 65th member while 64 tallies are held gets no entry and falls to the shared tally below.
    if (it == m_tallies.end() && m_tallies.size() < kMaxMembers)
        it = m_tallies.insert(uid, Tally{nowMs, 0, 0});
    Tally* tally = nullptr;
    if (it != m_tallies.end()) {
        tally = &it.value();
    } else {
        if (m_othersCounting && nowMs - m_others.intervalStartMs >= kIntervalMs) {
            sayLeftOut(QStringLiteral("other members"), m_others.leftOut, m_others.lines);
            m_othersCounting = false;
        }
        if (!m_othersCounting) {
            m_others = Tally{nowMs, 0, 0};
            m_othersCounting = true;
        }
        tally = &m_others;
    }
    const bool logged = tally->lines < kLinesPerInterval;
    if (logged)
        ++tally->lines;
    else
        ++tally->leftOut;
    if (wasIdle) {
        // The timer lives on the main thread; this may be an SDK thread.
        QMetaObject::invokeMethod(
            this,
            [this] {
                QMutexLocker started(&m_mutex);
                // The check is repeated under the lock because a sweep or flush may have emptied
                // everything before this queued call runs.
                if ((!m_tallies.isEmpty() || m_othersCounting) && !m_sweepTimer.isActive())
                    m_sweepTimer.start();
            },
            Qt::QueuedConnection);
    }
    return logged;
}

void RtcMemberEventLog::flush()
{
    QMutexLocker lock(&m_mutex);
    endIntervals(now(), true);
}

void RtcMemberEventLog::setClock(Clock clock)
{
    QMutexLocker lock(&m_mutex);
    m_clock = std::move(clock);
}

void RtcMemberEventLog::setSweepIntervalMs(int intervalMs)
{
    m_sweepTimer.setInterval(intervalMs);
}

void RtcMemberEventLog::endIntervals(qint64 nowMs, bool everything)
{
    for (auto it = m_tallies.begin(); it != m_tallies.end();) {
        // With everything false, only intervals that have lasted kIntervalMs end; the others keep
        // counting.
        if (!everything && nowMs - it->intervalStartMs < kIntervalMs) {
            ++it;
            continue;
        }
        sayLeftOut(QStringLiteral("member %1").arg(it.key()), it->leftOut, it->lines);
        it = m_tallies.erase(it);
    }
    if (m_othersCounting && (everything || nowMs - m_others.intervalStartMs >= kIntervalMs)) {
        sayLeftOut(QStringLiteral("other members"), m_others.leftOut, m_others.lines);
        m_othersCounting = false;
    }
}

void RtcMemberEventLog::sweep()
{
    QMutexLocker lock(&m_mutex);
    endIntervals(now(), false);
    if (m_tallies.isEmpty() && !m_othersCounting)
        m_sweepTimer.stop();
}

qint64 RtcMemberEventLog::now() const
{
    return m_clock ? m_clock() : monotonicMs();
}

void RtcMemberEventLog::sayLeftOut(const QString& who, qint64 leftOut, int logged)
{
    // A tally that stayed within its lines is dropped without a line.
    if (leftOut <= 0)
        return;
    qInfo().noquote().nospace() << who << " had " << leftOut << " more joins, leaves and mute changes in "
                                << kIntervalMs / 1000 << " s than the " << logged << " logged";
}
