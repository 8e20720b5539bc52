#include "VerificationCodes.h"

#include "StepScript.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

// A script's steps read "<action> <number> <session> <source> <minute>[=outcome]".
namespace {

constexpr qint64 kMinuteMs = 60 * 1000;

// A code of six digits that is not code.
QString otherThan(const QString& code)
{
    return QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
}

} // namespace

class tst_VerificationCodes : public QObject
{
    Q_OBJECT
private slots:
    void codesAndGuessesPerCaller_data();
    void codesAndGuessesPerCaller();
};

// Each row is a script of steps "<action> <number> <session> <source> <minute>[=<outcome>]", run in
// order on one fresh object. Actions: "ask" (a question, outcome "ok" or "refused"; the number is
// not used), "issue" (outcome "ok" or "refused"), "wrong" (a guess that is not the session's live
// code; always refused), "right" (the latest code issued to the number for that session), "old" (the
// one before it); "right" and "old" have the outcome "accepted" or "refused". "theirs" guesses, as
// the session named, the latest code issued to the number for session "owner".
void tst_VerificationCodes::codesAndGuessesPerCaller_data()
{
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("the code, once") << QStringList{"issue a s x 0=ok", "right a s x 1=accepted",
                                                   "right a s x 2=refused"};
    QTest::newRow("no code issued") << QStringList{"right a s x 0=refused", "issue a s x 1=ok",
                                                   "right a s x 1=accepted"};
    QTest::newRow("a wrong guess ends the code") << QStringList{
        "issue a s x 0=ok", "wrong a s x 1", "right a s x 1=refused", "issue a s x 2=ok", "right a s x 3=accepted"};
    QTest::newRow("a code nine minutes old") << QStringList{"issue a s x 0=ok", "right a s x 9=accepted"};
    QTest::newRow("a code ten minutes old") << QStringList{"issue a s x 0=ok", "right a s x 10=refused"};
    // The old code is a wrong guess, which ends the live one as well.
    QTest::newRow("a new code ends the old one")
        << QStringList{"issue a s x 0=ok", "issue a s x 1=ok", "old a s x 2=refused", "right a s x 2=refused"};
    // A stranger's guesses, however many, touch no one else's code, and the owner's code is the owner's.
    QTest::newRow("a stranger's guesses leave the owner's code")
        << QStringList{"issue a owner x 0=ok"} + repeated(20, "wrong a stranger%1 y 1") +
               QStringList{"theirs a stranger1 y 1=refused", "right a owner x 2=accepted"};
    // Codes sent to one number from one source are bounded; the owner elsewhere still gets one.
    QTest::newRow("three codes to a number from a source an hour") << QStringList{
        "issue a s1 y 0=ok",    "issue a s2 y 1=ok",          "issue a s3 y 2=ok",       "issue a s4 y 3=refused",
        "issue a owner x 3=ok", "right a owner x 4=accepted", "issue a s5 y 59=refused", "issue a s5 y 60=ok"};
    QTest::newRow("four codes a session an hour")
        << repeated(4, "issue n%1 s y 0=ok") +
               QStringList{"issue n5 s y 1=refused", "issue n5 other y 1=ok", "issue n5 s y 60=ok"};
    QTest::newRow("twelve codes a source an hour")
        << repeated(12, "issue n%1 s%1 y 0=ok") +
               QStringList{"issue n13 s13 y 1=refused", "issue n13 s13 x 1=ok", "issue n13 s13 y 60=ok"};
    QTest::newRow("ten questions a session in ten minutes")
        << repeated(10, "ask - s y 0=ok") + QStringList{"ask - s y 1=refused", "ask - other y 1=ok", "ask - s y 10=ok"};
    QTest::newRow("thirty questions a source in ten minutes")
        << repeated(30, "ask - s%1 y 0=ok") +
               QStringList{"ask - s31 y 1=refused", "ask - s31 x 1=ok", "ask - s31 y 10=ok"};
}

void tst_VerificationCodes::codesAndGuessesPerCaller()
{
    QFETCH(QStringList, steps);
    static const QRegularExpression stepPattern(QStringLiteral("^(\\w+) (\\S+) (\\w+) (\\w+) (\\d+)(?:=(\\w+))?$"));
    VerificationCodes codes;
    QHash<QString, QStringList> issued; // per number and session, oldest first
    for (const QString& step : steps) {
        const QRegularExpressionMatch match = stepPattern.match(step);
        QVERIFY2(match.hasMatch(), qPrintable(step));
        const QString action = match.captured(1);
        const QString phone = match.captured(2);
        const QString session = match.captured(3);
        const QString source = match.captured(4);
        const qint64 nowMs = match.captured(5).toLongLong() * kMinuteMs;
        const QString outcome = match.captured(6);
        const QString key = phone + QLatin1Char('/') + (action == QLatin1String("theirs") ? "owner" : session);
        const QStringList& mine = issued[key];
        const QString latest = mine.value(mine.size() - 1, QStringLiteral("000000"));
        if (action == QLatin1String("ask")) {
            const qint64 waitMs = codes.ask(session, source, nowMs);
            QVERIFY2((waitMs > 0) == (outcome == QLatin1String("refused")), qPrintable(step));
        } else if (action == QLatin1String("issue")) {
            qint64 waitMs = 0;
            const QString code = codes.issue(phone, session, source, nowMs, &waitMs);
            QVERIFY2(code.isEmpty() == (outcome == QLatin1String("refused")), qPrintable(step));
            QVERIFY2(code.isEmpty() == (waitMs > 0), qPrintable(step));
            if (!code.isEmpty()) {
                QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch(), qPrintable(code));
                issued[key].append(code);
            }
        } else if (action == QLatin1String("wrong")) {
            QVERIFY2(!codes.consume(phone, session, otherThan(latest), nowMs), qPrintable(step));
        } else {
            QVERIFY2(action == QLatin1String("right") || action == QLatin1String("old") ||
                         action == QLatin1String("theirs"),
                     qPrintable(step));
            const QString code = action == QLatin1String("old") ? mine.value(mine.size() - 2) : latest;
            if (action == QLatin1String("old") && code == latest)
                QSKIP("two codes in a row came out the same");
            QVERIFY2(codes.consume(phone, session, code, nowMs) == (outcome == QLatin1String("accepted")),
                     qPrintable(step));
        }
    }
}

QTEST_GUILESS_MAIN(tst_VerificationCodes)
#include "tst_verificationcodes.moc"
