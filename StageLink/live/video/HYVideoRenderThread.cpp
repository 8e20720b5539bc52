/*
 * Moves frames from producer threads to one view through a worker thread. addFrame appends to a
 * bounded queue and wakes run, which takes frames one at a time, asks the view under m_viewMutex
 * for its render mode and shown size, converts the frame outside every lock into what that mode
 * draws (ARGB for the CPU view, I420 turned upright for the OpenGL view) with buffers from
 * m_conversionPool, and hands the result over under the same lock. clear detaches the view and
 * stops the loop; once the thread finishes, the object deletes itself.
 */
#include "HYVideoRenderThread.h"

#include "HYFramePool.h"
#include "HYLiveVideoFrame.h"
#include "IHYLiveVideoView.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>

namespace {

using FramePtr = HYVideoRenderThread::FramePtr;

int normalRotation(int rotation)
{
    // Any other value, such as -90 or 360, counts as no rotation.
    return rotation == 90 || rotation == 180 || rotation == 270 ? rotation : 0;
}

FramePtr allocateI420(HYFramePool* pool, int width, int height)
{
    const int cw = HYLiveVideoFrame::chromaWidth(width);
    const int ch = HYLiveVideoFrame::chromaHeight(height);
    // Tightly packed planes: a 641x361 frame gets strides 641, 321, 321 over 361, 181 and 181
    // rows.
    return HYFramePool::frame(pool, width, height, HYLiveVideoFrame::I420, {width, cw, cw}, {height, ch, ch});
}

FramePtr allocatePacked(HYFramePool* pool, int width, int height, int bytesPerPixel)
{
    return HYFramePool::frame(pool, width, height,
                              bytesPerPixel == 4 ? HYLiveVideoFrame::ARGB : HYLiveVideoFrame::RGB24,
                              {width * bytesPerPixel}, {height});
}

// An I420 frame scaled to the size (before its rotation) whose upright picture covers shownSize, or the
// frame itself when that would not make it smaller. Null when an allocation fails.
FramePtr scaledToCover(const FramePtr& frame, const QSize& shownSize, HYFramePool* pool)
{
    const int rotation = normalRotation(frame->rotation);
    const bool swap = rotation == 90 || rotation == 270;
    const QSize upright = swap ? QSize(frame->height, frame->width) : QSize(frame->width, frame->height);
    const QSize cover = HYVideoRenderThread::coverSize(shownSize, upright);
    // Never scaled up, and not scaled when either side would not shrink. Example: a 1920x1080
    // frame turned 90 degrees stands 1080x1920; to cover 400x300 coverSize gives 400x711, so the
    // frame is scaled to 711x400 before its turn.
    if (cover.isEmpty() || cover.width() >= upright.width() || cover.height() >= upright.height())
        return frame;
    const QSize target = swap ? cover.transposed() : cover;
    FramePtr out = allocateI420(pool, target.width(), target.height());
    if (!out)
        return nullptr;
    libyuv::I420Scale(frame->planes[0], frame->strides[0], frame->planes[1], frame->strides[1], frame->planes[2],
                      frame->strides[2], frame->width, frame->height, out->planes[0], out->strides[0], out->planes[1],
                      out->strides[1], out->planes[2], out->strides[2], target.width(), target.height(),
                      libyuv::kFilterBilinear);
    // Scaling applies neither, so the turn and the flip still wait for later steps.
    out->rotation = frame->rotation;
    out->mirror = frame->mirror;
    return out;
}

// Whether the planes hold what the frame's size says, so libyuv reads inside them.
bool isValid(const FramePtr& frame, int pixelType)
{
    if (!frame || frame->pixelType != pixelType || frame->width <= 0 || frame->height <= 0)
        return false;
    // Strides are checked against one row's bytes; other pixel types are never valid.
    const int planes = pixelType == HYLiveVideoFrame::I420 ? 3 : 1;
    if (frame->planes.size() != planes || frame->strides.size() != planes)
        return false;
    for (int i = 0; i < planes; ++i) {
        if (frame->planes.at(i) == nullptr)
            return false;
    }
    switch (pixelType) {
    case HYLiveVideoFrame::I420: {
        const int cw = HYLiveVideoFrame::chromaWidth(frame->width);
        return frame->strides.at(0) >= frame->width && frame->strides.at(1) >= cw && frame->strides.at(2) >= cw;
    }
    case HYLiveVideoFrame::ARGB: return frame->strides.at(0) >= frame->width * 4;
    case HYLiveVideoFrame::RGB24: return frame->strides.at(0) >= frame->width * 3;
    default: return false;
    }
}

} // namespace

HYVideoRenderThread::HYVideoRenderThread(QObject* parent)
    : QThread(parent), m_copyPool(HYFramePool::create(kFreeCopyBuffers)),
      m_conversionPool(HYFramePool::create(kFreeConversionBuffers))
{
    // Once run returns, the object is deleted through the event loop of the thread it lives in.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

HYVideoRenderThread::~HYVideoRenderThread()
{
    // Stopping first lets wait return: run leaves its loop once it sees the interruption.
    if (isRunning()) {
        clear();
        wait();
    }
}

void HYVideoRenderThread::addFrame(FramePtr frame)
{
    FramePtr dropped;
    QMutexLocker lock(&m_queueMutex);
    m_frames.append(std::move(frame));
    // Bounded: past kMaxQueuedFrames the oldest frame goes, so a view that falls behind still gets
    // the newest frames.
    if (m_frames.size() > kMaxQueuedFrames)
        dropped = m_frames.takeFirst();
    lock.unlock();
    // Woken once the lock is free: woken under it, the thread would find it taken and sleep once more
    // at once. No wake-up is lost: getFrame looks at the queue under the lock before it waits.
    m_frameQueued.wakeAll();
    // dropped is freed here, outside the lock.
}

void HYVideoRenderThread::setupView(IHYLiveVideoView* view)
{
    QMutexLocker lock(&m_viewMutex);
    m_view = view;
}

void HYVideoRenderThread::clear()
{
    {
        QMutexLocker lock(&m_viewMutex);
        m_view = nullptr;
    }
    // Under the queue lock, so that getFrame sees the request either before it waits or by the
    // wake-up: the stop is never missed.
    QMutexLocker lock(&m_queueMutex);
    requestInterruption();
    m_frameQueued.wakeAll();
}

HYVideoRenderThread::FramePtr HYVideoRenderThread::getFrame()
{
    QMutexLocker lock(&m_queueMutex);
    // Wakes for a new frame or for clear; a stop wins over frames still queued, which run
    // discards.
    while (m_frames.isEmpty() && !isInterruptionRequested())
        m_frameQueued.wait(&m_queueMutex);
    if (m_frames.isEmpty() || isInterruptionRequested())
        return nullptr;
    return m_frames.takeFirst();
}

void HYVideoRenderThread::run()
{
    while (!isInterruptionRequested()) {
        const FramePtr frame = getFrame();
        if (!frame)
            continue;
        int renderMode = 0;
        QSize shownSize;
        {
            QMutexLocker lock(&m_viewMutex);
            // With no view the frame is dropped and the loop goes on, so frames queued before
            // setupView are lost.
            if (m_view == nullptr)
                continue;
            renderMode = m_view->getRenderMode();
            shownSize = m_view->getShownSize();
        }
        // Converted outside every lock: the SDK's threads and the main thread never wait for it.
        const FramePtr converted = convertForView(renderMode, frame, m_conversionPool.get(), shownSize);
        if (!converted)
            continue;
        // onFrame is called under the view lock, so once clear or setupView returns, no frame
        // reaches the view it replaced.
        QMutexLocker lock(&m_viewMutex);
        if (m_view != nullptr)
            m_view->onFrame(converted);
    }
    // Frames left over are released here, on this thread, returning their buffers to their pools.
    QMutexLocker lock(&m_queueMutex);
    m_frames.clear();
}

FramePtr HYVideoRenderThread::convertForView(int renderMode, const FramePtr& frame, HYFramePool* pool,
                                             const QSize& shownSize)
{
    if (!frame)
        return nullptr;
    // CPU views take every known pixel type, each ending as ARGB; OpenGL views take I420 only.
    // Anything else gives null, which run drops.
    if (renderMode == IHYLiveVideoView::RenderModeCpu) {
        switch (frame->pixelType) {
        case HYLiveVideoFrame::I420: return convYuvToARGB(frame, pool, shownSize);
        case HYLiveVideoFrame::RGB24: return convRGB24tToARGB(frame, pool);
        case HYLiveVideoFrame::ARGB: return rotateARGBFrame(frame, pool);
        default: return nullptr;
        }
    }
    if (renderMode == IHYLiveVideoView::RenderModeOpenGL && frame->pixelType == HYLiveVideoFrame::I420)
        return rotateYuvFrame(frame, pool);
    return nullptr;
}

QSize HYVideoRenderThread::coverSize(const QSize& shown, const QSize& picture)
{
    if (shown.isEmpty() || picture.isEmpty())
        return QSize();
    const double scale = std::max(double(shown.width()) / picture.width(), double(shown.height()) / picture.height());
    // The larger ratio makes the picture cover both sides, and std::max keeps rounding from
    // leaving it a pixel short. Example: 1280x720 covering 1000x1000 scales by 1000/720, about
    // 1.389, giving 1778x1000.
    return QSize(std::max(shown.width(), int(std::lround(picture.width() * scale))),
                 std::max(shown.height(), int(std::lround(picture.height() * scale))));
}

FramePtr HYVideoRenderThread::convYuvToARGB(const FramePtr& frame, HYFramePool* pool, const QSize& shownSize)
{
    FramePtr source = frame;
    if (!isValid(source, HYLiveVideoFrame::I420))
        return nullptr;
    // Scaled down first: the mirroring and the conversion then have fewer pixels to go through, and the
    // view draws the picture as it is instead of scaling it while painting.
    if (!shownSize.isEmpty())
        source = scaledToCover(source, shownSize, pool);
    if (source && source->mirror)
        source = mirrorYuvFrame(source, pool);
    // Also catches a null from the scaling or the mirroring.
    if (!isValid(source, HYLiveVideoFrame::I420))
        return nullptr;
    FramePtr argb = allocatePacked(pool, source->width, source->height, 4);
    if (!argb)
        return nullptr;
    libyuv::I420ToARGB(source->planes[0], source->strides[0], source->planes[1], source->strides[1], source->planes[2],
                       source->strides[2], argb->planes[0], argb->strides[0], source->width, source->height);
    // The mirroring has already reversed the turn left to do, so turning the ARGB picture last
    // completes both the turn and the flip the frame asked for.
    argb->rotation = normalRotation(source->rotation);
    return argb->rotation != 0 ? rotateARGBFrame(argb, pool) : argb;
}

FramePtr HYVideoRenderThread::mirrorYuvFrame(const FramePtr& frame, HYFramePool* pool)
{
    if (!isValid(frame, HYLiveVideoFrame::I420))
        return nullptr;
    FramePtr out = allocateI420(pool, frame->width, frame->height);
    if (!out)
        return nullptr;
    libyuv::I420Mirror(frame->planes[0], frame->strides[0], frame->planes[1], frame->strides[1], frame->planes[2],
                       frame->strides[2], out->planes[0], out->strides[0], out->planes[1], out->strides[1],
                       out->planes[2], out->strides[2], frame->width, frame->height);
    // Flipping first and turning afterwards shows the turned picture flipped only when the turn
    // goes the other way: a quarter turn clockwise becomes one anticlockwise.
    out->rotation = (360 - normalRotation(frame->rotation)) % 360;
    // The flip is done, so none is left; the reversed turn above maps 90 to 270 and 270 to 90,
    // while 0 and 180 stay (360 % 360 is 0).
    out->mirror = false;
    return out;
}

FramePtr HYVideoRenderThread::rotateARGBFrame(const FramePtr& frame, HYFramePool* pool)
{
    if (!isValid(frame, HYLiveVideoFrame::ARGB))
        return nullptr;
    const int rotation = normalRotation(frame->rotation);
    // An upright frame is passed on as it is, with no copy.
    if (rotation == 0)
        return frame;
    const bool swap = rotation == 90 || rotation == 270;
    const int outWidth = swap ? frame->height : frame->width;
    const int outHeight = swap ? frame->width : frame->height;
    FramePtr out = allocatePacked(pool, outWidth, outHeight, 4);
    if (!out)
        return nullptr;
    // libyuv's rotation modes are numbered by their degrees, so the normalised angle casts
    // straight to one.
    libyuv::ARGBRotate(frame->planes[0], frame->strides[0], out->planes[0], out->strides[0], frame->width,
                       frame->height, libyuv::RotationMode(rotation));
    // The turn is done; the output stands upright with rows of outWidth * 4 bytes.
    out->rotation = 0;
    return out;
}

FramePtr HYVideoRenderThread::convRGB24tToARGB(const FramePtr& frame, HYFramePool* pool)
{
    if (!isValid(frame, HYLiveVideoFrame::RGB24))
        return nullptr;
    FramePtr out = allocatePacked(pool, frame->width, frame->height, 4);
    if (!out)
        return nullptr;
    // Each 3-byte pixel becomes a 4-byte one with an opaque alpha.
    libyuv::RGB24ToARGB(frame->planes[0], frame->strides[0], out->planes[0], out->strides[0], frame->width,
                        frame->height);
    out->rotation = 0;
    return out;
}

FramePtr HYVideoRenderThread::rotateYuvFrame(const FramePtr& frame, HYFramePool* pool)
{
    if (!isValid(frame, HYLiveVideoFrame::I420))
        return nullptr;
    const int rotation = normalRotation(frame->rotation);
    // No turn: only a flip, if any, is left to apply.
    if (rotation == 0)
        return frame->mirror ? mirrorYuvFrame(frame, pool) : frame;
    const bool swap = rotation == 90 || rotation == 270;
    FramePtr out = allocateI420(pool, swap ? frame->height : frame->width, swap ? frame->width : frame->height);
    if (!out)
        return nullptr;
    libyuv::I420Rotate(frame->planes[0], frame->strides[0], frame->planes[1], frame->strides[1], frame->planes[2],
                       frame->strides[2], out->planes[0], out->strides[0], out->planes[1], out->strides[1],
                       out->planes[2], out->strides[2], frame->width, frame->height, libyuv::RotationMode(rotation));
    out->rotation = 0;
    // Turned first, then flipped, the order the frame's fields ask for; the mirrored copy keeps
    // rotation 0, since 360 % 360 is 0.
    return frame->mirror ? mirrorYuvFrame(out, pool) : out;
}
