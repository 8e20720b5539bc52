#include "LiveSendLimiter.h"

#include <algorithm>
#include <utility>

LiveSendLimiter::LiveSendLimiter(const int& perSecond, const int& burst, Clock clock)
    : m_perSecond(perSecond), m_burst(burst), m_clock(std::move(clock))
{
}

void LiveSendLimiter::setByteLimit(const int& bytesPerSecond, const int& byteBurst)
{
    m_bytesPerSecond = &bytesPerSecond;
    m_byteBurst = &byteBurst;
}

namespace {

// Brings one bucket of capacity units (in thousandths) up after elapsedMs at perSecond; true when full.
bool fill(qint64& milli, int capacityUnits, int perSecond, qint64 elapsedMs)
{
    const qint64 capacity = qint64(std::max(capacityUnits, 1)) * 1000;
    // Capped first: a sender idle for years must not overflow the sum.
    const qint64 gained = std::min(elapsedMs, capacity) * qint64(std::max(perSecond, 0));
    milli = std::min(capacity, milli + gained);
    return milli >= capacity;
}

} // namespace

bool LiveSendLimiter::refill(Bucket& bucket, qint64 nowMs) const
{
    // A clock that goes back refills nothing rather than taking tokens away.
    const qint64 elapsedMs = std::max<qint64>(nowMs - bucket.updatedMs, 0);
    bucket.updatedMs = nowMs;
    bool full = fill(bucket.milliTokens, m_burst, m_perSecond, elapsedMs);
    if (m_byteBurst != nullptr)
        full = fill(bucket.milliBytes, *m_byteBurst, *m_bytesPerSecond, elapsedMs) && full;
    return full;
}

LiveSendLimiter::Verdict LiveSendLimiter::admit(const QString& sender, qint64 bytes)
{
    const qint64 nowMs = m_clock();
    auto it = m_buckets.find(sender);
    if (it == m_buckets.end()) {
        Bucket fresh;
        fresh.milliTokens = qint64(std::max(m_burst, 1)) * 1000;
        if (m_byteBurst != nullptr)
            fresh.milliBytes = qint64(std::max(*m_byteBurst, 1)) * 1000;
        fresh.updatedMs = nowMs;
        it = m_buckets.insert(sender, fresh);
    }
    Bucket& bucket = it.value();
    bucket.present = true;
    refill(bucket, nowMs);
    const qint64 milliBytes =
        m_byteBurst == nullptr ? 0 : std::min<qint64>(std::max<qint64>(bytes, 0), std::max(*m_byteBurst, 1)) * 1000;
    m_lastRefusedForBytes = bucket.milliTokens >= 1000 && bucket.milliBytes < milliBytes;
    if (bucket.milliTokens >= 1000 && bucket.milliBytes >= milliBytes) {
        bucket.milliTokens -= 1000;
        bucket.milliBytes -= milliBytes;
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
