/*
 * Offscreen tests of KLCommonDialog, KLCommonWidget and KLToolTipView: dragging a frameless dialog
 * with the mouse, keys the dialog ignores, frameless flags, corner masks and the tooltip's
 * timeout. mouse() builds mouse events by hand and sends them straight to the widget, so no window
 * system has to deliver them.
 */
#include "KLCommonDialog.h"
#include "KLCommonWidget.h"
#include "KLToolTipView.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

// The dialog and widget bases and the tooltip view, offscreen.
class tst_KLWidgetBases : public QObject
{
    Q_OBJECT

private slots:
    void dragging_data();
    void dragging();
    void keysSwallowed();
    void frameless();
    void cornerMask_data();
    void cornerMask();
    void toolTip();

private:
    static void mouse(QWidget* w, QEvent::Type type, Qt::MouseButton button, const QPoint& global);
};

void tst_KLWidgetBases::mouse(QWidget* w, QEvent::Type type, Qt::MouseButton button, const QPoint& global)
{
    // Buttons held: none after a release, otherwise the given button.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    // Both the local and the window position come from the global point; a move event reports no
    // triggering button.
    QMouseEvent event(type, QPointF(w->mapFromGlobal(global)), QPointF(w->mapFromGlobal(global)), QPointF(global),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

void tst_KLWidgetBases::dragging_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("maximised");
    QTest::addColumn<QPoint>("expectedMove");

    // A left drag moves the dialog by the release point's offset, 40 by 25; the right button, or a
    // maximised dialog, leaves it in place.
    QTest::newRow("left button") << int(Qt::LeftButton) << false << QPoint(40, 25);
    QTest::newRow("right button") << int(Qt::RightButton) << false << QPoint(0, 0);
    QTest::newRow("left button while maximised") << int(Qt::LeftButton) << true << QPoint(0, 0);
}

void tst_KLWidgetBases::dragging()
{
    QFETCH(int, button);
    QFETCH(bool, maximised);
    QFETCH(QPoint, expectedMove);

    KLCommonDialog dialog(nullptr);
    dialog.setFrameLess();
    dialog.resize(300, 200);
    dialog.move(100, 100);
    if (maximised)
        dialog.showMaximized();
    else
        dialog.show();
    // Taken after show, since a maximised dialog's position differs from the one set by move
    // above.
    const QPoint start = dialog.pos();
    const QPoint grab = dialog.mapToGlobal(QPoint(10, 10));
    const auto b = Qt::MouseButton(button);
    mouse(&dialog, QEvent::MouseButtonPress, b, grab);
    mouse(&dialog, QEvent::MouseMove, b, grab + QPoint(15, 5));
    mouse(&dialog, QEvent::MouseMove, b, grab + QPoint(30, 20));
    // The release point counts as well: the total move equals its offset, not the last move's.
    mouse(&dialog, QEvent::MouseButtonRelease, b, grab + QPoint(40, 25));
    QCOMPARE(dialog.pos() - start, expectedMove);

    // Once released, moving the mouse no longer drags.
    const QPoint after = dialog.pos();
    // A move with no button held after the release.
    mouse(&dialog, QEvent::MouseMove, Qt::NoButton, grab + QPoint(90, 90));
    QCOMPARE(dialog.pos(), after);
}

void tst_KLWidgetBases::keysSwallowed()
{
    KLCommonDialog dialog(nullptr);
    auto* layout = new QVBoxLayout(&dialog);
    auto* edit = new QLineEdit(&dialog);
    auto* button = new QPushButton(QStringLiteral("OK"), &dialog);
    button->setDefault(true);
    layout->addWidget(edit);
    layout->addWidget(button);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QSignalSpy clicked(button, &QPushButton::clicked);
    dialog.show();
    // Escape must not reject the dialog.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QTest::keyClick(edit, Qt::Key_Return); // not handled by the edit, so it reaches the dialog
    QTest::keyClick(edit, Qt::Key_Enter);
    // Neither Escape nor Return or Enter closes the dialog or presses the default button.
    QVERIFY(dialog.isVisible());
    QCOMPARE(rejected.count(), 0);
    QCOMPARE(clicked.count(), 0);
}

void tst_KLWidgetBases::frameless()
{
    QWidget parent;
    KLCommonDialog child(&parent);
    child.setFrameLess();
    // Exactly these two flags and no others.
    QCOMPARE(child.windowFlags(), Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    QVERIFY(child.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!child.isWindow()); // with a parent it is drawn inside it
    KLCommonDialog top(nullptr);
    top.setFrameLess();
    QVERIFY(top.isWindow());
}

void tst_KLWidgetBases::cornerMask_data()
{
    QTest::addColumn<int>("radius");
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<bool>("inside");

    // Radius 0 keeps the corner pixel covered; radius 10 cuts off (0,0) and (99,49) but keeps
    // (8,8) inside the arc, the centre and the middle of the top edge.
    QTest::newRow("no radius, corner pixel") << 0 << QPoint(0, 0) << true;
    QTest::newRow("radius 10, top-left corner pixel") << 10 << QPoint(0, 0) << false;
    QTest::newRow("radius 10, bottom-right corner pixel") << 10 << QPoint(99, 49) << false;
    QTest::newRow("radius 10, inside the arc") << 10 << QPoint(8, 8) << true;
    QTest::newRow("radius 10, centre") << 10 << QPoint(50, 25) << true;
    QTest::newRow("radius 10, top edge middle") << 10 << QPoint(50, 0) << true;
}

void tst_KLWidgetBases::cornerMask()
{
    QFETCH(int, radius);
    QFETCH(QPoint, point);
    QFETCH(bool, inside);

    QCOMPARE(KLCommonDialog::roundedMask(QSize(100, 50), radius, radius, radius, radius).contains(point), inside);
    KLCommonWidget widget(nullptr);
    widget.resize(100, 50);
    widget.setRadius(radius, radius, radius, radius);
    widget.setRoundCorner();
    // An empty mask counts as covering everything, which lets a widget with no mask pass the
    // radius 0 row.
    QCOMPARE(widget.mask().isEmpty() || widget.mask().contains(point), inside);
}

void tst_KLWidgetBases::toolTip()
{
    qint64 now = 1000000;
    // Replaces the tooltip's clock with one the test advances by hand.
    KLToolTipView::setClock([&now] { return now; });
    QWidget parent;
    auto* tip = new KLToolTipView(&parent);
    QCOMPARE(tip->size(), QSize(200, 40));
    QVERIFY(!tip->isWindow());
    QVERIFY(tip->testAttribute(Qt::WA_TranslucentBackground));
    tip->setText(QStringLiteral("Saved"));
    QCOMPARE(tip->findChild<QLabel*>(QStringLiteral("labelTips"))->text(), QStringLiteral("Saved"));
    tip->setDelay(3000);
    // The timeout falls exactly 3000 ms after setDelay: 2999 is not over, 3000 is.
    QVERIFY(!tip->isTimeOver());
    now += 2999;
    QVERIFY(!tip->isTimeOver());
    now += 1;
    QVERIFY(tip->isTimeOver());
    // Puts the default clock back.
    KLToolTipView::setClock(nullptr);
}

QTEST_MAIN(tst_KLWidgetBases)
#include "tst_klwidgetbases.moc"
