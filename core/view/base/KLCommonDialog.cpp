/*
 * A dialog that ignores every key, is dragged with the left mouse button unless maximized, and has
 * its corners rounded by a window mask. The mask is rebuilt from the four radii whenever the
 * dialog is painted, so it follows both resizes and setRadius().
 */
#include "KLCommonDialog.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>

KLCommonDialog::KLCommonDialog(QWidget* parent) : QDialog(parent, Qt::WindowFlags()) {}

void KLCommonDialog::setFrameLess()
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

// These values are only stored here; the mask they shape is applied at the next paint.
void KLCommonDialog::setRadius(int topLeft, int topRight, int bottomLeft, int bottomRight)
{
    m_radiusTopLeft = topLeft;
    m_radiusTopRight = topRight;
    m_radiusBottomLeft = bottomLeft;
    m_radiusBottomRight = bottomRight;
}

// Each corner with a radius above zero loses the part of its radius-sized square that lies outside
// an ellipse twice that size. With topLeft 8, the square is 0,0 to 8,8 and the circle has radius 8
// around (8,8), so only the pixels nearest the very corner go. A radius of zero or less leaves its
// corner square.
QRegion KLCommonDialog::roundedMask(const QSize& size, int topLeft, int topRight, int bottomLeft, int bottomRight)
{
    const int w = size.width();
    const int h = size.height();
    QRegion mask(0, 0, w, h);
    auto cut = [&mask](const QRect& square, const QRect& ellipse) {
        mask -= QRegion(square).subtracted(QRegion(ellipse, QRegion::Ellipse));
    };
    if (topLeft > 0)
        cut(QRect(0, 0, topLeft, topLeft), QRect(0, 0, 2 * topLeft, 2 * topLeft));
    if (topRight > 0)
        cut(QRect(w - topRight, 0, topRight, topRight), QRect(w - 2 * topRight, 0, 2 * topRight, 2 * topRight));
    if (bottomRight > 0)
        cut(QRect(w - bottomRight, h - bottomRight, bottomRight, bottomRight),
            QRect(w - 2 * bottomRight, h - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight));
    if (bottomLeft > 0)
        cut(QRect(0, h - bottomLeft, bottomLeft, bottomLeft),
            QRect(0, h - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft));
    return mask;
}

void KLCommonDialog::keyPressEvent(QKeyEvent* event)
{
    // Swallowed: Escape must not reject the dialog and Enter must not press its default button.
    Q_UNUSED(event)
}

void KLCommonDialog::mousePressEvent(QMouseEvent* event)
{
    if (isMaximized() || event->button() != Qt::LeftButton)
        return;
    m_dragging = true;
    m_lastPos = event->screenPos().toPoint();
    event->accept();
}

// The dialog moves by the pointer's change since the last event, so the drag builds up step by
// step: from (100,100) to (105,98), it moves 5 right and 2 up.
void KLCommonDialog::dragTo(const QPoint& globalPos)
{
    move(pos() + (globalPos - m_lastPos));
    m_lastPos = globalPos;
}

void KLCommonDialog::mouseMoveEvent(QMouseEvent* event)
{
    if (!isMaximized() && m_dragging)
        dragTo(event->screenPos().toPoint());
}

void KLCommonDialog::mouseReleaseEvent(QMouseEvent* event)
{
    if (isMaximized())
        return;
    if (m_dragging)
        dragTo(event->screenPos().toPoint());
    m_dragging = false;
}

void KLCommonDialog::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    const QRegion mask =
        roundedMask(size(), m_radiusTopLeft, m_radiusTopRight, m_radiusBottomLeft, m_radiusBottomRight);
    // The mask is compared first, so it is set again only when the size or the radii have changed.
    if (mask != this->mask())
        setMask(mask);
}
