#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The line the live service logs for each join, leave and mute change of a member, so a log pulled
// later tells when each student came, went and opened its microphone. A member that changes more than
// kLinesPerInterval times within kIntervalMs (a flood, or a client gone wrong) gets no more lines until
// the interval ends, then one line that counts what was left out: a normal class's events all show,
// and one member cannot flood the log. Its lines share the bound of the whole log with every other
// member's (LiveLogBudget's members' pool), apart from the lines of strangers' connections.
//
// Lives on the live service's thread.
class LiveEventLog : public QObject
{
    Q_OBJECT
public:
    // nowMs: monotonic milliseconds (the service's limits' clock, which tests inject).
    explicit LiveEventLog(std::function<qint64()> nowMs, QObject* parent = nullptr);

    // member is who the service vouches for ("uid 1001", "account teacher"); line what it did.
    void note(const QString& member, const QString& line);

    // Text a client chose (a channel or account name), as a log line may hold it: control characters
    // escaped, cut to 64 characters.
    static QString escaped(const QString& text);

    static constexpr int kLinesPerInterval = 20;
    static constexpr int kIntervalMs = 10000;

private:
    struct Tally
    {
        qint64 intervalStartMs = 0;
        int lines = 0;
        int leftOut = 0;
    };
    // Ends the intervals that are over: says what each left out, and forgets members gone quiet.
    void endIntervals();
    void sayLeftOut(const QString& member, const Tally& tally);

    std::function<qint64()> m_nowMs;
    QHash<QString, Tally> m_tallies;
    QTimer m_timer;
};
