/*
 * Hands out plane buffers for frames and takes them back for reuse. frame builds a
 * HYLiveVideoFrame holding the pool through shared_from_this, so the frame's destructor calls give
 * for each plane, and the pool outlives every frame it made; take and give share one free list
 * under one mutex.
 */
#include "HYFramePool.h"

#include "HYLiveVideoFrame.h"

#include <QMutexLocker>

#include <cstdlib>

std::shared_ptr<HYFramePool> HYFramePool::create(int maxFreeBuffers)
{
    // Not make_shared: the constructor is private.
    return std::shared_ptr<HYFramePool>(new HYFramePool(maxFreeBuffers));
}

HYFramePool::HYFramePool(int maxFreeBuffers) : m_maxFreeBuffers(maxFreeBuffers) {}

HYFramePool::~HYFramePool()
{
    for (const Buffer& buffer : qAsConst(m_free))
        std::free(buffer.data);
}

HYFramePool::FramePtr HYFramePool::frame(HYFramePool* pool, int width, int height, int pixelType,
                                         const QVector<int>& strides, const QVector<int>& rows)
{
    auto made = std::make_shared<HYLiveVideoFrame>();
    made->width = width;
    made->height = height;
    made->pixelType = pixelType;
    made->strides = strides;
    // Set first: whatever the frame already holds goes back here when it is destroyed.
    if (pool != nullptr)
        made->pool = pool->shared_from_this();
    for (int i = 0; i < strides.size(); ++i) {
        const size_t bytes = size_t(strides.at(i)) * size_t(rows.at(i));
        unsigned char* plane = pool != nullptr ? pool->take(bytes) : static_cast<unsigned char*>(std::malloc(bytes));
        // The planes taken so far, each with its size recorded, go back to the pool when made is
        // dropped here.
        if (plane == nullptr)
            return nullptr;
        made->planes.append(plane);
        if (pool != nullptr)
            made->planeBytes.append(bytes);
    }
    return made;
}

unsigned char* HYFramePool::take(size_t bytes)
{
    {
        QMutexLocker lock(&m_mutex);
        // Newest first, so the most recently returned buffer of that size is reused.
        for (int i = m_free.size() - 1; i >= 0; --i) {
            if (m_free.at(i).bytes == bytes) {
                unsigned char* data = m_free.at(i).data;
                m_free.remove(i);
                ++m_reused;
                return data;
            }
        }
    }
    // A zero-byte request still gets a real block, so only a failed allocation returns null.
    return static_cast<unsigned char*>(std::malloc(bytes > 0 ? bytes : 1));
}

void HYFramePool::give(unsigned char* buffer, size_t bytes)
{
    if (buffer == nullptr)
        return;
    {
        QMutexLocker lock(&m_mutex);
        if (m_free.size() < m_maxFreeBuffers) {
            m_free.append({buffer, bytes});
            return;
        }
        // Full of another size, the source's frames changed size: the oldest kept goes instead.
        if (!m_free.isEmpty() && m_free.first().bytes != bytes) {
            unsigned char* oldest = m_free.first().data;
            m_free.removeFirst();
            m_free.append({buffer, bytes});
            lock.unlock();
            std::free(oldest);
            return;
        }
    }
    std::free(buffer);
}

int HYFramePool::freeBuffers() const
{
    QMutexLocker lock(&m_mutex);
    return m_free.size();
}

long HYFramePool::reusedBuffers() const
{
    QMutexLocker lock(&m_mutex);
    return m_reused;
}
