#include "FrameSurface.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QVideoFrame>

FrameSurface::FrameSurface(QObject* parent) : QAbstractVideoSurface(parent) {}

FrameSurface::~FrameSurface() = default;

QList<QVideoFrame::PixelFormat> FrameSurface::supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const
{
    if (type != QAbstractVideoBuffer::NoHandle)
        return {};
    // Formats QVideoFrame::image() converts; RGB first so the pipeline converts for us when it can.
    return {QVideoFrame::Format_RGB32,  QVideoFrame::Format_ARGB32,  QVideoFrame::Format_ARGB32_Premultiplied,
            QVideoFrame::Format_BGR32,  QVideoFrame::Format_BGRA32,  QVideoFrame::Format_RGB24,
            QVideoFrame::Format_RGB565, QVideoFrame::Format_YUV420P, QVideoFrame::Format_YV12,
            QVideoFrame::Format_NV12,   QVideoFrame::Format_NV21,    QVideoFrame::Format_UYVY,
            QVideoFrame::Format_YUYV};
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
