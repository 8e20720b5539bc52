/*
 * A view whose every member takes one mutex, because the render thread calls onFrame and the
 * getters while the test thread inspects and steers the view. onFrame records the frame first and
 * only then waits on the condition while the view is held. A test can therefore see the frame,
 * learn through waitUntilBlocked that the thread is parked, and unpark it with release.
 */
#include "RecordingView.h"

#include "HYLiveVideoFrame.h"

#include <QMutexLocker>
#include <QtTest>

RecordingView::RecordingView(int renderMode) : m_renderMode(renderMode) {}

RecordingView::~RecordingView() = default;

int RecordingView::getRenderMode()
{
    QMutexLocker lock(&m_mutex);
    return m_renderMode;
}

void RecordingView::onFrame(const FramePtr& frame)
{
    QMutexLocker lock(&m_mutex);
    // Counting and storing come before the hold loop, so frameCount and lastFrame already show
    // this frame while the render thread is parked.
    ++m_frames;
    m_last = frame;
    if (m_retired)
        ++m_afterRetired;
    while (m_held) {
        m_blocked = true;
        // wait gives up the mutex while parked, so hold, release and the queries can still run;
        // the loop checks m_held again after each wake.
        m_released.wait(&m_mutex);
    }
    m_blocked = false;
}

void RecordingView::clear()
{
    QMutexLocker lock(&m_mutex);
    m_last.reset();
}

QSize RecordingView::getSize()
{
    QMutexLocker lock(&m_mutex);
    return m_size;
}

void RecordingView::setSize(const QSize& size)
{
    QMutexLocker lock(&m_mutex);
    m_size = size;
}

void RecordingView::muteVideo(bool) {}

QSize RecordingView::getShownSize()
{
    QMutexLocker lock(&m_mutex);
    return m_shownSize;
}

void RecordingView::setShownSize(const QSize& size)
{
    QMutexLocker lock(&m_mutex);
    m_shownSize = size;
}

void RecordingView::setRenderMode(int renderMode)
{
    QMutexLocker lock(&m_mutex);
    m_renderMode = renderMode;
}

int RecordingView::frameCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_frames;
}

RecordingView::FramePtr RecordingView::lastFrame() const
{
    QMutexLocker lock(&m_mutex);
    return m_last;
}

bool RecordingView::waitForFrames(int count, int timeoutMs) const
{
    // qWaitFor keeps the event loop running, so work queued to the main thread still proceeds
    // while the test waits.
    return QTest::qWaitFor([&] { return frameCount() >= count; }, timeoutMs);
}

void RecordingView::hold()
{
    QMutexLocker lock(&m_mutex);
    m_held = true;
}

void RecordingView::release()
{
    QMutexLocker lock(&m_mutex);
    m_held = false;
    // Wakes every caller parked in onFrame, not just one.
    m_released.wakeAll();
}

bool RecordingView::waitUntilBlocked(int timeoutMs) const
{
    return QTest::qWaitFor(
        [&] {
            QMutexLocker lock(&m_mutex);
            return m_blocked;
        },
        timeoutMs);
}

void RecordingView::retire()
{
    QMutexLocker lock(&m_mutex);
    m_retired = true;
}

int RecordingView::framesAfterRetired() const
{
    QMutexLocker lock(&m_mutex);
    return m_afterRetired;
}
