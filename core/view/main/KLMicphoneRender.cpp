/*
 * Paints a microphone level as a row of bars on an 8-px pitch. setLevel stores the level and
 * schedules a repaint, and paintEvent turns the width and level into a count of lit bars, drawing
 * those first in purple and the rest in grey.
 */
#include "KLMicphoneRender.h"

#include <QPainter>

KLMicphoneRender::KLMicphoneRender(QWidget* parent) : QWidget(parent)
{
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

void KLMicphoneRender::setLevel(double level)
{
    m_level = level;
    update();
}

void KLMicphoneRender::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int w = width();
    const int h = height();
    // Each bar takes 8 px. For example, a 100-px width gives 12 bars, and a level of 0.55 gives
    // 6.6, which truncates to 6 lit bars.
    const int count = w / 8;
    // Clamped before the conversion, so a level far out of range cannot overflow the integer.
    const double lit = qBound(0.0, count * m_level, static_cast<double>(count));
    const int litBars = static_cast<int>(lit);

    auto drawBar = [&painter, h](int i) {
        // Bar i covers x = 8i+1 to 8i+4. Its two outer columns are one pixel shorter at each end,
        // which rounds the bar.
        const int b = 8 * i + 4;
        painter.drawLine(b - 3, 1, b - 3, h - 1);
        painter.drawLine(b - 2, 0, b - 2, h);
        painter.drawLine(b - 1, 0, b - 1, h);
        painter.drawLine(b, 1, b, h - 1);
    };
    painter.setPen(QPen(QColor(171, 122, 255), 1));
    for (int i = 0; i < litBars; ++i)
        drawBar(i);
    painter.setPen(QPen(QColor(233, 233, 233), 1));
    for (int i = litBars; i < count; ++i)
        drawBar(i);
}
