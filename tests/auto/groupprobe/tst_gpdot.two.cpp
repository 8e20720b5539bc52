/*
 * Checks that a dotted program name, here tst_gpdot.two, reaches the application name unchanged.
 */
#include <QtTest>

class tst_GpDotTwo : public QObject
{
    Q_OBJECT
private slots:
    void runsAsItself() { QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("tst_gpdot.two")); }
};

QTEST_GUILESS_MAIN(tst_GpDotTwo)
#include "tst_gpdot.two.moc"
