/*
 * Base of the renderers: create makes the widget kind, and detachFromPlayer unlinks a renderer
 * from its player.
 */
#include "QtAV/VideoRenderer.h"

#include "WidgetRenderer.h"

#include "QtAV/AVPlayer.h"

namespace QtAV {

VideoRenderer::VideoRenderer() = default;

VideoRenderer::~VideoRenderer()
{
    detachFromPlayer();
}

VideoRenderer* VideoRenderer::create(VideoRendererId id)
{
    switch (id) {
    case VideoRendererId_Widget: return new WidgetRenderer;
    }
    return nullptr;
}

void VideoRenderer::detachFromPlayer()
{
    if (AVPlayer* player = m_player) {
        // Cleared before notifying, so a detach reached again during rendererDestroyed finds
        // nothing to do.
        m_player = nullptr;
        player->rendererDestroyed(this);
    }
}

} // namespace QtAV
