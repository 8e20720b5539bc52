#pragma once

#include <QSignalSpy>
#include <QTimer>

// Runs the event loop until a timer started now with the given interval has fired, so every timer
// started earlier with a shorter or equal interval has fired too; slackMs bounds how late it may be.
inline bool waitPast(int intervalMs, int slackMs)
{
    QTimer sentinel;
    sentinel.setSingleShot(true);
    sentinel.setTimerType(Qt::PreciseTimer);
    QSignalSpy fired(&sentinel, &QTimer::timeout);
    sentinel.start(intervalMs);
    return fired.wait(intervalMs + slackMs);
}
