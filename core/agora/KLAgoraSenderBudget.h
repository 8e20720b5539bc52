#pragma once

#include <QHash>
#include <QString>

#include <functional>

// How many class messages of one sender this client reads: a token bucket per sender that holds
// kBurst messages and refills at kPerSecond. What a sender sends beyond it is dropped unread, before
// any parsing, so a member that floods costs the others little more than the transport's own work.
//
// The live service already limits each sender to a burst of 500 and 50 a second, above what a
// legitimate member sends at its busiest (a teacher drawing fast: about 10 strokes a second; a
// teacher answering a class of 13 that came back together: about 400 messages at once; catch-up
// answers, a few per request). The client's budget lies a fifth above the service's, so what the
// service passes is never dropped here even when it arrives bunched up; it bounds a member's cost
// where a service limits less, and on the data stream, which carries the same messages a second time.
//
// One budget per receive path, keyed by the sender the transport vouches for. Main thread only.
class KLAgoraSenderBudget
{
public:
    // Milliseconds; any monotonic or wall clock.
    using Clock = std::function<qint64()>;
    static constexpr int kBurst = 600;
    static constexpr int kPerSecond = 60;
    // Senders tracked at once; a class has a dozen or so. Beyond it, senders whose bucket is full are
    // forgotten, and while every tracked one owes, a new sender is not read at all.
    static constexpr int kMaxSenders = 256;

    KLAgoraSenderBudget();

    // One message of sender: true when it is to be read.
    bool admit(const QString& sender);
    // Test seams; a null clock restores the system's.
    void setClock(Clock clock);
    void setLimits(int perSecond, int burst);
    void clear();

private:
    struct Bucket
    {
        qint64 milliTokens = 0;
        qint64 updatedMs = 0;
    };
    qint64 now() const;
    // Brings the bucket up to nowMs; true when it is full.
    bool refill(Bucket& bucket, qint64 nowMs) const;
    void forgetFull(qint64 nowMs);

    QHash<QString, Bucket> buckets;
    Clock clock;
    int perSecond = kPerSecond;
    int burst = kBurst;
};
