#include "FrameSurface.h"

#include "ImageFrameFormats.h"
#include "QtAVStandInSeam.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <utility>

FrameSurface::FrameSurface(QObject* parent) : QAbstractVideoSurface(parent)
{
    m_converter.reset(QThread::create([this] { convertFrames(); }));
    m_converter->setObjectName(QStringLiteral("FrameSurface converter"));
    m_converter->start();
}

FrameSurface::~FrameSurface()
{
    {
        QMutexLocker lock(&m_mutex);
        m_quit = true;
        m_wake.wakeAll();
    }
    m_converter->wait();
    // A frameArrived() still queued goes with this object.
}

QList<QVideoFrame::PixelFormat> FrameSurface::supportedPixelFormats(QAbstractVideoBuffer::HandleType type) const
{
    return imageFrameFormats(type);
}

bool FrameSurface::present(const QVideoFrame& frame)
{
    if (!frame.isValid())
        return true;
    QMutexLocker lock(&m_mutex);
    // A frame the converter has not taken yet is replaced: only the latest is worth showing.
    m_pending = frame;
    m_wake.wakeOne();
    return true;
}

void FrameSurface::convertFrames()
{
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (!m_quit && !m_pending.isValid())
            m_wake.wait(&m_mutex);
        if (m_quit)
            return;
        convertPending(&lock);
    }
}

void FrameSurface::convertPending(QMutexLocker* lock)
{
    QVideoFrame frame = std::exchange(m_pending, QVideoFrame());
    const quint64 generation = m_generation;
    m_converting = true;
    lock->unlock();
    if (const int delayMs = QtAVStandInSeam::frameImageDelayMs(); delayMs > 0)
        QThread::msleep(static_cast<unsigned long>(delayMs));
    // image() maps the frame, converts it and returns its own copy; the buffer goes back to the pipeline
    // as soon as the frame is released.
    QImage image = frame.image();
    frame = QVideoFrame();
    lock->relock();
    m_converting = false;
    m_converted.wakeAll();
    if (image.isNull() || generation != m_generation)
        return;
    m_latest = std::move(image);
    notifyArrived();
}

void FrameSurface::notifyArrived()
{
    if (m_notifyPending.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_notifyPending = false;
            emit frameArrived();
        },
        Qt::QueuedConnection);
}

void FrameSurface::settle()
{
    QMutexLocker lock(&m_mutex);
    while (m_converting)
        m_converted.wait(&m_mutex);
    if (m_pending.isValid())
        convertPending(&lock);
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
    m_pending = QVideoFrame();
    ++m_generation;
}
