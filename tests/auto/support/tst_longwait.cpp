// The long waits of tests/support/LongWait.h: a wait that fails says what it waited for before Qt Test's
// limit for one test function ends the suite, where Qt Test's QTRY_* (which waits twice its timeout again
// after a failure) loses the message; a wait that holds ends when its condition does, events posted one
// after another included; an expected failure before a wait is the wait's.
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

class tst_LongWait : public QObject
{
    Q_OBJECT

private slots:
    void eachWaitEndsAsItShould_data();
    void eachWaitEndsAsItShould();
};

void tst_LongWait::eachWaitEndsAsItShould_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<int>("exitCode");
    // What the probe must print, and what it must not.
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("notPrinted");

    // A wait of 6 s under a limit of 14 s for the function: reported at 6 s.
    QTest::newRow("verify fails") << "verifyFails" << 1
                                  << "FAIL!  : LongWaitProbe::verifyFails() 'm_never' "
                                     "returned FALSE. (still false after 6000 ms)"
                                  << "timed out";
    QTest::newRow("verify2 fails") << "verify2Fails" << 1
                                   << "'m_never' returned FALSE. (still false after 6000 ms: the probe's own words)"
                                   << "timed out";
    QTest::newRow("compare fails") << "compareFails" << 1
                                   << "Compared values are not the same\n   Actual   (m_count): 1"
                                   << "timed out";
    // Qt's own wait takes 18 s to fail, and the limit ends it first, without its message.
    QTest::newRow("QTRY fails, over the limit") << "qtryFails" << -1 << "Test function timed out"
                                                << "'m_never' returned FALSE";
    QTest::newRow("an expected failure, the wait holds")
        << "expectFailAtTheWait" << 1 << "'m_always' returned TRUE unexpectedly"
        << "'1 + 1 == 2' returned TRUE unexpectedly";
    QTest::newRow("5000 chained events") << "chainedEventsHold" << 0 << "PASS   : LongWaitProbe::chainedEventsHold()"
                                         << "FAIL";
    QTest::newRow("verify holds after 0.3 s") << "verifyHolds" << 0 << "PASS   : LongWaitProbe::verifyHolds()"
                                              << "FAIL";
    QTest::newRow("compare holds after 0.3 s") << "compareHolds" << 0 << "PASS   : LongWaitProbe::compareHolds()"
                                               << "FAIL";
}

void tst_LongWait::eachWaitEndsAsItShould()
{
    QFETCH(QString, function);
    QFETCH(int, exitCode);
    QFETCH(QString, printed);
    QFETCH(QString, notPrinted);

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QTEST_FUNCTION_TIMEOUT", "14000");
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    probe.start(QStringLiteral(TOLVANE_LONGWAIT_PROBE), {function});
    // The probe's own limit (14 s) ends it; this only ends a run that hangs.
    QVERIFY(probe.waitForFinished(120000));
    const qint64 tookMs = clock.elapsed();
    const QString output = QString::fromLocal8Bit(probe.readAll());
    if (exitCode < 0) {
        // Qt Test's watchdog aborts the program.
        QVERIFY2(probe.exitStatus() == QProcess::CrashExit || probe.exitCode() != 0, qPrintable(output));
    } else {
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QVERIFY2(probe.exitCode() == exitCode, qPrintable(output));
    }
    QVERIFY2(output.contains(printed), qPrintable(output));
    QVERIFY2(!output.contains(notPrinted), qPrintable(output));
    // A wait that holds ends with its condition, not at its 60 s or 120 s (nor, for the chained events,
    // after a pause of 10 ms or more for each of them).
    if (exitCode == 0)
        QVERIFY2(tookMs < 30000, qPrintable(QString("the probe took %1 ms").arg(tookMs)));
}

QTEST_GUILESS_MAIN(tst_LongWait)
#include "tst_longwait.moc"
