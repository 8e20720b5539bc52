#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <functional>

// How many messages each sender may have relayed: a token bucket per sender that holds `burst`
// messages and refills at `perSecond`; with setByteLimit, also how many bytes, in a second bucket of
// the same kind (a message passes when both hold enough, and then takes from both). Senders are named by the endpoint
// (an account, a channel member); a sender that goes and comes back keeps what it owes, so reconnecting does not refill
// it.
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

    // Also limits the bytes of each sender's messages: a burst of byteBurst, then bytesPerSecond. Read at
    // every call, as the message limit is.
    void setByteLimit(const int& bytesPerSecond, const int& byteBurst);
    // One message of sender, of bytes (counted only under a byte limit; a message larger than the
    // byte burst counts as the burst): whether it may pass.
    Verdict admit(const QString& sender, qint64 bytes = 0);
    // Whether the last message refused was refused for its bytes (the message limit had room).
    bool lastRefusedForBytes() const { return m_lastRefusedForBytes; }
    // The sender is gone. Its bucket is kept only while it is not full again.
    void release(const QString& sender);
    // Senders with a bucket, for tests.
    int trackedCount() const { return m_buckets.size(); }

    static constexpr qint64 kNoticeIntervalMs = 1000;

private:
    struct Bucket
    {
        qint64 milliTokens = 0;
        qint64 milliBytes = 0;
        qint64 updatedMs = 0;
        qint64 noticedMs = 0;
        bool noticed = false;
        bool present = true;
    };
    // Brings the bucket up to now; true when it is full.
    bool refill(Bucket& bucket, qint64 nowMs) const;

    const int& m_perSecond;
    const int& m_burst;
    const int* m_bytesPerSecond = nullptr;
    const int* m_byteBurst = nullptr;
    bool m_lastRefusedForBytes = false;
    Clock m_clock;
    QHash<QString, Bucket> m_buckets;
};
