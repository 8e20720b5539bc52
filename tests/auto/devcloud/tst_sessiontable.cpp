#include "SessionTable.h"

#include <QStringList>
#include <QTest>

namespace {

constexpr qint64 kStartMs = 1700000000000;

SessionTable::Session sessionOf(bool guest, qint64 openedAtMs)
{
    SessionTable::Session session;
    session.userId = guest ? 0 : 2001;
    session.role = 1;
    session.guest = guest;
    session.expiresAtMs = openedAtMs + SessionTable::lifetimeMs;
    return session;
}

} // namespace

class tst_SessionTable : public QObject
{
    Q_OBJECT
private slots:
    void sessionLastsItsLifetime_data();
    void sessionLastsItsLifetime();
    void expiredSessionsLeaveTheTable();
    void beyondItsBoundTheOldestOfAKindGoes_data();
    void beyondItsBoundTheOldestOfAKindGoes();
};

void tst_SessionTable::sessionLastsItsLifetime_data()
{
    QTest::addColumn<bool>("guest");
    QTest::addColumn<qint64>("afterMs");
    QTest::addColumn<bool>("found");
    const qint64 life = SessionTable::lifetimeMs;
    QTest::newRow("account, at once") << false << qint64(0) << true;
    QTest::newRow("account, a minute before its end") << false << life - 60000 << true;
    QTest::newRow("account, at its end") << false << life << false;
    QTest::newRow("guest, a minute before its end") << true << life - 60000 << true;
    QTest::newRow("guest, at its end") << true << life << false;
}

void tst_SessionTable::sessionLastsItsLifetime()
{
    QFETCH(bool, guest);
    QFETCH(qint64, afterMs);
    QFETCH(bool, found);
    SessionTable table;
    const QString token = table.open(sessionOf(guest, kStartMs), kStartMs);
    QCOMPARE(token.size(), 64);
    SessionTable::Session session;
    QCOMPARE(table.find(token, kStartMs + afterMs, &session), found);
    if (found)
        QCOMPARE(session.guest, guest);
    QVERIFY(!table.find(QString(), kStartMs, &session));
    QVERIFY(!table.find(token + QLatin1Char('0'), kStartMs, &session));
}

// Logins that are never used again do not stay for good.
void tst_SessionTable::expiredSessionsLeaveTheTable()
{
    SessionTable table;
    for (int i = 0; i < 300; ++i)
        table.open(sessionOf(i % 3 == 0, kStartMs + i), kStartMs + i);
    QCOMPARE(table.count(), 300);
    // A week later the next login finds every one of them expired.
    const qint64 weekLater = kStartMs + SessionTable::lifetimeMs + 300;
    const QString fresh = table.open(sessionOf(true, weekLater), weekLater);
    QCOMPARE(table.count(), 1);
    SessionTable::Session session;
    QVERIFY(table.find(fresh, weekLater, &session));

    // An expired token that is looked up leaves at once.
    const QString stale = table.open(sessionOf(false, weekLater), weekLater);
    QCOMPARE(table.count(), 2);
    QVERIFY(!table.find(stale, weekLater + SessionTable::lifetimeMs, &session));
    QCOMPARE(table.count(), 1);
}

void tst_SessionTable::beyondItsBoundTheOldestOfAKindGoes_data()
{
    QTest::addColumn<bool>("guest");
    QTest::newRow("anonymous logins") << true;
    QTest::newRow("account logins") << false;
}

// A caller that logs in without end, anonymously or with an account, holds a bounded table; the
// other kind's sessions are not pushed out.
void tst_SessionTable::beyondItsBoundTheOldestOfAKindGoes()
{
    QFETCH(bool, guest);
    const int bound = guest ? SessionTable::maxGuestSessions : SessionTable::maxAccountSessions;
    const int beyond = 50;
    SessionTable table;
    const QString other = table.open(sessionOf(!guest, kStartMs), kStartMs);
    QStringList tokens;
    for (int i = 0; i < bound + beyond; ++i)
        tokens.append(table.open(sessionOf(guest, kStartMs + i), kStartMs + i));
    QCOMPARE(table.count(), bound + 1);

    const qint64 nowMs = kStartMs + bound + beyond;
    SessionTable::Session session;
    QVERIFY(table.find(other, nowMs, &session));
    QCOMPARE(session.guest, !guest);
    for (int i : {0, 1, beyond - 1})
        QVERIFY2(!table.find(tokens.at(i), nowMs, &session), qPrintable(QString::number(i)));
    for (int i : {beyond, beyond + 1, bound + beyond - 1})
        QVERIFY2(table.find(tokens.at(i), nowMs, &session), qPrintable(QString::number(i)));
}

QTEST_GUILESS_MAIN(tst_SessionTable)
#include "tst_sessiontable.moc"
