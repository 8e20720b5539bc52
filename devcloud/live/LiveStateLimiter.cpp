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
    // Copied: deliver may hold nothing new (it only sends), but the hash must not change under the walk.
    const QHash<QString, QString> held = m_held;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (m_bucket.admit(it.value()) != LiveSendLimiter::Verdict::Pass)
            continue;
        m_held.remove(it.key());
        m_deliver(it.key());
        if (m_released.contains(it.value()) && !holdsAny(it.value())) {
            m_released.remove(it.value());
            m_bucket.release(it.value());
        }
    }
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
