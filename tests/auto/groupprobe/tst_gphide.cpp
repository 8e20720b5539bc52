/*
 * Compares points by applying Qt's relative comparison of doubles to each coordinate; the test
 * checks that two equal points match.
 */
#include <QPointF>
#include <QtTest>

// Points compared as Qt compares numbers.
static bool qFuzzyCompare(const QPointF& a, const QPointF& b)
{
    return qFuzzyCompare(a.x(), b.x()) && qFuzzyCompare(a.y(), b.y());
}

class tst_GpHide : public QObject
{
    Q_OBJECT
private slots:
    void comparesPoints() { QVERIFY(qFuzzyCompare(QPointF(1, 2), QPointF(1, 2))); }
};

QTEST_GUILESS_MAIN(tst_GpHide)
#include "tst_gphide.moc"
