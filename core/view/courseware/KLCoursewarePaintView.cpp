/*
 * Hosts one KLCoursewareCanvas at its own size, forwards the pane's calls to it, and paints the
 * canvas's page image over a faint tint. Before a page switch or a received shape, the canvas is
 * first brought to this widget's size, because the canvas places shapes by its own size.
 * resizePaintView sizes the layer through layerGeometry and places it either as a child of the
 * content area or, under CoreMode, as a tool window at a screen position.
 */
#include "KLCoursewarePaintView.h"

#include "KLCoursewareCanvas.h"

#include "KLConfig.h"

#include <QPainter>
#include <QResizeEvent>

#include <cmath>

namespace {

// Almost invisible, but it is there even when nothing is drawn.
const QColor Tint(50, 50, 50, 2);

} // namespace

KLCoursewarePaintView::KLCoursewarePaintView(QWidget* parent) : QWidget(parent)
{
    // Qt::Tool makes this a top-level window even though it has a parent, so under CoreMode its
    // position is in screen coordinates.
    if (coreModeOn()) {
        setAttribute(Qt::WA_TranslucentBackground);
        setContextMenuPolicy(Qt::NoContextMenu);
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    }
    // The canvas starts at this widget's size; resizeEvent and syncCanvasSize keep the two equal
    // afterwards.
    m_canvas = new KLCoursewareCanvas(this);
    m_canvas->resize(size());
    connect(m_canvas, &KLCoursewareCanvas::onCanvasUpdated, this, &KLCoursewarePaintView::onRenderContentChanged);
    connect(m_canvas, &KLCoursewareCanvas::onCanvasShape, this, &KLCoursewarePaintView::onCanvasShape);
}

KLCoursewarePaintView::~KLCoursewarePaintView() = default;

void KLCoursewarePaintView::setCurType(const KLPaintShapeType& type)
{
    m_canvas->setCurType(type);
}

void KLCoursewarePaintView::setActive(bool active)
{
    m_canvas->setActive(active);
}

void KLCoursewarePaintView::clearPaint()
{
    m_canvas->clearPaint();
}

void KLCoursewarePaintView::clearPage(int pageId)
{
    m_canvas->clearPage(pageId);
}

void KLCoursewarePaintView::onPageInfo(int page)
{
    // Sized first, because the canvas rasterises the newly shown page at its current size.
    syncCanvasSize();
    m_canvas->onPageInfo(page);
}

void KLCoursewarePaintView::setColor(QColor color)
{
    m_canvas->setCurColor(color);
}

void KLCoursewarePaintView::thick(int thicknessPx)
{
    m_canvas->setThick(thicknessPx);
}

bool KLCoursewarePaintView::addShape(KLPaintShape shape)
{
    // The canvas stores the shape's pixels as fractions of its own size, so a stale size would
    // misplace the shape for good.
    syncCanvasSize();
    return m_canvas->addShape(std::move(shape));
}

bool KLCoursewarePaintView::addShapeToPage(int pageId, KLPaintShape shape)
{
    syncCanvasSize();
    return m_canvas->addShapeToPage(pageId, std::move(shape));
}

bool KLCoursewarePaintView::coreModeOn()
{
    return KLConfig::getIniValue(QStringLiteral("CoreMode")).toString() == QLatin1String("TRUE");
}

// Example: content 1000x700, a visible page view of 1600x1200 and a ratio of 2 give an 800x600
// layer at (100, 50).
QRect KLCoursewarePaintView::layerGeometry(const QSize& contentSize, bool pageViewVisible, const QSize& pageViewSize,
                                           qreal devicePixelRatio)
{
    QSize layerSize = contentSize;
    if (pageViewVisible) {
        // A ratio of zero, a negative ratio, NaN or infinity counts as 1, so the division never
        // yields garbage sizes.
        const qreal ratio = (devicePixelRatio > 0 && std::isfinite(devicePixelRatio)) ? devicePixelRatio : 1.0;
        layerSize = QSize(qRound(pageViewSize.width() / ratio), qRound(pageViewSize.height() / ratio));
    }
    const int x = contentSize.width() / 2 - layerSize.width() / 2;
    const int y = contentSize.height() / 2 - layerSize.height() / 2;
    return QRect(QPoint(x, y), layerSize);
}

void KLCoursewarePaintView::resizePaintView(QWidget* contentWidget, QWidget* pageView)
{
    if (!contentWidget)
        return;
    // Visible within the content area: the pane itself may not be on screen yet.
    const bool pageVisible = pageView && pageView->isVisibleTo(contentWidget);
    const QRect geometry = layerGeometry(contentWidget->size(), pageVisible, pageVisible ? pageView->size() : QSize(),
                                         KLConfig::devicePixelRatioF());
    resize(geometry.size());
    syncCanvasSize();
    // As a top-level window, the layer goes to the screen position of the covered widget's
    // top-left corner rather than to the centred offset from layerGeometry.
    if (coreModeOn()) {
        const QWidget* under = pageVisible ? pageView : contentWidget;
        move(under->mapToGlobal(QPoint(0, 0)));
        return;
    }
    move(geometry.topLeft());
}

void KLCoursewarePaintView::syncCanvasSize()
{
    // A hidden layer gets its resize event only once shown; received shapes are placed by the canvas's
    // size, so it follows at once.
    if (m_canvas->size() != size())
        m_canvas->resize(size());
}

void KLCoursewarePaintView::onRenderContentChanged()
{
    update();
}

void KLCoursewarePaintView::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.fillRect(rect(), Tint);
    // Stretched over the whole widget; after syncCanvasSize the image already has this widget's
    // size.
    if (const QImage* image = m_canvas->getRenderImage())
        painter.drawImage(QRect(0, 0, width(), height()), *image);
}

void KLCoursewarePaintView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Keeps the canvas the same size as the layer, so that mouse positions and stored fractions
    // agree.
    m_canvas->resize(event->size());
}
