#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <functional>

// How many messages each sender may have relayed: a token bucket per sender that holds `burst`
// messages and refills at `perSecond`. Senders are named by the endpoint (an account, a channel
// member); a sender that goes and comes back keeps what it owes, so reconnecting does not refill it.
//
// Used on the live service's thread only.
class LiveSendLimiter
{
public:
    enum class Verdict
    {
        Pass,
        Drop,          // over the limit
        DropAndNotify, // over the limit, and the sender has not been told so in the last second
    };
    using Clock = std::function<qint64()>; // monotonic milliseconds

    // perSecond and burst are read at every call, so a test or the service may change them.
    LiveSendLimiter(const int& perSecond, const int& burst, Clock clock);

    // One message of sender: whether it may pass.
    Verdict admit(const QString& sender);
    // The sender is gone. Its bucket is kept only while it is not full again.
    void release(const QString& sender);
    // Senders with a bucket, for tests.
    int trackedCount() const { return m_buckets.size(); }

    static constexpr qint64 kNoticeIntervalMs = 1000;

private:
    struct Bucket
    {
        qint64 milliTokens = 0;
        qint64 updatedMs = 0;
        qint64 noticedMs = 0;
        bool noticed = false;
        bool present = true;
    };
    // Brings the bucket up to now; true when it is full.
    bool refill(Bucket& bucket, qint64 nowMs) const;

    const int& m_perSecond;
    const int& m_burst;
    Clock m_clock;
    QHash<QString, Bucket> m_buckets;
};
