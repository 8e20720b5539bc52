// Waits of 6 s that fail, and waits that hold, each in a test function of its own, for tst_longwait to run
// under a limit of 14 s for one test function.
#include "LongWait.h"

#include <QTimer>
#include <QtTest>

class LongWaitProbe : public QObject
{
    Q_OBJECT

private slots:
    void verifyFails() { TOLVANE_TRY_VERIFY(m_never, 6000); }
    void verify2Fails() { TOLVANE_TRY_VERIFY2(m_never, "the probe's own words", 6000); }
    void compareFails() { TOLVANE_TRY_COMPARE(m_count, 3, 6000); }
    // Qt Test's own wait, which the header's waits stand in for.
    void qtryFails() { QTRY_VERIFY_WITH_TIMEOUT(m_never, 6000); }
    void verifyHolds()
    {
        bool ready = false;
        QTimer::singleShot(300, this, [&ready] { ready = true; });
        TOLVANE_TRY_VERIFY(ready, 60000);
    }
    // The wait holds at once: an expected failure before it is the wait's, not the next check's.
    void expectFailAtTheWait()
    {
        QEXPECT_FAIL("", "the condition holds", Continue);
        TOLVANE_TRY_VERIFY(m_always, 6000);
        QVERIFY(1 + 1 == 2);
    }
    // 5000 ticks of a timer of 0 ms, each posted by the one before, end within a wait of 120 s as quickly
    // as events are handled, not at a pause after each.
    void chainedEventsHold()
    {
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
            if (++ticks == 5000)
                timer.stop();
        });
        timer.start(0);
        TOLVANE_TRY_COMPARE(ticks, 5000, 120000);
    }
    void compareHolds()
    {
        int count = 0;
        QTimer::singleShot(300, this, [&count] { count = 3; });
        TOLVANE_TRY_COMPARE(count, 3, 60000);
    }

private:
    bool m_never = false;
    bool m_always = true;
    int m_count = 1;
};

QTEST_GUILESS_MAIN(LongWaitProbe)
#include "longwait_probe.moc"
