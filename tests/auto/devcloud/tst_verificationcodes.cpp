#include "VerificationCodes.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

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
    void guessesAndCodesPerNumber_data();
    void guessesAndCodesPerNumber();
};

// Each row is a script of steps "[number:]action@minute[=outcome]", run in order on one fresh
// object. Actions: "issue" (outcome "ok" or "refused"), "wrong" (a guess that is not the live code;
// always refused), "right" (the latest code issued to the number), "old" (the code before it);
// "right" and "old" have the outcome "accepted" or "refused". The number is "a" unless named.
void tst_VerificationCodes::guessesAndCodesPerNumber_data()
{
    QTest::addColumn<QStringList>("steps");
    const QStringList fourWrong{"wrong@1", "wrong@1", "wrong@1", "wrong@1"};
    // Ten wrong guesses over three codes, by minute 3.
    const QStringList tenWrongOverThreeCodes = QStringList{"issue@0=ok"} + fourWrong + QStringList{"issue@2=ok"} +
                                               fourWrong + QStringList{"issue@3=ok", "wrong@3", "wrong@3"};

    QTest::newRow("the code, once") << QStringList{"issue@0=ok", "right@1=accepted", "right@2=refused"};
    QTest::newRow("no code issued") << QStringList{"right@0=refused", "wrong@0", "issue@1=ok", "right@1=accepted"};
    QTest::newRow("four wrong guesses leave the code")
        << QStringList{"issue@0=ok"} + fourWrong + QStringList{"right@2=accepted"};
    QTest::newRow("five wrong guesses end the code")
        << QStringList{"issue@0=ok"} + fourWrong + QStringList{"wrong@1", "right@2=refused"};
    QTest::newRow("a code nine minutes old") << QStringList{"issue@0=ok", "right@9=accepted"};
    QTest::newRow("a code ten minutes old") << QStringList{"issue@0=ok", "right@10=refused"};
    QTest::newRow("a new code ends the old one")
        << QStringList{"issue@0=ok", "issue@1=ok", "old@2=refused", "right@2=accepted"};
    QTest::newRow("new codes bring no new guesses") << tenWrongOverThreeCodes + QStringList{"right@4=refused"};
    QTest::newRow("no new code after ten wrong guesses")
        << tenWrongOverThreeCodes + QStringList{"issue@5=refused", "issue@30=refused"};
    // Eight of the ten were at minute 1: they count until minute 61.
    QTest::newRow("wrong guesses leave the count after an hour")
        << tenWrongOverThreeCodes + QStringList{"issue@60=refused", "issue@61=ok", "right@62=accepted"};
    QTest::newRow("five codes an hour") << QStringList{
        "issue@0=ok",      "issue@1=ok",       "issue@2=ok",       "issue@3=ok",  "issue@4=ok",
        "issue@5=refused", "right@5=accepted", "issue@59=refused", "issue@61=ok", "right@61=accepted"};
    QTest::newRow("another number keeps its guesses")
        << tenWrongOverThreeCodes + QStringList{"b:issue@4=ok", "b:wrong@4", "b:right@4=accepted", "right@4=refused"};
}

void tst_VerificationCodes::guessesAndCodesPerNumber()
{
    QFETCH(QStringList, steps);
    static const QRegularExpression stepPattern(QStringLiteral("^(?:(\\w+):)?(\\w+)@(\\d+)(?:=(\\w+))?$"));
    VerificationCodes codes;
    QHash<QString, QStringList> issued; // per number, oldest first
    for (const QString& step : steps) {
        const QRegularExpressionMatch match = stepPattern.match(step);
        QVERIFY2(match.hasMatch(), qPrintable(step));
        const QString phone = match.captured(1).isEmpty() ? QStringLiteral("a") : match.captured(1);
        const QString action = match.captured(2);
        const qint64 nowMs = match.captured(3).toLongLong() * kMinuteMs;
        const QString outcome = match.captured(4);
        const QStringList& mine = issued[phone];
        const QString latest = mine.value(mine.size() - 1, QStringLiteral("000000"));
        if (action == QLatin1String("issue")) {
            const QString code = codes.issue(phone, nowMs);
            QVERIFY2(code.isEmpty() == (outcome == QLatin1String("refused")), qPrintable(step));
            if (!code.isEmpty()) {
                QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch(), qPrintable(code));
                issued[phone].append(code);
            }
        } else if (action == QLatin1String("wrong")) {
            QVERIFY2(!codes.consume(phone, otherThan(latest), nowMs), qPrintable(step));
        } else {
            QVERIFY2(action == QLatin1String("right") || action == QLatin1String("old"), qPrintable(step));
            const QString code = action == QLatin1String("right") ? latest : mine.value(mine.size() - 2);
            if (action == QLatin1String("old") && code == latest)
                QSKIP("two codes in a row came out the same");
            QVERIFY2(codes.consume(phone, code, nowMs) == (outcome == QLatin1String("accepted")), qPrintable(step));
        }
    }
}

QTEST_GUILESS_MAIN(tst_VerificationCodes)
#include "tst_verificationcodes.moc"
