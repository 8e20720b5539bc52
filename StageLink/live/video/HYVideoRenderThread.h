#pragma once

#include <QList>
#include <QMutex>
#include <QSize>
#include <QThread>
#include <QWaitCondition>

#include <memory>

class HYFramePool;
class IHYLiveVideoView;
struct HYLiveVideoFrame;

// Converts the frames of one video source into what its view wants and hands them over, on a
// thread of its own. Frames come from the media SDK's threads through addFrame; the view is set
// and cleared on the main thread.
//
// Locks: the queue lock guards the frames, the view lock guards the view and is held while the
// view's onFrame runs; the thread never holds both. Lifetime: made and started by the frame
// observer; after clear() it ends and deletes itself in the event loop of the thread that made it.
class HYVideoRenderThread : public QThread
{
    Q_OBJECT

public:
    using FramePtr = std::shared_ptr<HYLiveVideoFrame>;

    // Views show only the newest frame, so a view that falls behind loses the oldest frames
    // instead of letting them pile up.
    static constexpr int kMaxQueuedFrames = 3;

    explicit HYVideoRenderThread(QObject* parent = nullptr);
    // Stops and waits for the thread if it still runs.
    ~HYVideoRenderThread() override;

    // Queues a frame, dropping the oldest beyond kMaxQueuedFrames. Any thread.
    void addFrame(FramePtr frame);
    // Frames from now on go to view (null: none). Any thread.
    void setupView(IHYLiveVideoView* view);
    // Detaches the view and asks the thread to end, without waiting for it. Once this returns,
    // the old view gets no further frame and may be deleted.
    void clear();
    // The oldest queued frame; waits while there is none. Null once the thread is asked to end.
    FramePtr getFrame();

    // Where the frame observer copies this source's frames into: the copies' buffers come back
    // once the thread is done with them. Any thread.
    HYFramePool& copyPool() const { return *m_copyPool; }
    std::shared_ptr<HYFramePool> sharedCopyPool() const { return m_copyPool; }
    // Where the conversions for the view are made: their buffers come back once the view has
    // replaced them by a newer frame.
    HYFramePool& conversionPool() const { return *m_conversionPool; }

    // Buffers each pool keeps for reuse, beyond those in flight: once the view keeps up, a copy's three
    // planes come back while the next copy is being made, and a converted frame comes back once the view
    // has the next one, as do the three planes of the frame scaled down on the way.
    static constexpr int kFreeCopyBuffers = 3;
    static constexpr int kFreeConversionBuffers = 1 + 3;

    // The frame in the form a view of renderMode wants (IHYLiveVideoView::RenderMode): ARGB for
    // the CPU view, I420 for the OpenGL view, both turned upright and mirrored as the frame asks.
    // Null when the frame cannot be shown in that mode. Never changes its input. New buffers come
    // from pool, or from the allocator without one. For a view shown at shownSize (not empty), an
    // ARGB picture larger than needed to cover it comes scaled down to coverSize.
    static FramePtr convertForView(int renderMode, const FramePtr& frame, HYFramePool* pool = nullptr,
                                   const QSize& shownSize = QSize());

    // The smallest size of picture's aspect ratio that covers shown: one side as long as shown's, the
    // other at least as long (a picture of it drawn to cover shown is drawn at its own size).
    static QSize coverSize(const QSize& shown, const QSize& picture);

    // The conversions, each into a new frame (or, where nothing is to be done, the input itself),
    // its buffers from pool or, without one, from the allocator.
    // I420 to ARGB: scaled down to cover shownSize first (when given and smaller), mirrored, converted,
    // then turned by the frame's rotation.
    static FramePtr convYuvToARGB(const FramePtr& frame, HYFramePool* pool = nullptr, const QSize& shownSize = QSize());
    // I420 flipped left to right. What was still to be turned now turns the other way, so the
    // result carries the opposite rotation and shows the same picture.
    static FramePtr mirrorYuvFrame(const FramePtr& frame, HYFramePool* pool = nullptr);
    // ARGB turned by its rotation.
    static FramePtr rotateARGBFrame(const FramePtr& frame, HYFramePool* pool = nullptr);
    static FramePtr convRGB24tToARGB(const FramePtr& frame, HYFramePool* pool = nullptr);
    // I420 turned by its rotation, then mirrored if it asks for it.
    static FramePtr rotateYuvFrame(const FramePtr& frame, HYFramePool* pool = nullptr);

protected:
    void run() override;

private:
    QMutex m_queueMutex;
    QWaitCondition m_frameQueued;
    QList<FramePtr> m_frames;
    IHYLiveVideoView* m_view = nullptr; // not owned
    QMutex m_viewMutex;
    // Shared with the frames made from them, which may outlive the thread.
    const std::shared_ptr<HYFramePool> m_copyPool;
    const std::shared_ptr<HYFramePool> m_conversionPool;
};
