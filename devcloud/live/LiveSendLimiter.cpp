#include "LiveSendLimiter.h"

#include <algorithm>
#include <utility>

LiveSendLimiter::LiveSendLimiter(const int& perSecond, const int& burst, Clock clock)
    : m_perSecond(perSecond), m_burst(burst), m_clock(std::move(clock))
{
}

bool LiveSendLimiter::refill(Bucket& bucket, qint64 nowMs) const
{
    const qint64 capacity = qint64(std::max(m_burst, 1)) * 1000;
    // A clock that goes back refills nothing rather than taking tokens away.
    const qint64 elapsedMs = std::max<qint64>(nowMs - bucket.updatedMs, 0);
    bucket.updatedMs = nowMs;
    // Capped first: a sender idle for years must not overflow the sum.
    const qint64 gained = std::min(elapsedMs, capacity) * qint64(std::max(m_perSecond, 0));
    bucket.milliTokens = std::min(capacity, bucket.milliTokens + gained);
    return bucket.milliTokens >= capacity;
}

LiveSendLimiter::Verdict LiveSendLimiter::admit(const QString& sender)
{
    const qint64 nowMs = m_clock();
    auto it = m_buckets.find(sender);
    if (it == m_buckets.end()) {
        Bucket fresh;
        fresh.milliTokens = qint64(std::max(m_burst, 1)) * 1000;
        fresh.updatedMs = nowMs;
        it = m_buckets.insert(sender, fresh);
    }
    Bucket& bucket = it.value();
    bucket.present = true;
    refill(bucket, nowMs);
    if (bucket.milliTokens >= 1000) {
        bucket.milliTokens -= 1000;
        return Verdict::Pass;
    }
    if (bucket.noticed && nowMs - bucket.noticedMs < kNoticeIntervalMs)
        return Verdict::Drop;
    bucket.noticed = true;
    bucket.noticedMs = nowMs;
    return Verdict::DropAndNotify;
}

void LiveSendLimiter::release(const QString& sender)
{
    const qint64 nowMs = m_clock();
    const auto it = m_buckets.find(sender);
    if (it != m_buckets.end())
        it->present = false;
    // Buckets of senders that are gone are dropped once they are full again: nothing is owed then.
    for (auto bucket = m_buckets.begin(); bucket != m_buckets.end();) {
        if (!bucket->present && refill(bucket.value(), nowMs))
            bucket = m_buckets.erase(bucket);
        else
            ++bucket;
    }
}
