#pragma once

#include <QWidget>

// Base of the participant tile: a plain widget that paints nothing of its own (its children paint
// themselves) and can cut its corners on request. Main thread only.
class KLCommonWidget : public QWidget
{
    Q_OBJECT
public:
    explicit KLCommonWidget(QWidget* parent);

    void setRadius(int topLeft, int topRight, int bottomLeft, int bottomRight);
    // Sets the corner mask of the stored radii.
    void setRoundCorner();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_radiusTopLeft = 0;
    int m_radiusTopRight = 0;
    int m_radiusBottomLeft = 0;
    int m_radiusBottomRight = 0;
};
