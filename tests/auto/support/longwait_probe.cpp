// Waits of 6 s that fail, and one that holds after 0.3 s, each in a test function of its own, for
// tst_longwait to run under a limit of 14 s for one test function.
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
    void compareHolds()
    {
        int count = 0;
        QTimer::singleShot(300, this, [&count] { count = 3; });
        TOLVANE_TRY_COMPARE(count, 3, 60000);
    }

private:
    bool m_never = false;
    int m_count = 1;
};

QTEST_GUILESS_MAIN(LongWaitProbe)
#include "longwait_probe.moc"
