/*
 * Tests KLPaintPoints, the text codec for drawing strokes and their colours. A point on a layer of
 * W by H pixels becomes "xn,yn" with four decimals. xn runs from -1 at the left edge to 1 at the
 * right, and yn from -1 at the top to -0.15 at the bottom, so a text keeps its share of the page
 * on a layer of another size. Decoding is lenient: a text needs only a comma, unreadable numbers
 * count as 0, results are clamped to the layer, and list decoding drops what it cannot read.
 * Colours travel as #aarrggbb.
 */
#include "KLPaintPoints.h"

#include "KLPaintShape.h"
#include "WarningRecorder.h"

#include <QColor>
#include <QtTest>

#include <optional>

// Registering std::optional<QPoint> lets an absent point be a data column; the rows expect an
// absent point only for texts without a comma.
Q_DECLARE_METATYPE(std::optional<QPoint>)

class tst_KLPaintPoints : public QObject
{
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void decode_data();
    void decode();
    void acrossLayerSizes_data();
    void acrossLayerSizes();
    void decodeListSkipsTextsWithoutComma_data();
    void decodeListSkipsTextsWithoutComma();
    void decodeVariantListSkipsEntriesThatAreNotTexts();
    void decodeHugeListOfHostileTexts();
    void encodeColor_data();
    void encodeColor();
    void decodeColor_data();
    void decodeColor();
    void unparsableColourLogsNothing();
};

void tst_KLPaintPoints::encode_data()
{
    QTest::addColumn<QPoint>("point");
    QTest::addColumn<QSize>("layer");
    QTest::addColumn<QString>("text");

    // For 250,375 on 1000x750, xn = 2*250/1000 - 1 = -0.5 and yn = -1 + 0.85*375/750 = -0.575.
    QTest::newRow("250,375 on 1000x750") << QPoint(250, 375) << QSize(1000, 750) << "-0.5000,-0.5750";
    QTest::newRow("top-left corner") << QPoint(0, 0) << QSize(800, 600) << "-1.0000,-1.0000";
    QTest::newRow("bottom-right corner") << QPoint(800, 600) << QSize(800, 600) << "1.0000,-0.1500";
    QTest::newRow("bottom edge y=H") << QPoint(400, 600) << QSize(800, 600) << "0.0000,-0.1500";
    // For 1,1 on 3x3, xn = 2/3 - 1 = -0.3333 and yn = -1 + 0.85/3 = -0.71667, written as -0.7167.
    QTest::newRow("thirds, rounded to four digits") << QPoint(1, 1) << QSize(3, 3) << "-0.3333,-0.7167";
    // A width or height below 1 is taken as 1, so these points lie on the far edges of a one-pixel
    // layer.
    QTest::newRow("zero-size layer counts as one pixel") << QPoint(0, 1) << QSize(0, 0) << "-1.0000,-0.1500";
    QTest::newRow("negative layer size counts as one pixel") << QPoint(1, 0) << QSize(-5, -5) << "1.0000,-1.0000";
}

void tst_KLPaintPoints::encode()
{
    QFETCH(QPoint, point);
    QFETCH(QSize, layer);
    QFETCH(QString, text);
    QCOMPARE(KLPaintPoints::encode(point, layer), text);
    // The list overload must encode each point exactly as the single-point form does.
    QCOMPARE(KLPaintPoints::encode(QVector<QPoint>{point, point}, layer), QStringList({text, text}));
}

void tst_KLPaintPoints::decode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSize>("layer");
    QTest::addColumn<std::optional<QPoint>>("point");

    const QSize layer(1000, 750);
    // yn's range ends at -0.15: the bottom edge, H.
    QTest::newRow("-0.5000,-0.5750 on 1000x750")
        << "-0.5000,-0.5750" << layer << std::optional<QPoint>(QPoint(250, 375));
    // On 500x375 the same text gives x = (1 - 0.5)/2*500 = 125 and y = 0.425/0.85*375 = 187.5. The
    // expected 187 shows that the fraction is dropped, not rounded.
    QTest::newRow("-0.5000,-0.5750 on 500x375")
        << "-0.5000,-0.5750" << QSize(500, 375) << std::optional<QPoint>(QPoint(125, 187));
    QTest::newRow("top-left corner") << "-1.0000,-1.0000" << layer << std::optional<QPoint>(QPoint(0, 0));
    QTest::newRow("no comma") << "0.5000" << layer << std::optional<QPoint>();
    QTest::newRow("empty") << "" << layer << std::optional<QPoint>();
    QTest::newRow("semicolon instead of comma") << "0.5;-0.5" << layer << std::optional<QPoint>();
    // Once there is a comma, empty, unreadable, non-finite and overflowing numbers all count as 0.
    // xn 0 gives x 500, while yn 0 lies below the bottom edge and is clamped to 750.
    QTest::newRow("comma alone") << "," << layer << std::optional<QPoint>(QPoint(500, 750));
    QTest::newRow("words") << "left,down" << layer << std::optional<QPoint>(QPoint(500, 750));
    QTest::newRow("nan") << "nan,nan" << layer << std::optional<QPoint>(QPoint(500, 750));
    QTest::newRow("inf") << "inf,-inf" << layer << std::optional<QPoint>(QPoint(500, 750));
    QTest::newRow("exponent overflowing a float") << "1e300,-1e300" << layer << std::optional<QPoint>(QPoint(500, 750));
    // Values beyond the page are clamped to 0 and to the layer's width and height.
    QTest::newRow("negative beyond the page") << "-7,-7" << layer << std::optional<QPoint>(QPoint(0, 0));
    QTest::newRow("positive beyond the page") << "7,0.9" << layer << std::optional<QPoint>(QPoint(1000, 750));
    // Only the first two parts count; anything after a second comma is ignored.
    QTest::newRow("three parts read as the first two") << "0.5,-1,99" << layer << std::optional<QPoint>(QPoint(750, 0));
    QTest::newRow("comma first") << ",-1" << layer << std::optional<QPoint>(QPoint(500, 0));
    // A layer without area decodes these texts to the origin.
    QTest::newRow("on a zero-size layer") << "0.5,-0.5" << QSize(0, 0) << std::optional<QPoint>(QPoint(0, 0));
    QTest::newRow("on a negative-size layer") << "0.5,-0.5" << QSize(-10, -10) << std::optional<QPoint>(QPoint(0, 0));
    // A fraction of 100000 digits still reads as about 0.5556, so x = 1.5556/2*1000 = 777.8, kept
    // as 777.
    QTest::newRow("long digits") << QString("0.") + QString(100000, '5') + ",-1" << layer
                                 << std::optional<QPoint>(QPoint(777, 0));
}

void tst_KLPaintPoints::decode()
{
    QFETCH(QString, text);
    QFETCH(QSize, layer);
    QFETCH(std::optional<QPoint>, point);
    const std::optional<QPoint> decoded = KLPaintPoints::decode(text, layer);
    QCOMPARE(decoded.has_value(), point.has_value());
    if (point)
        QCOMPARE(*decoded, *point);
}

void tst_KLPaintPoints::acrossLayerSizes_data()
{
    QTest::addColumn<QSize>("sender");
    QTest::addColumn<QSize>("receiver");

    QTest::newRow("1000x750 to 500x375") << QSize(1000, 750) << QSize(500, 375);
    QTest::newRow("1280x720 to 1920x1080") << QSize(1280, 720) << QSize(1920, 1080);
    QTest::newRow("odd 641x481 to 800x600") << QSize(641, 481) << QSize(800, 600);
    QTest::newRow("same size 1024x768") << QSize(1024, 768) << QSize(1024, 768);
}

// A point keeps its share of the page on the receiver, within the rounding of four digits.
void tst_KLPaintPoints::acrossLayerSizes()
{
    QFETCH(QSize, sender);
    QFETCH(QSize, receiver);
    // Eleven points run diagonally from the bottom-left corner at i = 0 to the top-right corner at
    // i = 10.
    for (int i = 0; i <= 10; ++i) {
        const QPoint sent(sender.width() * i / 10, sender.height() * (10 - i) / 10);
        const std::optional<QPoint> got = KLPaintPoints::decode(KLPaintPoints::encode(sent, sender), receiver);
        QVERIFY(got);
        const double wantX = double(sent.x()) * receiver.width() / sender.width();
        const double wantY = double(sent.y()) * receiver.height() / sender.height();
        // 1.5 pixels covers the four-decimal rounding, scaled to the receiver, plus the dropped
        // fraction.
        QVERIFY2(qAbs(got->x() - wantX) <= 1.5 && qAbs(got->y() - wantY) <= 1.5,
                 qPrintable(QStringLiteral("(%1,%2) arrived at (%3,%4), wanted (%5,%6)")
                                .arg(sent.x())
                                .arg(sent.y())
                                .arg(got->x())
                                .arg(got->y())
                                .arg(wantX)
                                .arg(wantY)));
    }
}

void tst_KLPaintPoints::decodeListSkipsTextsWithoutComma_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QVector<QPoint>>("points");

    // 1,-0.5 on 1000x750 decodes to x 1000 and y = 0.5/0.85*750 = 441.2, kept as 441.
    QTest::newRow("all good") << QStringList{"-1,-1", "1,-0.5"} << QVector<QPoint>{{0, 0}, {1000, 441}};
    QTest::newRow("one without comma in the middle")
        << QStringList{"-1,-1", "0.5", "1,-0.5"} << QVector<QPoint>{{0, 0}, {1000, 441}};
    // A missing comma alone removes an entry, so empty texts and lone numbers all drop out.
    QTest::newRow("only texts without comma") << QStringList{"", "x", "1"} << QVector<QPoint>{};
    QTest::newRow("empty list") << QStringList{} << QVector<QPoint>{};
}

void tst_KLPaintPoints::decodeListSkipsTextsWithoutComma()
{
    QFETCH(QStringList, texts);
    QFETCH(QVector<QPoint>, points);
    QCOMPARE(KLPaintPoints::decode(texts, QSize(1000, 750)), points);
}

void tst_KLPaintPoints::decodeVariantListSkipsEntriesThatAreNotTexts()
{
    // The nested list holds a readable text, yet it is skipped along with the number, the null
    // value and the map, since only string entries are decoded.
    const QVariantList texts{QString("-1,-1"), 5, QVariantList{QString("0,0")}, QVariant(), QVariantMap{},
                             QString("1,-0.5")};
    QCOMPARE(KLPaintPoints::decode(texts, QSize(1000, 750)), (QVector<QPoint>{{0, 0}, {1000, 441}}));
}

// Far more entries than a stroke may carry: the codec reads them all, and what the canvas keeps is
// the canvas's decision.
void tst_KLPaintPoints::decodeHugeListOfHostileTexts()
{
    QStringList texts;
    // Odd indexes lack a comma and drop out. Even ones hold nan and inf, each read as 0; on
    // 200x100 that gives x 100 and y clamped to 100, so 50000 equal points remain.
    for (int i = 0; i < 100000; ++i)
        texts.append(i % 2 ? QStringLiteral("no comma here") : QStringLiteral("nan,inf"));
    const QVector<QPoint> points = KLPaintPoints::decode(texts, QSize(200, 100));
    QCOMPARE(points.size(), 50000);
    QCOMPARE(points.constFirst(), QPoint(100, 100));
    QCOMPARE(points.constLast(), QPoint(100, 100));
}

void tst_KLPaintPoints::encodeColor_data()
{
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QString>("text");

    // encodeColor writes alpha first, then red, green and blue, each as two lower-case hex digits.
    // decodeColor must read that text back to an equal colour.
    QTest::newRow("opaque red") << QColor(255, 0, 0) << "#ffff0000";
    QTest::newRow("translucent with leading zeros") << QColor(0x12, 0x34, 0x56, 0x07) << "#07123456";
    QTest::newRow("fully transparent black") << QColor(0, 0, 0, 0) << "#00000000";
}

void tst_KLPaintPoints::encodeColor()
{
    QFETCH(QColor, color);
    QFETCH(QString, text);
    QCOMPARE(KLPaintPoints::encodeColor(color), text);
    QCOMPARE(KLPaintPoints::decodeColor(text), color);
}

void tst_KLPaintPoints::decodeColor_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("color");

    // decodeColor reads #aarrggbb, #rrggbb and colour names; anything else gives an invalid
    // QColor.
    QTest::newRow("#aarrggbb") << "#80ff0000" << QColor(255, 0, 0, 0x80);
    QTest::newRow("#rrggbb") << "#00ff00" << QColor(0, 255, 0);
    QTest::newRow("colour name") << "blue" << QColor(0, 0, 255);
    QTest::newRow("empty") << "" << QColor();
    QTest::newRow("five digits") << "#12345" << QColor();
    QTest::newRow("unknown name") << "notacolour" << QColor();
    QTest::newRow("terminal escape") << "\x1b[31m\nred" << QColor();
}

void tst_KLPaintPoints::decodeColor()
{
    QFETCH(QString, text);
    QFETCH(QColor, color);
    const QColor decoded = KLPaintPoints::decodeColor(text);
    QCOMPARE(decoded.isValid(), color.isValid());
    if (color.isValid())
        QCOMPARE(decoded, color);
}

// QColor's own parser would print the peer's text, control characters and all.
void tst_KLPaintPoints::unparsableColourLogsNothing()
{
    QStringList warnings;
    QColor decoded;
    {
        // The recorder gathers warnings only while it is in scope, and the scope closes before the
        // checks, so only the decode call is watched.
        const WarningRecorder recorder;
        decoded = KLPaintPoints::decodeColor(QStringLiteral("\x1b[2J\rnot a colour"));
        warnings = recorder.warnings();
    }
    QVERIFY(!decoded.isValid());
    QCOMPARE(warnings, QStringList());
}

QTEST_GUILESS_MAIN(tst_KLPaintPoints)
#include "tst_klpaintpoints.moc"
