/*
 * Paints the strip on every update. A light rounded track covers the whole widget. When progress
 * is above zero, a blue rounded bar is drawn over it, as wide as the widget width times the
 * progress capped at 1.
 */
#include "KLMaterialItemProgress.h"

#include <QPainter>

#include <algorithm>

KLMaterialItemProgress::KLMaterialItemProgress(QWidget* parent) : QWidget(parent) {}

KLMaterialItemProgress::~KLMaterialItemProgress() = default;

void KLMaterialItemProgress::setProgress(float progress)
{
    m_progress = progress;
    update();
}

void KLMaterialItemProgress::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor track(210, 225, 240);
    painter.setBrush(track);
    painter.setPen(track);
    painter.drawRoundedRect(QRectF(0, 0, width(), height()), 6.0, 6.0);
    if (m_progress > 0.0f) {
        const QColor fill(0x12, 0x96, 0xdb);
        painter.setBrush(fill);
        painter.setPen(fill);
        // Past 1 the fill is clipped at the edge anyway; capping keeps the conversion to int defined.
        const float fraction = std::min(m_progress, 1.0f);
        // For example a width of 150 at 0.5 fills 75 pixels; the product is truncated toward zero.
        const int filled = static_cast<int>(static_cast<float>(width()) * fraction);
        painter.drawRoundedRect(QRectF(0, 0, filled, height()), 6.0, 6.0);
    }
}
