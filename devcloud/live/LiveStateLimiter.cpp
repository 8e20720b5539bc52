#include "LiveStateLimiter.h"

#include "LiveLog.h"

#include <algorithm>
#include <utility>

LiveStateLimiter::LiveStateLimiter(const int& perSecond, const int& burst, LiveSendLimiter::Clock clock,
                                   Deliver deliver, quint64& heldCounter, const char* what, QObject* parent)
    : QObject(parent), m_perSecond(perSecond), m_bucket(perSecond, burst, std::move(clock)),
      m_deliver(std::move(deliver)), m_heldCounter(heldCounter), m_what(what), m_timer(this)
{
    connect(&m_timer, &QTimer::timeout, this, &LiveStateLimiter::flush);
}

bool LiveStateLimiter::changed(const QString& sender, const QString& slot, const QString& senderName)
{
    m_released.remove(sender);
    if (!m_held.contains(slot)) {
        const LiveSendLimiter::Verdict verdict = m_bucket.admit(sender);
        if (verdict == LiveSendLimiter::Verdict::Pass) {
            m_deliver(slot);
            return true;
        }
        m_held.insert(slot, sender);
        m_order.append(slot);
        if (!m_timer.isActive())
            m_timer.start(std::max(kMinFlushIntervalMs, 1000 / std::max(m_perSecond, 1)));
        if (verdict == LiveSendLimiter::Verdict::DropAndNotify) {
            qCInfo(lcLive).noquote() << senderName << m_what << "more than" << m_perSecond
                                     << "times a second; the others learn only its last state";
        }
    }
    ++m_heldCounter;
    return false;
}

void LiveStateLimiter::flush()
{
    // In the order they were held: a sender's bucket lets one slot go at a time, and a slot that
    // changes again goes to the back, so it cannot keep the sender's other slots waiting (a member
    // that keeps joining and leaving one channel still gets its leave of another one through).
    // deliver only sends, so nothing is held anew during the walk.
    QList<QString> stillHeld;
    for (const QString& slot : qAsConst(m_order)) {
        const QString sender = m_held.value(slot);
        if (m_bucket.admit(sender) != LiveSendLimiter::Verdict::Pass) {
            stillHeld.append(slot);
            continue;
        }
        m_held.remove(slot);
        m_deliver(slot);
        if (m_released.contains(sender) && !holdsAny(sender)) {
            m_released.remove(sender);
            m_bucket.release(sender);
        }
    }
    m_order = stillHeld;
    if (m_held.isEmpty())
        m_timer.stop();
}

void LiveStateLimiter::release(const QString& sender)
{
    if (holdsAny(sender))
        m_released.insert(sender);
    else
        m_bucket.release(sender);
}

bool LiveStateLimiter::holdsAny(const QString& sender) const
{
    for (const QString& held : m_held) {
        if (held == sender)
            return true;
    }
    return false;
}
