#pragma once

#include "StageLinkExport.h"

#include <QSize>

#include <memory>

struct HYLiveVideoFrame;

// A view the engine draws one video source into (IHYLiveEngine::setupLocalVideo and
// setupRemoteVideo). Whoever creates a view deletes it through its own class, after detaching it.
class STAGELINK_EXPORT IHYLiveVideoView
{
public:
    enum RenderMode
    {
        RenderModeOpenGL = 0, // wants I420 frames
        RenderModeCpu = 1,    // wants ARGB frames
    };

    // Called on the render thread before each frame is converted.
    virtual int getRenderMode() = 0;
    // A frame to show, converted for the render mode (others are ignored). Called on the view's
    // render thread; must not call back into the engine.
    virtual void onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame) = 0;
    // Forget the frame shown.
    virtual void clear() = 0;
    // On the main thread.
    virtual QSize getSize() = 0;
    virtual void setSize(const QSize& size) = 0;
    // true shows no video (the frame is kept), false shows it again.
    virtual void muteVideo(bool mute) = 0;

protected:
    ~IHYLiveVideoView() = default;
};
