#pragma once

#include "HYCpuVideoRender.h"
#include "IHYLiveVideoView.h"
#include "StageLinkExport.h"

#include <QMutex>
#include <QWidget>

#include <functional>

class QPainter;

// A video view that holds a CPU view or an OpenGL view as a child filling it, and forwards to it.
// An OpenGL child that cannot draw (no OpenGL 3.3 core context, a shader that does not compile, or
// shaders that do not link) is replaced by a CPU child for good; from then on getRenderMode reports
// the CPU view's mode.
//
// Threads: getRenderMode and onFrame come on a render thread; everything else on the main thread.
class STAGELINK_EXPORT HYVideoRender : public QWidget, public IHYLiveVideoView
{
    Q_OBJECT

public:
    HYVideoRender(QWidget* parent, bool useCpu);
    ~HYVideoRender() override;

    int getRenderMode() override;
    void onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame) override;
    void clear() override;
    // The child's size, which follows the widget's.
    QSize getSize() override;
    // Resizes this widget; the child follows.
    void setSize(const QSize& size) override;
    void muteVideo(bool mute) override;
    QSize getShownSize() override;

    // Replaces the OpenGL child with a CPU child. Main thread.
    void onGLInitFailed();

    // HYCpuVideoRender::setOverlayPainter of the CPU child (kept for one that replaces an OpenGL child);
    // an OpenGL child paints no overlay. Main thread.
    void setOverlayPainter(HYCpuVideoRender::OverlayPainter painter);
    HYCpuVideoRender::OverlayPainter overlayPainter() const { return m_overlayPainter; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void useCpuChild();

    // Guards the child pointers, so a frame being handed to the child finishes before the child
    // is replaced and none reaches the replaced one.
    QMutex m_childMutex;
    IHYLiveVideoView* m_child = nullptr;
    QWidget* m_childWidget = nullptr; // the same object as a widget; owned through Qt's parenting
    bool m_muted = false;
    HYCpuVideoRender::OverlayPainter m_overlayPainter; // main thread
};
