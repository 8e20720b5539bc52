#include "KLAgoraDuplicateFilter.h"

#include <QtTest>

// A step: at time atMs the message id arrives; passes says whether it is dispatched.
struct Arrival
{
    qint64 atMs;
    QString id;
    bool passes;
};
Q_DECLARE_METATYPE(QVector<Arrival>)

class tst_KLAgoraDuplicateFilter : public QObject
{
    Q_OBJECT

private slots:
    void arrivals_data();
    void arrivals();
    void defaultClockIsTheSystemClock();
    void floodKeepsABoundedNumberOfIds();
};

void tst_KLAgoraDuplicateFilter::arrivals_data()
{
    QTest::addColumn<QVector<Arrival>>("steps");
    QTest::addColumn<int>("remembered");

    constexpr qint64 K = KLAgoraDuplicateFilter::kKeepMs;
    QTest::newRow("second copy dropped") << QVector<Arrival>{{0, "a", true}, {5, "a", false}} << 1;
    QTest::newRow("empty id passes every time") << QVector<Arrival>{{0, "", true}, {1, "", true}, {2, "", true}} << 0;
    QTest::newRow("copy at the keeping time still dropped") << QVector<Arrival>{{0, "a", true}, {K, "a", false}} << 1;
    QTest::newRow("no purge without a new id: copy long after dropped")
        << QVector<Arrival>{{0, "a", true}, {10 * K, "a", false}} << 1;
    // The second path may lag the first by seconds: its copies of a page turn must not replay the turn.
    QTest::newRow("copy on a path ten seconds behind, new ids between, dropped")
        << QVector<Arrival>{{0, "a", true}, {4000, "b", true}, {8000, "c", true}, {10000, "a", false}} << 3;
    QTest::newRow("new id at the keeping time keeps the old one")
        << QVector<Arrival>{{0, "a", true}, {K, "b", true}, {K + 1, "a", false}} << 2;
    QTest::newRow("new id 1 ms past the keeping time purges the old one")
        << QVector<Arrival>{{0, "a", true}, {K + 1, "b", true}, {K + 2, "a", true}} << 2;
    QTest::newRow("a dropped copy does not refresh the time")
        << QVector<Arrival>{{0, "a", true}, {K - 1000, "a", false}, {K + 1, "b", true}, {K + 2, "a", true}} << 2;
    QTest::newRow("purge keeps the young ones")
        << QVector<Arrival>{{0, "a", true}, {K - 1000, "b", true}, {K + 1000, "c", true}, {K + 1001, "b", false},
                            {K + 1002, "a", true}}
        << 3;
    // One new id forgets every expired one at once, not one per arrival: each old id passes again.
    QTest::newRow("three expired ids, one new id")
        << QVector<Arrival>{{0, "a", true},        {1, "b", true},        {2, "c", true},
                            {K + 2000, "d", true}, {K + 2001, "c", true}, {K + 2002, "b", true}}
        << 3;
    QTest::newRow("three expired ids, one new id: only the new one remembered")
        << QVector<Arrival>{{0, "a", true}, {1, "b", true}, {2, "c", true}, {K + 2000, "d", true}} << 1;
    QTest::newRow("clock going back purges nothing")
        << QVector<Arrival>{{K + 2000, "a", true}, {1000, "b", true}, {1001, "a", false}} << 2;
}

void tst_KLAgoraDuplicateFilter::arrivals()
{
    QFETCH(QVector<Arrival>, steps);
    KLAgoraDuplicateFilter filter;
    qint64 now = 0;
    filter.setClock([&now] { return now; });
    for (int i = 0; i < steps.size(); ++i) {
        now = steps.at(i).atMs;
        QVERIFY2(filter.accept(steps.at(i).id) == steps.at(i).passes,
                 qPrintable(QString("step %1: '%2' at %3 ms").arg(i).arg(steps.at(i).id).arg(now)));
    }
    QTEST(filter.size(), "remembered");
}

void tst_KLAgoraDuplicateFilter::defaultClockIsTheSystemClock()
{
    KLAgoraDuplicateFilter filter;
    filter.setClock([] { return qint64(0); }); // an epoch-zero record is purged by the real clock below
    QVERIFY(filter.accept("old"));
    filter.setClock(nullptr);
    QVERIFY(filter.accept("new"));
    QCOMPARE(filter.size(), 1);
    QVERIFY(filter.accept("old"));
}

void tst_KLAgoraDuplicateFilter::floodKeepsABoundedNumberOfIds()
{
    // A member sending fresh ids as fast as it can: the oldest ids go first once the bound is reached.
    KLAgoraDuplicateFilter filter;
    filter.setClock([] { return qint64(0); });
    const int sent = KLAgoraDuplicateFilter::kMaxIds + 100;
    for (int i = 0; i < sent; ++i)
        QVERIFY(filter.accept(QString::number(i)));
    QCOMPARE(filter.size(), KLAgoraDuplicateFilter::kMaxIds);
    QVERIFY(!filter.accept(QString::number(sent - 1)));
    QVERIFY(filter.accept(QStringLiteral("0")));
}

QTEST_GUILESS_MAIN(tst_KLAgoraDuplicateFilter)
#include "tst_klagoraduplicatefilter.moc"
