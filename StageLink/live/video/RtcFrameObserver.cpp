#include "RtcFrameObserver.h"

#include "HYFramePool.h"
#include "HYLiveVideoFrame.h"
#include "HYVideoRenderThread.h"

#include <QMutexLocker>

#include <cstring>

RtcFrameObserver::RtcFrameObserver() = default;

RtcFrameObserver::~RtcFrameObserver()
{
    QList<HYVideoRenderThread*> threads;
    {
        QMutexLocker lock(&m_mutex);
        for (HYVideoRenderThread* thread : qAsConst(m_threads)) {
            if (thread != nullptr)
                threads.append(thread);
        }
        for (const QPointer<HYVideoRenderThread>& thread : qAsConst(m_retired)) {
            if (!thread.isNull())
                threads.append(thread.data());
        }
        m_threads.clear();
        m_retired.clear();
    }
    // Deleting a thread that already finished also drops its pending deleteLater.
    for (HYVideoRenderThread* thread : qAsConst(threads)) {
        thread->clear();
        thread->wait();
        delete thread;
    }
}

void RtcFrameObserver::registVideoRender(IHYLiveVideoView* view, int key)
{
    QMutexLocker lock(&m_mutex);
    m_retired.removeAll(QPointer<HYVideoRenderThread>());
    if (view != nullptr) {
        HYVideoRenderThread*& thread = m_threads[key];
        if (thread == nullptr) {
            thread = new HYVideoRenderThread();
            thread->start(QThread::InheritPriority);
        }
        thread->setupView(view);
        return;
    }
    const auto it = m_threads.find(key);
    if (it == m_threads.end() || it.value() == nullptr)
        return;
    it.value()->clear();
    m_retired.append(it.value());
    it.value() = nullptr;
}

bool RtcFrameObserver::onCaptureVideoFrame(VideoFrame& frame)
{
    queue(kLocalKey, frame, true);
    return true;
}

bool RtcFrameObserver::onRenderVideoFrame(unsigned int uid, VideoFrame& frame)
{
    queue(static_cast<int>(uid), frame, false);
    return true;
}

void RtcFrameObserver::queue(int key, VideoFrame& frame, bool mirror)
{
    HYVideoRenderThread* thread = nullptr;
    std::shared_ptr<HYFramePool> pool;
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_threads.constFind(key);
        if (it == m_threads.constEnd() || it.value() == nullptr)
            return;
        thread = it.value();
        pool = thread->sharedCopyPool();
    }
    // Copied outside the lock, which every source's SDK thread takes: with many sources a copy under it
    // kept the others waiting, and waking them cost more than the copies. The pool is held meanwhile, so
    // it outlives a thread cleared in between.
    std::shared_ptr<HYLiveVideoFrame> copy = convYUVFrame(frame, mirror, pool.get());
    if (!copy)
        return;
    // Handed over under the lock, and only to the thread still registered for the key, so a thread being
    // cleared is never handed a frame.
    QMutexLocker lock(&m_mutex);
    const auto it = m_threads.constFind(key);
    if (it != m_threads.constEnd() && it.value() == thread)
        thread->addFrame(std::move(copy));
}

std::shared_ptr<HYLiveVideoFrame> RtcFrameObserver::convYUVFrame(const VideoFrame& frame, bool mirror,
                                                                 HYFramePool* pool)
{
    const int width = frame.width;
    const int height = frame.height;
    if (width <= 0 || height <= 0 || frame.yBuffer == nullptr || frame.uBuffer == nullptr || frame.vBuffer == nullptr)
        return nullptr;
    const int chromaWidth = HYLiveVideoFrame::chromaWidth(width);
    const int chromaHeight = HYLiveVideoFrame::chromaHeight(height);
    if (frame.yStride < width || frame.uStride < chromaWidth || frame.vStride < chromaWidth)
        return nullptr;

    const QVector<int> strides = {frame.yStride, frame.uStride, frame.vStride};
    const QVector<int> rows = {height, chromaHeight, chromaHeight};
    std::shared_ptr<HYLiveVideoFrame> copy =
        HYFramePool::frame(pool, width, height, HYLiveVideoFrame::I420, strides, rows);
    if (!copy)
        return nullptr;
    const void* const sources[3] = {frame.yBuffer, frame.uBuffer, frame.vBuffer};
    for (int i = 0; i < 3; ++i)
        std::memcpy(copy->planes.at(i), sources[i], size_t(strides.at(i)) * size_t(rows.at(i)));
    copy->rotation = frame.rotation;
    copy->mirror = mirror;
    return copy;
}
