#pragma once

#include "KLWriterLock.h"

#include <QProcess>

// A child process given a writer's lock, as the recorder's encoder gets it: the lock's descriptor is kept
// across the exec in this child alone, so the lock stays held while the child runs.
class ChildKeepingLock : public QProcess
{
public:
    explicit ChildKeepingLock(const KLWriterLock& lock) : m_lock(lock) {}

protected:
    void setupChildProcess() override { m_lock.keepInChild(); }

private:
    const KLWriterLock& m_lock;
};
