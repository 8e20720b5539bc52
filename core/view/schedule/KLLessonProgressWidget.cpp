/*
 * Paints a bar from the left edge whose width is the stored fraction of the widget's width;
 * setting the fraction only schedules a repaint.
 */
#include "KLLessonProgressWidget.h"

#include <QPainter>

KLLessonProgressWidget::KLLessonProgressWidget(QWidget* parent) : QWidget(parent) {}

void KLLessonProgressWidget::setProgress(float value)
{
    progress = value;
    update();
}

void KLLessonProgressWidget::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    const QColor colour(110, 96, 168, 153);
    painter.setPen(colour);
    painter.setBrush(colour);
    // With width 200 and progress 0.5 it fills 100 pixels; the int cast truncates any remainder.
    painter.drawRect(0, 0, int(width() * progress), height());
}
