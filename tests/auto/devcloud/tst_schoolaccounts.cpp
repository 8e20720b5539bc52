/*
 * Exercises devcloud's school API through a SchoolFixture. The fixture starts the server once for
 * the whole test and posts JSON for teacher, student and staff accounts, optionally from a chosen
 * loopback source address. Replies are HTTP 200 with a status string, as the cases expect: "1"
 * success, "0" a refusal with a message, "-1" a missing or invalid token, "-2" a role or ownership
 * refusal, "-3" a malformed request. Password-reset codes reach the tests only through the
 * server's log, which a message handler captures and loggedCode searches. Accounts, sessions,
 * codes and limits persist across test functions, so each rate-limit case uses its own source
 * addresses and the reset case puts the password back.
 */
#include "SchoolFixture.h"

#include "LoginGuard.h"
#include "RequestLog.h"
#include "SchoolApi.h"
#include "SchoolSecrets.h"
#include "SessionTable.h"
#include "VerificationCodes.h"

#include <QMutex>
#include <QRegularExpression>
#include <QTest>

namespace {

// The log lines of the school services, captured from whichever thread writes them.
QMutex logMutex;
// Only appended, never cleared, so it grows over the whole run and older lines stay searchable;
// logMutex guards every access.
QStringList schoolLog;
// Set by initTestCase to the handler installed before it and restored by cleanupTestCase.
// captureLog passes every message on to it, so output still appears as usual.
QtMessageHandler previousHandler = nullptr;

// Only messages whose category is exactly "tolvane.devcloud.school" are kept, but every message,
// kept or not, is passed on.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && qstrcmp(context.category, "tolvane.devcloud.school") == 0) {
        QMutexLocker lock(&logMutex);
        schoolLog.append(message);
    }
    previousHandler(type, context, message);
}

// The code the last "serve/sendcode.json" for phone wrote to the log; empty when none.
QString loggedCode(const QString& phone)
{
    // The phone goes into the pattern unescaped, which works for the digit-only numbers used here.
    // The anchors and the six-digit group mean only a whole line of exactly that form matches.
    const QRegularExpression line(QStringLiteral("^verification code for %1: ([0-9]{6})$").arg(phone));
    QMutexLocker lock(&logMutex);
    // Scanning from the end returns the newest code, so after a second request for the same phone
    // the second code wins.
    for (int i = schoolLog.size() - 1; i >= 0; --i) {
        const QRegularExpressionMatch match = line.match(schoolLog.at(i));
        if (match.hasMatch())
            return match.captured(1);
    }
    return QString();
}

// Student1's phone: login_data logs in with it and student1's password.
const QString kPhone = QStringLiteral("13800000001");

} // namespace

class tst_SchoolAccounts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void login_data();
    void login();
    void loginRefusesMalformedBodies_data();
    void loginRefusesMalformedBodies();
    void callsWithoutAValidTokenAreRefused_data();
    void callsWithoutAValidTokenAreRefused();
    void tokenExpiresAfterAWeek();
    void rolesReachOnlyTheirEndpoints_data();
    void rolesReachOnlyTheirEndpoints();
    void profiles_data();
    void profiles();
    void signalingTokenIsForTheOwnUidOnly_data();
    void signalingTokenIsForTheOwnUidOnly();

    void studentEditsTheOwnProfile();
    void profileEditRefusals_data();
    void profileEditRefusals();
    void profileTextsAreBounded_data();
    void profileTextsAreBounded();
    void profilePictureIsOnThePictureHost_data();
    void profilePictureIsOnThePictureHost();

    void passwordResetWithTheLoggedCode();
    void sendCodeRefusals_data();
    void sendCodeRefusals();
    void aWrongGuessEndsTheCode();
    void strangerCannotDenyTheReset();
    void codesAreLimitedPerCaller();
    void askingIsLimitedPerCaller();
    void guessingPausesTheGuessingSourceOnly();
    void anAccountLoggingInWithoutEndLogsOutOnlyItself();
    void anonymousLoginsEndNoOnesReset();

    void anonymousBodiesAreLoggedAsPrefixes();

private:
    // Logs in with an empty account, the MD5 of an empty password and the student key, from
    // postJson's default source. The result is an empty string when the login is refused, since a
    // missing token value converts to an empty QString.
    QString anonymousToken();
    // The same, logged in from the loopback address source.
    QString anonymousTokenFrom(const QString& source);
    // Maps role 0 to "teacher", 1 to "student" and any other value, such as 3 for staff, to
    // "employee". It sends the application key the secrets hold for that role and the MD5 of the
    // password.
    SchoolFixture::Reply loginFrom(const QString& source, const QString& account, const QString& password, int role);
    // The deployment's picture host ("https://127.0.0.1:<port>/...", no "/" at the end).
    QString pictureHost() const;
    // Asks for a password-reset code for phone, and resets its password with a code.
    SchoolFixture::Reply askForCode(const QString& phone, const QString& token);
    SchoolFixture::Reply resetWith(const QString& phone, const QString& code, const QString& passwordMd5,
                                   const QString& token);

    // One server for every test function: passwords, sessions, codes and limits set by one case
    // are still there in the next.
    SchoolFixture m_school;
};

void tst_SchoolAccounts::initTestCase()
{
    // The handler goes in before the server starts, so lines written while it starts are captured
    // too.
    previousHandler = qInstallMessageHandler(captureLog);
    QVERIFY(m_school.start());
}

void tst_SchoolAccounts::cleanupTestCase()
{
    // The server stops before the handler is swapped back, so captureLog handles any last lines
    // from it.
    m_school.stop();
    qInstallMessageHandler(previousHandler);
}

QString tst_SchoolAccounts::pictureHost() const
{
    // Read from the deployment the server hands to clients, under the key "upyunPictureHost".
    return m_school.server().clientDeploy().value(QStringLiteral("upyunPictureHost")).toString();
}

SchoolFixture::Reply tst_SchoolAccounts::askForCode(const QString& phone, const QString& token)
{
    return m_school.postJson(
        QStringLiteral("serve/sendcode.json"),
        {{QStringLiteral("phoneNum"), phone}, {QStringLiteral("type"), QStringLiteral("findpass")}}, token);
}

SchoolFixture::Reply tst_SchoolAccounts::resetWith(const QString& phone, const QString& code,
                                                   const QString& passwordMd5, const QString& token)
{
    return m_school.postJson(QStringLiteral("serve/student/findpass.json"),
                             {{QStringLiteral("phoneNum"), phone},
                              {QStringLiteral("password"), passwordMd5},
                              {QStringLiteral("checkCode"), code}},
                             token);
}

QString tst_SchoolAccounts::anonymousToken()
{
    const SchoolFixture::Reply reply = m_school.postJson(
        QStringLiteral("auth/login.json"), {{QStringLiteral("account"), QString()},
                                            {QStringLiteral("password"), SchoolFixture::md5(QString())},
                                            {QStringLiteral("appKey"), m_school.server().secrets().appKeyStudent},
                                            {QStringLiteral("userType"), QStringLiteral("student")}});
    return reply.data().value(QStringLiteral("token")).toString();
}

QString tst_SchoolAccounts::anonymousTokenFrom(const QString& source)
{
    // Same as anonymousToken but from the given source, so limits counted per source apply to it.
    return loginFrom(source, QString(), QString(), 1).data().value(QStringLiteral("token")).toString();
}

SchoolFixture::Reply tst_SchoolAccounts::loginFrom(const QString& source, const QString& account,
                                                   const QString& password, int role)
{
    const QString userType = role == 0   ? QStringLiteral("teacher")
                             : role == 1 ? QStringLiteral("student")
                                         : QStringLiteral("employee");
    return m_school.postFrom(source, QStringLiteral("auth/login.json"),
                             {{QStringLiteral("account"), account},
                              {QStringLiteral("password"), SchoolFixture::md5(password)},
                              {QStringLiteral("appKey"), m_school.server().secrets().appKey(role)},
                              {QStringLiteral("userType"), userType}});
}

// Each row names the account sent and whose stored password is sent, or plainPassword when
// passwordOf is empty. It also gives which role's application key goes with it, the userType, and
// the status and uid expected. A login succeeds only when account, password, key and user type all
// agree. An anonymous login succeeds only as a student with an empty password, and gives uid 0.
void tst_SchoolAccounts::login_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("passwordOf"); // whose first password is sent; "" sends plainPassword
    QTest::addColumn<QString>("plainPassword");
    QTest::addColumn<int>("keyOfRole"); // the application key sent; -1 a made-up one
    QTest::addColumn<QString>("userType");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("uid");

    const QString t = SchoolFixture::teacher;
    const QString s = SchoolFixture::student1;
    QTest::newRow("teacher") << t << t << "" << 0 << "teacher"
                             << "1" << 1001;
    QTest::newRow("student by e-mail") << s << s << "" << 1 << "student"
                                       << "1" << 2001;
    QTest::newRow("student by phone") << kPhone << s << "" << 1 << "student"
                                      << "1" << 2001;
    // The e-mail address is matched regardless of case.
    QTest::newRow("e-mail in capitals") << s.toUpper() << s << "" << 1 << "student"
                                        << "1" << 2001;
    QTest::newRow("staff") << SchoolFixture::staff << SchoolFixture::staff << "" << 3 << "employee"
                           << "1" << 3001;
    QTest::newRow("wrong password") << t << ""
                                    << "not the password" << 0 << "teacher"
                                    << "0" << 0;
    QTest::newRow("another account's password") << t << s << "" << 0 << "teacher"
                                                << "0" << 0;
    QTest::newRow("unknown account") << "nobody@tolvane.test" << t << "" << 0 << "teacher"
                                     << "0" << 0;
    QTest::newRow("teacher as a student") << t << t << "" << 1 << "student"
                                          << "0" << 0;
    QTest::newRow("student key for a teacher") << t << t << "" << 1 << "teacher"
                                               << "0" << 0;
    QTest::newRow("made-up key") << t << t << "" << -1 << "teacher"
                                 << "0" << 0;
    QTest::newRow("unknown user type") << t << t << "" << 0 << "parent"
                                       << "0" << 0;
    QTest::newRow("anonymous student") << ""
                                       << ""
                                       << "" << 1 << "student"
                                       << "1" << 0;
    QTest::newRow("anonymous teacher") << ""
                                       << ""
                                       << "" << 0 << "teacher"
                                       << "0" << 0;
    QTest::newRow("anonymous with a password") << ""
                                               << ""
                                               << "x" << 1 << "student"
                                               << "0" << 0;
}

void tst_SchoolAccounts::login()
{
    QFETCH(QString, account);
    QFETCH(QString, passwordOf);
    QFETCH(QString, plainPassword);
    QFETCH(int, keyOfRole);
    QFETCH(QString, userType);
    QFETCH(QString, status);
    QFETCH(int, uid);

    const QString password = passwordOf.isEmpty() ? plainPassword : m_school.password(passwordOf);
    // 32 hex digits, shaped like a real key but matching none.
    const QString key = keyOfRole < 0 ? QStringLiteral("0123456789abcdef0123456789abcdef")
                                      : m_school.server().secrets().appKey(keyOfRole);
    const SchoolFixture::Reply reply = m_school.postJson(QStringLiteral("auth/login.json"),
                                                         {{QStringLiteral("account"), account},
                                                          {QStringLiteral("password"), SchoolFixture::md5(password)},
                                                          {QStringLiteral("channelCode"), QStringLiteral("official")},
                                                          {QStringLiteral("platform"), QStringLiteral("mac")},
                                                          {QStringLiteral("appKey"), key},
                                                          {QStringLiteral("userType"), userType}});
    // Refusals are HTTP 200 too; only the status field tells them apart, and a refusal must carry
    // a message and no token.
    QCOMPARE(reply.httpStatus, 200);
    QCOMPARE(reply.status(), status);
    if (status != QLatin1String("1")) {
        QVERIFY(!reply.msg().isEmpty());
        QVERIFY(!reply.data().contains(QStringLiteral("token")));
        return;
    }
    QCOMPARE(reply.data().value(QStringLiteral("uid")).toInt(), uid);
    // A successful login's token is 64 characters long.
    QCOMPARE(reply.data().value(QStringLiteral("token")).toString().size(), 64);
    const QJsonObject version = reply.data().value(QStringLiteral("verDet")).toObject();
    QCOMPARE(version.value(QStringLiteral("updateStatus")).toString(), QStringLiteral("0"));
    QVERIFY(version.value(QStringLiteral("versionName")).isString());
}

// Broken JSON, a top-level array, no body, a wrongly typed field or a missing field all answer
// "-3", so malformed requests are told apart from wrong credentials ("0").
void tst_SchoolAccounts::loginRefusesMalformedBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("not JSON") << QByteArray("{\"account\":");
    QTest::newRow("an array") << QByteArray("[]");
    QTest::newRow("no bytes") << QByteArray();
    QTest::newRow("password a number") << QByteArray(
        R"({"account":"teacher@tolvane.test","password":5,"appKey":"a","userType":"teacher"})");
    QTest::newRow("account missing") << QByteArray(R"({"password":"a","appKey":"a","userType":"teacher"})");
}

void tst_SchoolAccounts::loginRefusesMalformedBodies()
{
    QFETCH(QByteArray, body);
    // post sends the bytes as given and with no token.
    const SchoolFixture::Reply reply = m_school.post(QStringLiteral("auth/login.json"), body);
    QCOMPARE(reply.httpStatus, 200);
    QCOMPARE(reply.status(), QStringLiteral("-3"));
}

void tst_SchoolAccounts::callsWithoutAValidTokenAreRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("anonymousAllowed");

    // A lesson of the week, so that a refusal is for the missing token, not for an unknown lesson.
    const QByteArray lessonId = QByteArray::number(m_school.lessonId(1));
    // LESSON is a placeholder, replaced by that lesson's id in each body below. In agoraLeave and
    // the upload it sits inside quotes, so the id goes as a string there.
    const QByteArray lesson = R"({"id":LESSON})";
    const struct
    {
        const char* path;
        QByteArray body;
        bool anonymous;
    } endpoints[] = {
        {"teacher/info.json", QByteArray(), false},
        {"student/info.json", QByteArray(), false},
        {"student/edit.json", R"({"id":2001})", false},
        {"serve/course/file/getmaterial.json", R"({"id":501})", false},
        {"course/lesson/detail.json", lesson, false},
        {"course/lesson/agoraEnter.json", R"({"id":LESSON,"uid":16008})", false},
        {"course/lesson/agoraLeave.json", R"({"id":"LESSON","uid":16008})", false},
        {"serve/agora/sign.json", R"({"account":16008})", false},
        {"course/employee/courselist.json", R"({"currentPage":1,"pageSize":20})", false},
        {"student/date/lesson/list.json", R"({"date":0,"currentPage":0,"pageSize":100})", false},
        {"teacher/lesson/list.json", R"({"startTime":0,"endTime":1})", false},
        {"serve/course/video/upload.json",
         R"({"url":"/a.mp4","fileName":"a.mp4","host":"https://h","teacherLessonId":"LESSON","fileSize":1})", false},
        {"serve/debugLog/report.json", R"({"userType":"teacher","lessonId":1,"logUrl":"https://h/l.zip"})", false},
        {"comment-api/comment/addOrUpdateRegular", R"({"teacherLessonId":LESSON,"tchId":1001,"stdId":2001})", false},
        {"serve/sendcode.json", R"({"phoneNum":"13800000001","type":"findpass"})", true},
        {"serve/student/findpass.json",
         R"({"phoneNum":"13800000001","password":"00000000000000000000000000000000","checkCode":"1"})", true},
    };
    // Each endpoint becomes a row named after its path.
    for (const auto& endpoint : endpoints) {
        QTest::addRow("%s", endpoint.path)
            << QString::fromLatin1(endpoint.path) << QByteArray(endpoint.body).replace("LESSON", lessonId)
            << endpoint.anonymous;
    }
}

void tst_SchoolAccounts::callsWithoutAValidTokenAreRefused()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, anonymousAllowed);

    // Each endpoint is called three times: with no token, with a made-up 16-character token, and
    // with a fresh anonymous token. The first two must answer "-1". The anonymous token gets past
    // the token check only where the row allows it, for the two password-reset endpoints, whose
    // answer may then be anything but "-1".
    QCOMPARE(m_school.post(path, body).status(), QStringLiteral("-1"));
    QCOMPARE(m_school.post(path, body, QStringLiteral("0123456789abcdef")).status(), QStringLiteral("-1"));
    const SchoolFixture::Reply anonymous = m_school.post(path, body, anonymousToken());
    if (anonymousAllowed)
        QVERIFY(anonymous.status() != QLatin1String("-1"));
    else
        QCOMPARE(anonymous.status(), QStringLiteral("-1"));
}

void tst_SchoolAccounts::tokenExpiresAfterAWeek()
{
    const QString token = m_school.login(SchoolFixture::teacher, 0);
    QVERIFY(!token.isEmpty());
    // setTimeOffsetSecs shifts the server clock: six days on the token still works, and a week and
    // a minute on it does not.
    m_school.server().setTimeOffsetSecs(6 * 24 * 3600);
    QCOMPARE(m_school.post(QStringLiteral("teacher/info.json"), QByteArray(), token).status(), QStringLiteral("1"));
    m_school.server().setTimeOffsetSecs(7 * 24 * 3600 + 60);
    const QString status = m_school.post(QStringLiteral("teacher/info.json"), QByteArray(), token).status();
    // The offset goes back to zero before the QCOMPARE, because a failing QCOMPARE returns at once
    // and would leave the clock shifted for later cases.
    m_school.server().setTimeOffsetSecs(0);
    QCOMPARE(status, QStringLiteral("-1"));
}

void tst_SchoolAccounts::rolesReachOnlyTheirEndpoints_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    // Each row is an account calling another role's endpoint or editing another account. The
    // answer must be "-2" with an empty data object, whichever body is sent.
    QTest::newRow("student asks for the teacher profile")
        << SchoolFixture::student1 << 1 << "teacher/info.json" << QByteArray();
    QTest::newRow("staff asks for the teacher profile")
        << SchoolFixture::staff << 3 << "teacher/info.json" << QByteArray();
    QTest::newRow("teacher asks for a student profile")
        << SchoolFixture::teacher << 0 << "student/info.json" << QByteArray();
    QTest::newRow("teacher asks for the course list")
        << SchoolFixture::teacher << 0 << "course/employee/courselist.json"
        << QByteArray(R"({"currentPage":1,"pageSize":20})");
    QTest::newRow("student asks for the course list")
        << SchoolFixture::student1 << 1 << "course/employee/courselist.json"
        << QByteArray(R"({"currentPage":1,"pageSize":20})");
    QTest::newRow("staff asks for a teacher's week")
        << SchoolFixture::staff << 3 << "teacher/lesson/list.json" << QByteArray(R"({"startTime":0,"endTime":1})");
    QTest::newRow("teacher asks for a student's day")
        << SchoolFixture::teacher << 0 << "student/date/lesson/list.json" << QByteArray(R"({"date":0})");
    QTest::newRow("teacher edits a student")
        << SchoolFixture::teacher << 0 << "student/edit.json" << QByteArray(R"({"id":2001,"name":"X"})");
}

void tst_SchoolAccounts::rolesReachOnlyTheirEndpoints()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    const QString token = m_school.login(account, role);
    QVERIFY(!token.isEmpty());
    const SchoolFixture::Reply reply = m_school.post(path, body, token);
    QCOMPARE(reply.status(), QStringLiteral("-2"));
    QVERIFY(reply.data().isEmpty());
}

void tst_SchoolAccounts::profiles_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("nameKey");
    QTest::addColumn<QString>("name");
    // Teacher and student profiles name the account under different keys, "firstName" and "name".
    QTest::newRow("teacher") << SchoolFixture::teacher << 0 << "teacher/info.json" << 1001 << "firstName"
                             << "Maren";
    QTest::newRow("student") << SchoolFixture::student1 << 1 << "student/info.json" << 2001 << "name"
                             << "王小明";
}

void tst_SchoolAccounts::profiles()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(QString, path);
    QFETCH(int, id);
    QFETCH(QString, nameKey);
    QFETCH(QString, name);
    // The client sends these with no body at all.
    const SchoolFixture::Reply reply = m_school.post(path, QByteArray(), m_school.login(account, role));
    QCOMPARE(reply.status(), QStringLiteral("1"));
    const QJsonObject data = reply.data();
    QCOMPARE(data.value(QStringLiteral("id")).toInt(), id);
    QCOMPARE(data.value(nameKey).toString(), name);
    // Pictures are devcloud's own files, below its current address.
    const QString picture = data.value(QStringLiteral("profilePictureUrl")).toString();
    // The picture address must start with the server's current base URL plus "files/pictures/" and
    // be fetchable with HTTP 200.
    QVERIFY2(picture.startsWith(m_school.server().baseUrl() + QStringLiteral("files/pictures/")), qPrintable(picture));
    QCOMPARE(m_school.get(picture).httpStatus, 200);
}

void tst_SchoolAccounts::signalingTokenIsForTheOwnUidOnly_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<int>("role");
    QTest::addColumn<int>("askedUid");
    QTest::addColumn<bool>("granted");
    // A signaling uid is the account id times eight plus the role: 1001 * 8 + 0 = 8008 for the
    // teacher, 2001 * 8 + 1 = 16009 for student1, and 3001 * 8 + 3 = 24011 for staff.
    QTest::newRow("teacher, own uid") << SchoolFixture::teacher << 0 << 1001 * 8 << true;
    QTest::newRow("student, own uid") << SchoolFixture::student1 << 1 << 2001 * 8 + 1 << true;
    QTest::newRow("staff, own uid") << SchoolFixture::staff << 3 << 3001 * 8 + 3 << true;
    // Asking for the teacher's uid, or for the bare id 2001 without the role, is refused.
    QTest::newRow("student, the teacher's uid") << SchoolFixture::student1 << 1 << 1001 * 8 << false;
    QTest::newRow("student, own id without the role") << SchoolFixture::student1 << 1 << 2001 << false;
}

void tst_SchoolAccounts::signalingTokenIsForTheOwnUidOnly()
{
    QFETCH(QString, account);
    QFETCH(int, role);
    QFETCH(int, askedUid);
    QFETCH(bool, granted);
    const SchoolFixture::Reply reply =
        m_school.postJson(QStringLiteral("serve/agora/sign.json"), {{QStringLiteral("account"), askedUid}},
                          m_school.login(account, role));
    if (!granted) {
        QCOMPARE(reply.status(), QStringLiteral("-2"));
        return;
    }
    QCOMPARE(reply.status(), QStringLiteral("1"));
    const QString token = reply.data().value(QStringLiteral("token")).toString();
    const QString appId = m_school.server().liveAppId();
    // The live service accepts it for exactly this account, and clients read the application id
    // from its second field.
    QCOMPARE(token.section(QLatin1Char(':'), 1, 1), appId);
    // checkSignalingToken is given seconds, hence nowMs divided by 1000.
    const qint64 now = m_school.server().nowMs() / 1000;
    QVERIFY(m_school.tokens().checkSignalingToken(token, appId, QString::number(askedUid), now));
    // askedUid + 8 is the same role with the next account id, and the token must not hold for it.
    QVERIFY(!m_school.tokens().checkSignalingToken(token, appId, QString::number(askedUid + 8), now));
}

void tst_SchoolAccounts::studentEditsTheOwnProfile()
{
    // Student2 is the account the profile-editing cases change. Student1 and student3 keep their
    // profiles for the other cases.
    const QString token = m_school.login(SchoolFixture::student2, 1);
    // Milliseconds, sent as a JSON double. The value is below 2^53, so it comes back exactly.
    const qint64 birthday = 1467374400000;
    const SchoolFixture::Reply edit =
        m_school.postJson(QStringLiteral("student/edit.json"),
                          {{QStringLiteral("id"), 2002},
                           {QStringLiteral("name"), QStringLiteral("李红")},
                           {QStringLiteral("englishName"), QStringLiteral("Lily Li")},
                           {QStringLiteral("sex"), QStringLiteral("female")},
                           {QStringLiteral("age"), 10},
                           {QStringLiteral("birthday"), double(birthday)},
                           {QStringLiteral("studentLevel"), QStringLiteral("LV9")},
                           {QStringLiteral("cityCode"), QStringLiteral("310100")},
                           {QStringLiteral("profilePictureUrl"), pictureHost() + QStringLiteral("/a/b.png")}},
                          token);
    QCOMPARE(edit.status(), QStringLiteral("1"));

    const QJsonObject profile = m_school.post(QStringLiteral("student/info.json"), QByteArray(), token).data();
    QCOMPARE(profile.value(QStringLiteral("name")).toString(), QStringLiteral("李红"));
    QCOMPARE(profile.value(QStringLiteral("englishName")).toString(), QStringLiteral("Lily Li"));
    QCOMPARE(profile.value(QStringLiteral("age")).toInt(), 10);
    QCOMPARE(qint64(profile.value(QStringLiteral("birthday")).toDouble()), birthday);
    QCOMPARE(profile.value(QStringLiteral("cityCode")).toString(), QStringLiteral("310100"));
    QCOMPARE(profile.value(QStringLiteral("profilePictureUrl")).toString(), pictureHost() + QStringLiteral("/a/b.png"));
    // The level is the school's; a profile edit keeps the password.
    QCOMPARE(profile.value(QStringLiteral("studentLevel")).toString(), QStringLiteral("LV2"));
    QVERIFY(!m_school.login(SchoolFixture::student2, 1).isEmpty());
}

void tst_SchoolAccounts::profileEditRefusals_data()
{
    // Each row is a refused edit by student3: another student's id gives "-2", and a missing or
    // wrongly typed field gives "-3".
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("status");
    QTest::newRow("another student's id") << QByteArray(R"({"id":2002,"name":"X"})") << "-2";
    QTest::newRow("id missing") << QByteArray(R"({"name":"X"})") << "-3";
    QTest::newRow("id as text") << QByteArray(R"({"id":"2003","name":"X"})") << "-3";
    QTest::newRow("sex not male or female") << QByteArray(R"({"id":2003,"sex":"x"})") << "-3";
    QTest::newRow("birthday as text") << QByteArray(R"({"id":2003,"birthday":"2001-01-01"})") << "-3";
    QTest::newRow("name a number") << QByteArray(R"({"id":2003,"name":7})") << "-3";
}

void tst_SchoolAccounts::profileEditRefusals()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, status);
    // Student3's name and sex are changed by no accepted edit in this file, so they are known
    // before and after.
    const QString token = m_school.login(SchoolFixture::student3, 1);
    QCOMPARE(m_school.post(QStringLiteral("student/edit.json"), body, token).status(), status);
    // Nothing changed.
    const QJsonObject profile = m_school.post(QStringLiteral("student/info.json"), QByteArray(), token).data();
    QCOMPARE(profile.value(QStringLiteral("name")).toString(), QStringLiteral("张伟"));
    QCOMPARE(profile.value(QStringLiteral("sex")).toString(), QStringLiteral("male"));
}

void tst_SchoolAccounts::profileTextsAreBounded_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("chars");
    QTest::addColumn<QString>("status");
    const int name = SchoolApi::maxNameChars;
    const int text = SchoolApi::maxProfileTextChars;
    // Rows at a limit must pass and rows one past it must fail. 3 << 20 is 3145728 characters, far
    // past any limit.
    QTest::newRow("name at its limit") << "name" << name << "1";
    QTest::newRow("name one past its limit") << "name" << name + 1 << "-3";
    QTest::newRow("englishName one past its limit") << "englishName" << name + 1 << "-3";
    QTest::newRow("school at its limit") << "school" << text << "1";
    QTest::newRow("school one past its limit") << "school" << text + 1 << "-3";
    QTest::newRow("address of 3 MiB") << "address" << (3 << 20) << "-3";
    QTest::newRow("grade one past its limit") << "grade" << text + 1 << "-3";
    QTest::newRow("provinceCode one past its limit") << "provinceCode" << text + 1 << "-3";
    QTest::newRow("cityCode one past its limit") << "cityCode" << text + 1 << "-3";
    QTest::newRow("areaCode one past its limit") << "areaCode" << text + 1 << "-3";
}

// A student's texts reach the teacher with every lesson: a hostile student cannot make them huge.
void tst_SchoolAccounts::profileTextsAreBounded()
{
    QFETCH(QString, field);
    QFETCH(int, chars);
    QFETCH(QString, status);
    const QString token = m_school.login(SchoolFixture::student2, 1);
    // A field of chars copies of 'x', read before and after the edit: an accepted edit must store
    // it and a refused one must leave the old value.
    const QString value(chars, QLatin1Char('x'));
    const QString before =
        m_school.post(QStringLiteral("student/info.json"), QByteArray(), token).data().value(field).toString();
    const SchoolFixture::Reply reply =
        m_school.postJson(QStringLiteral("student/edit.json"), {{QStringLiteral("id"), 2002}, {field, value}}, token);
    QCOMPARE(reply.status(), status);
    const QString after =
        m_school.post(QStringLiteral("student/info.json"), QByteArray(), token).data().value(field).toString();
    QCOMPARE(after, status == QLatin1String("1") ? value : before);
}

void tst_SchoolAccounts::profilePictureIsOnThePictureHost_data()
{
    QTest::addColumn<QString>("address"); // "{host}": the picture host; "{origin}": devcloud's; "{stored}": as stored
    QTest::addColumn<QString>("status");
    QTest::newRow("on the picture host") << "{host}/dorn/tolvane-avatar/2002-1/a0b1.png"
                                         << "1";
    QTest::newRow("the stored picture again") << "{stored}"
                                              << "1";
    // {http-host} is the picture host with "http:" in place of "https:".
    QTest::newRow("http on the picture host") << "{http-host}/dorn/a.png"
                                              << "-3";
    QTest::newRow("file address") << "file:///etc/passwd"
                                  << "-3";
    QTest::newRow("javascript address") << "javascript:alert(1)"
                                        << "-3";
    QTest::newRow("a foreign https host") << "https://pictures.example/a.png"
                                          << "-3";
    QTest::newRow("this origin outside the picture host") << "{origin}/files/pictures/avatar-student-1.png"
                                                          << "-3";
    QTest::newRow("a folder that starts like the picture host") << "{host}-x/a.png"
                                                                << "-3";
    QTest::newRow("out of the folder by dot segments") << "{host}/../../files/pictures/a.png"
                                                       << "-3";
    QTest::newRow("escaped dot segments") << "{host}/%2e%2e/a.png"
                                          << "-3";
    QTest::newRow("a query") << "{host}/a.png?x=1"
                             << "-3";
    QTest::newRow("a fragment") << "{host}/a.png#x"
                                << "-3";
    QTest::newRow("an empty segment") << "{host}//a.png"
                                      << "-3";
    QTest::newRow("the picture host itself") << "{host}/"
                                             << "-3";
    QTest::newRow("a bare object name") << "dorn/tolvane-avatar/2002-1/a.png"
                                        << "-3";
    QTest::newRow("100 KB on the picture host") << "{host}/" + QString(100000, QLatin1Char('a')) + ".png"
                                                << "-3";
    QTest::newRow("empty") << ""
                           << "-3";
}

// Every member of the student's lessons downloads the picture: it comes from the picture host only.
void tst_SchoolAccounts::profilePictureIsOnThePictureHost()
{
    QFETCH(QString, address);
    QFETCH(QString, status);
    const QString token = m_school.login(SchoolFixture::student2, 1);
    const auto storedPicture = [&] {
        return m_school.post(QStringLiteral("student/info.json"), QByteArray(), token)
            .data()
            .value(QStringLiteral("profilePictureUrl"))
            .toString();
    };
    const QString before = storedPicture();
    QString origin = m_school.server().baseUrl();
    origin.chop(1);
    address
        .replace(QStringLiteral("{http-host}"),
                 QString(pictureHost()).replace(QStringLiteral("https:"), QStringLiteral("http:")))
        .replace(QStringLiteral("{host}"), pictureHost())
        .replace(QStringLiteral("{origin}"), origin)
        .replace(QStringLiteral("{stored}"), before);
    // The name goes along with the picture. The stored address must equal the one sent when the
    // edit is accepted, and stay the earlier one when it is refused.
    const SchoolFixture::Reply reply = m_school.postJson(QStringLiteral("student/edit.json"),
                                                         {{QStringLiteral("id"), 2002},
                                                          {QStringLiteral("name"), QStringLiteral("李红")},
                                                          {QStringLiteral("profilePictureUrl"), address}},
                                                         token);
    QCOMPARE(reply.status(), status);
    QCOMPARE(storedPicture(), status == QLatin1String("1") ? address : before);
}

void tst_SchoolAccounts::passwordResetWithTheLoggedCode()
{
    // A full reset of student1's password through kPhone. The code from the log works once and
    // then answers "0". The new password logs in and the old one no longer does.
    const QString token = anonymousToken();
    QVERIFY(!token.isEmpty());
    const QJsonObject ask{{QStringLiteral("phoneNum"), kPhone}, {QStringLiteral("type"), QStringLiteral("findpass")}};
    QCOMPARE(m_school.postJson(QStringLiteral("serve/sendcode.json"), ask, token).status(), QStringLiteral("1"));
    const QString code = loggedCode(kPhone);
    QVERIFY2(!code.isEmpty(), "no code in the log");

    const QString newPassword = QStringLiteral("NewPass123");
    const auto reset = [&](const QString& checkCode) {
        return m_school
            .postJson(QStringLiteral("serve/student/findpass.json"),
                      {{QStringLiteral("phoneNum"), kPhone},
                       {QStringLiteral("password"), SchoolFixture::md5(newPassword)},
                       {QStringLiteral("checkCode"), checkCode}},
                      token)
            .status();
    };
    QCOMPARE(reset(code), QStringLiteral("1"));
    QCOMPARE(reset(code), QStringLiteral("0")); // used up

    const auto loginWith = [&](const QString& password) {
        return m_school
            .postJson(QStringLiteral("auth/login.json"),
                      {{QStringLiteral("account"), kPhone},
                       {QStringLiteral("password"), SchoolFixture::md5(password)},
                       {QStringLiteral("appKey"), m_school.server().secrets().appKeyStudent},
                       {QStringLiteral("userType"), QStringLiteral("student")}})
            .status();
    };
    QCOMPARE(loginWith(newPassword), QStringLiteral("1"));
    QCOMPARE(loginWith(m_school.password(SchoolFixture::student1)), QStringLiteral("0"));

    // Put back, for the other cases.
    QCOMPARE(m_school.postJson(QStringLiteral("serve/sendcode.json"), ask, token).status(), QStringLiteral("1"));
    // loggedCode runs after the second sendcode, so it returns that new code rather than the
    // used-up one.
    QCOMPARE(
        m_school
            .postJson(QStringLiteral("serve/student/findpass.json"),
                      {{QStringLiteral("phoneNum"), kPhone},
                       {QStringLiteral("password"), SchoolFixture::md5(m_school.password(SchoolFixture::student1))},
                       {QStringLiteral("checkCode"), loggedCode(kPhone)}},
                      token)
            .status(),
        QStringLiteral("1"));
}

void tst_SchoolAccounts::sendCodeRefusals_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("status");
    // An unknown number, an empty one and the "register" type are refusals ("0"); an unknown type
    // or a missing number is a malformed request ("-3").
    QTest::newRow("unknown phone") << QByteArray(R"({"phoneNum":"13900000009","type":"findpass"})") << "0";
    QTest::newRow("a teacher has no phone") << QByteArray(R"({"phoneNum":"","type":"findpass"})") << "0";
    QTest::newRow("register") << QByteArray(R"({"phoneNum":"13800000001","type":"register"})") << "0";
    QTest::newRow("unknown type") << QByteArray(R"({"phoneNum":"13800000001","type":"other"})") << "-3";
    QTest::newRow("phone missing") << QByteArray(R"({"type":"findpass"})") << "-3";
}

void tst_SchoolAccounts::sendCodeRefusals()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, status);
    // A fresh anonymous token per row, so no row shares a session with an earlier one.
    QCOMPARE(m_school.post(QStringLiteral("serve/sendcode.json"), body, anonymousToken()).status(), status);
}

// A wrong guess ends the code: guessing costs a new code each time. The number's reset is not
// closed by it: a new code works.
void tst_SchoolAccounts::aWrongGuessEndsTheCode()
{
    // Student3's number, as the password used below shows.
    const QString phone = QStringLiteral("13800000003");
    const QString token = anonymousToken();
    QCOMPARE(askForCode(phone, token).status(), QStringLiteral("1"));
    const QString code = loggedCode(phone);
    QVERIFY(!code.isEmpty());
    // A guess that is surely wrong: 999999, or 999998 when the real code happens to be 999999.
    const QString wrong = code == QLatin1String("999999") ? QStringLiteral("999998") : QStringLiteral("999999");
    // Resetting to the current password keeps student3's login working for later cases.
    const QString samePassword = SchoolFixture::md5(m_school.password(SchoolFixture::student3));
    const SchoolFixture::Reply guess = resetWith(phone, wrong, samePassword, token);
    QCOMPARE(guess.status(), QStringLiteral("0"));
    QCOMPARE(guess.msg(), QStringLiteral("wrong verification code"));
    // After the wrong guess even the right code answers "0": the code is gone.
    QCOMPARE(resetWith(phone, code, samePassword, token).status(), QStringLiteral("0"));

    QCOMPARE(askForCode(phone, token).status(), QStringLiteral("1"));
    QCOMPARE(resetWith(phone, loggedCode(phone), samePassword, token).status(), QStringLiteral("1"));
    QVERIFY(!m_school.login(SchoolFixture::student3, 1).isEmpty());
}

// A stranger asking for codes to a student's number and guessing at it, from another address and
// session, leaves the student's own code and reset alone, and the student still gets new codes.
void tst_SchoolAccounts::strangerCannotDenyTheReset()
{
    // Student2's number, with owner and stranger as two separate loopback sources.
    const QString phone = QStringLiteral("13800000002");
    const QString owner = QStringLiteral("127.0.0.21");
    const QString stranger = QStringLiteral("127.0.0.22");
    const QString ownerToken = anonymousTokenFrom(owner);
    QVERIFY(!ownerToken.isEmpty());
    const QJsonObject ask{{QStringLiteral("phoneNum"), phone}, {QStringLiteral("type"), QStringLiteral("findpass")}};
    QCOMPARE(m_school.postFrom(owner, QStringLiteral("serve/sendcode.json"), ask, ownerToken).status(),
             QStringLiteral("1"));
    const QString ownersCode = loggedCode(phone);
    QVERIFY(!ownersCode.isEmpty());

    // The stranger's share of codes to this number runs out; the answers stay the API's own.
    int sent = 0;
    SchoolFixture::Reply refused;
    // Ten asks, each from a fresh anonymous stranger session, which is more than
    // maxCodesPerNumberAndSource. Exactly that many must succeed, and refused keeps the last
    // refusal.
    for (int i = 0; i < 10; ++i) {
        const SchoolFixture::Reply reply =
            m_school.postFrom(stranger, QStringLiteral("serve/sendcode.json"), ask, anonymousTokenFrom(stranger));
        if (reply.status() == QLatin1String("1"))
            ++sent;
        else
            refused = reply;
    }
    QCOMPARE(sent, VerificationCodes::maxCodesPerNumberAndSource);
    QCOMPARE(refused.status(), QStringLiteral("0"));
    QVERIFY2(refused.msg().startsWith(QStringLiteral("too many verification codes, try again in ")),
             qPrintable(refused.msg()));
    // Guesses, the owner's code itself included, from the stranger's sessions.
    const QString strangerToken = anonymousTokenFrom(stranger);
    const QString newPassword = SchoolFixture::md5(m_school.password(SchoolFixture::student2));
    // Every guess from the stranger's session is answered as wrong, the owner's real code
    // included. So the code is not accepted from another session or source, and these guesses do
    // not end the owner's code.
    for (const QString& guess : {QStringLiteral("000000"), QStringLiteral("123456"), ownersCode}) {
        const QJsonObject body{{QStringLiteral("phoneNum"), phone},
                               {QStringLiteral("password"), newPassword},
                               {QStringLiteral("checkCode"), guess}};
        QCOMPARE(m_school.postFrom(stranger, QStringLiteral("serve/student/findpass.json"), body, strangerToken).msg(),
                 QStringLiteral("wrong verification code"));
    }

    const QJsonObject reset{{QStringLiteral("phoneNum"), phone},
                            {QStringLiteral("password"), newPassword},
                            {QStringLiteral("checkCode"), ownersCode}};
    // The owner's code still works after the stranger's guesses, and the owner can still get a new
    // code after the stranger used up its share.
    QCOMPARE(m_school.postFrom(owner, QStringLiteral("serve/student/findpass.json"), reset, ownerToken).status(),
             QStringLiteral("1"));
    QCOMPARE(m_school.postFrom(owner, QStringLiteral("serve/sendcode.json"), ask, ownerToken).status(),
             QStringLiteral("1"));
}

// One session asking codes for number after number runs out of codes; once its codes are an hour
// old it gets them again.
void tst_SchoolAccounts::codesAreLimitedPerCaller()
{
    const QString source = QStringLiteral("127.0.0.23");
    const QString token = anonymousTokenFrom(source);
    const QStringList phones{QStringLiteral("13800000001"), QStringLiteral("13800000002"),
                             QStringLiteral("13800000003")};
    const auto ask = [&](const QString& phone) {
        return m_school.postFrom(
            source, QStringLiteral("serve/sendcode.json"),
            {{QStringLiteral("phoneNum"), phone}, {QStringLiteral("type"), QStringLiteral("findpass")}}, token);
    };
    int sent = 0;
    // One session asks nine times, three rounds over three numbers, and exactly maxCodesPerSession
    // codes must be sent.
    for (int round = 0; round < 3; ++round) {
        for (const QString& phone : phones)
            sent += ask(phone).status() == QLatin1String("1") ? 1 : 0;
    }
    QCOMPARE(sent, VerificationCodes::maxCodesPerSession);
    // One second past windowMs the session may ask again. The offset is back at zero before the
    // QCOMPARE, so a failure cannot leave the clock shifted.
    m_school.server().setTimeOffsetSecs(VerificationCodes::windowMs / 1000 + 1);
    const QString later = ask(phones.first()).status();
    m_school.server().setTimeOffsetSecs(0);
    QCOMPARE(later, QStringLiteral("1"));
}

// Whether a number is registered shows in the answer ("unknown phone number"), so asking is limited:
// a caller going through numbers is soon turned away, with the API's answers kept until then.
void tst_SchoolAccounts::askingIsLimitedPerCaller()
{
    const QString source = QStringLiteral("127.0.0.24");
    int answered = 0;
    SchoolFixture::Reply refused;
    // The loops run while refused has no status yet, that is until the first refusal, for at most
    // 120 asks.
    for (int i = 0; i < 40 && refused.status().isEmpty(); ++i) {
        // A new session every three numbers, so the limit tested is the one per source, not per
        // session.
        const QString token = anonymousTokenFrom(source);
        for (int j = 0; j < 3 && refused.status().isEmpty(); ++j) {
            // Unregistered numbers: "139" plus i * 3 + j padded to eight digits. For example, i =
            // 0, j = 0 gives 13900000000, and i = 1, j = 2 gives 13900000005.
            const QString phone = QStringLiteral("139%1").arg(i * 3 + j, 8, 10, QLatin1Char('0'));
            const SchoolFixture::Reply reply = m_school.postFrom(
                source, QStringLiteral("serve/sendcode.json"),
                {{QStringLiteral("phoneNum"), phone}, {QStringLiteral("type"), QStringLiteral("findpass")}}, token);
            if (reply.msg() == QLatin1String("unknown phone number"))
                ++answered;
            else
                refused = reply;
        }
    }
    // Every answer before the refusal was "unknown phone number", and there were exactly
    // maxQuestionsPerSource of them.
    QCOMPARE(answered, VerificationCodes::maxQuestionsPerSource);
    QCOMPARE(refused.status(), QStringLiteral("0"));
    QVERIFY2(refused.msg().startsWith(QStringLiteral("too many requests, try again in ")), qPrintable(refused.msg()));
}

// Wrong passwords from one source pause that source for the account; the owner's right password from
// a source that has not been guessing still logs in, and the guessing source gets in again once its
// pause is over.
void tst_SchoolAccounts::guessingPausesTheGuessingSourceOnly()
{
    // teacher2 is used by no other case, so its failure count starts at zero.
    const QString account = SchoolFixture::teacher2;
    const QString guesser = QStringLiteral("127.0.0.31");
    const QString right = m_school.password(account);
    // accountFailures wrong passwords from the guesser start its pause for this account.
    for (int i = 0; i < LoginGuard::accountFailures; ++i) {
        const SchoolFixture::Reply wrong = loginFrom(guesser, account, QStringLiteral("guess%1").arg(i), 0);
        QCOMPARE(wrong.msg(), QStringLiteral("wrong account or password"));
    }
    // The school's clock a minute back: the pause lasts through the checks below however slow they are.
    m_school.server().setTimeOffsetSecs(-60);
    // From the guesser even the right password is paused and another guess gets the same message,
    // while the right password from a second source logs in.
    const SchoolFixture::Reply paused = loginFrom(guesser, account, right, 0);
    const SchoolFixture::Reply guessing = loginFrom(guesser, account, QStringLiteral("guess"), 0);
    const SchoolFixture::Reply owner = loginFrom(QStringLiteral("127.0.0.32"), account, right, 0);
    // Once the pause is over, the guessing source's right password logs in as well.
    m_school.server().setTimeOffsetSecs(LoginGuard::firstPauseMs / 1000);
    // An offset of firstPauseMs ahead of real time is at least firstPauseMs after the last
    // failure, which happened at offset zero, so the pause is over.
    const SchoolFixture::Reply later = loginFrom(guesser, account, right, 0);
    m_school.server().setTimeOffsetSecs(0);

    // The comparisons all come after the clock is back at zero, so a failing one cannot leave it
    // shifted.
    QCOMPARE(paused.status(), QStringLiteral("0"));
    QVERIFY2(paused.msg().startsWith(QStringLiteral("too many wrong passwords, try again in ")),
             qPrintable(paused.msg()));
    QCOMPARE(guessing.msg(), paused.msg());
    QCOMPARE(owner.status(), QStringLiteral("1"));
    QCOMPARE(later.status(), QStringLiteral("1"));
}

// One account logging in over and over again ends only its own oldest sessions: the others' stay.
void tst_SchoolAccounts::anAccountLoggingInWithoutEndLogsOutOnlyItself()
{
    // Sessions of three other accounts are opened first, then student2 logs in
    // maxSessionsPerAccount + 3 times.
    const QString teacher = m_school.login(SchoolFixture::teacher, 0);
    const QString student = m_school.login(SchoolFixture::student1, 1);
    const QString staff = m_school.login(SchoolFixture::staff, 3);
    QStringList own;
    for (int i = 0; i < SessionTable::maxSessionsPerAccount + 3; ++i)
        own.append(m_school.login(SchoolFixture::student2, 1));
    // Every one of those logins gave a token.
    QVERIFY(!own.contains(QString()));
    const auto status = [this](const QString& path, const QString& token) {
        return m_school.post(path, QByteArray(), token).status();
    };
    QCOMPARE(status(QStringLiteral("teacher/info.json"), teacher), QStringLiteral("1"));
    QCOMPARE(status(QStringLiteral("student/info.json"), student), QStringLiteral("1"));
    QCOMPARE(m_school
                 .postJson(QStringLiteral("course/employee/courselist.json"),
                           {{QStringLiteral("currentPage"), 1}, {QStringLiteral("pageSize"), 1}}, staff)
                 .status(),
             QStringLiteral("1"));
    // Student2's first token was pushed out and its last still works, while the other three
    // accounts' sessions, checked above, are untouched.
    QCOMPARE(status(QStringLiteral("student/info.json"), own.first()), QStringLiteral("-1"));
    QCOMPARE(status(QStringLiteral("student/info.json"), own.last()), QStringLiteral("1"));
}

// Anonymous logins flooding from one address are turned away once it holds its share; the guest
// session of someone else's reset goes on, and other addresses still log in anonymously.
void tst_SchoolAccounts::anonymousLoginsEndNoOnesReset()
{
    // The victim's guest session comes from one source and the flood from another.
    const QString victim = anonymousTokenFrom(QStringLiteral("127.0.0.41"));
    QVERIFY(!victim.isEmpty());
    const QString flooder = QStringLiteral("127.0.0.42");
    int opened = 0;
    SchoolFixture::Reply refused;
    // maxGuestSessionsPerSource + 20 anonymous logins from the flooder: exactly the maximum open,
    // and the rest are refused with the message checked below.
    for (int i = 0; i < SessionTable::maxGuestSessionsPerSource + 20; ++i) {
        const SchoolFixture::Reply reply = loginFrom(flooder, QString(), QString(), 1);
        if (reply.status() == QLatin1String("1"))
            ++opened;
        else
            refused = reply;
    }
    QCOMPARE(opened, SessionTable::maxGuestSessionsPerSource);
    QCOMPARE(refused.status(), QStringLiteral("0"));
    QCOMPARE(refused.msg(), QStringLiteral("too many password resets under way, try again later"));
    // The victim's token still gets past the token check: the answer is about the unknown number,
    // not "-1".
    const SchoolFixture::Reply stillThere =
        m_school.postFrom(QStringLiteral("127.0.0.41"), QStringLiteral("serve/sendcode.json"),
                          {{QStringLiteral("phoneNum"), QStringLiteral("13900000000")},
                           {QStringLiteral("type"), QStringLiteral("findpass")}},
                          victim);
    QCOMPARE(stillThere.msg(), QStringLiteral("unknown phone number"));
    // A third source can still open a guest session.
    QVERIFY(!anonymousTokenFrom(QStringLiteral("127.0.0.43")).isEmpty());
}

// Anyone may post to the server-time endpoint: what the log keeps of it stays small.
void tst_SchoolAccounts::anonymousBodiesAreLoggedAsPrefixes()
{
    // 3900 * 1000 'x' bytes inside {"pad":"…"}, 3900010 bytes in all, posted twice with no token.
    const QByteArray body = "{\"pad\":\"" + QByteArray(3900 * 1000, 'x') + "\"}";
    for (int i = 0; i < 2; ++i)
        QCOMPARE(m_school.post(QStringLiteral("serve/nowtime.json"), body).status(), QStringLiteral("1"));
    const RequestLog& log = m_school.server().requests();
    // The path is matched with its leading "/". The last entry must hold the full size, the body's
    // prefix only, and the cut flag, while the whole log stays within retainedBytesLimit.
    const QList<RecordedRequest> logged = log.forPath("/serve/nowtime.json");
    QVERIFY(logged.size() >= 2);
    QCOMPARE(logged.last().bodyBytes, qint64(body.size()));
    QCOMPARE(logged.last().body, body.left(RequestLog::bodyPrefixBytes));
    QVERIFY(logged.last().bodyCut());
    QVERIFY(log.retainedBytes() <= RequestLog::retainedBytesLimit);
}

QTEST_GUILESS_MAIN(tst_SchoolAccounts)
#include "tst_schoolaccounts.moc"
