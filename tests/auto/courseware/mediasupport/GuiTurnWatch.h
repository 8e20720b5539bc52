#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// How long the thread that made it (the GUI thread) went without turning its event loop: a 50 ms timer
// notes the longest time between two of its calls, from the watch's start to now.
class GuiTurnWatch : public QObject
{
public:
    GuiTurnWatch()
    {
        m_clock.start();
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.elapsed();
            m_longestMs = std::max(m_longestMs, now - m_lastMs);
            m_lastMs = now;
        });
        m_timer.start(50);
    }

    qint64 longestGapMs() const { return std::max(m_longestMs, m_clock.elapsed() - m_lastMs); }
    qint64 elapsedMs() const { return m_clock.elapsed(); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastMs = 0;
    qint64 m_longestMs = 0;
};
