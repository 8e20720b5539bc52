#include "HYCpuVideoRender.h"

#include "HYLiveVideoFrame.h"

#include <QMutexLocker>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

#include <algorithm>

namespace {

constexpr int kRepaintIntervalMs = 50;
constexpr qreal kCornerRadius = 8.0;

} // namespace

HYCpuVideoRender::HYCpuVideoRender(QWidget* parent)
    : QWidget(parent), m_timerId(startTimer(kRepaintIntervalMs, Qt::CoarseTimer)), m_image(0, 0, QImage::Format_RGB888)
{
}

HYCpuVideoRender::~HYCpuVideoRender()
{
    killTimer(m_timerId);
}

int HYCpuVideoRender::getRenderMode()
{
    return RenderModeCpu;
}

void HYCpuVideoRender::onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame)
{
    if (!frame || frame->planes.isEmpty() || frame->strides.isEmpty() || frame->planes.at(0) == nullptr ||
        frame->width <= 0 || frame->height <= 0)
        return;
    QImage::Format format;
    int bytesPerPixel;
    switch (frame->pixelType) {
    case HYLiveVideoFrame::ARGB:
        format = QImage::Format_ARGB32;
        bytesPerPixel = 4;
        break;
    case HYLiveVideoFrame::RGB24:
        format = QImage::Format_RGB888;
        bytesPerPixel = 3;
        break;
    default: return;
    }
    const int stride = frame->strides.at(0);
    if (stride < frame->width * bytesPerPixel)
        return;
    // The frame's own stride: rows of an RGB24 frame need not be 32-bit aligned.
    const QImage wrapped(frame->planes.at(0), frame->width, frame->height, stride, format);
    QMutexLocker lock(&m_imageMutex);
    m_image = wrapped.copy();
}

void HYCpuVideoRender::clear()
{
    QMutexLocker lock(&m_imageMutex);
    m_image = QImage(0, 0, QImage::Format_RGB888);
}

QSize HYCpuVideoRender::getSize()
{
    return size();
}

void HYCpuVideoRender::setSize(const QSize& size)
{
    resize(size);
}

void HYCpuVideoRender::muteVideo(bool mute)
{
    QMutexLocker lock(&m_imageMutex);
    m_muted = mute;
}

void HYCpuVideoRender::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_timerId) {
        update();
        return;
    }
    QWidget::timerEvent(event);
}

void HYCpuVideoRender::paintEvent(QPaintEvent* /*event*/)
{
    QImage image;
    bool muted;
    {
        QMutexLocker lock(&m_imageMutex);
        image = m_image.copy();
        muted = m_muted;
    }

    QPainter painter(this);
    const int w = width();
    const int h = height();
    if (muted || image.width() == 0) {
        painter.setBrush(QBrush(QColor(0, 0, 0, 0)));
        painter.drawRect(0, 0, w, h);
        return;
    }

    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, w, h), kCornerRadius, kCornerRadius, Qt::AbsoluteSize);
    painter.setClipPath(rounded, Qt::ReplaceClip);

    const float scale = std::max(float(h) / float(image.height()), float(w) / float(image.width()));
    const int drawnWidth = int(float(image.width()) * scale);
    const int drawnHeight = int(float(image.height()) * scale);
    const QRect target(w / 2 - drawnWidth / 2, h / 2 - drawnHeight / 2, drawnWidth, drawnHeight);
    painter.drawImage(target, image, QRect(0, 0, image.width(), image.height()));
}
