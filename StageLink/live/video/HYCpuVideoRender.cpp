#include "HYCpuVideoRender.h"

#include "HYLiveVideoFrame.h"

#include <QMutexLocker>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

namespace {

constexpr int kRepaintIntervalMs = 50;
constexpr qreal kCornerRadius = 8.0;

QPainterPath roundedOutline(const QSize& size)
{
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, size.width(), size.height()), kCornerRadius, kCornerRadius, Qt::AbsoluteSize);
    return rounded;
}

// The cleanup of an image over a frame's plane: the image held the frame.
void releaseFrame(void* frame)
{
    delete static_cast<std::shared_ptr<HYLiveVideoFrame>*>(frame);
}

// The pixels that painting picture inside the rounded outline of a view of viewSize covers, exactly
// as the painter decides them (the outline is clipped without antialiasing), in bands of rows.
QRegion coveredPixels(const QSize& viewSize, const QRect& picture)
{
    QImage coverage(viewSize, QImage::Format_ARGB32_Premultiplied);
    coverage.fill(Qt::transparent);
    {
        QPainter painter(&coverage);
        painter.setClipPath(roundedOutline(viewSize), Qt::ReplaceClip);
        painter.fillRect(picture, Qt::black);
    }
    QRegion region;
    QVector<QPair<int, int>> band;
    int bandTop = 0;
    auto closeBand = [&](int bottom) {
        for (const auto& span : qAsConst(band))
            region += QRect(span.first, bandTop, span.second - span.first, bottom - bandTop);
    };
    QVector<QPair<int, int>> spans;
    for (int y = 0; y < coverage.height(); ++y) {
        spans.clear();
        const auto* row = reinterpret_cast<const QRgb*>(coverage.constScanLine(y));
        for (int x = 0; x < coverage.width();) {
            if (qAlpha(row[x]) == 0) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < coverage.width() && qAlpha(row[x]) != 0)
                ++x;
            spans.append({start, x});
        }
        if (spans != band) {
            closeBand(y);
            band = spans;
            bandTop = y;
        }
    }
    closeBand(coverage.height());
    return region;
}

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
        // A video frame is opaque: every conversion to ARGB writes 0xff into each alpha byte. Taken as
        // RGB32 (the same bytes, the alpha byte left unread) it is drawn and scaled without the per-pixel
        // premultiplication an ARGB32 image costs, two to three times faster.
        format = QImage::Format_RGB32;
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
    // Read-only over the frame's own plane and stride (rows of an RGB24 frame need not be 32-bit
    // aligned); the image keeps the frame alive as long as any copy of it lives, a paint in progress
    // included.
    auto* held = new std::shared_ptr<HYLiveVideoFrame>(frame);
    QImage wrapped(static_cast<const uchar*>(frame->planes.at(0)), frame->width, frame->height, stride, format,
                   &releaseFrame, held);
    if (wrapped.isNull()) {
        delete held;
        return;
    }
    {
        QMutexLocker lock(&m_imageMutex);
        std::swap(m_image, wrapped);
        m_changed = true;
    }
    // The frame shown before goes here, outside the lock.
}

void HYCpuVideoRender::clear()
{
    QImage previous(0, 0, QImage::Format_RGB888);
    {
        QMutexLocker lock(&m_imageMutex);
        std::swap(m_image, previous);
        m_changed = true;
    }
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
    if (m_muted != mute) {
        m_muted = mute;
        m_changed = true;
    }
}

QRect HYCpuVideoRender::pictureRect(const QSize& viewSize, const QSize& imageSize)
{
    const int w = viewSize.width();
    const int h = viewSize.height();
    if (imageSize.isEmpty())
        return QRect();
    const float scale = std::max(float(h) / float(imageSize.height()), float(w) / float(imageSize.width()));
    const int drawnWidth = int(float(imageSize.width()) * scale);
    const int drawnHeight = int(float(imageSize.height()) * scale);
    return QRect(w / 2 - drawnWidth / 2, h / 2 - drawnHeight / 2, drawnWidth, drawnHeight);
}

void HYCpuVideoRender::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    {
        QMutexLocker lock(&m_imageMutex);
        m_shownSize = size();
    }
    followShownPicture();
}

QSize HYCpuVideoRender::getShownSize()
{
    QMutexLocker lock(&m_imageMutex);
    return m_shownSize;
}

void HYCpuVideoRender::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timerId) {
        QWidget::timerEvent(event);
        return;
    }
    bool changed;
    {
        QMutexLocker lock(&m_imageMutex);
        changed = m_changed;
        m_changed = false;
    }
    if (!changed)
        return;
    followShownPicture();
    update();
}

void HYCpuVideoRender::followShownPicture()
{
    QSize imageSize;
    {
        QMutexLocker lock(&m_imageMutex);
        if (!m_muted)
            imageSize = m_image.size();
    }
    const QRect picture = pictureRect(size(), imageSize);
    if (picture.isEmpty() || size().isEmpty()) {
        if (!m_opaqueArea.isEmpty()) {
            m_opaqueArea = QRegion();
            setAttribute(Qt::WA_OpaquePaintEvent, false);
            clearMask();
        }
        return;
    }
    if (m_opaqueArea.isEmpty() || m_opaqueViewSize != size() || m_opaqueImageSize != imageSize) {
        m_opaqueArea = coveredPixels(size(), picture);
        m_opaqueViewSize = size();
        m_opaqueImageSize = imageSize;
        if (m_opaqueArea.isEmpty()) {
            setAttribute(Qt::WA_OpaquePaintEvent, false);
            clearMask();
            return;
        }
        // Outside it (the rounded corners, and whatever the picture leaves uncovered) the widgets
        // beneath paint, as through a transparent view.
        setMask(m_opaqueArea);
    }
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void HYCpuVideoRender::paintEvent(QPaintEvent* event)
{
    QImage image;
    bool muted;
    {
        // A second reference to the same pixels, not a copy.
        QMutexLocker lock(&m_imageMutex);
        image = m_image;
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
    const QRect target = pictureRect(size(), image.size());
    const QRect source(QPoint(), image.size());
    if (m_opaqueArea.isEmpty() || m_opaqueViewSize != size() || m_opaqueImageSize != image.size()) {
        // Without the mask of the opaque area (a paint before the view has looked at this image, or a
        // render elsewhere) the outline clips.
        painter.setClipPath(roundedOutline(size()), Qt::ReplaceClip);
        painter.drawImage(target, image, source);
        if (m_overlayPainter)
            m_overlayPainter(painter, rect());
        return;
    }
    // The area to paint lies within the mask, whose rounded corners make it a stack of rectangles. Clipped
    // to one rectangle at a time the painter copies the picture's rows as they are and blends what lies
    // over them in one pass per row; clipped to the whole shape (as the paint's own region clips when no
    // rectangle is set) it would send every pixel through its general path, many times slower.
    const QRegion area = event->region();
    for (const QRect& band : area) {
        painter.setClipRect(band, Qt::ReplaceClip);
        painter.drawImage(target, image, source);
        if (m_overlayPainter)
            m_overlayPainter(painter, band);
    }
}

void HYCpuVideoRender::setOverlayPainter(OverlayPainter painter)
{
    m_overlayPainter = std::move(painter);
    update();
}
