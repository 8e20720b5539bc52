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
};

void tst_KLAgoraDuplicateFilter::arrivals_data()
{
    QTest::addColumn<QVector<Arrival>>("steps");
    QTest::addColumn<int>("remembered");

    QTest::newRow("second copy dropped") << QVector<Arrival>{{0, "a", true}, {5, "a", false}} << 1;
    QTest::newRow("empty id passes every time") << QVector<Arrival>{{0, "", true}, {1, "", true}, {2, "", true}} << 0;
    QTest::newRow("copy at 3000 ms still dropped") << QVector<Arrival>{{0, "a", true}, {3000, "a", false}} << 1;
    QTest::newRow("no purge without a new id: copy ten seconds later dropped")
        << QVector<Arrival>{{0, "a", true}, {10000, "a", false}} << 1;
    QTest::newRow("new id 3000 ms later keeps the old one")
        << QVector<Arrival>{{0, "a", true}, {3000, "b", true}, {3001, "a", false}} << 2;
    QTest::newRow("new id 3001 ms later purges the old one")
        << QVector<Arrival>{{0, "a", true}, {3001, "b", true}, {3002, "a", true}} << 2;
    QTest::newRow("a dropped copy does not refresh the time")
        << QVector<Arrival>{{0, "a", true}, {2000, "a", false}, {3001, "b", true}, {3002, "a", true}} << 2;
    QTest::newRow("purge keeps the young ones")
        << QVector<Arrival>{{0, "a", true}, {2000, "b", true}, {4000, "c", true}, {4001, "b", false}, {4002, "a", true}}
        << 3;
    // One new id forgets every expired one at once, not one per arrival: each old id passes again.
    QTest::newRow("three expired ids, one new id")
        << QVector<Arrival>{{0, "a", true},    {1, "b", true},    {2, "c", true},
                            {5000, "d", true}, {5001, "c", true}, {5002, "b", true}}
        << 3;
    QTest::newRow("three expired ids, one new id: only the new one remembered")
        << QVector<Arrival>{{0, "a", true}, {1, "b", true}, {2, "c", true}, {5000, "d", true}} << 1;
    QTest::newRow("clock going back purges nothing")
        << QVector<Arrival>{{5000, "a", true}, {1000, "b", true}, {1001, "a", false}} << 2;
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

QTEST_GUILESS_MAIN(tst_KLAgoraDuplicateFilter)
#include "tst_klagoraduplicatefilter.moc"
