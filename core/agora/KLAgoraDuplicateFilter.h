#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <map>

// Lets each classroom message through once although it arrives on two paths. A non-empty id is
// remembered with its arrival time; a later copy is dropped while the id is remembered. Old ids are
// forgotten only when a new id is recorded: then every id recorded kKeepMs + 1 ms ago or earlier goes,
// and the oldest beyond kMaxIds. One path may lag the other by seconds under load, so ids are kept well
// past that: a late copy of a page turn must not turn the page back.
// An empty id is never remembered, so such a message passes on every arrival.
//
// Main thread only (both receive paths run there).
class KLAgoraDuplicateFilter
{
public:
    // Milliseconds since the epoch.
    using Clock = std::function<qint64()>;
    static constexpr qint64 kKeepMs = 30000;
    // Bounds what a member sending fresh ids without pause makes every machine remember.
    static constexpr int kMaxIds = 20000;

    KLAgoraDuplicateFilter();

    // True when the message is to be dispatched.
    bool accept(const QString& msgId);
    // Test seam; null restores the system clock.
    void setClock(Clock clock);
    int size() const;
    void clear();

private:
    qint64 now() const;

    QHash<QString, qint64> seenIds;
    // The same records ordered by arrival time, for the purge.
    std::multimap<qint64, QString> byTime;
    Clock clock;
};
