#pragma once

#include <QDateTime>

#include <atomic>

// The school's clock: the system clock shifted by an offset that tests (and the --time-offset option)
// set. Thread-safe.
class SchoolClock
{
public:
    qint64 nowMs() const { return QDateTime::currentMSecsSinceEpoch() + m_offsetMs.load(); }
    qint64 nowSecs() const { return nowMs() / 1000; }
    void setOffsetMs(qint64 offsetMs) { m_offsetMs.store(offsetMs); }
    qint64 offsetMs() const { return m_offsetMs.load(); }

private:
    std::atomic<qint64> m_offsetMs{0};
};
