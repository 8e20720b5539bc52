/*
 * Checks, row by row, the static KLMaterialRowTexts helpers that turn a material's state and
 * progress, a byte count, an upload's progress and state, and a deletion count into the exact text
 * or bar value shown in a row or dialog. Each _data function lists inputs with their expected
 * result, and the matching test compares one helper's output per row.
 */
#include "KLMaterialRowTexts.h"

#include <QtTest>

#include <limits>

// What the materials tab's rows and the deletion dialog write, as tables.
class tst_KLMaterialRowTexts : public QObject
{
    Q_OBJECT

private slots:
    void courseStatus_data();
    void courseStatus();
    void sizeText_data();
    void sizeText();
    void uploadPercent_data();
    void uploadPercent();
    void uploadStatus_data();
    void uploadStatus();
    void deletePercent_data();
    void deletePercent();
};

void tst_KLMaterialRowTexts::courseStatus_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<float>("progress");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bar");

    // Text: 0 is waiting, 3 and 6 failed, 5 complete, and any other state loading. The bar on a
    // maximum of 100 is progress times 100, truncated: 0.375 gives 37 and 0.999 gives 99. Failed
    // states give 0 and complete gives 100, whatever the progress.
    QTest::newRow("0 known") << 0 << 0.0f << "waiting" << 0;
    QTest::newRow("1 info requested") << 1 << 0.0f << "loading" << 0;
    QTest::newRow("2 preparing at 0.5") << 2 << 0.5f << "loading" << 50;
    QTest::newRow("3 info failed after progress") << 3 << 0.8f << "failed" << 0;
    QTest::newRow("4 downloading 0.375") << 4 << 0.375f << "loading" << 37;
    QTest::newRow("4 downloading 0.999") << 4 << 0.999f << "loading" << 99;
    QTest::newRow("5 complete without progress") << 5 << 0.0f << "complete" << 100;
    QTest::newRow("6 failed after part of a download") << 6 << 0.6f << "failed" << 0;
    QTest::newRow("7 unknown") << 7 << 0.25f << "loading" << 25;
    QTest::newRow("-1 unknown") << -1 << 0.0f << "loading" << 0;
    // Values no manager reports; the bar must still stay within its range.
    QTest::newRow("4 progress above 1") << 4 << 3.5f << "loading" << 100;
    QTest::newRow("4 negative progress") << 4 << -0.5f << "loading" << 0;
    QTest::newRow("4 NaN progress") << 4 << std::numeric_limits<float>::quiet_NaN() << "loading" << 0;
    QTest::newRow("4 infinite progress") << 4 << std::numeric_limits<float>::infinity() << "loading" << 100;
}

void tst_KLMaterialRowTexts::courseStatus()
{
    QFETCH(int, state);
    QFETCH(float, progress);
    QFETCH(QString, text);
    QFETCH(int, bar);
    QCOMPARE(KLMaterialRowTexts::courseStatusText(state), text);
    QCOMPARE(KLMaterialRowTexts::courseBarValue(state, progress, 100), bar);
}

void tst_KLMaterialRowTexts::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");

    // Bytes are divided by 1048576, cut to two decimals, and shown with trailing zeros dropped.
    // 5000 bytes is 0.0047, shown as 0M; 2*1048576-1 is 1.999..., cut to 1.99M.
    const qint64 mib = 1048576;
    QTest::newRow("missing file 0 bytes") << qint64(0) << "0M";
    QTest::newRow("5000 bytes") << qint64(5000) << "0M";
    QTest::newRow("exactly 1 MiB") << mib << "1M";
    QTest::newRow("1.5 MiB") << mib * 3 / 2 << "1.5M";
    QTest::newRow("1.999 MiB truncated, not rounded") << mib * 2 - 1 << "1.99M";
    QTest::newRow("300 MiB") << mib * 300 << "300M";
    QTest::newRow("2 GiB plus 5 MiB") << (mib * 2048 + mib * 5) << "2053M";
    // At most six significant digits are shown, so 12345.67 becomes 12345.7M; the added byte keeps
    // the double product from falling just below .67.
    QTest::newRow("12345.67 MiB keeps six digits") << qint64(12345.67 * mib) + 1 << "12345.7M";
    // A negative size shows as 0M.
    QTest::newRow("negative size") << qint64(-5) << "0M";
}

void tst_KLMaterialRowTexts::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(KLMaterialRowTexts::sizeText(bytes), text);
}

void tst_KLMaterialRowTexts::uploadPercent_data()
{
    QTest::addColumn<float>("progress");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0.0f << "0.00%";
    QTest::newRow("0.5") << 0.5f << "50.00%";
    // Progress times 100 is rounded to two decimals: 0.12345 gives 12.345, shown as 12.35%.
    QTest::newRow("0.12345") << 0.12345f << "12.35%";
    QTest::newRow("1") << 1.0f << "100.00%";
    QTest::newRow("0.00001") << 0.00001f << "0.00%";
}

void tst_KLMaterialRowTexts::uploadPercent()
{
    QFETCH(float, progress);
    QFETCH(QString, text);
    QCOMPARE(KLMaterialRowTexts::uploadPercentText(progress), text);
}

void tst_KLMaterialRowTexts::uploadStatus_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");

    // Only -1 to 2 have a text; any other state gives an empty string.
    QTest::newRow("-1 waiting") << -1 << "waiting";
    QTest::newRow("0 uploading") << 0 << "uploading";
    QTest::newRow("1 complete") << 1 << "complete";
    QTest::newRow("2 failed") << 2 << "failed";
    QTest::newRow("5 unknown") << 5 << QString();
    QTest::newRow("-2 unknown") << -2 << QString();
}

void tst_KLMaterialRowTexts::uploadStatus()
{
    QFETCH(int, state);
    QFETCH(QString, text);
    QCOMPARE(KLMaterialRowTexts::uploadStatusText(state), text);
}

void tst_KLMaterialRowTexts::deletePercent_data()
{
    QTest::addColumn<int>("deleted");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("text");

    // deleted/total*100, rounded half up, with a space before %: 1 of 8 is 12.5, shown as 13; 5 of
    // 1000 is 0.5, shown as 1.
    QTest::newRow("1 of 8") << 1 << 8 << "13 %";
    QTest::newRow("3 of 8") << 3 << 8 << "38 %";
    QTest::newRow("5 of 8") << 5 << 8 << "63 %";
    QTest::newRow("7 of 8") << 7 << 8 << "88 %";
    QTest::newRow("8 of 8") << 8 << 8 << "100 %";
    QTest::newRow("1 of 3") << 1 << 3 << "33 %";
    QTest::newRow("2 of 3") << 2 << 3 << "67 %";
    QTest::newRow("1 of 1000") << 1 << 1000 << "0 %";
    QTest::newRow("5 of 1000 rounds half up") << 5 << 1000 << "1 %";
    // More files removed than counted (files appeared during the deletion): stays at 100.
    QTest::newRow("10 of 8") << 10 << 8 << "100 %";
    // Nothing counted: the percentage is undefined; the deletion is as good as done.
    QTest::newRow("1 of 0") << 1 << 0 << "100 %";
    QTest::newRow("0 of 0") << 0 << 0 << "100 %";
    QTest::newRow("3 of -1") << 3 << -1 << "100 %";
    // A negative count clamps to 0.
    QTest::newRow("-1 of 8") << -1 << 8 << "0 %";
}

void tst_KLMaterialRowTexts::deletePercent()
{
    QFETCH(int, deleted);
    QFETCH(int, total);
    QFETCH(QString, text);
    QCOMPARE(KLMaterialRowTexts::deletePercentText(deleted, total), text);
}

QTEST_GUILESS_MAIN(tst_KLMaterialRowTexts)
#include "tst_klmaterialrowtexts.moc"
