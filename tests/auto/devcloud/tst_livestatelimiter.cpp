#include "LiveStateLimiter.h"

#include <QHash>
#include <QTest>

// The limiter of state events on its own, on a clock the test moves: what a sender has held goes in
// turn, one slot per refill of its bucket.
class tst_LiveStateLimiter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void busySlotDoesNotKeepTheSendersOthersWaiting();
};

void tst_LiveStateLimiter::initTestCase()
{
    // One order of the limiter's tables in every run, so the verdict does not depend on it.
    qSetGlobalQHashSeed(0);
}

// A member in many channels that keeps leaving and joining one of them: its leaves of the others are
// held behind the same bucket, and each still goes within a refill per slot held before it.
void tst_LiveStateLimiter::busySlotDoesNotKeepTheSendersOthersWaiting()
{
    int perSecond = 100; // a refill every 10 ms of the test's clock
    int burst = 1;
    qint64 nowMs = 1000;
    quint64 held = 0;
    QStringList delivered;
    LiveStateLimiter limiter(
        perSecond, burst, [&nowMs] { return nowMs; }, [&delivered](const QString& slot) { delivered.append(slot); },
        held, "joins and leaves");
    const QString sender = QStringLiteral("member");
    const QString busy = QStringLiteral("busy channel");
    QVERIFY(limiter.changed(sender, busy, sender)); // the burst
    constexpr int kQuiet = 16;
    QStringList quiet;
    for (int i = 0; i < kQuiet; ++i) {
        quiet.append(QStringLiteral("channel %1").arg(i));
        QVERIFY(!limiter.changed(sender, quiet.last(), sender));
    }
    QVERIFY(!limiter.changed(sender, busy, sender));

    // One refill at a time; the busy slot changes again each time it has gone.
    for (int step = 0; step < 2 * (kQuiet + 1); ++step) {
        const int before = delivered.size();
        nowMs += 1000 / perSecond;
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), before + 1, 30000);
        if (delivered.last() == busy)
            QVERIFY(!limiter.changed(sender, busy, sender));
    }
    for (const QString& slot : quiet)
        QVERIFY2(delivered.contains(slot), qPrintable(slot + QStringLiteral(" still held")));
    // Every change that did not go at once was counted: all but the first.
    QCOMPARE(held, quint64(kQuiet + delivered.count(busy)));
}

QTEST_GUILESS_MAIN(tst_LiveStateLimiter)
#include "tst_livestatelimiter.moc"
