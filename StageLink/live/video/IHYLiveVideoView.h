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
    // The size the view shows its pictures in, scaled to cover it, or an empty size when it takes frames
    // of any size as they are. A render thread converting for the view may then scale a larger frame down
    // to the size it is shown at, at a fraction of what scaling it while painting costs. Called on the
    // render thread before each frame is converted.
    virtual QSize getShownSize() { return QSize(); }

protected:
    ~IHYLiveVideoView() = default;
};
