#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;

// The log of received class messages, bounded whatever members send: messages are counted per
// sender and per kind of traffic ("received classcontrol HandUp", "refused pptcontrol 0 ..."), and
// each interval's counts are written as one line per sender, not a line per message. What members do
// in the class's channels (joins, leaves, mutes, audio levels) is counted beside their messages, as
// any member can repeat it as often as its connection allows. A member that floods the class thus
// adds a line or two every kIntervalMs to every member's log.
//
// Process-wide, main thread only: the receive paths and the handlers that refuse messages run there.
// The counts of an interval are written when the interval is over, by a timer or by the next count.
class KLAgoraTrafficLog : public QObject
{
    Q_OBJECT
public:
    // Milliseconds.
    using Clock = std::function<qint64()>;
    static constexpr qint64 kIntervalMs = 10000;
    // Bounds of one interval's record, so one line stays short and the lines of an interval few: a
    // class has a dozen or so senders, and each sends a handful of kinds.
    static constexpr int kMaxSenders = 32;
    static constexpr int kMaxKindsPerSender = 24;

    // What a member did in a channel, as the transports report it of that member.
    enum class Event
    {
        JoinedMedia,
        LeftMedia,
        MicrophoneMuted,
        MicrophoneUnmuted,
        CameraMuted,
        CameraUnmuted,
        AudioLevel,
        JoinedSignalling,
        LeftSignalling,
    };
    // The words an event is counted under ("joined the media channel").
    static QString eventText(Event event);

    static KLAgoraTrafficLog& instance();

    // sender: the uid the transport vouches for, as text (cut and escaped here). type and kind: the
    // envelope's type and its finer kind ("contentType" or "actionType"), as received; bytes: the
    // message's size.
    void received(const QString& sender, const QString& type, const QString& kind, int bytes);
    // A message read and refused; why is a short text of the program's own (anything received in it
    // must be escaped by the caller).
    void refused(const QString& sender, const QString& why);
    void refused(int sender, const QString& why);
    // A message dropped unread: the sender is over its budget.
    void overBudget(const QString& sender, int bytes);
    // sender: the uid the transport reports the event of, as text (cut and escaped here).
    void event(const QString& sender, Event event);

    // Writes the counts so far and starts a new interval.
    void flush();
    // Forgets the counts so far unwritten (tests).
    void discard();
    // Test seams; a null clock restores the system's.
    void setClock(Clock clock);
    void setIntervalMs(qint64 intervalMs);

private:
    KLAgoraTrafficLog();

    struct Tally
    {
        qint64 count = 0;
        qint64 bytes = 0;
    };
    using Kinds = QMap<QString, Tally>;

    void count(const QString& sender, const QString& what, int bytes);
    qint64 now() const;

    // By sender, then by what was done with the message.
    QMap<QString, Kinds> tallies;
    qint64 intervalStartMs = 0;
    bool counting = false;
    qint64 intervalMs = kIntervalMs;
    Clock clock;
    QTimer* timer;
};
