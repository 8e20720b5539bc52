#pragma once

#include "IHYLiveVideoView.h"
#include "StageLinkExport.h"

#include <QImage>
#include <QMutex>
#include <QWidget>

// A video view painted with QPainter: the newest ARGB or RGB24 frame, scaled to fill the widget
// (aspect ratio kept, the overflow cut) inside a rounded rectangle of radius 8. Without a frame,
// or while muted, it is transparent. Repaints every 50 ms, so frames that come faster replace one
// another and only the newest is painted.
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

protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int m_timerId;
    QImage m_image;
    QMutex m_imageMutex; // guards m_image and m_muted
    bool m_muted = false;
};
