/*
 * Tests the drawing layer laid over the courseware page. The tests cover its faint tint and
 * painted canvas, the canvas following its size, settings forwarded to the canvas, mouse strokes
 * relayed as shapes, and where the layer places itself. This macro must come before the QtTest
 * include, which reads it, so QTest's widget mouse helpers send their events through the shown
 * window. Placement is tested twice: once through the static layerGeometry from sizes and a ratio,
 * and once through resizePaintView on real widgets, both as a child and as the CoreMode tool
 * window.
 */
#define QTEST_QPA_MOUSE_HANDLING

#include "KLCoursewarePaintView.h"

#include "KLCoursewareCanvas.h"
#include "KLPaintShape.h"

#include "KLConfig.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Compared with pixelColor, so the stroke must come out exactly opaque red.
const QColor Red(255, 0, 0);

// A red pen stroke of thickness 4 through the given points; its page is not set here.
KLPaintShape penShape(const QVector<QPoint>& points)
{
    KLPaintShape shape;
    shape.kind = KLPaintShapePen;
    shape.color = Red;
    shape.thickness = 4;
    shape.points = points;
    return shape;
}

// The layer's own painting alone, on a transparent image: no window background under it.
QImage renderAlone(QWidget* layer)
{
    // ARGB32 keeps the alpha, so the tint's alpha of 2 can be read back. The transparent fill
    // makes any pixel the layer leaves unpainted read alpha 0.
    QImage image(layer->size(), QImage::Format_ARGB32);
    image.fill(QColor(0, 0, 0, 0));
    // Empty RenderFlags draw neither the window background nor child widgets. A red stroke found
    // in the image therefore comes from the layer's own paint event, not from the canvas child
    // drawing itself.
    layer->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

} // namespace

class tst_KLCoursewarePaintView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void tintWithoutAnImage();
    void pageImageIsDrawnOverTheTint();
    void canvasFollowsTheLayerSize();
    void resizedLayerShowsTheDrawingWhereItWas();
    void settingsReachTheCanvas();
    void localShapesAreRelayed();
    void coreMode_data();
    void coreMode();
    void layerGeometry_data();
    void layerGeometry();
    void resizePaintViewOverThePageView_data();
    void resizePaintViewOverThePageView();
    void resizePaintViewUnderCoreMode();

private:
    std::unique_ptr<QTemporaryDir> m_appData;
};

void tst_KLCoursewarePaintView::initTestCase()
{
    m_appData = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appData->isValid());
    KLConfig::setAppDataPathOverride(m_appData->path() + "/School/Teacher");
}

void tst_KLCoursewarePaintView::init()
{
    // With the key removed, each test gets the child-widget form unless it sets CoreMode itself.
    KLConfig::removeIniValue("CoreMode");
}

void tst_KLCoursewarePaintView::tintWithoutAnImage()
{
    KLCoursewarePaintView layer;
    layer.resize(200, 100);
    // No page has been set yet, so no render image exists and only the tint can show.
    QVERIFY(!layer.canvas()->getRenderImage());
    const QImage image = renderAlone(&layer);
    // Corners and centre: the tint covers the whole 200x100 rect, including the last pixel
    // (199,99).
    for (const QPoint& at : {QPoint(0, 0), QPoint(100, 50), QPoint(199, 99)}) {
        const QRgb pixel = image.pixel(at);
        QCOMPARE(qAlpha(pixel), 2);
    }
}

void tst_KLCoursewarePaintView::pageImageIsDrawnOverTheTint()
{
    KLCoursewarePaintView layer;
    layer.resize(200, 100);
    // Page 0 becomes current, so addShape has a page to draw on.
    layer.onPageInfo(0);
    QVERIFY(layer.addShape(penShape({{20, 50}, {180, 50}})));
    const QImage image = renderAlone(&layer);
    QCOMPARE(image.pixelColor(100, 50), Red);
    // (100,10) lies 40 px above the stroke at y 50, well clear of its thickness 4, so only the
    // tint shows there.
    QCOMPARE(qAlpha(image.pixel(100, 10)), 2);
}

void tst_KLCoursewarePaintView::canvasFollowsTheLayerSize()
{
    auto* content = new QWidget;
    std::unique_ptr<QWidget> owner(content);
    content->resize(640, 480);
    auto* layer = new KLCoursewarePaintView(content);
    content->show();
    QVERIFY(QTest::qWaitForWindowExposed(content));
    // The canvas is the layer's own child, sized to the layer at once and after each resize, and
    // kept at its origin.
    QCOMPARE(layer->canvas()->parentWidget(), layer);
    QCOMPARE(layer->canvas()->size(), layer->size());
    layer->resize(321, 123);
    QCOMPARE(layer->canvas()->size(), QSize(321, 123));
    QCOMPARE(layer->canvas()->pos(), QPoint(0, 0));
}

void tst_KLCoursewarePaintView::resizedLayerShowsTheDrawingWhereItWas()
{
    KLCoursewarePaintView layer;
    layer.resize(200, 100);
    layer.onPageInfo(0);
    layer.addShape(penShape({{20, 25}, {100, 25}}));
    // Doubling 200x100 to 400x200 scales the stroke: y 25 becomes 50 and x 20..100 becomes
    // 40..200. So (120,50) lies on it and (120,150) shows only tint.
    layer.resize(400, 200);
    const QImage image = renderAlone(&layer);
    QCOMPARE(image.pixelColor(120, 50), Red);
    QCOMPARE(qAlpha(image.pixel(120, 150)), 2);
    // The render image is rebuilt at the new size rather than kept at 200x100.
    QCOMPARE(layer.canvas()->getRenderImage()->size(), QSize(400, 200));
}

void tst_KLCoursewarePaintView::settingsReachTheCanvas()
{
    KLCoursewarePaintView layer;
    layer.resize(200, 100);
    KLCoursewareCanvas* canvas = layer.canvas();

    layer.setColor(QColor(1, 2, 3));
    QCOMPARE(canvas->curColor(), QColor(1, 2, 3));
    layer.setCurType(KLPaintShapeText);
    QCOMPARE(canvas->curType(), KLPaintShapeText);
    layer.setActive(true);
    QVERIFY(canvas->isActive());
    // Page 5 becomes current: addShape below targets it, while addShapeToPage names page 6
    // explicitly.
    layer.onPageInfo(5);
    QCOMPARE(canvas->currentPage(), 5);

    QVERIFY(layer.addShapeToPage(6, penShape({{1, 1}, {9, 9}})));
    QCOMPARE(canvas->pageShapes(6).size(), 1);
    // clearPage(6) empties only page 6; clearPaint later empties the current page, 5.
    layer.clearPage(6);
    QVERIFY(canvas->pageShapes(6).isEmpty());
    QVERIFY(layer.addShape(penShape({{1, 1}, {9, 9}})));
    QCOMPARE(canvas->pageShapes(5).size(), 1);
    layer.clearPaint();
    QVERIFY(canvas->pageShapes(5).isEmpty());
}

void tst_KLCoursewarePaintView::localShapesAreRelayed()
{
    KLCoursewarePaintView layer;
    layer.resize(300, 200);
    // Shown and exposed because the mouse events go through the window (see the macro at the top).
    layer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&layer));
    layer.setColor(Red);
    layer.onPageInfo(2);
    layer.setActive(true);
    // One relay is expected per finished stroke.
    QSignalSpy relayed(&layer, &KLCoursewarePaintView::onCanvasShape);

    QTest::mousePress(layer.canvas(), Qt::LeftButton, Qt::NoModifier, {10, 10});
    QTest::mouseMove(layer.canvas(), {200, 150});
    QTest::mouseRelease(layer.canvas(), Qt::LeftButton, Qt::NoModifier, {200, 150});

    QCOMPARE(relayed.count(), 1);
    const KLPaintShape shape = relayed.at(0).at(0).value<KLPaintShape>();
    QCOMPARE(shape.page, 2);
    // The release point is stored again after the move already ended there, hence three points
    // with (200,150) twice.
    QCOMPARE(shape.points, (QVector<QPoint>{{10, 10}, {200, 150}, {200, 150}}));
    // (105,80) is the midpoint of (10,10)-(200,150); QTRY_COMPARE waits until the repaint has
    // landed.
    QTRY_COMPARE(layer.grab().toImage().pixelColor(105, 80), Red);
}

void tst_KLCoursewarePaintView::coreMode_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("toolWindow");
    // Only the exact string "TRUE" turns core mode on. Lower case, a trailing space, "1" and a
    // missing key all leave it off.
    QTest::newRow("missing") << QVariant() << false;
    QTest::newRow("TRUE") << QVariant("TRUE") << true;
    QTest::newRow("true") << QVariant("true") << false;
    QTest::newRow("TRUE with a space") << QVariant("TRUE ") << false;
    QTest::newRow("1") << QVariant("1") << false;
}

void tst_KLCoursewarePaintView::coreMode()
{
    QFETCH(QVariant, value);
    QFETCH(bool, toolWindow);
    // An invalid value leaves the key as init removed it.
    if (value.isValid())
        KLConfig::setIniValue("CoreMode", value);
    QWidget content;
    KLCoursewarePaintView layer(&content);
    // coreModeOn() is static, so it reads the setting rather than anything about this layer.
    QCOMPARE(KLCoursewarePaintView::coreModeOn(), toolWindow);
    QCOMPARE(layer.isWindow(), toolWindow);
    QCOMPARE(layer.testAttribute(Qt::WA_TranslucentBackground), toolWindow);
    // In core mode the layer is its own translucent top-level window with no context menu, yet
    // content stays its parent widget.
    if (toolWindow) {
        QCOMPARE(int(layer.windowFlags()), 0x280B);
        QCOMPARE(layer.contextMenuPolicy(), Qt::NoContextMenu);
        QCOMPARE(layer.parentWidget(), &content);
    }
}

void tst_KLCoursewarePaintView::layerGeometry_data()
{
    QTest::addColumn<QSize>("content");
    QTest::addColumn<bool>("pageVisible");
    QTest::addColumn<QSize>("page");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QRect>("geometry");

    // Expected rects centre the page size divided by the ratio, halving each size separately with
    // integer division. For ratio 1.5: 401/1.5 rounds to 267 and 301/1.5 to 201. Then x = 1000/2 -
    // 267/2 = 500 - 133 = 367 and y = 800/2 - 201/2 = 400 - 100 = 300.
    QTest::newRow("page 800x600 in 1000x800")
        << QSize(1000, 800) << true << QSize(800, 600) << 1.0 << QRect(100, 100, 800, 600);
    QTest::newRow("page hidden covers the content")
        << QSize(1000, 800) << false << QSize(800, 600) << 1.0 << QRect(0, 0, 1000, 800);
    QTest::newRow("odd sizes halve toward zero")
        << QSize(801, 601) << true << QSize(401, 301) << 1.0 << QRect(200, 150, 401, 301);
    QTest::newRow("ratio 2") << QSize(1000, 800) << true << QSize(800, 600) << 2.0 << QRect(300, 250, 400, 300);
    QTest::newRow("ratio 1.5 rounds") << QSize(1000, 800) << true << QSize(401, 301) << 1.5
                                      << QRect(367, 300, 267, 201);
    // A page larger than the content gives negative offsets: 250 - 400 = -150 and 200 - 300 =
    // -100.
    QTest::newRow("page larger than the content")
        << QSize(500, 400) << true << QSize(800, 600) << 1.0 << QRect(-150, -100, 800, 600);
    // A ratio of 0 must give the same rect as ratio 1.
    QTest::newRow("ratio 0 read as 1") << QSize(1000, 800) << true << QSize(800, 600) << 0.0
                                       << QRect(100, 100, 800, 600);
}

void tst_KLCoursewarePaintView::layerGeometry()
{
    QFETCH(QSize, content);
    QFETCH(bool, pageVisible);
    QFETCH(QSize, page);
    QFETCH(qreal, ratio);
    QFETCH(QRect, geometry);
    // Static and free of widgets: sizes in, rect out.
    QCOMPARE(KLCoursewarePaintView::layerGeometry(content, pageVisible, page, ratio), geometry);
}

void tst_KLCoursewarePaintView::resizePaintViewOverThePageView_data()
{
    QTest::addColumn<bool>("pageHidden");
    QTest::addColumn<QRect>("geometry");
    // As a child, the layer copies the page view's rect in content coordinates; with the page
    // hidden it takes the whole content.
    QTest::newRow("page view shown") << false << QRect(100, 50, 800, 600);
    QTest::newRow("page view hidden") << true << QRect(0, 0, 1000, 700);
}

void tst_KLCoursewarePaintView::resizePaintViewOverThePageView()
{
    QFETCH(bool, pageHidden);
    QFETCH(QRect, geometry);
    QWidget content;
    content.resize(1000, 700);
    auto* page = new QWidget(&content);
    page->setGeometry(100, 50, 800, 600);
    page->setHidden(pageHidden);
    auto* layer = new KLCoursewarePaintView(&content);
    layer->resizePaintView(&content, page);
    QCOMPARE(layer->geometry(), geometry);
    // The canvas follows the new geometry's size as well.
    QCOMPARE(layer->canvas()->size(), geometry.size());
    // Without a page view at all, the content area.
    layer->resizePaintView(&content, nullptr);
    QCOMPARE(layer->geometry(), QRect(0, 0, 1000, 700));
}

void tst_KLCoursewarePaintView::resizePaintViewUnderCoreMode()
{
    KLConfig::setIniValue("CoreMode", "TRUE");
    QWidget content;
    // The content gets a position of its own, so its screen coordinates differ from its local
    // ones.
    content.setGeometry(300, 200, 1000, 700);
    auto* page = new QWidget(&content);
    page->setGeometry(100, 50, 800, 600);
    auto* layer = new KLCoursewarePaintView(&content);
    QVERIFY(layer->isWindow());
    layer->resizePaintView(&content, page);
    QCOMPARE(layer->size(), QSize(800, 600));
    // As a window, the layer sits at the page view's screen position, not at its local (100,50).
    QCOMPARE(layer->pos(), page->mapToGlobal(QPoint(0, 0)));
    page->hide();
    layer->resizePaintView(&content, page);
    // With the page hidden, the layer covers the content's full 1000x700 from the content's screen
    // origin.
    QCOMPARE(layer->size(), QSize(1000, 700));
    QCOMPARE(layer->pos(), content.mapToGlobal(QPoint(0, 0)));
}

QTEST_MAIN(tst_KLCoursewarePaintView)
#include "tst_klcoursewarepaintview.moc"
