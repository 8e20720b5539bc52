#pragma once

#include "KLPaintShape.h"
#include "KLPaintShapeType.h"

#include <QColor>
#include <QRect>
#include <QSize>
#include <QWidget>

class KLCoursewareCanvas;

// The drawing layer over the courseware page: hosts one canvas of its own size, paints the canvas's
// page image stretched over itself under a faint tint, and relays the canvas's finished shapes.
// With config.ini's CoreMode exactly "TRUE" it is a frameless translucent tool window placed over the
// page on screen; otherwise an ordinary child of the pane's content area.
//
// GUI thread only. Owns its canvas (a child widget).
class KLCoursewarePaintView : public QWidget
{
    Q_OBJECT
public:
    explicit KLCoursewarePaintView(QWidget* parent = nullptr);
    ~KLCoursewarePaintView() override;

    // Forwarded to the canvas (see KLCoursewareCanvas).
    void setCurType(const KLPaintShapeType& type);
    void setActive(bool active);
    void clearPaint();
    void clearPage(int pageId);
    void onPageInfo(int page);
    void setColor(QColor color);
    void thick(int thicknessPx);
    bool addShape(KLPaintShape shape);
    bool addShapeToPage(int pageId, KLPaintShape shape);

    KLCoursewareCanvas* canvas() const { return m_canvas; }

    // True when config.ini's CoreMode is exactly "TRUE"; read on every call.
    static bool coreModeOn();

    // Where the layer goes in contentWidget: the page view's size divided by the device pixel ratio
    // (rounded) while the page view is visible, else the content size; centred in the content.
    static QRect layerGeometry(const QSize& contentSize, bool pageViewVisible, const QSize& pageViewSize,
                               qreal devicePixelRatio);
    // Sizes and places the layer over pageView (or over contentWidget while pageView is hidden or
    // null); under CoreMode at the screen position of that widget. The pane calls it when it is resized,
    // when the page view is shown or hidden, and when the layer opens or closes.
    void resizePaintView(QWidget* contentWidget, QWidget* pageView);

signals:
    void onCanvasShape(KLPaintShape shape);

public slots:
    void onRenderContentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void syncCanvasSize();

    KLCoursewareCanvas* m_canvas = nullptr;
};
