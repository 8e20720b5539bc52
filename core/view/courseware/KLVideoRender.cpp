/*
 * Stores each picture from onFrame without painting it; only the 50 ms timer calls update(), and
 * each paint fills the widget grey before stretching the stored picture over it.
 */
#include "KLVideoRender.h"

#include <QPainter>
#include <QTimerEvent>

KLVideoRender::KLVideoRender(QWidget* parent) : QWidget(parent)
{
    timerId = startTimer(50);
}

KLVideoRender::~KLVideoRender()
{
    killTimer(timerId);
}

void KLVideoRender::onFrame(QImage img)
{
    frame = img;
}

void KLVideoRender::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == timerId)
        update();
    else
        QWidget::timerEvent(event);
}

void KLVideoRender::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setBrush(QColor(49, 49, 49));
    painter.drawRect(rect());
    // Until the first picture arrives, only the grey ground is drawn.
    if (!frame.isNull())
        painter.drawImage(rect(), frame, frame.rect());
}
