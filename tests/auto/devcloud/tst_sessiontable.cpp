#include "SessionTable.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint64 kStartMs = 1700000000000;

SessionTable::Session sessionOf(bool guest, qint64 openedAtMs, int userId = 2001,
                                const QString& source = QStringLiteral("10.0.0.1"))
{
    SessionTable::Session session;
    session.userId = guest ? 0 : userId;
    session.role = 1;
    session.guest = guest;
    session.expiresAtMs = openedAtMs + (guest ? SessionTable::guestLifetimeMs : SessionTable::lifetimeMs);
    session.source = source;
    return session;
}

QString sourceNumber(int n)
{
    return QStringLiteral("10.0.%1.%2").arg(n / 256).arg(n % 256);
}

} // namespace

class tst_SessionTable : public QObject
{
    Q_OBJECT
private slots:
    void sessionLastsItsLifetime_data();
    void sessionLastsItsLifetime();
    void expiredSessionsLeaveTheTable();
    void anAccountsOwnOldestSessionsGiveWay();
    void guestSessionsAreBoundedPerSourceAndInAll();
    void restoredSessionsKeepTheAccountsBound();
};

void tst_SessionTable::sessionLastsItsLifetime_data()
{
    QTest::addColumn<bool>("guest");
    QTest::addColumn<qint64>("afterMs");
    QTest::addColumn<bool>("found");
    const qint64 life = SessionTable::lifetimeMs;
    const qint64 guestLife = SessionTable::guestLifetimeMs;
    QTest::newRow("account, at once") << false << qint64(0) << true;
    QTest::newRow("account, a minute before its end") << false << life - 60000 << true;
    QTest::newRow("account, at its end") << false << life << false;
    QTest::newRow("guest, a minute before its end") << true << guestLife - 60000 << true;
    QTest::newRow("guest, at its end") << true << guestLife << false;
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
    if (found) {
        QCOMPARE(session.guest, guest);
        QCOMPARE(session.source, QStringLiteral("10.0.0.1"));
    }
    QVERIFY(!table.find(QString(), kStartMs, &session));
    QVERIFY(!table.find(token + QLatin1Char('0'), kStartMs, &session));
}

// Logins that are never used again do not stay for good.
void tst_SessionTable::expiredSessionsLeaveTheTable()
{
    SessionTable table;
    for (int i = 0; i < 300; ++i)
        QVERIFY(!table.open(sessionOf(i % 3 == 0, kStartMs + i, 2000 + i, sourceNumber(i)), kStartMs + i).isEmpty());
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

// One account logging in without end logs out only itself: the teacher, the other students and staff
// keep their sessions, and the account keeps its newest.
void tst_SessionTable::anAccountsOwnOldestSessionsGiveWay()
{
    const int bound = SessionTable::maxSessionsPerAccount;
    const int beyond = 20000;
    SessionTable table;
    QStringList others;
    for (int userId : {1001, 2002, 3001})
        others.append(table.open(sessionOf(false, kStartMs, userId), kStartMs));
    QStringList own;
    for (int i = 0; i < bound + beyond; ++i)
        own.append(table.open(sessionOf(false, kStartMs + i, 2001, sourceNumber(i % 5)), kStartMs + i));
    QCOMPARE(table.count(), bound + others.size());

    const qint64 nowMs = kStartMs + bound + beyond;
    SessionTable::Session session;
    for (const QString& token : qAsConst(others))
        QVERIFY(table.find(token, nowMs, &session));
    for (int i : {0, 1, beyond - 1})
        QVERIFY2(!table.find(own.at(i), nowMs, &session), qPrintable(QString::number(i)));
    for (int i : {beyond, beyond + 1, bound + beyond - 1})
        QVERIFY2(table.find(own.at(i), nowMs, &session), qPrintable(QString::number(i)));
}

// Anonymous logins flooding from one source are turned away once it holds its share: nobody's guest
// session ends for them, and other sources still get theirs. The whole table is bounded the same way.
void tst_SessionTable::guestSessionsAreBoundedPerSourceAndInAll()
{
    const int perSource = SessionTable::maxGuestSessionsPerSource;
    SessionTable table;
    const QString victim = table.open(sessionOf(true, kStartMs, 0, QStringLiteral("10.1.0.1")), kStartMs);
    const QString account = table.open(sessionOf(false, kStartMs), kStartMs);
    QStringList flood;
    for (int i = 0; i < perSource; ++i)
        flood.append(table.open(sessionOf(true, kStartMs + i, 0, QStringLiteral("10.9.9.9")), kStartMs + i));
    QVERIFY(!flood.contains(QString()));
    for (int i = 0; i < 5000; ++i)
        QVERIFY(table.open(sessionOf(true, kStartMs + perSource, 0, QStringLiteral("10.9.9.9")), kStartMs + perSource)
                    .isEmpty());
    qint64 nowMs = kStartMs + perSource;
    SessionTable::Session session;
    QVERIFY(table.find(victim, nowMs, &session));
    QVERIFY(table.find(account, nowMs, &session));
    QVERIFY(table.find(flood.first(), nowMs, &session));
    QVERIFY(!table.open(sessionOf(true, nowMs, 0, QStringLiteral("10.1.0.2")), nowMs).isEmpty());

    // The flooding source gets sessions again as its own expire.
    nowMs = kStartMs + SessionTable::guestLifetimeMs;
    QVERIFY(!table.open(sessionOf(true, nowMs, 0, QStringLiteral("10.9.9.9")), nowMs).isEmpty());

    // Many sources together fill the table only up to its bound; then new guests are turned away and
    // the sessions held stay.
    SessionTable full;
    const QString first = full.open(sessionOf(true, kStartMs, 0, sourceNumber(0)), kStartMs);
    for (int i = 1; i < SessionTable::maxGuestSessions; ++i)
        QVERIFY(!full.open(sessionOf(true, kStartMs, 0, sourceNumber(i / perSource)), kStartMs).isEmpty());
    QVERIFY(full.open(sessionOf(true, kStartMs, 0, QStringLiteral("10.200.0.1")), kStartMs).isEmpty());
    QVERIFY(full.find(first, kStartMs, &session));
    QVERIFY(!full.open(sessionOf(false, kStartMs), kStartMs).isEmpty());
}

// A sessions file holding more of one account's sessions than it may hold (written by hand: the table
// never writes one) gives back only the newest within the bound; guest sessions are not written at all.
void tst_SessionTable::restoredSessionsKeepTheAccountsBound()
{
    const int bound = SessionTable::maxSessionsPerAccount;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sessions.json"));
    QJsonArray stored;
    for (int i = 0; i < bound + 4; ++i) {
        stored.append(QJsonObject{{"token", QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'))},
                                  {"userId", 2001},
                                  {"role", 1},
                                  {"expiresAtMs", double(kStartMs + SessionTable::lifetimeMs - 1000 + i)},
                                  {"source", "10.0.0.1"}});
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"sessions", stored}}).toJson());
    file.close();

    SessionTable table;
    table.setFile(path);
    QCOMPARE(table.restore(kStartMs, [](int userId, int role) { return userId == 2001 && role == 1; }), bound);
    SessionTable::Session session;
    QVERIFY(!table.find(stored.at(3).toObject().value("token").toString(), kStartMs, &session));
    QVERIFY(table.find(stored.at(4).toObject().value("token").toString(), kStartMs, &session));
    QVERIFY(table.find(stored.last().toObject().value("token").toString(), kStartMs, &session));
    QCOMPARE(session.userId, 2001);

    const QString guest = table.open(sessionOf(true, kStartMs), kStartMs);
    const QString account = table.open(sessionOf(false, kStartMs, 1001), kStartMs);
    SessionTable again;
    again.setFile(path);
    QCOMPARE(again.restore(kStartMs, [](int, int) { return true; }), bound + 1);
    QVERIFY(!again.find(guest, kStartMs, &session));
    QVERIFY(again.find(account, kStartMs, &session));
    QCOMPARE(session.userId, 1001);
}

QTEST_GUILESS_MAIN(tst_SessionTable)
#include "tst_sessiontable.moc"
