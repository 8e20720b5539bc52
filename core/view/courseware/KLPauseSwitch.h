#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

// The paused state of one of the local player's output threads. The thread reads it; the player sets it
// from the main thread and, at every opening of a file, from the demuxer's thread. It is held by
// std::shared_ptr, so a setter on another thread keeps it alive by itself and never needs the output
// thread object, which the main thread may end and delete at any time.
//
// Any thread.
class KLPauseSwitch
{
public:
    void set(bool paused)
    {
        QMutexLocker locker(&mutex);
        state = paused;
        if (paused)
            ++begun;
    }

    bool isPaused() const
    {
        QMutexLocker locker(&mutex);
        return state;
    }

    // How many pauses have begun so far: a reader that finds another count than before knows that a pause
    // came in between, however short.
    quint64 pausesBegun() const
    {
        QMutexLocker locker(&mutex);
        return begun;
    }

private:
    mutable QMutex mutex;
    bool state = false;
    quint64 begun = 0;
};
