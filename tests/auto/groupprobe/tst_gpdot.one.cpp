/*
 * Checks that the application name keeps the program's full dotted file name.
 */
#include <QtTest>

class tst_GpDotOne : public QObject
{
    Q_OBJECT
private slots:
    void runsAsItself() { QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("tst_gpdot.one")); }
};

QTEST_GUILESS_MAIN(tst_GpDotOne)
#include "tst_gpdot.one.moc"
