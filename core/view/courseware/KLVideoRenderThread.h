#pragma once

#include "KLPauseSwitch.h"
#include "KLSyncQueue.h"

#include <QImage>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <functional>
#include <memory>

class KLAudioRender;
struct KLVideoFrame;

// The local player's picture pacing: takes the pictures from the queue in order and hands each on
// (onVideoFrame, queued to the view) at its time on the audio clock or, without audio output, on the
// thread's own clock, which starts again at the first picture of every pass and after every pause. A
// late picture is hurried, never dropped.
//
// The queue is set before open() and must outlive the thread; setAudioRender may be called at any time
// (null switches to the own clock).
class KLVideoRenderThread : public QThread
{
    Q_OBJECT

public:
    // Microseconds now, on a clock that never goes back.
    using Clock = std::function<qint64()>;
    // Waits the given microseconds (or less, when the thread is asked to end).
    using Sleeper = std::function<void(qint64)>;

    explicit KLVideoRenderThread(QObject* parent = nullptr);
    // Stops the thread and waits for it.
    ~KLVideoRenderThread() override;

    void open();
    void close();
    void pause(bool paused);
    bool getIsPaused() const;
    // The paused state, for a thread that must pause the output without holding the output itself.
    std::shared_ptr<KLPauseSwitch> pauseSwitch() const { return paused; }
    void setVideQueue(KLSyncQueue<std::shared_ptr<KLVideoFrame>>* queue) { videoQueue = queue; }
    void setAudioRender(KLAudioRender* render);
    // Replaces the clock and the waiting, for tests; before open().
    void setTimeSource(Clock clock, Sleeper sleeper);

    // The picture period kept for the thread's life: the first picture's duration, or 33333 µs when that
    // is below 1 µs or above one second.
    static qint64 framePeriodUs(qint64 durationUs);
    // How long to wait before showing a picture diffUs early (negative: late) with the given period.
    static qint64 pacingSleepUs(qint64 diffUs, qint64 periodUs);

signals:
    void onVideoFrame(QImage img);

protected:
    void run() override;

private:
    void sleepUs(qint64 us);

    KLAudioRender* audioRender = nullptr;
    QMutex audioMutex;
    KLSyncQueue<std::shared_ptr<KLVideoFrame>>* videoQueue = nullptr;
    // A pause begun (its count changed) makes the own clock start again after it.
    const std::shared_ptr<KLPauseSwitch> paused = std::make_shared<KLPauseSwitch>();
    Clock clock;
    Sleeper sleeper;

    QMutex wakeMutex;
    QWaitCondition wake;
};
