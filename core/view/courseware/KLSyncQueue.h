#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <cstddef>

// A queue handed between one producer thread and one consumer thread. front() may block, but only for
// a bounded slice: a stop asked between a consumer's check for it and its wait would wake nobody, and an
// unbounded wait would then last for good (and the owner's join with it). empty() and close() wake every
// waiter at once.
//
// A closed queue has no consumer: pushes are dropped and front() never waits. The player closes a queue
// whose consumer is gone (no audio device) so the producer neither fills it without bound nor waits for
// it to drain.
template <typename T> class KLSyncQueue
{
public:
    KLSyncQueue() = default;
    virtual ~KLSyncQueue() = default;
    KLSyncQueue(const KLSyncQueue&) = delete;
    KLSyncQueue& operator=(const KLSyncQueue&) = delete;

    // The oldest item, or an empty T. With block set and nothing queued, waits once for a push, an
    // empty(), a close or waitMs, whichever comes first.
    T front(bool block, unsigned long waitMs = 50)
    {
        QMutexLocker locker(&mutex);
        if (list.isEmpty() && block && !closed)
            cond.wait(&mutex, waitMs);
        if (list.isEmpty())
            return T();
        return list.takeFirst();
    }

    // False (the item dropped) when the queue is closed.
    bool push(const T& item)
    {
        QMutexLocker locker(&mutex);
        if (closed)
            return false;
        list.append(item);
        cond.wakeAll();
        return true;
    }

    int size() const
    {
        QMutexLocker locker(&mutex);
        return list.size();
    }

    bool isEmpty() const { return size() == 0; }

    // Whether the oldest item satisfies test; false when the queue is empty.
    template <typename Test> bool frontMatches(Test test) const
    {
        QMutexLocker locker(&mutex);
        return !list.isEmpty() && test(list.first());
    }

    // Drops every item and wakes every waiter (the player's stop).
    void empty()
    {
        QMutexLocker locker(&mutex);
        list.clear();
        cond.wakeAll();
    }

    // Wakes every waiter without changing the items (a consumer was asked to stop).
    void wakeAll()
    {
        QMutexLocker locker(&mutex);
        cond.wakeAll();
    }

    // No consumer any more: drops the items and every later push.
    void close()
    {
        QMutexLocker locker(&mutex);
        closed = true;
        list.clear();
        cond.wakeAll();
    }

    // A consumer takes items again.
    void reopen()
    {
        QMutexLocker locker(&mutex);
        closed = false;
    }

    bool isClosed() const
    {
        QMutexLocker locker(&mutex);
        return closed;
    }

private:
    QList<T> list;
    mutable QMutex mutex;
    QWaitCondition cond;
    bool closed = false;
};
