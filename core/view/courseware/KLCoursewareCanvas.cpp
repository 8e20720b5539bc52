/*
 * Lets the user draw strokes and place texts over courseware pages, and keeps them per page. Each
 * shape is stored with its points as fractions of the canvas size, so a resize redraws it to
 * scale. The current page is rasterised into a transparent image, while paintEvent draws only the
 * stroke in progress. Finished strokes and committed texts go out through onCanvasShape, and
 * onCanvasUpdated follows changes to the page image. Limits on points, characters and per-page
 * weight drop oversized shapes, and each kind of drop is logged once.
 */
#include "KLCoursewareCanvas.h"

#include "KLPaintPoints.h"

#include <QFont>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QResizeEvent>

#include <algorithm>

namespace {

const QString FontFamily = QStringLiteral("Microsoft YaHei");
constexpr int EditorWidthPx = 80;
constexpr int EditorHeightPx = 40;
// Gap kept between a growing editor and the canvas's right edge.
constexpr int EditorRightMarginPx = 20;
// From the editor's top-left corner to the left end of its text's baseline.
const QPoint EditorBaseline(3, 34);
constexpr int RenderMarginPx = 5;

} // namespace

// The pen cursor's hot spot is the pixmap's top-left corner.
KLCoursewareCanvas::KLCoursewareCanvas(QWidget* parent)
    : QWidget(parent), m_penCursor(QPixmap(QStringLiteral("://image/pen_red.png")), 0, 0)
{
    KLPaintShape::registerMetaType();
}

KLCoursewareCanvas::~KLCoursewareCanvas() = default;

bool KLCoursewareCanvas::addShape(KLPaintShape shape)
{
    return addShapeToPage(m_curPage, std::move(shape));
}

bool KLCoursewareCanvas::addShapeToPage(int pageId, KLPaintShape shape)
{
    if (!acceptSize(shape))
        return false;
    // Points from elsewhere are clamped into the current size before storing, even for a page not
    // shown.
    for (QPoint& point : shape.points)
        point = clampToCanvas(point);
    return storeAndPaint(pageId, shape);
}

void KLCoursewareCanvas::setActive(bool active)
{
    m_active = active;
    if (active) {
        setCursor(m_penCursor);
        return;
    }
    setCursor(Qt::ArrowCursor);
    // An open editor is committed as a text shape before drawing stops.
    removeTextInput();
    // A stroke whose release comes now is never stored, so it must not stay on screen either.
    if (!m_curStroke.points.isEmpty()) {
        const QRect dirty = getRenderRect();
        m_curStroke = KLPaintShape();
        update(dirty);
    }
}

void KLCoursewareCanvas::setCurType(const KLPaintShapeType& type)
{
    m_curType = type;
    removeTextInput();
}

void KLCoursewareCanvas::setCurColor(const QColor& color)
{
    m_curColor = color;
    removeTextInput();
}

void KLCoursewareCanvas::setThick(int thicknessPx)
{
    // Taken by strokes started after this; a stroke in progress keeps its thickness.
    m_curThick = thicknessPx;
}

void KLCoursewareCanvas::clearPaint()
{
    clearPage(m_curPage);
}

void KLCoursewareCanvas::clearPage(int pageId)
{
    m_pageShapes.remove(pageId);
    m_pageWeights.remove(pageId);
    // Clearing another page only drops its data; clearing the current one also drops the image and
    // discards open editor text without storing it.
    if (pageId != m_curPage)
        return;
    m_image.reset();
    dropTextInput();
    emit onCanvasUpdated();
}

void KLCoursewareCanvas::onPageInfo(int page)
{
    if (page == m_curPage)
        return;
    // Committed before the page changes, since the text takes m_curPage as its page.
    removeTextInput();
    m_curPage = page;
    repaintPage();
}

QVector<KLPaintShape> KLCoursewareCanvas::pageShapes(int pageId) const
{
    QVector<KLPaintShape> shapes;
    const auto it = m_pageShapes.constFind(pageId);
    if (it == m_pageShapes.constEnd())
        return shapes;
    shapes.reserve(it->size());
    // Points come back in pixels at the canvas's current size.
    for (const StoredShape& stored : *it)
        shapes.append(toPixels(stored));
    return shapes;
}

QLineEdit* KLCoursewareCanvas::textEditor() const
{
    return m_textEdit;
}

void KLCoursewareCanvas::mousePressEvent(QMouseEvent* event)
{
    if (!m_active)
        return;
    // A press commits any open text first; in text mode it then opens a new editor at the press
    // point.
    removeTextInput();
    const QPoint pos = eventPoint(event);
    if (m_curType == KLPaintShapeText) {
        addTextInput(pos);
        return;
    }
    m_curStroke = KLPaintShape();
    m_curStroke.kind = m_curType;
    m_curStroke.color = m_curColor;
    m_curStroke.thickness = m_curThick;
    m_curStroke.page = m_curPage;
    m_curStroke.points = {pos};
    update(getRenderRect());
}

void KLCoursewareCanvas::mouseMoveEvent(QMouseEvent* event)
{
    // Only a stroke that a press while active started goes on.
    if (!m_active || m_curType == KLPaintShapeText || m_curStroke.points.isEmpty())
        return;
    m_curStroke.points.append(eventPoint(event));
    update(getRenderRect());
    if (m_curStroke.points.size() >= KLPaintShape::MaxStrokePoints) {
        // A stroke may carry only so many points: this one ends here and the next goes on from its
        // last point, so nothing drawn is lost and every stroke sent stays within the limit.
        const QPoint last = m_curStroke.points.constLast();
        // The copy is taken before finishStroke() empties m_curStroke, and keeps its kind, colour,
        // thickness and page.
        KLPaintShape next = m_curStroke;
        next.points = {last};
        finishStroke();
        m_curStroke = next;
    }
}

void KLCoursewareCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    // A release with no stroke begun while active is ignored.
    if (!m_active || m_curType == KLPaintShapeText || m_curStroke.points.isEmpty())
        return;
    m_curStroke.points.append(eventPoint(event));
    finishStroke();
}

void KLCoursewareCanvas::paintEvent(QPaintEvent* event)
{
    // Stored shapes live in m_image; this draws only the stroke in progress.
    Q_UNUSED(event)
    if (m_curStroke.points.isEmpty())
        return;
    QPainter painter(this);
    paintShape(&painter, m_curStroke);
}

void KLCoursewareCanvas::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Stored shapes are relative to the page, so they are drawn again at the new size.
    if (m_image || m_pageShapes.contains(m_curPage))
        repaintPage();
}

bool KLCoursewareCanvas::acceptSize(const KLPaintShape& shape)
{
    if (shape.points.size() > KLPaintShape::MaxStrokePoints) {
        if (!m_loggedLongStroke) {
            m_loggedLongStroke = true;
            qWarning("drawing: a shape of %d points was dropped (at most %d); further ones are dropped silently",
                     int(shape.points.size()), KLPaintShape::MaxStrokePoints);
        }
        return false;
    }
    if (shape.text.size() > KLPaintShape::MaxTextChars) {
        if (!m_loggedLongText) {
            m_loggedLongText = true;
            qWarning("drawing: a text of %d characters was dropped (at most %d); further ones are dropped silently",
                     int(shape.text.size()), KLPaintShape::MaxTextChars);
        }
        return false;
    }
    return true;
}

KLCoursewareCanvas::StoredShape KLCoursewareCanvas::toStored(const KLPaintShape& shape) const
{
    StoredShape stored{shape, {}};
    // Dividing by at least 1 stores 0 on an unsized canvas instead of dividing by zero. Example:
    // (300, 150) on a 600 × 300 canvas stores (0.5, 0.5).
    const double w = std::max(1, width());
    const double h = std::max(1, height());
    stored.relative.reserve(shape.points.size());
    for (const QPoint& point : shape.points)
        stored.relative.append(QPointF(point.x() / w, point.y() / h));
    return stored;
}

KLPaintShape KLCoursewareCanvas::toPixels(const StoredShape& stored) const
{
    KLPaintShape shape = stored.shape;
    // The same (0.5, 0.5) on a 1200 × 600 canvas comes back as (600, 300).
    const double w = std::max(0, width());
    const double h = std::max(0, height());
    for (int i = 0; i < stored.relative.size(); ++i)
        shape.points[i] = QPoint(qRound(stored.relative[i].x() * w), qRound(stored.relative[i].y() * h));
    return shape;
}

QPoint KLCoursewareCanvas::clampToCanvas(const QPoint& point) const
{
    // Both edges are included, so x may equal width(): on a 600-wide canvas 700 becomes 600 and -5
    // becomes 0.
    return QPoint(std::clamp(point.x(), 0, std::max(0, width())), std::clamp(point.y(), 0, std::max(0, height())));
}

QPoint KLCoursewareCanvas::eventPoint(const QMouseEvent* event) const
{
    const QPointF local = event->localPos();
    // Sub-pixel positions are rounded before clamping.
    return clampToCanvas(QPoint(qRound(local.x()), qRound(local.y())));
}

int KLCoursewareCanvas::weightOf(const KLPaintShape& shape)
{
    // A text of 10 characters with its one point weighs 11.
    return int(shape.points.size() + shape.text.size());
}

bool KLCoursewareCanvas::storeShape(int pageId, const KLPaintShape& shape)
{
    const int weight = weightOf(shape);
    const int kept = m_pageWeights.value(pageId);
    // A page holds at most kMaxPageWeight points and characters; a shape that would pass it is
    // dropped whole.
    if (kept + weight > kMaxPageWeight) {
        if (!m_loggedFullPage) {
            m_loggedFullPage = true;
            qWarning("drawing: page %d holds all it may (%d points); further shapes for a full page are dropped "
                     "silently",
                     pageId, kMaxPageWeight);
        }
        return false;
    }
    m_pageWeights.insert(pageId, kept + weight);
    m_pageShapes[pageId].append(toStored(shape));
    return true;
}

bool KLCoursewareCanvas::storeAndPaint(int pageId, const KLPaintShape& shape)
{
    if (!storeShape(pageId, shape))
        return false;
    // A shape for another page is only stored; it is drawn when that page is shown.
    if (pageId != m_curPage)
        return true;
    paintOnPage(shape);
    emit onCanvasUpdated();
    return true;
}

void KLCoursewareCanvas::finishStroke()
{
    // Copied and measured before m_curStroke is cleared, since getRenderRect() reads it.
    const KLPaintShape stroke = m_curStroke;
    const QRect dirty = getRenderRect();
    // Sent whether or not the page has room to store it.
    emit onCanvasShape(stroke);
    m_curStroke = KLPaintShape();
    storeAndPaint(m_curPage, stroke);
    update(dirty);
}

void KLCoursewareCanvas::repaintPage()
{
    rasterisePage();
    emit onCanvasUpdated();
}

void KLCoursewareCanvas::rasterisePage()
{
    // Drawn from scratch: a page with no shapes leaves no image.
    m_image.reset();
    const auto it = m_pageShapes.constFind(m_curPage);
    if (it == m_pageShapes.constEnd())
        return;
    for (const StoredShape& stored : *it)
        paintToImage(toPixels(stored));
}

void KLCoursewareCanvas::paintOnPage(const KLPaintShape& shape)
{
    // While hidden, a resize reaches resizeEvent only once shown; an image of another size must not
    // take the new shape at the new size's coordinates, so the page is drawn again (shape included).
    if (m_image && m_image->size() != size()) {
        rasterisePage();
        return;
    }
    paintToImage(shape);
}

void KLCoursewareCanvas::paintToImage(const KLPaintShape& shape)
{
    // A canvas that was never given a size has nothing to paint into; its shapes are kept and drawn
    // once it has one.
    if (width() <= 0 || height() <= 0)
        return;
    if (!m_image) {
        // Created on first use at the canvas's size, fully transparent.
        m_image = std::make_unique<QImage>(size(), QImage::Format_ARGB32);
        m_image->fill(QColor(0, 0, 0, 0));
    }
    QPainter painter(m_image.get());
    paintShape(&painter, shape);
}

void KLCoursewareCanvas::paintShape(QPainter* painter, const KLPaintShape& shape)
{
    QPen pen;
    pen.setColor(shape.color);
    // Pen shapes draw as one polyline at their thickness, texts at their first point; any other
    // kind draws nothing.
    if (shape.kind == KLPaintShapePen) {
        pen.setWidth(shape.thickness);
        painter->setPen(pen);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawPolyline(shape.points.constData(), shape.points.size());
    } else if (shape.kind == KLPaintShapeText) {
        if (shape.points.isEmpty())
            return;
        QFont font;
        font.setPointSize(KLPaintShape::TextPointSize);
        font.setFamily(FontFamily);
        painter->setFont(font);
        painter->setPen(pen);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // The point-and-text form draws the characters as they are: never markup, never a layout.
        painter->drawText(QPointF(shape.points.constFirst()), shape.text);
    }
}

void KLCoursewareCanvas::addTextInput(const QPoint& pos)
{
    auto* edit = new QLineEdit(this);
    m_textEdit = edit;
    // The editor's top-left corner is the press point.
    edit->setGeometry(pos.x(), pos.y(), EditorWidthPx, EditorHeightPx);
    edit->setStyleSheet(QStringLiteral("QLineEdit{font-family:\"%1\";border:1px dashed red;border-radius:4px;"
                                       "background:transparent;font-size:28px;color:%2;}"
                                       "QLineEdit:disabled{border:none;}")
                            .arg(FontFamily, KLPaintPoints::encodeColor(m_curColor)));
    // A text may carry only so many characters, pasted ones included.
    edit->setMaxLength(KLPaintShape::MaxTextChars);
    connect(edit, &QLineEdit::textChanged, this, &KLCoursewareCanvas::onTextChanged);
    // Kept inside the bottom edge: at height 300, an editor at y 280 reaches 320 and moves up to y
    // 260.
    if (edit->y() + edit->height() >= height())
        edit->move(edit->x(), height() - edit->height());
    edit->show();
    edit->setFocus();
}

void KLCoursewareCanvas::removeTextInput()
{
    if (!m_textEdit)
        return;
    QLineEdit* edit = m_textEdit;
    // Cleared first, so a call reached again while the editor hides finds no editor and returns.
    m_textEdit = nullptr;

    KLPaintShape shape;
    shape.kind = KLPaintShapeText;
    shape.color = m_curColor;
    shape.page = m_curPage;
    shape.text = edit->text().left(KLPaintShape::MaxTextChars);
    // The point is where the text's baseline starts, 3 px right of and 34 px below the editor's
    // corner, clamped into the canvas.
    shape.points = {clampToCanvas(edit->pos() + EditorBaseline)};
    // Deleted later: a commit may be reached from inside one of the editor's own events.
    edit->hide();
    edit->deleteLater();

    const bool stored = storeShape(m_curPage, shape);
    if (stored)
        paintOnPage(shape);
    // Sent even when the page is full, as finishStroke() does.
    emit onCanvasShape(shape);
    if (stored)
        emit onCanvasUpdated();
}

// Discards the editor without storing or sending its text.
void KLCoursewareCanvas::dropTextInput()
{
    if (!m_textEdit)
        return;
    QLineEdit* edit = m_textEdit;
    m_textEdit = nullptr;
    edit->hide();
    edit->deleteLater();
}

QRect KLCoursewareCanvas::getRenderRect() const
{
    if (m_curStroke.points.isEmpty())
        return QRect();
    int left = m_curStroke.points.constFirst().x();
    int right = left;
    int top = m_curStroke.points.constFirst().y();
    int bottom = top;
    for (const QPoint& point : m_curStroke.points) {
        left = std::min(left, point.x());
        right = std::max(right, point.x());
        top = std::min(top, point.y());
        bottom = std::max(bottom, point.y());
    }
    // The stroke's bounding box widened by 5 px a side: points (10, 10) and (30, 20) give QRect(5,
    // 5, 30, 20).
    return QRect(left - RenderMarginPx, top - RenderMarginPx, right - left + 2 * RenderMarginPx,
                 bottom - top + 2 * RenderMarginPx);
}

void KLCoursewareCanvas::onTextChanged(const QString& text)
{
    QLineEdit* edit = m_textEdit;
    if (!edit)
        return;
    edit->ensurePolished();
    const QFontMetrics metrics(edit->font());
    // Sized to the text plus 10 px each way, so the editor grows with every character; on a
    // 600-wide canvas, once its right side reaches 580 it keeps only as many characters as it
    // holds.
    edit->setFixedSize(metrics.horizontalAdvance(text) + 10, metrics.height() + 10);
    edit->adjustSize();
    // Once the editor reaches the right edge no further character fits; the limit is never raised.
    if (edit->x() + edit->width() >= width() - EditorRightMarginPx)
        edit->setMaxLength(std::min(edit->maxLength(), int(text.size())));
}
