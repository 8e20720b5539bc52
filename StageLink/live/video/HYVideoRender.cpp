/*
 * Keeps one child view, OpenGL or CPU, sized to this widget, and forwards the view calls to it.
 * After construction the child pointers change only under m_childMutex, which the render thread's
 * calls take too, so swapping an OpenGL child for a CPU one falls between two forwarded calls. The
 * mute state and the overlay painter are remembered here so a replacement child starts with them.
 */
#include "HYVideoRender.h"

#include "HYCpuVideoRender.h"
#include "HYOpenGLVideoRender.h"

#include <QMutexLocker>
#include <QResizeEvent>

HYVideoRender::HYVideoRender(QWidget* parent, bool useCpu) : QWidget(parent)
{
    if (useCpu) {
        useCpuChild();
        return;
    }
    auto* gl = new HYOpenGLVideoRender(this);
    m_child = gl;
    m_childWidget = gl;
    connect(gl, &HYOpenGLVideoRender::onGLInitFailed, this, &HYVideoRender::onGLInitFailed);
    gl->resize(size());
    // Without a context the OpenGL view would never be set up, and so never report its failure.
    if (!HYOpenGLVideoRender::isSupported())
        onGLInitFailed();
}

HYVideoRender::~HYVideoRender() = default;

void HYVideoRender::useCpuChild()
{
    auto* cpu = new HYCpuVideoRender(this);
    cpu->resize(size());
    cpu->setOverlayPainter(m_overlayPainter);
    // Shown explicitly: a child created after its parent is visible stays hidden otherwise.
    cpu->show();
    QMutexLocker lock(&m_childMutex);
    // Under the lock, before the pointer changes, so the render thread reaches the new child only
    // once it is muted as this view is.
    cpu->muteVideo(m_muted);
    m_child = cpu;
    m_childWidget = cpu;
}

void HYVideoRender::onGLInitFailed()
{
    QWidget* old = nullptr;
    {
        QMutexLocker lock(&m_childMutex);
        // Only an OpenGL child is replaced: a later report, with a CPU child already in place,
        // does nothing.
        if (qobject_cast<HYOpenGLVideoRender*>(m_childWidget) == nullptr)
            return;
        old = m_childWidget;
    }
    useCpuChild();
    // Not deleted at once: this may run inside the old child's own set-up.
    old->hide();
    old->deleteLater();
}

void HYVideoRender::setOverlayPainter(HYCpuVideoRender::OverlayPainter painter)
{
    // Kept even with an OpenGL child, for the CPU child that may replace it.
    m_overlayPainter = std::move(painter);
    QWidget* child;
    {
        QMutexLocker lock(&m_childMutex);
        child = m_childWidget;
    }
    if (auto* cpu = qobject_cast<HYCpuVideoRender*>(child))
        cpu->setOverlayPainter(m_overlayPainter);
}

int HYVideoRender::getRenderMode()
{
    QMutexLocker lock(&m_childMutex);
    return m_child->getRenderMode();
}

void HYVideoRender::onFrame(const std::shared_ptr<HYLiveVideoFrame>& frame)
{
    QMutexLocker lock(&m_childMutex);
    m_child->onFrame(frame);
}

void HYVideoRender::clear()
{
    QMutexLocker lock(&m_childMutex);
    m_child->clear();
}

QSize HYVideoRender::getSize()
{
    QMutexLocker lock(&m_childMutex);
    return m_child->getSize();
}

void HYVideoRender::setSize(const QSize& size)
{
    resize(size);
}

QSize HYVideoRender::getShownSize()
{
    QMutexLocker lock(&m_childMutex);
    return m_child->getShownSize();
}

void HYVideoRender::muteVideo(bool mute)
{
    QMutexLocker lock(&m_childMutex);
    m_muted = mute;
    m_child->muteVideo(mute);
}

void HYVideoRender::resizeEvent(QResizeEvent* event)
{
    // The lock covers only reading the pointer; the child resizes with it released.
    QWidget* child;
    {
        QMutexLocker lock(&m_childMutex);
        child = m_childWidget;
    }
    child->resize(event->size());
    QWidget::resizeEvent(event);
}
