#pragma once

#include <QDialog>
#include <QPoint>
#include <QRegion>

// Base of the program's dialogs and top-level windows: optionally frameless with a translucent background,
// moved by dragging with the left mouse button (unless maximised), deaf to Escape and Enter, and painting
// its style-sheet background. Main thread only.
class KLCommonDialog : public QDialog
{
    Q_OBJECT
public:
    explicit KLCommonDialog(QWidget* parent);

    // Frameless + system-menu hint and a translucent background. With a parent the dialog becomes a child
    // widget drawn inside it; without one it stays a top-level window.
    void setFrameLess();
    void setRadius(int topLeft, int topRight, int bottomLeft, int bottomRight);

    // The widget rectangle with each corner cut along a quarter circle of its radius (0: square corner).
    static QRegion roundedMask(const QSize& size, int topLeft, int topRight, int bottomLeft, int bottomRight);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void dragTo(const QPoint& globalPos);

    bool m_dragging = false;
    QPoint m_lastPos; // global screen coordinates
    int m_radiusTopLeft = 0;
    int m_radiusTopRight = 0;
    int m_radiusBottomLeft = 0;
    int m_radiusBottomRight = 0;
};
