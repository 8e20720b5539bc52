#pragma once

#include "IHYLiveVideoView.h"
#include "StageLinkExport.h"

#include <QImage>
#include <QMutex>
#include <QRegion>
#include <QWidget>

#include <functional>

class QPainter;

// A video view painted with QPainter: the newest ARGB or RGB24 frame, scaled to fill the widget
// (aspect ratio kept, the overflow cut) inside a rounded rectangle of radius 8. Without a frame,
// or while muted, it is transparent. Looks for a new frame every 50 ms and repaints only when one
// came (or it was muted, unmuted or cleared) since the last look, so frames that come faster
// replace one another, only the newest is painted, and a still source costs no painting at all.
//
// The frame is shown without being copied: the view holds the render thread's frame itself, which
// nobody changes once it is handed on. While it shows a frame the view paints every pixel of the
// picture it covers and says so (Qt::WA_OpaquePaintEvent, set again with every change it shows,
// since a style sheet with a transparent background clears it, and a mask of that area), so a new
// frame repaints the view alone and not the widgets beneath it.
//
// Threads: onFrame comes on a render thread; everything else on the main thread.
class STAGELINK_EXPORT HYCpuVideoRender : public QWidget, public IHYLiveVideoView
{
    Q_OBJECT

public:
    explicit HYCpuVideoRender(QWidget* parent);
    ~HYCpuVideoRender() override;

    int getRenderMode() override;
    void onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame) override;
    void clear() override;
    QSize getSize() override;
    void setSize(const QSize& size) override;
    void muteVideo(bool mute) override;
    // Its own size (any thread): frames come scaled down to cover it where they are larger.
    QSize getShownSize() override;

    // Where the picture goes in a view of viewSize: the image scaled to cover the whole view, aspect
    // ratio kept, centred (its overflow lies outside the view).
    static QRect pictureRect(const QSize& viewSize, const QSize& imageSize);

    // Paints over every picture the view paints (not over the transparent view without one), in the
    // view's coordinates: what the owner shows over the video, drawn by the view from a picture of its
    // own instead of by widgets that would have to repaint with every frame. Null: nothing. Main thread;
    // the painter is called from the view's paint, once for each part of it (area, in the view's
    // coordinates), clipped to that part: whatever it draws outside area is lost.
    using OverlayPainter = std::function<void(QPainter& painter, const QRect& area)>;
    void setOverlayPainter(OverlayPainter painter);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The image to paint (null when there is none or the view is muted), and what the view says of
    // its painting follows it: opaque over the picture's area, or transparent.
    void followShownPicture();

    int m_timerId;
    QImage m_image;      // over the held frame's first plane, holding the frame while it lives
    QMutex m_imageMutex; // guards m_image, m_muted, m_changed and m_shownSize
    bool m_muted = false;
    bool m_changed = false; // something new to show since the last look
    QSize m_shownSize;      // the widget's size, for the render thread

    // Main thread: the area painted opaquely, for the image and view sizes it was made for.
    OverlayPainter m_overlayPainter;
    QRegion m_opaqueArea;
    QSize m_opaqueViewSize;
    QSize m_opaqueImageSize;
};
