#pragma once

#include "RtcStandInMedia.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QPointer>

#include <memory>

class HYFramePool;
class HYVideoRenderThread;
class IHYLiveVideoView;
struct HYLiveVideoFrame;

// Receives the media SDK's video frames and queues a copy of each on the render thread of its
// source: the local camera (kLocalKey) or a remote user (the uid as int). Frames of sources
// without a view are dropped.
//
// Threads: the frame callbacks come on the SDK's video threads; registVideoRender and the
// destructor run on the main thread. Lock order: the observer lock, then one render thread's lock.
class RtcFrameObserver final : public agora::media::IVideoFrameObserver
{
public:
    static constexpr int kLocalKey = -1000;

    RtcFrameObserver();
    // Stops every render thread it started and waits for them. Unregister the observer from the
    // media SDK first.
    ~RtcFrameObserver();
    RtcFrameObserver(const RtcFrameObserver&) = delete;
    RtcFrameObserver& operator=(const RtcFrameObserver&) = delete;

    // Shows the source key in view, starting its render thread if it has none; null stops the
    // thread, and the old view gets no frame once the call has returned.
    void registVideoRender(IHYLiveVideoView* view, int key);

    bool onCaptureVideoFrame(VideoFrame& frame) override;
    bool onRenderVideoFrame(unsigned int uid, VideoFrame& frame) override;

    // A copy of an I420 frame of the SDK, its planes from pool (or the allocator without one); null
    // when the frame's fields do not describe one.
    static std::shared_ptr<HYLiveVideoFrame> convYUVFrame(const VideoFrame& frame, bool mirror,
                                                          HYFramePool* pool = nullptr);

private:
    void queue(int key, VideoFrame& frame, bool mirror);

    QMutex m_mutex;
    // Null once a key's thread has been cleared.
    QMap<int, HYVideoRenderThread*> m_threads;
    // Cleared threads that may not have ended yet; the destructor waits for them.
    QList<QPointer<HYVideoRenderThread>> m_retired;
};
