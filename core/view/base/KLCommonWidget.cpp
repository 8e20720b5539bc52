/*
 * Keeps four corner radii and, on request, masks the widget to the rounded shape from
 * KLCommonDialog::roundedMask; the empty paint handler leaves all drawing to child widgets.
 */
#include "KLCommonWidget.h"

#include "KLCommonDialog.h"

KLCommonWidget::KLCommonWidget(QWidget* parent) : QWidget(parent) {}

void KLCommonWidget::setRadius(int topLeft, int topRight, int bottomLeft, int bottomRight)
{
    m_radiusTopLeft = topLeft;
    m_radiusTopRight = topRight;
    m_radiusBottomLeft = bottomLeft;
    m_radiusBottomRight = bottomRight;
}

void KLCommonWidget::setRoundCorner()
{
    // The mask is cut for the current size(), so a resize after this call leaves the old mask in
    // place until setRoundCorner runs again.
    setMask(KLCommonDialog::roundedMask(size(), m_radiusTopLeft, m_radiusTopRight, m_radiusBottomLeft,
                                        m_radiusBottomRight));
}

void KLCommonWidget::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
}
