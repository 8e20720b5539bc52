#pragma once

#include "LiveSendLimiter.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>

// Events that tell a sender's current state to the others (its presence in a channel, its mutes, its
// audio level), under a limit per sender: while the sender's bucket allows, they go at once; beyond
// it, only the newest change of each slot waits and goes once the bucket has refilled, so the others
// may miss states in between but always get the last one. A slot is what one event supersedes: one
// member's presence in one channel, its mutes, its level. A sender may have several slots (a member
// in several channels); they share its bucket. The caller keeps the state itself; deliver(slot) sends
// the slot's state as it is by then, at once or when the slot's turn comes.
//
// Held slots are at most one per slot, so what waits is bounded by the members, not by what they send.
//
// Used on the live service's thread only; deliver is called from changed() or from this object's timer.
class LiveStateLimiter : public QObject
{
    Q_OBJECT
public:
    using Deliver = std::function<void(const QString& slot)>;

    // perSecond and burst are read at every call, as LiveSendLimiter reads them. heldCounter counts
    // every change not delivered at once. what names the events for the log line of a sender over
    // its limit ("joins and leaves", "changes its mutes").
    LiveStateLimiter(const int& perSecond, const int& burst, LiveSendLimiter::Clock clock, Deliver deliver,
                     quint64& heldCounter, const char* what, QObject* parent = nullptr);

    // sender changed the state of slot. deliver(slot) is called before this returns when sender's
    // bucket allows; otherwise it comes once the bucket allows, and a slot already held stays held,
    // so changes go out in order. A sender newly over its limit is logged as senderName, at most
    // once a second. True when delivered at once.
    bool changed(const QString& sender, const QString& slot, const QString& senderName);
    bool isHeld(const QString& slot) const { return m_held.contains(slot); }
    // The sender is gone; see LiveSendLimiter::release. What it has held is still delivered, and its
    // bucket released after that.
    void release(const QString& sender);
    int heldCount() const { return m_held.size(); }

    // How often held slots are looked at while any are held. A bucket refills one event in
    // 1000 / perSecond ms, so a held slot waits at most about that long past its turn.
    static constexpr int kMinFlushIntervalMs = 10;

private:
    void flush();
    bool holdsAny(const QString& sender) const;

    const int& m_perSecond;
    LiveSendLimiter m_bucket;
    Deliver m_deliver;
    quint64& m_heldCounter;
    const char* m_what;
    // Held slot -> its sender.
    QHash<QString, QString> m_held;
    // The held slots in the order they were held, which is the order they go in.
    QList<QString> m_order;
    // Senders gone while they had slots held.
    QSet<QString> m_released;
    QTimer m_timer;
};
