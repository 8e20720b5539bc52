#include "KLClassRoomLayout.h"

#include <QtTest>

// The classroom window's body arithmetic and its lesson clock, as plain numbers.
class tst_KLClassRoomLayout : public QObject
{
    Q_OBJECT
private slots:
    void forScreen_data();
    void forScreen();
    void clockText_data();
    void clockText();
};

void tst_KLClassRoomLayout::forScreen_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<int>("head");
    QTest::addColumn<int>("courseware");
    QTest::addColumn<int>("wallWidth");
    QTest::addColumn<int>("wallHeight");

    // B = 827, W = trunc(727 * 4 / 3) = 969, wall 1440 - 30 - 969 by 827 - 20.
    QTest::newRow("1440x877, head 50") << QRect(0, 0, 1440, 877) << 50 << 969 << 441 << 807;
    QTest::newRow("1440x877 on a second screen") << QRect(1440, 0, 1440, 877) << 50 << 969 << 441 << 807;
    // B = 1030, W = trunc(930 * 4 / 3) = 1240.
    QTest::newRow("1920x1080, head 50") << QRect(0, 0, 1920, 1080) << 50 << 1240 << 650 << 1010;
    // B = 1000, W = trunc(900 * 4 / 3) = 1200 exactly.
    QTest::newRow("1920x1060, head 60") << QRect(0, 0, 1920, 1060) << 60 << 1200 << 690 << 980;
    // B = 550, W = 600: the offscreen test screen.
    QTest::newRow("800x600, head 50") << QRect(0, 0, 800, 600) << 50 << 600 << 170 << 530;
    // B = 718, W = trunc(618 * 4 / 3) = trunc(824.0) = 824; B = 719: trunc(825.33) = 825.
    QTest::newRow("1280x768, head 50, exact") << QRect(0, 0, 1280, 768) << 50 << 824 << 426 << 698;
    QTest::newRow("1280x769, head 50, truncated") << QRect(0, 0, 1280, 769) << 50 << 825 << 425 << 699;
    // Narrow and tall: the 4:3 column is wider than the screen; the wall gets nothing, never less.
    QTest::newRow("600x1024 portrait") << QRect(0, 0, 600, 1024) << 50 << 1165 << 0 << 954;
    QTest::newRow("body under 100 high") << QRect(0, 0, 1024, 140) << 50 << 0 << 994 << 70;
    QTest::newRow("screen lower than the head") << QRect(0, 0, 1024, 30) << 50 << 0 << 994 << 0;
    QTest::newRow("no screen") << QRect() << 50 << 0 << 0 << 0;
}

void tst_KLClassRoomLayout::forScreen()
{
    QFETCH(QRect, available);
    QFETCH(int, head);
    const KLClassRoomLayout::Sizes sizes = KLClassRoomLayout::forScreen(available, head);
    QTEST(sizes.coursewareWidth, "courseware");
    QTEST(sizes.wallWidth, "wallWidth");
    QTEST(sizes.wallHeight, "wallHeight");
}

void tst_KLClassRoomLayout::clockText_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<QString>("text");

    const qint64 start = 1765000000000; // a lesson start, ms since the epoch
    constexpr qint64 second = 1000;
    constexpr qint64 hour = 3600 * second;
    QTest::newRow("server time unknown") << qint64(0) << start << "00:00:00";
    QTest::newRow("server time unknown, no start") << qint64(0) << qint64(0) << "00:00:00";
    QTest::newRow("start unknown") << start << qint64(0) << "00:00:00";
    QTest::newRow("an hour before the start") << start - hour << start << "00:00:00";
    QTest::newRow("1 ms before the start") << start - 1 << start << "00:00:00";
    QTest::newRow("at the start") << start << start << "00:00:00";
    QTest::newRow("999 ms in") << start + 999 << start << "00:00:00";
    QTest::newRow("1 s in") << start + second << start << "00:00:01";
    QTest::newRow("1:02:03 in") << start + hour + 123 * second + 500 << start << "01:02:03";
    QTest::newRow("last second of the day") << start + 24 * hour - 1 << start << "23:59:59";
    QTest::newRow("24 h in wraps") << start + 24 * hour << start << "00:00:00";
    QTest::newRow("25 h in wraps") << start + 25 * hour + 5 * second << start << "01:00:05";
    // Past what fits an int of ms (about 24.8 days): still the time of day since the start, never
    // a negative or garbled clock.
    QTest::newRow("30 days and 2 h in") << start + 30 * 24 * hour + 2 * hour << start << "02:00:00";
    QTest::newRow("start in the far future") << start << std::numeric_limits<qint64>::max() << "00:00:00";
    QTest::newRow("negative server time") << qint64(-5000) << start << "00:00:00";
}

void tst_KLClassRoomLayout::clockText()
{
    QFETCH(qint64, now);
    QFETCH(qint64, start);
    QTEST(KLClassRoomLayout::clockText(now, start), "text");
}

QTEST_GUILESS_MAIN(tst_KLClassRoomLayout)
#include "tst_klclassroomlayout.moc"
