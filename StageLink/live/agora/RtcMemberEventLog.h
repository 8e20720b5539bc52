#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The lines the engine writes for what other members do in the channel (joins, leaves with their
// reason, microphone and camera switches), so a log pulled from a member's machine says when each
// came, went and switched. A member may repeat each as often as its connection allows: beyond
// kLinesPerInterval lines of one member within kIntervalMs the rest are only counted, and one line
// says how many when the interval is over. Members beyond kMaxMembers in one interval are counted
// together the same way. A class's members all show; one member cannot fill the log.
//
// Threads: admit() comes on the SDK's threads; the object lives on the main thread, where its timer
// writes the counts of intervals that are over.
class RtcMemberEventLog : public QObject
{
    Q_OBJECT
public:
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    static constexpr int kLinesPerInterval = 20;
    static constexpr qint64 kIntervalMs = 10000;
    // Members with lines of their own in one interval: a class has a dozen or so.
    static constexpr int kMaxMembers = 64;

    explicit RtcMemberEventLog(QObject* parent = nullptr);
    ~RtcMemberEventLog() override;

    // One event of member uid: true when it gets a line of its own, which the caller writes; false when
    // it is only counted. Any thread.
    bool admit(unsigned int uid);
    // Writes what each interval so far left out and starts afresh (the own channel was left or joined).
    // Any thread.
    void flush();

    // Test seams: the clock (null restores the monotonic one) and how often intervals that are over are
    // looked for.
    void setClock(Clock clock);
    void setSweepIntervalMs(int intervalMs);

private:
    struct Tally
    {
        qint64 intervalStartMs = 0;
        int lines = 0;
        qint64 leftOut = 0;
    };
    // The counts of members whose interval is over (all of them when everything), said and forgotten.
    // Under m_mutex.
    void endIntervals(qint64 nowMs, bool everything);
    void sweep();
    qint64 now() const;
    static void sayLeftOut(const QString& who, qint64 leftOut, int logged);

    mutable QMutex m_mutex;
    Clock m_clock;
    QHash<unsigned int, Tally> m_tallies;
    // The members beyond kMaxMembers, together.
    Tally m_others;
    bool m_othersCounting = false;
    QTimer m_sweepTimer;
};
