/*
 * Paces the queued pictures on a worker thread. run() compares each picture's pts with the audio
 * output's time, or with its own clock anchored at a pass's first picture or after a pause, then
 * waits and emits the picture. All waiting goes through sleepUs, which close() cuts short; tests
 * swap the clock and the waiting through setTimeSource.
 */
#include "KLVideoRenderThread.h"

#include "KLAudioRender.h"
#include "KLVideoFrame.h"

extern "C" {
#include <libavutil/time.h>
}

#include <cstdlib>

namespace {

constexpr qint64 kFallbackPeriodUs = 33333;
constexpr qint64 kPausedPollUs = 50000;

} // namespace

KLVideoRenderThread::KLVideoRenderThread(QObject* parent) : QThread(parent)
{
    clock = [] { return static_cast<qint64>(av_gettime_relative()); };
}

KLVideoRenderThread::~KLVideoRenderThread()
{
    close();
    wait();
}

void KLVideoRenderThread::open()
{
    start(QThread::InheritPriority);
}

void KLVideoRenderThread::close()
{
    {
        // Requesting under wakeMutex means a sleepUs that has already checked the flag is already
        // waiting, so the wake is not lost.
        QMutexLocker locker(&wakeMutex);
        requestInterruption();
        wake.wakeAll();
    }
    // This also wakes a run() that is blocked in front(true), so it sees the interruption.
    if (videoQueue != nullptr)
        videoQueue->wakeAll();
}

void KLVideoRenderThread::pause(bool p)
{
    paused->set(p);
}

bool KLVideoRenderThread::getIsPaused() const
{
    return paused->isPaused();
}

void KLVideoRenderThread::setAudioRender(KLAudioRender* render)
{
    QMutexLocker locker(&audioMutex);
    audioRender = render;
}

void KLVideoRenderThread::setTimeSource(Clock newClock, Sleeper newSleeper)
{
    clock = std::move(newClock);
    sleeper = std::move(newSleeper);
}

qint64 KLVideoRenderThread::framePeriodUs(qint64 durationUs)
{
    return durationUs < 1 || durationUs > 1000000 ? kFallbackPeriodUs : durationUs;
}

qint64 KLVideoRenderThread::pacingSleepUs(qint64 diffUs, qint64 periodUs)
{
    // With a 40000 µs period: 150000 µs early waits 60000, 400000 early waits 80000, 150000 late
    // waits 20000, and 400000 late waits nothing.
    const qint64 distance = std::llabs(diffUs);
    if (distance <= 100000)
        return periodUs;
    if (diffUs > 0)
        return distance <= 300000 ? periodUs * 3 / 2 : periodUs * 2;
    return distance <= 300000 ? periodUs / 2 : 0;
}

void KLVideoRenderThread::sleepUs(qint64 us)
{
    if (us <= 0)
        return;
    if (sleeper) {
        sleeper(us);
        return;
    }
    QMutexLocker locker(&wakeMutex);
    if (!isInterruptionRequested())
        wake.wait(&wakeMutex, static_cast<unsigned long>((us + 999) / 1000));
}

void KLVideoRenderThread::run()
{
    qint64 startPts = 0;
    qint64 startTime = 0;
    qint64 delay = 0;
    bool anchored = false;
    quint64 pausesSeen = paused->pausesBegun();
    while (!isInterruptionRequested()) {
        if (getIsPaused()) {
            // While paused, a waiting picture that is not a pass's first is held back; a first
            // picture still goes through, so it is shown even while paused.
            if (videoQueue != nullptr &&
                videoQueue->frontMatches([](const std::shared_ptr<KLVideoFrame>& f) { return f && !f->first; })) {
                sleepUs(kPausedPollUs);
                continue;
            }
        }
        const std::shared_ptr<KLVideoFrame> frame =
            videoQueue != nullptr ? videoQueue->front(true) : std::shared_ptr<KLVideoFrame>();
        if (!frame || frame->image == nullptr)
            continue; // front waited a slice already
        // The own clock must not count a pause: it starts again with the picture after it.
        const quint64 pauses = paused->pausesBegun();
        if (pauses != pausesSeen || frame->first)
            anchored = false;
        pausesSeen = pauses;
        if (!anchored) {
            startPts = frame->pts;
            startTime = clock();
            anchored = true;
        }

        qint64 diff = 0;
        {
            QMutexLocker locker(&audioMutex);
            if (audioRender != nullptr) {
                const qint64 audio = audioRender->getAudioTime();
                // A negative audio time means the output has no time yet, so the picture waits
                // only its period.
                diff = audio < 0 ? 0 : frame->pts - audio;
            } else {
                diff = (frame->pts - startPts) - (clock() - startTime);
            }
        }
        if (delay == 0)
            delay = framePeriodUs(frame->duration);
        sleepUs(pacingSleepUs(diff, delay));
        if (isInterruptionRequested())
            break;
        emit onVideoFrame(*frame->image);
    }
}
