/*
 * Checks KLPrizeWidget's award effect and the reward GIF it plays. The widget is a frameless tool
 * window that covers the whole screen of the widget it is given, with a 580x580 label in its
 * middle playing the movie. When the movie finishes, a linear 1.2 s geometry animation of that
 * label starts, ending in a 193x193 rect centred on the global point given by setPos. Tests start
 * the flight directly through onMovieFinished or let the movie play out. They also check that
 * deleting the widget midway takes the movie and the animation with it, so onAnimationFinished
 * never fires.
 */
#include "KLPrizeWidget.h"

#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class tst_KLPrizeWidget : public QObject
{
    Q_OBJECT

private slots:
    void pictureProperties();
    void movieProperties();
    void coversTheParentsScreen();
    void flightEndsOnTheTarget_data();
    void flightEndsOnTheTarget();
    void flightStartsAfterThePicture();
    void deletedMidwayEmitsNothing_data();
    void deletedMidwayEmitsNothing();
};

namespace {

// Takes the first QLabel child found; the tests treat it as the picture label.
QLabel* pictureOf(KLPrizeWidget& w)
{
    return w.findChild<QLabel*>();
}

} // namespace

void tst_KLPrizeWidget::pictureProperties()
{
    // Reads the resource directly to pin the sizes and timing the widget's geometry and effect
    // length rely on.
    QImageReader reader("://image/reward.gif");
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    QCOMPARE(reader.format(), QByteArray("gif"));
    QCOMPARE(reader.size(), QSize(580, 580));
    QCOMPARE(reader.imageCount(), 20);
    // A loop count of 0 means the GIF plays once, which is what lets the movie reach finished.
    QCOMPARE(reader.loopCount(), 0); // plays once
    int frames = 0;
    while (reader.canRead()) {
        const QImage frame = reader.read();
        QVERIFY(!frame.isNull());
        QCOMPARE(frame.size(), QSize(580, 580));
        QCOMPARE(reader.nextImageDelay(), 100);
        ++frames;
    }
    QCOMPARE(frames, 20);
}

void tst_KLPrizeWidget::movieProperties()
{
    QMovie movie("://image/reward.gif");
    QVERIFY(movie.isValid());
    QCOMPARE(movie.frameCount(), 20);
    QCOMPARE(movie.loopCount(), 0);
    QVERIFY(movie.jumpToFrame(0));
    QCOMPARE(movie.currentImage().size(), QSize(580, 580));
    // Transparent around the drawing.
    QCOMPARE(qAlpha(movie.currentImage().pixel(0, 0)), 0);
}

void tst_KLPrizeWidget::coversTheParentsScreen()
{
    QWidget tile;
    tile.resize(320, 240);
    // Given a parent, the widget is still a top-level window because of its Tool flag.
    KLPrizeWidget w(&tile);
    QVERIFY(w.isWindow());
    QCOMPARE(w.windowFlags() & (Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint),
             Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    QVERIFY(w.testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(w.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(w.testAttribute(Qt::WA_AlwaysStackOnTop));

    QScreen* screen = tile.screen();
    QVERIFY(screen);
    // The full screen geometry, not the available area, so the effect can cover task bars too.
    QCOMPARE(w.geometry(), screen->geometry());
    const QSize s = screen->geometry().size();
    // Centred in widget coordinates: on a 1920x1080 screen the label sits at 670,250.
    QCOMPARE(pictureOf(w)->geometry(), QRect(s.width() / 2 - 290, s.height() / 2 - 290, 580, 580));
    QVERIFY(pictureOf(w)->hasScaledContents());
    QMovie* movie = pictureOf(w)->movie();
    QVERIFY(movie);
    // Speed is a percentage: 20 frames of 100 ms at 250% play in about 800 ms.
    QCOMPARE(movie->speed(), 250);
    QCOMPARE(movie->state(), QMovie::Running);
    // The flight exists only once the movie has finished.
    QVERIFY(!w.findChild<QPropertyAnimation*>());
}

void tst_KLPrizeWidget::flightEndsOnTheTarget_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("target"); // global
    QTest::addColumn<QRect>("end");     // in the widget

    // The end rect is the target in widget coordinates less 96, half of 193 rounded down: 700,400
    // gives 604,304; the screen's corner gives -96,-96, partly off the widget; 333,111 gives
    // 237,15.
    QTest::newRow("screen at origin, target 700,400")
        << QRect(0, 0, 1920, 1080) << QPoint(700, 400) << QRect(604, 304, 193, 193);
    QTest::newRow("second screen at x 1920")
        << QRect(1920, 0, 1920, 1080) << QPoint(2620, 400) << QRect(604, 304, 193, 193);
    QTest::newRow("screen below at y 1080")
        << QRect(0, 1080, 1280, 1024) << QPoint(700, 1480) << QRect(604, 304, 193, 193);
    QTest::newRow("screen left of the origin")
        << QRect(-1280, -200, 1280, 1024) << QPoint(-580, 200) << QRect(604, 304, 193, 193);
    QTest::newRow("target at the screen's corner")
        << QRect(1920, 0, 1920, 1080) << QPoint(1920, 0) << QRect(-96, -96, 193, 193);
    QTest::newRow("odd target") << QRect(0, 0, 1366, 768) << QPoint(333, 111) << QRect(237, 15, 193, 193);
}

void tst_KLPrizeWidget::flightEndsOnTheTarget()
{
    QFETCH(QRect, screen);
    QFETCH(QPoint, target);
    KLPrizeWidget w(nullptr);
    // Stands for the constructor's placement on the tile's screen.
    w.setGeometry(screen);
    w.setPos(target);
    w.onMovieFinished();
    auto* flight = w.findChild<QPropertyAnimation*>();
    QVERIFY(flight);
    QCOMPARE(flight->targetObject(), pictureOf(w));
    QCOMPARE(flight->propertyName(), QByteArray("geometry"));
    QCOMPARE(flight->duration(), 1200);
    QCOMPARE(flight->easingCurve().type(), QEasingCurve::Linear);
    // The start is the centred picture: on 1366x768 that is 393,94.
    QCOMPARE(flight->startValue().toRect(), QRect(screen.width() / 2 - 290, screen.height() / 2 - 290, 580, 580));
    QTEST(flight->endValue().toRect(), "end");
}

void tst_KLPrizeWidget::flightStartsAfterThePicture()
{
    QWidget tile;
    tile.resize(320, 240);
    KLPrizeWidget w(&tile);
    const QRect screen = w.geometry();
    w.setPos(screen.topLeft() + QPoint(700, 400));
    // onAnimationFinished is spied as the widget's signal.
    QSignalSpy played(pictureOf(w)->movie(), &QMovie::finished);
    QSignalSpy finished(&w, &KLPrizeWidget::onAnimationFinished);
    w.show();

    QVERIFY(!w.findChild<QPropertyAnimation*>());
    QVERIFY(played.wait(10000));
    auto* flight = w.findChild<QPropertyAnimation*>();
    QVERIFY(flight);
    QCOMPARE(flight->state(), QAbstractAnimation::Running);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(pictureOf(w)->movie()->state(), QMovie::NotRunning); // played once, no loop

    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    // 700,400 from the screen's corner, less 96 on each axis.
    QCOMPARE(pictureOf(w)->geometry(), QRect(604, 304, 193, 193));
    // Kept after it stopped: the owner deletes the whole widget.
    QCOMPARE(w.findChild<QPropertyAnimation*>(), flight);
}

void tst_KLPrizeWidget::deletedMidwayEmitsNothing_data()
{
    QTest::addColumn<bool>("flying");
    QTest::newRow("while playing") << false;
    QTest::newRow("while flying") << true;
}

void tst_KLPrizeWidget::deletedMidwayEmitsNothing()
{
    QFETCH(bool, flying);
    QWidget tile;
    tile.resize(320, 240);
    auto* w = new KLPrizeWidget(&tile);
    w->setPos(QPoint(100, 100));
    w->show();
    // QPointer nulls itself when the object is deleted, which is how the deletions below are
    // checked.
    QPointer<QMovie> movie = pictureOf(*w)->movie();
    QPointer<QPropertyAnimation> flight;
    if (flying) {
        QSignalSpy played(movie.data(), &QMovie::finished);
        QVERIFY(played.wait(10000));
        flight = w->findChild<QPropertyAnimation*>();
        QVERIFY(flight);
        QCOMPARE(flight->state(), QAbstractAnimation::Running);
    }
    int reported = 0;
    connect(w, &KLPrizeWidget::onAnimationFinished, this, [&reported] { ++reported; });

    delete w;
    // Both are gone with the widget, so neither can report later.
    QVERIFY(!movie);
    QVERIFY(!flight);
    // Lets any queued emission run before checking that none reached the lambda.
    QCoreApplication::processEvents();
    QCOMPARE(reported, 0);
}

// Widgets are shown and the movie runs, so a full application is needed.
QTEST_MAIN(tst_KLPrizeWidget)
#include "tst_klprizewidget.moc"
