// Mouse input goes through the platform window, as a user's would: button state, implicit grab and
// moves outside the widget behave as on a desktop.
#define QTEST_QPA_MOUSE_HANDLING

#include "KLCoursewareCanvas.h"

#include "KLPaintShape.h"
#include "WarningRecorder.h"

#include <QFont>
#include <QLineEdit>
#include <QPainter>
#include <QPen>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace QTest {
// Lets QCOMPARE print point vectors as space-separated "(x,y)" pairs when a comparison fails;
// QTest frees the returned string with delete[], which is why it is copied with qstrdup.
template <> char* toString(const QVector<QPoint>& points)
{
    QStringList texts;
    for (const QPoint& point : points)
        texts.append(QStringLiteral("(%1,%2)").arg(point.x()).arg(point.y()));
    return qstrdup(qPrintable(texts.join(QLatin1Char(' '))));
}
} // namespace QTest

namespace {

// Every test's canvas is shown at this size, and the expected clamps (x to 400, y to 300) and
// resize scalings below are worked out from it.
const QSize CanvasSize(400, 300);
const QColor Red(255, 0, 0);
const QColor Blue(0, 0, 255);

// A null image or a point outside the image counts as not inked, so callers can pass
// getRenderImage() straight in even when it is null; alpha above 128 tolerates antialiased edges.
bool inked(const QImage* image, const QPoint& at)
{
    return image && image->rect().contains(at) && qAlpha(image->pixel(at)) > 128;
}

// What the widget shows there is red ink (the window's own background is grey).
bool redOnScreen(QWidget* widget, const QPoint& at)
{
    // grab() renders the widget as displayed, so this sees a stroke still being dragged, before
    // anything reaches the render image; the thresholds accept antialiased red but not grey.
    const QColor shown = widget->grab().toImage().pixelColor(at);
    return shown.red() > 200 && shown.green() < 100 && shown.blue() < 100;
}

bool blank(const QImage* image, const QPoint& at)
{
    // A null image counts as blank, and only fully transparent pixels do, so an antialiased fringe
    // is not blank; the point is not bounds-checked, so it must lie inside the image.
    return !image || qAlpha(image->pixel(at)) == 0;
}

// The image a text shape must leave: the characters as they stand, at the canvas's font.
QImage textReference(const QSize& size, const QString& text, const QPoint& baseline, const QColor& color)
{
    // Pixel-exact comparisons against this image mean the canvas's text drawing (format, 21-point
    // font, family, pen colour, both render hints, baseline placement) must match every setting
    // here.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(QColor(0, 0, 0, 0));
    QPainter painter(&image);
    QFont font;
    font.setPointSize(21);
    font.setFamily(QStringLiteral("Microsoft YaHei"));
    QPen pen;
    pen.setColor(color);
    painter.setFont(font);
    painter.setPen(pen);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawText(QPointF(baseline), text);
    return image;
}

// Thickness 4 matches what a mouse-drawn stroke is expected to carry, so received and drawn
// strokes render alike.
KLPaintShape penShape(const QVector<QPoint>& points, const QColor& color = Red)
{
    KLPaintShape shape;
    shape.kind = KLPaintShapePen;
    shape.color = color;
    shape.thickness = 4;
    shape.points = points;
    return shape;
}

// Passing {} as the place gives a text shape with no point at all, which the limits test expects
// to be accepted.
KLPaintShape textShape(const QString& text, const QPoint& at, const QColor& color = Red)
{
    KLPaintShape shape;
    shape.kind = KLPaintShapeText;
    shape.color = color;
    shape.text = text;
    shape.points = {at};
    return shape;
}

} // namespace

// Each test gets a fresh shown canvas from init(), drawing red on page 1; spies on onCanvasShape
// see only shapes the canvas produces from its own input, and spies on onCanvasUpdated count
// redraws.
class tst_KLCoursewareCanvas : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void strokeByMouse_data();
    void strokeByMouse();
    void inactiveMouseDrawsNothing_data();
    void inactiveMouseDrawsNothing();
    void strokeCutShortByDeactivationLeavesNothing();
    void longStrokeIsSplitWithinTheLimit();
    void penCursorWhileActive();

    void textCommittedAsPlainText_data();
    void textCommittedAsPlainText();
    void textCommitTriggers_data();
    void textCommitTriggers();
    void colourChangeCommitsTextInTheNewColour();
    void emptyTextIsCommittedAndAnnounced();
    void textModeMoveAndReleaseDoNothing();
    void editorNearTheBottomMovesUp();
    void editorStyleCarriesTheColour();
    void editorStopsAtTheRightEdge();
    void pastedTextIsCutToTheLimit();
    void clearDropsTheEditorUnsent();

    void receivedShapesWithinLimits_data();
    void receivedShapesWithinLimits();
    void oversizeShapesAreLoggedOnce();
    void aPageKeepsABoundedDrawing_data();
    void aPageKeepsABoundedDrawing();
    void ownStrokeOnAFullPageIsNotKept();
    void receivedPointsAreClampedToTheCanvas();
    void receivedShapeGoesToThePageOnDisplay();
    void receivedShapeForAnotherPage();

    void strokeLandsWhereDrawnAfterPageSwitchesAndResize();
    void resizeRedrawsThePageAtTheNewSize();
    void shapeAfterAResizeWhileHidden();
    void samePageDoesNotRedraw();
    void pageWithoutShapesHasNoImage();
    void clearOnePageKeepsTheOthers_data();
    void clearOnePageKeepsTheOthers();

private:
    // With QTEST_QPA_MOUSE_HANDLING these go through the platform window, so button state and the
    // implicit grab hold across press, moves and release.
    void press(const QPoint& at) { QTest::mousePress(m_canvas.get(), Qt::LeftButton, Qt::NoModifier, at); }
    void move(const QPoint& at) { QTest::mouseMove(m_canvas.get(), at); }
    void release(const QPoint& at) { QTest::mouseRelease(m_canvas.get(), Qt::LeftButton, Qt::NoModifier, at); }
    void drag(const QVector<QPoint>& path);
    QLineEdit* openEditor(const QPoint& at);

    // Held by pointer so cleanup() can destroy the canvas, and any editor it owns, between tests.
    std::unique_ptr<KLCoursewareCanvas> m_canvas;
};

void tst_KLCoursewareCanvas::init()
{
    m_canvas = std::make_unique<KLCoursewareCanvas>();
    m_canvas->resize(CanvasSize);
    m_canvas->show();
    // Waiting for exposure makes the resize take effect and lets mouse events reach a mapped
    // window before any test presses.
    QVERIFY(QTest::qWaitForWindowExposed(m_canvas.get()));
    m_canvas->setCurColor(Red);
    // Page 1 on display is why the tests expect shape.page == 1 and find addShape's shapes in
    // pageShapes(1).
    m_canvas->onPageInfo(1);
}

void tst_KLCoursewareCanvas::cleanup()
{
    m_canvas.reset();
}

void tst_KLCoursewareCanvas::drag(const QVector<QPoint>& path)
{
    // The release comes where the last move left the mouse, as on a desktop.
    press(path.constFirst());
    // Moves start at the second point; a one-point path gives a press and release at the same
    // spot.
    for (int i = 1; i < path.size(); ++i)
        move(path[i]);
    release(path.constLast());
}

// The tests expect the editor to exist after this click at the clicked place; textEditor() is null
// when none is open.
QLineEdit* tst_KLCoursewareCanvas::openEditor(const QPoint& at)
{
    m_canvas->setCurType(KLPaintShapeText);
    m_canvas->setActive(true);
    press(at);
    release(at);
    return m_canvas->textEditor();
}

// Expected stored points follow the rule below: a path of n points stores n + 1, with the last
// repeated.
void tst_KLCoursewareCanvas::strokeByMouse_data()
{
    QTest::addColumn<QVector<QPoint>>("path");
    QTest::addColumn<QVector<QPoint>>("stored");
    QTest::addColumn<QPoint>("inkAt");

    // Press, every move, and the release (where the last move ended) each add a point.
    QTest::newRow("horizontal line") << QVector<QPoint>{{50, 100}, {100, 100}, {150, 100}}
                                     << QVector<QPoint>{{50, 100}, {100, 100}, {150, 100}, {150, 100}}
                                     << QPoint(125, 100);
    // The ink check sits on the second leg, so both segments of the polyline must be drawn.
    QTest::newRow("corner") << QVector<QPoint>{{50, 50}, {50, 150}, {150, 150}}
                            << QVector<QPoint>{{50, 50}, {50, 150}, {150, 150}, {150, 150}} << QPoint(100, 150);
    // A line of no length leaves no ink, but the stroke is still stored and announced.
    QTest::newRow("press and release in place")
        << QVector<QPoint>{{20, 200}} << QVector<QPoint>{{20, 200}, {20, 200}} << QPoint(-1, -1);
    // Moves to x 500 and 600 and the release there are each clamped to x 400, giving three copies
    // of (400,100) after the press.
    QTest::newRow("dragged past the right edge")
        << QVector<QPoint>{{300, 100}, {500, 100}, {600, 100}}
        << QVector<QPoint>{{300, 100}, {400, 100}, {400, 100}, {400, 100}} << QPoint(380, 100);
    // The move to y -80 and the release are both clamped to y 0.
    QTest::newRow("dragged above the top")
        << QVector<QPoint>{{200, 50}, {200, -80}} << QVector<QPoint>{{200, 50}, {200, 0}, {200, 0}} << QPoint(200, 20);
}

void tst_KLCoursewareCanvas::strokeByMouse()
{
    QFETCH(QVector<QPoint>, path);
    QFETCH(QVector<QPoint>, stored);
    QFETCH(QPoint, inkAt);

    // Spies are created before activation so nothing emitted during the drag is missed.
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    QSignalSpy updates(m_canvas.get(), &KLCoursewareCanvas::onCanvasUpdated);
    m_canvas->setActive(true);
    drag(path);

    // One shape is emitted per stroke, only once the release ends it, together with exactly one
    // redraw.
    QCOMPARE(shapes.count(), 1);
    const KLPaintShape shape = shapes.at(0).at(0).value<KLPaintShape>();
    QCOMPARE(shape.kind, KLPaintShapePen);
    QCOMPARE(shape.color, Red);
    QCOMPARE(shape.thickness, 4);
    QCOMPARE(shape.page, 1);
    QCOMPARE(shape.points, stored);
    QCOMPARE(updates.count(), 1);
    QCOMPARE(m_canvas->pageShapes(1).size(), 1);
    QCOMPARE(m_canvas->pageShapes(1).at(0).points, stored);

    const QImage* image = m_canvas->getRenderImage();
    QVERIFY(image);
    QCOMPARE(image->size(), CanvasSize);
    // A negative inkAt marks the in-place row, where only the stored points and the image size are
    // checked.
    if (inkAt.x() < 0)
        return;
    QVERIFY(inked(image, inkAt));
    // Full red at the line's centre shows the stroke colour reaches the image unblended there.
    QCOMPARE(QColor(image->pixel(inkAt)).red(), 255);
    // 4 pixels wide: two pixels off the line is ink's edge, four is clear.
    QVERIFY(blank(image, inkAt + QPoint(0, 4)) || blank(image, inkAt + QPoint(4, 0)));
    // The bottom-left corner is away from every path, so any ink there would mean a stray segment.
    QVERIFY(blank(image, QPoint(5, 295)));
}

void tst_KLCoursewareCanvas::inactiveMouseDrawsNothing_data()
{
    QTest::addColumn<bool>("activateMidway");
    QTest::newRow("inactive throughout") << false;
    QTest::newRow("activated after the press") << true;
}

void tst_KLCoursewareCanvas::inactiveMouseDrawsNothing()
{
    QFETCH(bool, activateMidway);
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    // The press lands while inactive; the second row expects that activating afterwards does not
    // turn the rest of the gesture into a stroke.
    press({50, 50});
    if (activateMidway)
        m_canvas->setActive(true);
    move({100, 100});
    release({150, 150});
    QCOMPARE(shapes.count(), 0);
    QVERIFY(m_canvas->pageShapes(1).isEmpty());
    // A page with no shapes has no render image at all, rather than an empty one.
    QVERIFY(!m_canvas->getRenderImage());
}

void tst_KLCoursewareCanvas::strokeCutShortByDeactivationLeavesNothing()
{
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    m_canvas->setActive(true);
    press({50, 100});
    move({150, 100});
    // While the button is still down the stroke is already visible on screen.
    QVERIFY(redOnScreen(m_canvas.get(), {100, 100}));
    // Deactivating mid-stroke is expected to drop the stroke entirely: no signal, no stored shape,
    // no image.
    m_canvas->setActive(false);
    release({200, 100});
    QCOMPARE(shapes.count(), 0);
    QVERIFY(m_canvas->pageShapes(1).isEmpty());
    // The repaint that removes it may come later, so the on-screen check retries.
    QVERIFY(!m_canvas->getRenderImage());
    // Nor is it left on screen.
    QTRY_VERIFY(!redOnScreen(m_canvas.get(), {100, 100}));
}

void tst_KLCoursewareCanvas::longStrokeIsSplitWithinTheLimit()
{
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    m_canvas->setActive(true);
    press({0, 10});
    // Press, 2500 moves and the release give 2502 points; the first shape stops at MaxStrokePoints
    // and the second repeats its last point, so 2000 + 503 - 1 = 2502.
    const int moves = 2500;
    for (int i = 1; i < moves; ++i)
        move({(i * 7) % 400, 10 + (i / 400) * 40});
    // The last move and the release share (200,290), which is why the second shape ends there.
    move({200, 290});
    release({200, 290});

    QCOMPARE(shapes.count(), 2);
    const KLPaintShape first = shapes.at(0).at(0).value<KLPaintShape>();
    const KLPaintShape second = shapes.at(1).at(0).value<KLPaintShape>();
    QCOMPARE(first.points.size(), KLPaintShape::MaxStrokePoints);
    // The second goes on from where the first stopped, so nothing drawn is missing.
    QCOMPARE(second.points.constFirst(), first.points.constLast());
    QCOMPARE(first.points.size() + second.points.size() - 1, 1 + moves + 1);
    QCOMPARE(second.points.constLast(), QPoint(200, 290));
    QCOMPARE(m_canvas->pageShapes(1).size(), 2);
}

void tst_KLCoursewareCanvas::penCursorWhileActive()
{
    m_canvas->setActive(true);
    // The active pen cursor is a bitmap whose hot spot is its top-left pixel; deactivation
    // restores the arrow.
    QCOMPARE(m_canvas->cursor().shape(), Qt::BitmapCursor);
    QVERIFY(!m_canvas->cursor().pixmap().isNull());
    QCOMPARE(m_canvas->cursor().hotSpot(), QPoint(0, 0));
    m_canvas->setActive(false);
    QCOMPARE(m_canvas->cursor().shape(), Qt::ArrowCursor);
}

void tst_KLCoursewareCanvas::textCommittedAsPlainText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("word") << "hello";
    // Markup rows check the text is stored and drawn verbatim, not interpreted as rich text or
    // entities.
    QTest::newRow("bold markup") << "<b>bold</b>";
    QTest::newRow("image markup") << "<img src=x>";
    QTest::newRow("entity") << "&amp;&lt;";
}

void tst_KLCoursewareCanvas::textCommittedAsPlainText()
{
    QFETCH(QString, typed);
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    QLineEdit* editor = openEditor({20, 60});
    QVERIFY(editor);
    QCOMPARE(editor->geometry().topLeft(), QPoint(20, 60));
    QTest::keyClicks(editor, typed);
    QCOMPARE(editor->text(), typed);
    // Deactivation commits the editor's text, which emits the shape and closes the editor.
    m_canvas->setActive(false);

    QCOMPARE(shapes.count(), 1);
    const KLPaintShape shape = shapes.at(0).at(0).value<KLPaintShape>();
    QCOMPARE(shape.kind, KLPaintShapeText);
    QCOMPARE(shape.text, typed);
    // The stored point is 3 right of and 34 below the click at (20,60); the reference draws it as
    // the text's baseline.
    QCOMPARE(shape.points, QVector<QPoint>{QPoint(23, 94)});
    QCOMPARE(shape.page, 1);
    QVERIFY(!m_canvas->textEditor());

    const QImage* image = m_canvas->getRenderImage();
    QVERIFY(image);
    // Whole-image equality: any change to font, hints or placement on the canvas side shows up
    // here.
    QCOMPARE(*image, textReference(CanvasSize, typed, {23, 94}, Red));
}

void tst_KLCoursewareCanvas::textCommitTriggers_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<int>("storedOnPage");
    // Every trigger stores the text on page 1, including the page switch, so text goes to the page
    // it was typed on, not the one switched to.
    QTest::newRow("next press") << "press" << 1;
    QTest::newRow("made inactive") << "inactive" << 1;
    QTest::newRow("kind changed") << "kind" << 1;
    QTest::newRow("page switched") << "page" << 1;
}

void tst_KLCoursewareCanvas::textCommitTriggers()
{
    QFETCH(QString, trigger);
    QFETCH(int, storedOnPage);
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    QLineEdit* editor = openEditor({20, 60});
    QVERIFY(editor);
    QTest::keyClicks(editor, QStringLiteral("abc"));
    // QPointer becomes null once the editor is deleted; the retry below allows the deletion to
    // happen after the trigger returns.
    QPointer<QLineEdit> watched(editor);

    if (trigger == "press")
        press({200, 200});
    else if (trigger == "inactive")
        m_canvas->setActive(false);
    else if (trigger == "kind")
        m_canvas->setCurType(KLPaintShapePen);
    else if (trigger == "page")
        m_canvas->onPageInfo(2);

    QCOMPARE(shapes.count(), 1);
    QCOMPARE(shapes.at(0).at(0).value<KLPaintShape>().text, QStringLiteral("abc"));
    QCOMPARE(m_canvas->pageShapes(storedOnPage).size(), 1);
    QTRY_VERIFY(!watched);
    if (trigger == "press") {
        // The press opened a new editor where it landed.
        QVERIFY(m_canvas->textEditor());
        // The press that committed the old text also opened a new editor at its own position.
        QCOMPARE(m_canvas->textEditor()->pos(), QPoint(200, 200));
    } else {
        QVERIFY(!m_canvas->textEditor());
    }
}

void tst_KLCoursewareCanvas::colourChangeCommitsTextInTheNewColour()
{
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    QLineEdit* editor = openEditor({20, 60});
    QTest::keyClicks(editor, QStringLiteral("blue"));
    // Changing colour commits the open text, and it is stored and drawn in the new colour, not the
    // one in use when the editor opened.
    m_canvas->setCurColor(Blue);
    QCOMPARE(shapes.count(), 1);
    QCOMPARE(shapes.at(0).at(0).value<KLPaintShape>().color, Blue);
    QCOMPARE(*m_canvas->getRenderImage(), textReference(CanvasSize, "blue", {23, 94}, Blue));
}

void tst_KLCoursewareCanvas::emptyTextIsCommittedAndAnnounced()
{
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    QVERIFY(openEditor({20, 60}));
    // Nothing was typed, yet an empty text shape is still emitted and kept.
    m_canvas->setActive(false);
    QCOMPARE(shapes.count(), 1);
    QCOMPARE(shapes.at(0).at(0).value<KLPaintShape>().text, QString());
    QCOMPARE(m_canvas->pageShapes(1).size(), 1);
}

void tst_KLCoursewareCanvas::textModeMoveAndReleaseDoNothing()
{
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    m_canvas->setCurType(KLPaintShapeText);
    m_canvas->setActive(true);
    // In text mode the press alone opens the editor; the move and release that follow neither draw
    // nor replace it.
    press({20, 60});
    QLineEdit* editor = m_canvas->textEditor();
    QVERIFY(editor);
    move({150, 150});
    release({150, 150});
    QCOMPARE(m_canvas->textEditor(), editor);
    QCOMPARE(shapes.count(), 0);
    QVERIFY(!m_canvas->getRenderImage());
}

void tst_KLCoursewareCanvas::editorNearTheBottomMovesUp()
{
    QLineEdit* editor = openEditor({30, 280});
    QVERIFY(editor);
    // The editor is 80 by 40; at y 280 it would reach 320, past the 300-pixel height, so it is
    // moved up to 300 - 40 = 260 while x stays 30.
    QCOMPARE(editor->geometry(), QRect(30, 260, 80, 40));
}

void tst_KLCoursewareCanvas::editorStyleCarriesTheColour()
{
    m_canvas->setCurColor(QColor(0x12, 0x34, 0x56, 0x78));
    QLineEdit* editor = openEditor({20, 60});
    QVERIFY(editor);
    // The colour is written as #AARRGGBB, alpha first: 0x78 then 0x12, 0x34, 0x56.
    QVERIFY2(editor->styleSheet().contains(QStringLiteral("color:#78123456;")), qPrintable(editor->styleSheet()));
    // Either check is accepted, so keyboard input is expected to reach the editor without a
    // further click.
    QVERIFY(editor->hasFocus() || QGuiApplication::focusObject() == editor);
}

void tst_KLCoursewareCanvas::editorStopsAtTheRightEdge()
{
    QLineEdit* editor = openEditor({250, 60});
    QVERIFY(editor);
    // From x 250 the 200 wide characters overrun the right edge; the limit freezes once the editor
    // spans to within 20 pixels of the 400-pixel edge.
    QTest::keyClicks(editor, QString(200, QLatin1Char('W')));
    const int frozen = editor->maxLength();
    QVERIFY(frozen < 200);
    QCOMPARE(editor->text().size(), frozen);
    QVERIFY(editor->x() + editor->width() >= CanvasSize.width() - 20);
    // Deleting does not raise the limit again.
    QTest::keyClick(editor, Qt::Key_Backspace);
    // After one backspace only one of the two keys fits, so the text is back at the frozen length.
    QTest::keyClicks(editor, QStringLiteral("WW"));
    QCOMPARE(editor->maxLength(), frozen);
    QCOMPARE(editor->text().size(), frozen);
}

void tst_KLCoursewareCanvas::pastedTextIsCutToTheLimit()
{
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    // A canvas 100000 wide keeps the right-edge limit out of play, so only the character limit can
    // cut the text.
    m_canvas->resize(100000, 300);
    QLineEdit* editor = openEditor({0, 60});
    QVERIFY(editor);
    // insert() bypasses typing, like a paste; 5000 characters are expected to be cut to
    // MaxTextChars when committed.
    editor->insert(QString(5000, QLatin1Char('i')));
    m_canvas->setActive(false);
    QCOMPARE(shapes.count(), 1);
    QCOMPARE(shapes.at(0).at(0).value<KLPaintShape>().text.size(), KLPaintShape::MaxTextChars);
}

void tst_KLCoursewareCanvas::clearDropsTheEditorUnsent()
{
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    m_canvas->addShape(penShape({{10, 10}, {100, 10}}));
    QLineEdit* editor = openEditor({20, 60});
    QTest::keyClicks(editor, QStringLiteral("gone"));
    QPointer<QLineEdit> watched(editor);
    QSignalSpy updates(m_canvas.get(), &KLCoursewareCanvas::onCanvasUpdated);
    // Clearing discards both the existing stroke and the typed text without emitting either, with
    // one redraw.
    m_canvas->clearPaint();
    QCOMPARE(shapes.count(), 0);
    QCOMPARE(updates.count(), 1);
    QVERIFY(!m_canvas->textEditor());
    QVERIFY(!m_canvas->getRenderImage());
    QVERIFY(m_canvas->pageShapes(1).isEmpty());
    QTRY_VERIFY(!watched);
}

void tst_KLCoursewareCanvas::receivedShapesWithinLimits_data()
{
    QTest::addColumn<KLPaintShape>("shape");
    QTest::addColumn<bool>("kept");

    QVector<QPoint> points;
    // Points cycle inside the 400 by 300 canvas, so clamping never alters them.
    for (int i = 0; i < 100000; ++i)
        points.append(QPoint(i % 400, i % 300));
    QTest::newRow("stroke of 2000 points") << penShape(points.mid(0, 2000)) << true;
    // One point over MaxStrokePoints (2000) is rejected, as is 501 characters against the
    // 500-character text limit.
    QTest::newRow("stroke of 2001 points") << penShape(points.mid(0, 2001)) << false;
    QTest::newRow("stroke of 100000 points") << penShape(points) << false;
    QTest::newRow("stroke without points") << penShape({}) << true;
    QTest::newRow("text of 500 characters") << textShape(QString(500, 'x'), {10, 50}) << true;
    QTest::newRow("text of 501 characters") << textShape(QString(501, 'x'), {10, 50}) << false;
    QTest::newRow("text without a point") << textShape("lost", {}) << true;
    KLPaintShape unknown = penShape(points.mid(0, 2001));
    // Kind 7 is not a known kind; the point limit still rejects it.
    unknown.kind = static_cast<KLPaintShapeType>(7);
    QTest::newRow("unknown kind of 2001 points") << unknown << false;
}

void tst_KLCoursewareCanvas::receivedShapesWithinLimits()
{
    QFETCH(KLPaintShape, shape);
    QFETCH(bool, kept);
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    QSignalSpy updates(m_canvas.get(), &KLCoursewareCanvas::onCanvasUpdated);
    if (!kept)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^drawing: a (shape|text) of \\d+"));
    QCOMPARE(m_canvas->addShape(shape), kept);
    QCOMPARE(m_canvas->pageShapes(1).size(), kept ? 1 : 0);
    QCOMPARE(updates.count(), kept ? 1 : 0);
    // Shapes added from outside are never re-emitted as the canvas's own.
    QCOMPARE(shapes.count(), 0);
}

void tst_KLCoursewareCanvas::oversizeShapesAreLoggedOnce()
{
    QStringList warnings;
    {
        // The recorder collects warnings only while it exists, so the copy is taken before it
        // leaves scope.
        const WarningRecorder recorder;
        for (int i = 0; i < 5; ++i) {
            m_canvas->addShape(penShape(QVector<QPoint>(3000, QPoint(1, 1))));
            m_canvas->addShapeToPage(9, textShape(QString(600, 'x'), {1, 1}));
        }
        warnings = recorder.warnings();
    }
    // Ten rejections, oversize strokes on page 1 and oversize texts on page 9, give just two
    // warnings, the first naming 3000 and the second 600.
    QCOMPARE(warnings.size(), 2);
    QVERIFY(warnings.at(0).contains("3000"));
    QVERIFY(warnings.at(1).contains("600"));
}

void tst_KLCoursewareCanvas::aPageKeepsABoundedDrawing_data()
{
    QTest::addColumn<KLPaintShape>("shape");
    QTest::addColumn<int>("fits"); // how many of it one page keeps

    QVector<QPoint> longest;
    for (int i = 0; i < KLPaintShape::MaxStrokePoints; ++i)
        longest.append(QPoint(i % 400, i % 300));
    // Ten 2000-point strokes fill a page, yet two-point strokes fit 10000, so a page's bound
    // follows the size of its shapes, not their count.
    QTest::newRow("strokes of 2000 points") << penShape(longest) << 10;
    QTest::newRow("strokes of 2 points") << penShape({{1, 1}, {2, 2}}) << 10000;
    QTest::newRow("texts of 500 characters") << textShape(QString(500, 'x'), {10, 50}) << 39;
}

// A member holding the drawing right sends to one page without end: the page keeps what it may and
// drops the rest, and every other page still takes drawings.
void tst_KLCoursewareCanvas::aPageKeepsABoundedDrawing()
{
    QFETCH(KLPaintShape, shape);
    QFETCH(int, fits);
    // Each of these fills page 3 up to its bound.
    for (int i = 0; i < fits; ++i)
        QVERIFY(m_canvas->addShapeToPage(3, shape));
    QStringList warnings;
    {
        const WarningRecorder recorder;
        // Two rejections past the bound log one warning naming the page.
        QVERIFY(!m_canvas->addShapeToPage(3, shape));
        QVERIFY(!m_canvas->addShapeToPage(3, shape));
        warnings = recorder.warnings();
    }
    QCOMPARE(m_canvas->pageShapes(3).size(), fits);
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains("page 3"));
    // Another page still accepts the same shape.
    QVERIFY(m_canvas->addShapeToPage(4, shape));
    // The page on display is bounded the same way.
    m_canvas->onPageInfo(3);
    // addShape on the displayed page is refused by the same bound.
    QVERIFY(!m_canvas->addShape(shape));
    QCOMPARE(m_canvas->pageShapes(3).size(), fits);
    // Cleared, it takes drawings again.
    m_canvas->clearPage(3);
    QVERIFY(m_canvas->addShapeToPage(3, shape));
    QCOMPARE(m_canvas->pageShapes(3).size(), 1);
}

// The own stroke on a full page still goes to the class (whose pages are as full), but is not kept.
void tst_KLCoursewareCanvas::ownStrokeOnAFullPageIsNotKept()
{
    QVector<QPoint> longest;
    for (int i = 0; i < KLPaintShape::MaxStrokePoints; ++i)
        longest.append(QPoint(i % 400, i % 300));
    // Fills page 1 with full-length strokes; the count check below expects ten of them.
    for (int i = 0; i < KLCoursewareCanvas::kMaxPageWeight / KLPaintShape::MaxStrokePoints; ++i)
        QVERIFY(m_canvas->addShape(penShape(longest)));
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    m_canvas->setActive(true);
    // The stroke is still emitted, but page 1 stays at ten shapes.
    drag({{10, 10}, {50, 50}});
    QCOMPARE(shapes.count(), 1);
    QCOMPARE(m_canvas->pageShapes(1).size(), 10);
}

void tst_KLCoursewareCanvas::receivedPointsAreClampedToTheCanvas()
{
    // Negatives clamp to 0 and large values to 400 and 300, INT_MIN to 0 and INT_MAX to 300; the
    // diagonal (0,0) to (400,300) passes through (200,150).
    m_canvas->addShape(penShape({{-50, -60}, {100000, 100000}, {INT_MIN, INT_MAX}}));
    QCOMPARE(m_canvas->pageShapes(1).at(0).points, (QVector<QPoint>{{0, 0}, {400, 300}, {0, 300}}));
    QVERIFY(inked(m_canvas->getRenderImage(), {200, 150}));
}

void tst_KLCoursewareCanvas::receivedShapeGoesToThePageOnDisplay()
{
    KLPaintShape shape = penShape({{10, 100}, {300, 100}});
    // The shape's own page is not consulted by addShape: it lands on page 1, which is on display.
    shape.page = 7;
    QSignalSpy shapes(m_canvas.get(), &KLCoursewareCanvas::onCanvasShape);
    QVERIFY(m_canvas->addShape(shape));
    QCOMPARE(m_canvas->pageShapes(1).size(), 1);
    QVERIFY(m_canvas->pageShapes(7).isEmpty());
    QVERIFY(inked(m_canvas->getRenderImage(), {150, 100}));
    QCOMPARE(shapes.count(), 0);
}

void tst_KLCoursewareCanvas::receivedShapeForAnotherPage()
{
    QSignalSpy updates(m_canvas.get(), &KLCoursewareCanvas::onCanvasUpdated);
    // A shape for a page not on display causes no redraw and no image; it is drawn when that page
    // is shown.
    QVERIFY(m_canvas->addShapeToPage(3, penShape({{10, 100}, {300, 100}})));
    QCOMPARE(updates.count(), 0);
    QVERIFY(!m_canvas->getRenderImage());
    QVERIFY(m_canvas->pageShapes(1).isEmpty());
    m_canvas->onPageInfo(3);
    QVERIFY(inked(m_canvas->getRenderImage(), {150, 100}));
}

void tst_KLCoursewareCanvas::strokeLandsWhereDrawnAfterPageSwitchesAndResize()
{
    m_canvas->setActive(true);
    // Page 1 holds a stroke at y 75 and page 2 one at y 225 on the 400 by 300 canvas.
    drag({{100, 75}, {200, 75}, {300, 75}});
    m_canvas->onPageInfo(2);
    QVERIFY(!m_canvas->getRenderImage());
    drag({{100, 225}, {300, 225}});

    // Doubling the size scales stored points: page 2's midpoint (200,225) becomes (400,450); the
    // resize of a shown window arrives later, hence the retry.
    m_canvas->resize(800, 600);
    QTRY_COMPARE(m_canvas->size(), QSize(800, 600));
    QCOMPARE(m_canvas->getRenderImage()->size(), QSize(800, 600));
    QVERIFY(inked(m_canvas->getRenderImage(), {400, 450}));

    m_canvas->onPageInfo(1);
    const QImage* image = m_canvas->getRenderImage();
    QVERIFY(image);
    QCOMPARE(image->size(), QSize(800, 600));
    QVERIFY(inked(image, {400, 150}));
    QVERIFY(inked(image, {590, 150}));
    QVERIFY(blank(image, {200, 75}));
    QVERIFY(blank(image, {400, 450}));
    // Page 1's stored points are doubled too, and the old unscaled place (200,75) is left blank.
    QCOMPARE(m_canvas->pageShapes(1).at(0).points, (QVector<QPoint>{{200, 150}, {400, 150}, {600, 150}, {600, 150}}));
}

void tst_KLCoursewareCanvas::resizeRedrawsThePageAtTheNewSize()
{
    m_canvas->addShape(penShape({{100, 100}, {200, 100}}));
    m_canvas->addShape(textShape("T", {300, 200}));
    QSignalSpy updates(m_canvas.get(), &KLCoursewareCanvas::onCanvasUpdated);
    // Halving the size maps the stroke (100,100)-(200,100) to (50,50)-(100,50) and the text point
    // (300,200) to (150,100).
    m_canvas->resize(200, 150);
    QTRY_COMPARE(m_canvas->size(), QSize(200, 150));
    QVERIFY(updates.count() >= 1);
    const QImage* image = m_canvas->getRenderImage();
    QCOMPARE(image->size(), QSize(200, 150));
    QVERIFY(inked(image, {75, 50}));
    QVERIFY(blank(image, {75, 100}));
    // A text keeps its point size and moves with its place on the page.
    QCOMPARE(m_canvas->pageShapes(1).at(1).points, QVector<QPoint>{QPoint(150, 100)});
    QImage expected(QSize(200, 150), QImage::Format_ARGB32);
    expected.fill(QColor(0, 0, 0, 0));
    {
        QPainter painter(&expected);
        QPen pen(Red);
        pen.setWidth(4);
        painter.setPen(pen);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPoint line[] = {{50, 50}, {100, 50}};
        painter.drawPolyline(line, 2);
    }
    const QImage text = textReference({200, 150}, "T", {150, 100}, Red);
    {
        QPainter painter(&expected);
        painter.drawImage(0, 0, text);
    }
    // The compared region, x 120 to 199 and y 60 to 119, holds only the text around its baseline
    // at (150,100), so it checks the text drawn at its unscaled point size.
    QCOMPARE(image->copy(120, 60, 80, 60), expected.copy(120, 60, 80, 60));
}

// A hidden widget's resize event waits until it is shown; a shape added meanwhile still lands at its
// place on the page.
void tst_KLCoursewareCanvas::shapeAfterAResizeWhileHidden()
{
    KLCoursewareCanvas hidden;
    hidden.resize(400, 300);
    // The canvas is never shown, so resize events are not delivered while the shapes go in.
    hidden.onPageInfo(0);
    QVERIFY(hidden.addShape(penShape({{100, 75}, {300, 75}})));
    hidden.resize(800, 600);
    // The first stroke must come out scaled to y 150 and the second, given in the new size's
    // coordinates, at y 500.
    QVERIFY(hidden.addShape(penShape({{100, 500}, {700, 500}})));
    const QImage* image = hidden.getRenderImage();
    QVERIFY(image);
    QCOMPARE(image->size(), QSize(800, 600));
    QVERIFY(inked(image, {400, 150}));
    QVERIFY(inked(image, {400, 500}));
}

void tst_KLCoursewareCanvas::samePageDoesNotRedraw()
{
    m_canvas->addShape(penShape({{10, 10}, {100, 10}}));
    const QImage* before = m_canvas->getRenderImage();
    QSignalSpy updates(m_canvas.get(), &KLCoursewareCanvas::onCanvasUpdated);
    // Re-selecting the page on display redraws nothing and keeps the same image pointer.
    m_canvas->onPageInfo(1);
    QCOMPARE(updates.count(), 0);
    QCOMPARE(m_canvas->getRenderImage(), before);
}

void tst_KLCoursewareCanvas::pageWithoutShapesHasNoImage()
{
    m_canvas->addShape(penShape({{10, 10}, {100, 10}}));
    QSignalSpy updates(m_canvas.get(), &KLCoursewareCanvas::onCanvasUpdated);
    // Switching to an empty page redraws once and leaves no image, while currentPage follows the
    // switch.
    m_canvas->onPageInfo(4);
    QCOMPARE(updates.count(), 1);
    QVERIFY(!m_canvas->getRenderImage());
    QCOMPARE(m_canvas->currentPage(), 4);
}

void tst_KLCoursewareCanvas::clearOnePageKeepsTheOthers_data()
{
    QTest::addColumn<int>("cleared");
    QTest::addColumn<bool>("imageAfter");
    QTest::newRow("page on display") << 1 << false;
    QTest::newRow("page not on display") << 2 << true;
    // Clearing a page never drawn on leaves the displayed image and other pages untouched.
    QTest::newRow("page never drawn on") << 99 << true;
}

void tst_KLCoursewareCanvas::clearOnePageKeepsTheOthers()
{
    QFETCH(int, cleared);
    QFETCH(bool, imageAfter);
    m_canvas->addShapeToPage(1, penShape({{10, 100}, {300, 100}}));
    m_canvas->addShapeToPage(2, penShape({{10, 200}, {300, 200}}));
    m_canvas->addShapeToPage(3, penShape({{10, 250}, {300, 250}}));
    m_canvas->clearPage(cleared);

    // Only clearing page 1, the one on display, removes the current image.
    QCOMPARE(bool(m_canvas->getRenderImage()), imageAfter);
    for (int page : {1, 2, 3})
        QCOMPARE(m_canvas->pageShapes(page).size(), page == cleared ? 0 : 1);
    // Page 3 is never cleared, so its line at y 250 must always survive.
    m_canvas->onPageInfo(3);
    QVERIFY(inked(m_canvas->getRenderImage(), {150, 250}));
    m_canvas->onPageInfo(2);
    // Page 2's line is expected to be gone only in the row that cleared it.
    QCOMPARE(inked(m_canvas->getRenderImage(), {150, 200}), cleared != 2);
}

// The moc include is needed because the Q_OBJECT test class is declared in this file.
QTEST_MAIN(tst_KLCoursewareCanvas)
#include "tst_klcoursewarecanvas.moc"
