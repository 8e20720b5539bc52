#include "gpadl_types.h"

#include <QtTest>

// The suite's own comparison for a type it does not own: readings within half a degree are the same.
bool operator==(const Celsius& a, const Celsius& b)
{
    return qAbs(a.value - b.value) < 0.5;
}

class tst_GpAdl : public QObject
{
    Q_OBJECT
private slots:
    void closeReadingsCompareEqual()
    {
        QVERIFY(Celsius{20.0} == Celsius{20.2});
        QCOMPARE(Celsius{20.0}, Celsius{20.2});
        QCOMPARE(QList<Celsius>{Celsius{1.0}}, QList<Celsius>{Celsius{1.1}});
    }
};

QTEST_GUILESS_MAIN(tst_GpAdl)
#include "tst_gpadl.moc"
