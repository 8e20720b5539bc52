#include <QVector>
#include <QtTest>

// A value the suite's vectors may move as bytes.
struct Sample
{
    int value = 0;
};
Q_DECLARE_TYPEINFO(Sample, Q_MOVABLE_TYPE);

class tst_GpTypeInfo : public QObject
{
    Q_OBJECT
private slots:
    void samplesAreMovable()
    {
        QVERIFY(!QTypeInfo<Sample>::isStatic);
        QVector<Sample> samples(3);
        QCOMPARE(samples.size(), 3);
    }
};

QTEST_GUILESS_MAIN(tst_GpTypeInfo)
#include "tst_gptypeinfo.moc"
