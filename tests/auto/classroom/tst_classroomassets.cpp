#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QRawFont>
#include <QtTest>

// What the classroom's forms take from outside their code: the images they name in style sheets
// and icons (compiled into the classroom library), and the font families they name, which exist on
// Debian only through our fontconfig alias (scripts/fontconfig, installed by scripts/setup.sh).
class tst_ClassroomAssets : public QObject
{
    Q_OBJECT

private slots:
    void imagesLoad_data();
    void imagesLoad();
    void windowIconHasBothSizes();
    void formFontsResolveToCjk_data();
    void formFontsResolveToCjk();
};

void tst_ClassroomAssets::imagesLoad_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");

    const QList<QPair<QString, QSize>> images{
        {":/image/img_time.png", {35, 30}},
        {":/image/img_cpu.png", {30, 30}},
        {":/image/img_signal_1.png", {30, 30}},
        {":/image/img_signal_2.png", {30, 30}},
        {":/image/img_signal_3.png", {30, 30}},
        {":/image/img_signal_4.png", {30, 30}},
        {":/image/btn_top_nor.png", {90, 32}},
        {":/image/btn_top_hover.png", {90, 32}},
        {":/image/btn_top_press.png", {90, 32}},
        {":/image/icon_teacher.png", {40, 40}},
        {":/image/icon_rewards.png", {40, 40}},
        {":/image/icon_hands.png", {40, 40}},
        {":/image/icon_kickoff.png", {18, 18}},
        {":/image/icon_yinliang_on_1.png", {25, 22}},
        {":/image/icon_yinliang_on_2.png", {25, 22}},
        {":/image/icon_yinliang_on_3.png", {25, 22}},
        {":/image/icon_yinliang_off.png", {25, 22}},
        // The tile names these two with a doubled slash ("://image/..."), which is the same resource.
        {"://image/icon_brush.png", {18, 18}},
        {"://image/icon_brush_disabled.png", {18, 18}},
        {":/image/icon_setting_selected.png", {20, 20}},
        {":/image/icon_setting_normal.png", {20, 20}},
        {"://image/windows_smallclose_hover.png", {23, 23}},
        {"://image/icon_talk_send.png", {24, 24}},
        {":/image/main/combo_btn.png", {12, 8}},
        {":/image/head-line.png", {368, 40}},
        {":/image/icon_windows_close.png", {18, 18}},
        {":/image/icon_menu_triangle.png", {10, 6}},
    };
    for (const auto& image : images)
        QTest::newRow(qPrintable(image.first)) << image.first << image.second;
}

void tst_ClassroomAssets::imagesLoad()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);

    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    // Built in without a file date: a style sheet's picture is then found in the pixmap cache without
    // working out its date's local time, which costs a check of the system's zone file per picture on
    // every restyle (the tile's microphone button is restyled at every change of level).
    QVERIFY2(!QFileInfo(path).lastModified().isValid(), qPrintable(path));
    QCOMPARE(image.size(), size);
    QVERIFY(image.hasAlphaChannel());
    // Something is drawn, and the image is not one opaque block.
    int drawn = 0;
    int clear = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(image.pixel(x, y));
            drawn += alpha > 128;
            clear += alpha < 128;
        }
    }
    QVERIFY2(drawn > 0, qPrintable(path));
    QVERIFY2(clear > 0, qPrintable(path));
}

void tst_ClassroomAssets::windowIconHasBothSizes()
{
    QImageReader reader(":/image/teacher.ico");
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    QList<QSize> sizes;
    for (int i = 0; i < reader.imageCount(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY(!image.isNull());
        sizes.append(image.size());
    }
    std::sort(sizes.begin(), sizes.end(), [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
    QCOMPARE(sizes, QList<QSize>({{32, 32}, {64, 64}}));
}

void tst_ClassroomAssets::formFontsResolveToCjk_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("text");

    QTest::newRow("微软雅黑, the room title") << QString("微软雅黑") << false << QString("教室");
    QTest::newRow("微软雅黑 bold, the dialog title") << QString("微软雅黑") << true << QString("设备设置");
    QTest::newRow("Microsoft YaHei, a chat line") << QString("Microsoft YaHei") << false << QString("你好，老师");
    QTest::newRow("Microsoft YaHei bold, a badge") << QString("Microsoft YaHei") << true << QString("Me 扬声器");
}

void tst_ClassroomAssets::formFontsResolveToCjk()
{
    QFETCH(QString, family);
    QFETCH(bool, bold);
    QFETCH(QString, text);

    QFont font(family);
    font.setPixelSize(14);
    font.setBold(bold);
    const QString resolved = QFontInfo(font).family();
    QVERIFY2(resolved.startsWith("Noto Sans CJK"), qPrintable(family + " resolved to " + resolved));

    // The face itself, not a fallback behind it, has the glyphs.
    const QRawFont face = QRawFont::fromFont(font);
    QVERIFY(face.isValid());
    QVERIFY2(face.familyName().startsWith("Noto Sans CJK"), qPrintable(face.familyName()));
    const QFontMetrics metrics(font);
    for (const QChar c : text) {
        QVERIFY2(face.supportsCharacter(c), qPrintable(QString(c)));
        QVERIFY2(metrics.inFont(c), qPrintable(QString(c)));
    }
}

QTEST_MAIN(tst_ClassroomAssets)
#include "tst_classroomassets.moc"
