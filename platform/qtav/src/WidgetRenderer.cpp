/*
 * A widget that paints the latest frame held by its FrameSurface. Each arriving frame schedules a
 * repaint, and paintEvent fills black, then draws the frame scaled to fit and centred. The player
 * feeds frames through videoSurface, and clearDisplay and settleDisplay change what the surface
 * holds before repainting.
 */
#include "WidgetRenderer.h"

#include "FrameSurface.h"

#include <QPainter>

WidgetRenderer::WidgetRenderer() : m_surface(new FrameSurface(this))
{
    // Opaque painting holds because paintEvent fills every pixel black before drawing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    connect(m_surface, &FrameSurface::frameArrived, this, qOverload<>(&QWidget::update));
}

WidgetRenderer::~WidgetRenderer()
{
    // The player must stop feeding the surface before it goes with this widget.
    detachFromPlayer();
}

QImage WidgetRenderer::currentFrame() const
{
    return m_surface->latest();
}

void WidgetRenderer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage frame = m_surface->latest();
    if (frame.isNull())
        return;
    const QSize fitted = frame.size().scaled(size(), Qt::KeepAspectRatio);
    // Example: a 1920x1080 frame in a 400x400 widget fits as 400x225, placed at (0, 87).
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, frame);
}

QAbstractVideoSurface* WidgetRenderer::videoSurface()
{
    return m_surface;
}

void WidgetRenderer::clearDisplay()
{
    m_surface->clear();
    update();
}

void WidgetRenderer::settleDisplay()
{
    m_surface->settle();
    update();
}
