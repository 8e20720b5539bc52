#pragma once

#include "KLPaintShape.h"
#include "KLPaintShapeType.h"

#include <QColor>
#include <QCursor>
#include <QImage>
#include <QMap>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QVector>
#include <QWidget>

#include <memory>

class QLineEdit;
class QPainter;

// The surface on which the classroom draws over the courseware page. It keeps the finished shapes of
// every page, rasterises those of the page on display into one transparent image (getRenderImage) that
// the drawing layer paints, and, while active, lets the local user draw pen strokes with the mouse and
// type texts in an inline editor.
//
// Shapes are kept per page in coordinates relative to the canvas size at the time they were added, and
// are rasterised again at the current size after a resize or a page switch, so every shape stays where
// it was drawn on the page. Shapes beyond KLPaintShape's limits, or beyond what their page may keep,
// are dropped (logged once); points outside the canvas are clamped onto its edge.
//
// GUI thread only. Owns the page image, the pen cursor and the text editor (a child widget).
class KLCoursewareCanvas : public QWidget
{
    Q_OBJECT
public:
    // What one page keeps at most: its shapes' points plus their texts' characters (ten of the longest
    // strokes). A shape that would take a page beyond it is dropped, local or received alike, so a
    // member holding the drawing right cannot grow every member's memory without end.
    static constexpr int kMaxPageWeight = 10 * KLPaintShape::MaxStrokePoints;

    explicit KLCoursewareCanvas(QWidget* parent = nullptr);
    ~KLCoursewareCanvas() override;

    // Paints a received shape and stores it under the page on display (its page field is not read).
    // False when the shape was dropped for its size or its page is full.
    bool addShape(KLPaintShape shape);
    // Stores a received shape under pageId; painted at once only when pageId is on display.
    bool addShapeToPage(int pageId, KLPaintShape shape);

    // Active: the mouse draws and the pen cursor shows. Turning inactive commits an open text editor.
    void setActive(bool active);
    bool isActive() const { return m_active; }
    // Kind made by the next mouse press; commits an open text editor.
    void setCurType(const KLPaintShapeType& type);
    KLPaintShapeType curType() const { return m_curType; }
    // Colour of new shapes; commits an open text editor in the new colour.
    void setCurColor(const QColor& color);
    QColor curColor() const { return m_curColor; }
    // Width of new pen strokes in pixels (4 unless changed).
    void setThick(int thicknessPx);

    // Empties the page on display: drops the image and an open editor (uncommitted, unannounced).
    void clearPaint();
    // Empties pageId; the same as clearPaint when pageId is on display.
    void clearPage(int pageId);

    // Switches the page on display (commits an open editor onto the old page first); -1 before any.
    void onPageInfo(int page);
    int currentPage() const { return m_curPage; }

    // The image of the page on display, or null when it has none; owned by the canvas.
    const QImage* getRenderImage() const { return m_image.get(); }

    // The stored shapes of a page, their points at the current canvas size, in the order added.
    QVector<KLPaintShape> pageShapes(int pageId) const;
    // The open text editor, or null.
    QLineEdit* textEditor() const;

signals:
    // The page image changed or was dropped.
    void onCanvasUpdated();
    // A shape finished by the local user (a released stroke or a committed text); never for addShape.
    void onCanvasShape(KLPaintShape shape);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // A stored shape: the record plus its points as fractions of the canvas size.
    struct StoredShape
    {
        KLPaintShape shape;
        QVector<QPointF> relative;
    };

    bool acceptSize(const KLPaintShape& shape);
    StoredShape toStored(const KLPaintShape& shape) const;
    KLPaintShape toPixels(const StoredShape& stored) const;
    QPoint clampToCanvas(const QPoint& point) const;
    QPoint eventPoint(const QMouseEvent* event) const;

    // Points plus characters: what a shape costs its page.
    static int weightOf(const KLPaintShape& shape);
    // Appends the shape to pageId's list unless that would take the page beyond kMaxPageWeight.
    bool storeShape(int pageId, const KLPaintShape& shape);
    bool storeAndPaint(int pageId, const KLPaintShape& shape);
    void finishStroke();
    void repaintPage();
    void rasterisePage();
    void paintOnPage(const KLPaintShape& shape);
    void paintToImage(const KLPaintShape& shape);
    static void paintShape(QPainter* painter, const KLPaintShape& shape);

    void addTextInput(const QPoint& pos);
    void removeTextInput();
    void dropTextInput();
    QRect getRenderRect() const;
    void onTextChanged(const QString& text);

    std::unique_ptr<QImage> m_image;
    QCursor m_penCursor;
    QPointer<QLineEdit> m_textEdit;
    KLPaintShape m_curStroke;
    KLPaintShapeType m_curType = KLPaintShapePen;
    QColor m_curColor;
    int m_curThick = KLPaintShape::PenThicknessPx;
    int m_curPage = -1;
    QMap<int, QVector<StoredShape>> m_pageShapes;
    // Sum of weightOf over each page's list.
    QMap<int, int> m_pageWeights;
    bool m_active = false;
    bool m_loggedLongStroke = false;
    bool m_loggedLongText = false;
    bool m_loggedFullPage = false;
};
