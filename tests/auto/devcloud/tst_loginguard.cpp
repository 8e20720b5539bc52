#include "LoginGuard.h"

#include "StepScript.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTest>

class tst_LoginGuard : public QObject
{
    Q_OBJECT
private slots:
    void pausesGuessingSourcesOnly_data();
    void pausesGuessingSourcesOnly();
    void pausesDoubleUpToTheLongest();
};

// Each row is a script of steps run in order on one fresh guard, the time in seconds:
// "fail <account> <source> <s>" a wrong password; "ok <account> <source> <s>" a right one;
// "wait <account> <source> <s>=<ms>" how long that source must wait for that account then.
void tst_LoginGuard::pausesGuessingSourcesOnly_data()
{
    QTest::addColumn<QStringList>("steps");
    const QString first = QString::number(LoginGuard::firstPauseMs);
    const QString second = QString::number(2 * LoginGuard::firstPauseMs);
    const QStringList fiveWrong = repeated(5, "fail a x 0");

    QTest::newRow("four wrong passwords pause nobody") << repeated(4, "fail a x 0") + QStringList{"wait a x 0=0"};
    QTest::newRow("the fifth pauses the guessing source")
        << fiveWrong +
               QStringList{"wait a x 0=" + first, "wait a x 1=" + QString::number(LoginGuard::firstPauseMs - 1000)};
    // The owner, from a source that has not been guessing, is not kept out.
    QTest::newRow("another source is not paused") << fiveWrong + QStringList{"wait a owner 0=0"};
    QTest::newRow("another account is not paused") << fiveWrong + QStringList{"wait b x 0=0"};
    QTest::newRow("the pause ends on its own") << fiveWrong + QStringList{"wait a x 2=0"};
    QTest::newRow("each further wrong password pauses longer")
        << fiveWrong + QStringList{"fail a x 2", "wait a x 2=" + second};
    QTest::newRow("wrong passwords leave the count after the window")
        << fiveWrong + QStringList{"fail a x 900", "wait a x 900=0"};
    // Guesses spread over many sources count for the account: each source that guesses then pauses,
    // and the ones before the limit and the owner's do not.
    QTest::newRow("guesses from many sources")
        << repeated(6, "fail a s%1 0") +
               QStringList{"wait a s5 0=" + first, "wait a s6 0=" + second, "wait a s1 0=0", "wait a owner 0=0"};
    QTest::newRow("a right password ends the source's own pause only")
        << repeated(5, "fail a s%1 0") +
               QStringList{"fail a x 0", "ok a s5 0", "wait a s5 0=0", "wait a x 0=" + second};
    // One source trying many accounts pauses for all of them.
    QTest::newRow("a source trying many accounts")
        << repeated(LoginGuard::sourceFailures, "fail a%1 x 0") +
               QStringList{"wait z x 0=" + first, "wait a1 y 0=0", "wait z x 2=0"};
}

void tst_LoginGuard::pausesGuessingSourcesOnly()
{
    QFETCH(QStringList, steps);
    static const QRegularExpression stepPattern(QStringLiteral("^(\\w+) (\\w+) (\\w+) (\\d+)(?:=(\\d+))?$"));
    LoginGuard guard;
    for (const QString& step : steps) {
        const QRegularExpressionMatch match = stepPattern.match(step);
        QVERIFY2(match.hasMatch(), qPrintable(step));
        const QString action = match.captured(1);
        const qint64 nowMs = match.captured(4).toLongLong() * 1000;
        if (action == QLatin1String("fail")) {
            guard.failed(match.captured(2), match.captured(3), nowMs);
        } else if (action == QLatin1String("ok")) {
            guard.succeeded(match.captured(2), match.captured(3));
        } else {
            QVERIFY2(action == QLatin1String("wait"), qPrintable(step));
            QCOMPARE(guard.waitMs(match.captured(2), match.captured(3), nowMs), match.captured(5).toLongLong());
        }
    }
}

// A source that keeps guessing waits twice as long after every wrong password, never longer than the
// longest pause, and is let in again once it is over: the account is never closed for good.
void tst_LoginGuard::pausesDoubleUpToTheLongest()
{
    LoginGuard guard;
    qint64 nowMs = 0;
    for (int i = 0; i < LoginGuard::accountFailures - 1; ++i)
        guard.failed(QStringLiteral("a"), QStringLiteral("x"), nowMs);
    qint64 expected = LoginGuard::firstPauseMs;
    // Ten within the window, the last two at the longest.
    for (int i = 0; i < 10; ++i) {
        guard.failed(QStringLiteral("a"), QStringLiteral("x"), nowMs);
        QCOMPARE(guard.waitMs(QStringLiteral("a"), QStringLiteral("x"), nowMs), expected);
        QCOMPARE(guard.waitMs(QStringLiteral("a"), QStringLiteral("owner"), nowMs), qint64(0));
        nowMs += expected;
        QCOMPARE(guard.waitMs(QStringLiteral("a"), QStringLiteral("x"), nowMs), qint64(0));
        expected = qMin(2 * expected, LoginGuard::longestPauseMs);
    }
    QCOMPARE(LoginGuard::pauseMs(1000), LoginGuard::longestPauseMs);
}

QTEST_GUILESS_MAIN(tst_LoginGuard)
#include "tst_loginguard.moc"
