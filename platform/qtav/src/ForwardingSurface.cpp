#include "ForwardingSurface.h"

#include "ImageFrameFormats.h"

#include <QThread>
#include <QVideoSurfaceFormat>

ForwardingSurface::ForwardingSurface(QObject* parent) : QAbstractVideoSurface(parent) {}

ForwardingSurface::~ForwardingSurface() = default;

void ForwardingSurface::setTarget(QAbstractVideoSurface* target)
{
    if (target == m_target)
        return;
    if (m_target && m_target->isActive())
        m_target->stop();
    m_target = target;
    if (m_target && isActive())
        m_target->start(surfaceFormat());
}

QList<QVideoFrame::PixelFormat> ForwardingSurface::supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const
{
    return imageFrameFormats(type);
}

bool ForwardingSurface::start(const QVideoSurfaceFormat& format)
{
    if (!QAbstractVideoSurface::start(format))
        return false;
    if (m_target) {
        if (m_target->isActive())
            m_target->stop();
        m_target->start(format);
    }
    return true;
}

void ForwardingSurface::stop()
{
    // The target keeps what it shows: the player decides when a picture is cleared.
    if (m_target && m_target->isActive())
        m_target->stop();
    QAbstractVideoSurface::stop();
}

bool ForwardingSurface::present(const QVideoFrame& frame)
{
    // Qt's GStreamer sink hands frames over on the surface's own thread; the target pointer relies on it.
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_target && m_target->isActive())
        m_target->present(frame);
    return true;
}
