/*
 * Keeps one token bucket per sender, counted in thousandths of a message. admit first refills the
 * sender's bucket for the time since its last use, then spends 1000 for the message it reads. A
 * new sender starts with a full bucket. Once kMaxSenders are tracked, forgetFull drops every
 * bucket that refill finds full, and only then may a new sender be added.
 */
#include "KLAgoraSenderBudget.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

KLAgoraSenderBudget::KLAgoraSenderBudget() = default;

void KLAgoraSenderBudget::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

void KLAgoraSenderBudget::setLimits(int newPerSecond, int newBurst)
{
    perSecond = std::max(newPerSecond, 0);
    // A burst of at least one message, so capacity is never zero; a perSecond of 0 means spent
    // tokens never come back.
    burst = std::max(newBurst, 1);
}

void KLAgoraSenderBudget::clear()
{
    buckets.clear();
}

qint64 KLAgoraSenderBudget::now() const
{
    return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

bool KLAgoraSenderBudget::refill(Bucket& bucket, qint64 nowMs) const
{
    const qint64 capacity = qint64(burst) * 1000;
    // A clock set back refills nothing rather than taking anything away.
    const qint64 elapsedMs = std::max<qint64>(nowMs - bucket.updatedMs, 0);
    bucket.updatedMs = nowMs;
    // Each elapsed ms adds perSecond milliTokens: at 60 a second, 100 ms add 6000, six messages.
    // Capping elapsed at capacity keeps the product from overflowing after a long silence.
    bucket.milliTokens = std::min(capacity, bucket.milliTokens + std::min(elapsedMs, capacity) * perSecond);
    return bucket.milliTokens >= capacity;
}

void KLAgoraSenderBudget::forgetFull(qint64 nowMs)
{
    for (auto it = buckets.begin(); it != buckets.end();) {
        if (refill(it.value(), nowMs))
            it = buckets.erase(it);
        else
            ++it;
    }
}

bool KLAgoraSenderBudget::admit(const QString& sender)
{
    const qint64 nowMs = now();
    auto it = buckets.find(sender);
    if (it == buckets.end()) {
        if (buckets.size() >= kMaxSenders) {
            forgetFull(nowMs);
            if (buckets.size() >= kMaxSenders)
                return false;
        }
        it = buckets.insert(sender, Bucket{qint64(burst) * 1000, nowMs});
    }
    refill(it.value(), nowMs);
    if (it->milliTokens < 1000)
        return false;
    it->milliTokens -= 1000;
    return true;
}
