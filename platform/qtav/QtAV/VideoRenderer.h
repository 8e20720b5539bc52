#pragma once

#include "QtAV.h"
#include "QtAVExport.h"

#include <QtGlobal>

class QAbstractVideoSurface;
class QWidget;

namespace QtAV {

class AVPlayer;

// Where a player paints its pictures. The widget kind is a QWidget that draws each frame scaled to
// fit, proportions kept, on black. Deleting the renderer deletes its widget and the other way round (they
// are one object), so a parent widget that is destroyed takes the renderer with it; callers that share
// one renderer between views take the widget out of a view (setParent(nullptr)) before the view goes.
// The player a renderer is attached to lets go of it when it is destroyed. Main thread only.
class QTAV_EXPORT VideoRenderer
{
public:
    // A new renderer of the given kind, owned by the caller; null for a kind this library lacks.
    static VideoRenderer* create(VideoRendererId id);
    virtual ~VideoRenderer();

    // The widget to place into a layout; never null for the widget kind.
    virtual QWidget* widget() = 0;

protected:
    VideoRenderer();
    // Subclasses call this first in their destructor, while their surface still exists.
    void detachFromPlayer();

private:
    friend class AVPlayer;
    virtual QAbstractVideoSurface* videoSurface() = 0;
    // Paints black until the next frame arrives.
    virtual void clearDisplay() = 0;
    // The run ended: shows the last frame it presented from now on.
    virtual void settleDisplay() = 0;

    Q_DISABLE_COPY(VideoRenderer)
    AVPlayer* m_player = nullptr;
};

} // namespace QtAV
