#pragma once

#include <QMutex>
#include <QVector>

#include <cstddef>
#include <memory>

struct HYLiveVideoFrame;

// Plane buffers of one video source, kept for reuse: a source sends frames of one size over and
// over, and taking a fresh buffer of a frame's size from the allocator for every frame costs more
// than filling it (the pages of a large buffer are new to the process each time).
//
// A frame made by the pool gives its planes back when it is destroyed, on whatever thread that
// happens; the pool keeps at most maxFreeBuffers of them and frees the rest. Frames hold the pool
// through a shared pointer, so it lives until its last frame is gone. Thread-safe.
class HYFramePool : public std::enable_shared_from_this<HYFramePool>
{
public:
    using FramePtr = std::shared_ptr<HYLiveVideoFrame>;

    static std::shared_ptr<HYFramePool> create(int maxFreeBuffers);
    ~HYFramePool();
    HYFramePool(const HYFramePool&) = delete;
    HYFramePool& operator=(const HYFramePool&) = delete;

    // A frame with one plane per stride, plane i holding strides[i] * rows[i] bytes of undefined
    // content, its planes from pool, or from the allocator when pool is null; null when memory runs
    // out.
    static FramePtr frame(HYFramePool* pool, int width, int height, int pixelType, const QVector<int>& strides,
                          const QVector<int>& rows);

    // A buffer of exactly bytes, reused when one of that size is free; null when memory runs out.
    unsigned char* take(size_t bytes);
    // Keeps buffer (of bytes, from take) for reuse, or frees it when enough are kept already.
    void give(unsigned char* buffer, size_t bytes);

    // Buffers kept for reuse now, and how many of the buffers handed out were reused (for tests and
    // benchmarks).
    int freeBuffers() const;
    long reusedBuffers() const;

private:
    explicit HYFramePool(int maxFreeBuffers);

    struct Buffer
    {
        unsigned char* data;
        size_t bytes;
    };

    const int m_maxFreeBuffers;
    mutable QMutex m_mutex;
    QVector<Buffer> m_free; // guarded by m_mutex
    long m_reused = 0;      // guarded by m_mutex
};
