// The school API's login sessions across a restart of devcloud on the same data folder: a token given
// before still works after it, an expired one does not come back, and a sessions file that is cut, edited
// or forged grants nothing (it is dropped whole or entry by entry, said in the log, never crashes the start).
#include "SchoolFixture.h"
#include "SessionTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QtTest>

#include <functional>

namespace {

QMutex gLogMutex;
QStringList gLog;
QtMessageHandler gPreviousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&gLogMutex);
        gLog << message;
    }
    gPreviousHandler(type, context, message);
}

QStringList takeLog()
{
    QMutexLocker lock(&gLogMutex);
    QStringList lines;
    lines.swap(gLog);
    return lines;
}

using Edit = std::function<void(QJsonArray& sessions)>;

// Changes the entry of the sessions file whose token is token.
Edit editEntry(const QString& key, const QJsonValue& value)
{
    return [key, value](QJsonArray& sessions) {
        QJsonObject entry = sessions.at(0).toObject();
        if (value.isUndefined())
            entry.remove(key);
        else
            entry.insert(key, value);
        sessions.replace(0, entry);
    };
}

} // namespace

Q_DECLARE_METATYPE(Edit)

class tst_SchoolSessions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void aLoginOutlivesARestart();
    void anExpiredSessionIsNotRestored();
    void anEditedSessionGrantsNothing_data();
    void anEditedSessionGrantsNothing();
    void aBrokenSessionsFileIsDropped_data();
    void aBrokenSessionsFileIsDropped();

private:
    // The API's status for a call with token: "1" done, "-1" not logged in, "-2" not this role's.
    static QString statusOf(SchoolFixture& school, const QString& token, const QString& path);
    static QString sessionsFile(const SchoolFixture& school);
};

void tst_SchoolSessions::initTestCase()
{
    gPreviousHandler = qInstallMessageHandler(recordMessage);
}

void tst_SchoolSessions::cleanupTestCase()
{
    qInstallMessageHandler(gPreviousHandler);
}

QString tst_SchoolSessions::statusOf(SchoolFixture& school, const QString& token, const QString& path)
{
    return school.post(path, QByteArrayLiteral("{}"), token).status();
}

QString tst_SchoolSessions::sessionsFile(const SchoolFixture& school)
{
    return QDir(school.dataDir()).filePath(QStringLiteral("school-sessions.json"));
}

void tst_SchoolSessions::aLoginOutlivesARestart()
{
    SchoolFixture school;
    QVERIFY(school.start());
    const QString teacher = school.login(SchoolFixture::teacher, 0);
    const QString student = school.login(SchoolFixture::student1, 1);
    QVERIFY(!teacher.isEmpty() && !student.isEmpty());
    // Each account's own sessions: the second login of an account does not end its first.
    const QString studentAgain = school.login(SchoolFixture::student1, 1);
    QVERIFY(!studentAgain.isEmpty());
    takeLog();

    school.stop();
    QVERIFY(school.start());
    QCOMPARE(statusOf(school, teacher, QStringLiteral("teacher/info.json")), QStringLiteral("1"));
    QCOMPARE(statusOf(school, student, QStringLiteral("student/info.json")), QStringLiteral("1"));
    QCOMPARE(statusOf(school, studentAgain, QStringLiteral("student/info.json")), QStringLiteral("1"));
    // A token still opens only its own account's role.
    QCOMPARE(statusOf(school, teacher, QStringLiteral("student/info.json")), QStringLiteral("-2"));

    // The tokens are secrets: the file is its owner's alone, and no log line names one.
    const QFileInfo file(sessionsFile(school));
    QVERIFY(file.isFile());
    QCOMPARE(file.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const QString& line : takeLog()) {
        for (const QString& token : {teacher, student, studentAgain})
            QVERIFY2(!line.contains(token), qPrintable(line));
    }
    // A second restart keeps them as well: the file restored from is written again as it was.
    school.stop();
    QVERIFY(school.start());
    QCOMPARE(statusOf(school, student, QStringLiteral("student/info.json")), QStringLiteral("1"));
}

void tst_SchoolSessions::anExpiredSessionIsNotRestored()
{
    SchoolFixture school;
    QVERIFY(school.start());
    const QString teacher = school.login(SchoolFixture::teacher, 0);
    QVERIFY(!teacher.isEmpty());
    school.stop();
    // The next start happens after the session's end.
    QVERIFY(school.start(SessionTable::lifetimeMs / 1000 + 60));
    QCOMPARE(statusOf(school, teacher, QStringLiteral("teacher/info.json")), QStringLiteral("-1"));
    // Nor does it come back when the clock is set back.
    school.stop();
    QVERIFY(school.start());
    QCOMPARE(statusOf(school, teacher, QStringLiteral("teacher/info.json")), QStringLiteral("-1"));
    QFile file(sessionsFile(school));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains(teacher.toLatin1()));
}

void tst_SchoolSessions::anEditedSessionGrantsNothing_data()
{
    QTest::addColumn<Edit>("edit");
    const double yearMs = 365.0 * 24 * 3600 * 1000;
    QTest::newRow("an account that does not exist") << editEntry("userId", 999999);
    QTest::newRow("the staff member's id in a teacher's role") << editEntry("userId", int(SchoolFixture::StaffId));
    QTest::newRow("another role") << editEntry("role", 3);
    QTest::newRow("a lifetime longer than a session's") << Edit([yearMs](QJsonArray& sessions) {
        QJsonObject entry = sessions.at(0).toObject();
        entry.insert("expiresAtMs", entry.value("expiresAtMs").toDouble() + yearMs);
        sessions.replace(0, entry);
    });
    QTest::newRow("a guest session") << editEntry("guest", true);
    QTest::newRow("a token not of the table's form") << editEntry("token", QStringLiteral("<token>"));
    QTest::newRow("an expiry that is text") << editEntry("expiresAtMs", QStringLiteral("9999999999999"));
    QTest::newRow("no expiry") << editEntry("expiresAtMs", QJsonValue(QJsonValue::Undefined));
    QTest::newRow("a fractional user id") << editEntry("userId", 1001.5);
    QTest::newRow("an entry that is no object") << Edit([](QJsonArray& sessions) { sessions.replace(0, 17); });
}

// One entry of the file is changed: that session is dropped (and said), the untouched one carries on.
void tst_SchoolSessions::anEditedSessionGrantsNothing()
{
    QFETCH(Edit, edit);
    SchoolFixture school;
    QVERIFY(school.start());
    const QString teacher = school.login(SchoolFixture::teacher, 0);
    const QString student = school.login(SchoolFixture::student1, 1);
    QVERIFY(!teacher.isEmpty() && !student.isEmpty());
    school.stop();

    QFile file(sessionsFile(school));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray sessions = stored.value("sessions").toArray();
    QCOMPARE(sessions.size(), 2);
    QCOMPARE(sessions.at(0).toObject().value("token").toString(), teacher);
    edit(sessions);
    stored.insert("sessions", sessions);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(stored).toJson());
    file.close();

    takeLog();
    QVERIFY(school.start());
    const QStringList log = takeLog();
    QVERIFY2(log.filter("stored login sessions").size() == 1, qPrintable(log.join('\n')));
    QCOMPARE(statusOf(school, teacher, QStringLiteral("teacher/info.json")), QStringLiteral("-1"));
    QCOMPARE(statusOf(school, teacher, QStringLiteral("student/info.json")), QStringLiteral("-1"));
    QCOMPARE(statusOf(school, teacher, QStringLiteral("course/employee/courselist.json")), QStringLiteral("-1"));
    QCOMPARE(statusOf(school, student, QStringLiteral("student/info.json")), QStringLiteral("1"));
}

void tst_SchoolSessions::aBrokenSessionsFileIsDropped_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("cut short") << QByteArray("{\"sessions\":[{\"token\":\"");
    QTest::newRow("not JSON") << QByteArray("\x00\xff\xfe garbage", 12);
    QTest::newRow("an array") << QByteArray("[]");
    QTest::newRow("no list") << QByteArray("{\"sessions\":{}}");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("larger than any written") << QByteArray(17 * 1024 * 1024, ' ');
}

// The whole file is not one devcloud wrote: every session in it is dropped, the start goes on, and the
// logins after it are kept again.
void tst_SchoolSessions::aBrokenSessionsFileIsDropped()
{
    QFETCH(QByteArray, contents);
    SchoolFixture school;
    QVERIFY(school.start());
    school.stop();
    QFile file(sessionsFile(school));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), qint64(contents.size()));
    file.close();

    takeLog();
    QVERIFY(school.start());
    const QStringList log = takeLog();
    QVERIFY2(log.filter("the stored login sessions are not ones devcloud wrote").size() == 1,
             qPrintable(log.join('\n')));
    const QString teacher = school.login(SchoolFixture::teacher, 0);
    QVERIFY(!teacher.isEmpty());
    school.stop();
    QVERIFY(school.start());
    QCOMPARE(statusOf(school, teacher, QStringLiteral("teacher/info.json")), QStringLiteral("1"));
}

QTEST_GUILESS_MAIN(tst_SchoolSessions)
#include "tst_schoolsessions.moc"
