#include "KLMicphoneRender.h"

#include <QImage>
#include <QtTest>

// The level bar's pixels: bar i covers x 8i+1 to 8i+4; its two middle columns are solid.
class tst_KLMicphoneRender : public QObject
{
    Q_OBJECT

private slots:
    void litBars_data();
    void litBars();
    void barShape();

private:
    static QImage render(double level, int width = 275, int height = 24);
    static bool isPurple(const QColor& colour) { return colour.green() < 200 && colour.blue() > 200; }
    static bool isGrey(const QColor& colour) { return colour.green() >= 200 && colour.green() < 250; }
};

QImage tst_KLMicphoneRender::render(double level, int width, int height)
{
    QWidget parent;
    QPalette palette = parent.palette();
    palette.setColor(QPalette::Base, Qt::white);
    parent.setPalette(palette);
    auto* bar = new KLMicphoneRender(&parent);
    bar->setGeometry(0, 0, width, height);
    bar->setLevel(level);
    return bar->grab().toImage();
}

void tst_KLMicphoneRender::litBars_data()
{
    QTest::addColumn<double>("level");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("lit");
    QTest::addColumn<int>("bars");
    QTest::newRow("0 lights none") << 0.0 << 275 << 0 << 34;
    QTest::newRow("0.5 lights 17 of 34") << 0.5 << 275 << 17 << 34;
    QTest::newRow("0.37 lights 12 (12.58 truncated)") << 0.37 << 275 << 12 << 34;
    QTest::newRow("1.0 lights all") << 1.0 << 275 << 34 << 34;
    QTest::newRow("1.5 lights all") << 1.5 << 275 << 34 << 34;
    QTest::newRow("negative lights none") << -0.4 << 275 << 0 << 34;
    QTest::newRow("huge level lights all") << 1e300 << 275 << 34 << 34;
    QTest::newRow("not a number lights none") << std::nan("") << 275 << 0 << 34;
    QTest::newRow("7 px wide has no bar") << 1.0 << 7 << 0 << 0;
}

void tst_KLMicphoneRender::litBars()
{
    QFETCH(double, level);
    QFETCH(int, width);
    QFETCH(int, lit);
    QFETCH(int, bars);
    const QImage image = render(level, width);
    const int middle = image.height() / 2;
    int purple = 0;
    int grey = 0;
    for (int i = 0; 8 * i + 4 < image.width(); ++i) {
        const QColor colour = image.pixelColor(8 * i + 2, middle);
        if (isPurple(colour)) {
            QCOMPARE(grey, 0); // lit bars come first
            ++purple;
        } else if (isGrey(colour)) {
            ++grey;
        }
        // The gap after each bar stays the background.
        QCOMPARE(image.pixelColor(8 * i + 6, middle), QColor(Qt::white));
    }
    QCOMPARE(purple, lit);
    QCOMPARE(purple + grey, bars);
}

void tst_KLMicphoneRender::barShape()
{
    const QImage image = render(1.0);
    // The two middle columns run the whole height; the outer ones stop a pixel short at both ends.
    QVERIFY(isPurple(image.pixelColor(2, 0)));
    QVERIFY(isPurple(image.pixelColor(3, image.height() - 1)));
    QVERIFY(!isPurple(image.pixelColor(0, 0)));
    QVERIFY(!isPurple(image.pixelColor(5, image.height() - 1)));
    // Nothing past the last whole bar (34 bars end at x 272).
    QCOMPARE(image.pixelColor(274, image.height() / 2), QColor(Qt::white));
}

QTEST_MAIN(tst_KLMicphoneRender)
#include "tst_klmicphonerender.moc"
