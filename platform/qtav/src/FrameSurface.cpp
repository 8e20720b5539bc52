#include "FrameSurface.h"

#include "ImageFrameFormats.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QVideoFrame>

FrameSurface::FrameSurface(QObject* parent) : QAbstractVideoSurface(parent) {}

FrameSurface::~FrameSurface() = default;

QList<QVideoFrame::PixelFormat> FrameSurface::supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const
{
    return imageFrameFormats(type);
}

bool FrameSurface::present(const QVideoFrame& frame)
{
    if (!frame.isValid())
        return true;
    // image() maps the frame, converts it and returns its own copy, so the pipeline may reuse its buffer.
    QImage image = frame.image();
    if (image.isNull())
        return true;
    {
        QMutexLocker lock(&m_mutex);
        m_latest = std::move(image);
    }
    if (!m_notifyPending.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_notifyPending = false;
                emit frameArrived();
            },
            Qt::QueuedConnection);
    }
    return true;
}

QImage FrameSurface::latest() const
{
    QMutexLocker lock(&m_mutex);
    return m_latest;
}

void FrameSurface::clear()
{
    QMutexLocker lock(&m_mutex);
    m_latest = QImage();
}
