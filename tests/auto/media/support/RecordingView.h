#pragma once

#include "IHYLiveVideoView.h"

#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <memory>

struct HYLiveVideoFrame;

// A view for the frame pipeline's tests: records what reaches it, can hold the render thread
// inside onFrame, and counts frames that arrive after it was retired (detached and as good as
// deleted).
class RecordingView : public IHYLiveVideoView
{
public:
    using FramePtr = std::shared_ptr<HYLiveVideoFrame>;

    explicit RecordingView(int renderMode = RenderModeCpu);
    ~RecordingView();
    RecordingView(const RecordingView&) = delete;
    RecordingView& operator=(const RecordingView&) = delete;

    int getRenderMode() override;
    void onFrame(const FramePtr& frame) override;
    void clear() override;
    QSize getSize() override;
    void setSize(const QSize& size) override;
    void muteVideo(bool mute) override;
    QSize getShownSize() override;

    void setRenderMode(int renderMode);
    // What getShownSize reports (empty: frames of any size).
    void setShownSize(const QSize& size);
    int frameCount() const;
    FramePtr lastFrame() const;
    // Waits (running the event loop) until at least count frames arrived.
    bool waitForFrames(int count, int timeoutMs = 10000) const;

    // While held, onFrame blocks (after recording its frame) until released.
    void hold();
    void release();
    // Waits until a render thread is blocked inside onFrame.
    bool waitUntilBlocked(int timeoutMs = 10000) const;

    void retire();
    int framesAfterRetired() const;

private:
    mutable QMutex m_mutex;
    QWaitCondition m_released;
    int m_renderMode;
    int m_frames = 0;
    FramePtr m_last;
    bool m_held = false;
    bool m_blocked = false;
    bool m_retired = false;
    int m_afterRetired = 0;
    QSize m_size;
    QSize m_shownSize;
};
