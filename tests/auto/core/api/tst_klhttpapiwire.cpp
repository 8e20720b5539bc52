/*
 * Checks, byte for byte, the HTTP requests that KLHttpApi's endpoint functions send to
 * SchoolFixture's local devcloud server, and the answers that come back. initTestCase starts the
 * fixture, trusts its CA file, points the API base URL and the deploy config at it, fills the
 * shared Context, and logs in each account to collect its token. Each table row then sets that
 * row's token and the role the client believes in, and clears the server's recorded requests. It
 * runs the single call through run() and compares the method, path, body and headers of the one
 * request received. Further tests cover a call without a token, the storage probe's GET with its
 * query, and calls reusing a kept connection.
 */
#include "Connections.h"
#include "KLAppConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"
#include "RequestLog.h"
#include "SchoolFixture.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <functional>

namespace {

// One call of KLHttpApi and what devcloud must receive and answer for it.
struct ApiCase
{
    // The row name handed to QTest::newRow.
    const char* name;
    QString account; // whose token is set first; empty: none
    int role;        // the logged-in role the client believes in (decides "language")
    // Builds and starts the request only when the test function invokes it, so any values read
    // from context() inside it are taken then.
    std::function<KLHttpRequest*()> call;
    QByteArray method;
    QString path;    // the path below the API's base (or the full path for other addresses)
    QByteArray body; // exactly as devcloud must receive it; %L: the first lesson id
    QString status;  // the envelope's status devcloud answers; empty: an HTTP failure is expected
};

struct Context
{
    // Filled in initTestCase from the fixture's first seeded lesson; bodies and paths substitute
    // it for %L or %1.
    int lesson = 0; // teacher-lesson id of the first seeded lesson
    QString recordHost; // devcloud's object-storage node, the only kind of host a recording report may name
    QString commentBase;
    // Local midnight of today in milliseconds since the epoch; it is both the student's day and
    // the start of the teacher's week window.
    qint64 day = 0;
};

// A function-local static that gives the lambdas in cases() shared values without capturing the
// test object. cases() also reads it while building bodies, so it must be called after
// initTestCase has filled it.
Context& context()
{
    static Context instance;
    return instance;
}

// Passwords travel hashed, so the expected bodies hash them with the same fixture helper.
QString md5(const QString& text)
{
    return SchoolFixture::md5(text);
}

QByteArray withLesson(QByteArray body)
{
    // Replaces placeholders in place and returns the result. With lesson 42, {"id":%L} becomes
    // {"id":42}, and %H becomes the recording host's text.
    return body.replace("%L", QByteArray::number(context().lesson)).replace("%H", context().recordHost.toUtf8());
}

// Every KLHttpApi endpoint function, called as the client calls it. Bodies are compact JSON with
// the keys in the order the client's JSON writer puts them (sorted).
QVector<ApiCase> cases(const SchoolFixture& school)
{
    const QString t = SchoolFixture::teacher;
    const QString s = SchoolFixture::student1;
    const QString teacherPassword = school.password(t);
    const QString recording = QStringLiteral("/tolvane-record/video/%1/2019-06-07-10-00-00-%1.mp4");
    // Every expected body lists its keys sorted, so in the teacher-week row endTime (day +
    // 604800000 ms, which is seven days) comes before startTime. Where a lesson id is passed as
    // QString::number, as in the leave row, the body quotes it as a string.
    return {
        {"login", QString(), -1,
         [teacherPassword] {
             // The login row has no account, so no token is set. Its expected body carries the MD5
             // of the password and the OS version reported by QSysInfo::productVersion.
             return KLHttpApi::login(SchoolFixture::teacher, teacherPassword, KLDeployConfig::current().appKey(0),
                                     QStringLiteral("teacher"), QStringLiteral("6e1f2c1a-0000-4000-8000-000000000001"));
         },
         "POST", QStringLiteral("auth/login.json"),
         QStringLiteral(R"({"account":"teacher@tolvane.test","appKey":"%1","channelCode":"official","language":"zh",)"
                        R"("macId":"6e1f2c1a-0000-4000-8000-000000000001","osVer":"%2","password":"%3",)"
                        R"("platform":"mac","userType":"teacher"})")
             .arg(KLDeployConfig::current().appKey(0), QSysInfo::productVersion(), md5(teacherPassword))
             .toUtf8(),
         "1"},
        {"teacher profile", t, 0, [] { return KLHttpApi::getTeacherInfo(); }, "POST",
         QStringLiteral("teacher/info.json"), QByteArray(), "1"},
        {"student profile", s, 1, [] { return KLHttpApi::getStudentInfo(); }, "POST",
         QStringLiteral("student/info.json"), QByteArray(), "1"},
        {"profile edit", s, 1,
         [] {
             return KLHttpApi::editStudentInfo(
                 {{QStringLiteral("id"), 2001}, {QStringLiteral("school"), QStringLiteral("Nanshan")}});
         },
         "POST", QStringLiteral("student/edit.json"), R"({"id":2001,"school":"Nanshan"})", "1"},
        {"material", t, 0, [] { return KLHttpApi::getMaterialInfo(501); }, "POST",
         QStringLiteral("serve/course/file/getmaterial.json"), R"({"id":501})", "1"},
        {"lesson detail", t, 0, [] { return KLHttpApi::getClassInfo(context().lesson); }, "POST",
         QStringLiteral("course/lesson/detail.json"), withLesson(R"({"id":%L})"), "1"},
        {"channel key", t, 0, [] { return KLHttpApi::checkEnterClass(context().lesson, 1001 * 8); }, "POST",
         QStringLiteral("course/lesson/agoraEnter.json"), withLesson(R"({"id":%L,"uid":8008})"), "1"},
        {"signalling token", t, 0, [] { return KLHttpApi::requestAgoraToken(1001 * 8); }, "POST",
         QStringLiteral("serve/agora/sign.json"), R"({"account":8008})", "1"},
        {"staff course list", SchoolFixture::staff, 3, [] { return KLHttpApi::requestSuperCourselist(1, 2000); },
         "POST", QStringLiteral("course/employee/courselist.json"), R"({"currentPage":1,"pageSize":2000})", "1"},
        {"student day", s, 1, [] { return KLHttpApi::requestStuLessonInfo(context().day); }, "POST",
         QStringLiteral("student/date/lesson/list.json"),
         QStringLiteral(R"({"currentPage":0,"date":%1,"pageSize":100})").arg(context().day).toUtf8(), "1"},
        {"teacher week", t, 0,
         [] { return KLHttpApi::requestTeaLessonList(context().day, context().day + 7LL * 24 * 3600 * 1000); }, "POST",
         QStringLiteral("teacher/lesson/list.json"),
         QStringLiteral(R"({"endTime":%1,"startTime":%2})")
             .arg(context().day + 7LL * 24 * 3600 * 1000)
             .arg(context().day)
             .toUtf8(),
         "1"},
        {"leave", t, 0, [] { return KLHttpApi::requestLeave(1001 * 8, QString::number(context().lesson)); }, "POST",
         QStringLiteral("course/lesson/agoraLeave.json"), withLesson(R"({"id":"%L","uid":8008})"), "1"},
        {"video report", t, 0,
         [recording] {
             // The recording path is filled with the lesson id, and the file name is the part
             // after the last '/'; for lesson 42 that is 2019-06-07-10-00-00-42.mp4.
             const QString url = recording.arg(context().lesson);
             return KLHttpApi::requestVideoRecord(url, url.section(QLatin1Char('/'), -1), context().recordHost,
                                                  QString::number(context().lesson), 1234567);
         },
         "POST", QStringLiteral("serve/course/video/upload.json"),
         withLesson(R"({"fileName":"2019-06-07-10-00-00-%L.mp4","fileSize":1234567,"host":"%H",)"
                    R"("teacherLessonId":"%L","url":"/tolvane-record/video/%L/2019-06-07-10-00-00-%L.mp4"})"),
         "1"},
        {"audio report", t, 0,
         [] {
             // The audio size of 10 and tchVideoId 7 are arbitrary, but they must appear unchanged
             // as numbers in the body.
             return KLHttpApi::requestAudioRecord(QStringLiteral("/a/b.mp3"), QStringLiteral("b.mp3"),
                                                  context().recordHost, QString::number(context().lesson), 10, 7);
         },
         "POST", QStringLiteral("serve/course/audio/upload.json"),
         withLesson(R"({"fileName":"b.mp3","fileSize":10,"host":"%H","tchVideoId":7,)"
                    R"("teacherLessonId":"%L","url":"/a/b.mp3"})"),
         "1"},
        {"verification code", s, 1, [] { return KLHttpApi::sendVerifyCode(QStringLiteral("13800000001"), false); },
         "POST", QStringLiteral("serve/sendcode.json"), R"({"phoneNum":"13800000001","type":"findpass"})", "1"},
        {"verification code to register", s, 1,
         [] { return KLHttpApi::sendVerifyCode(QStringLiteral("13800000001"), true); }, "POST",
         QStringLiteral("serve/sendcode.json"), R"({"phoneNum":"13800000001","type":"register"})", "0"},
        {"password reset with a wrong code", s, 1,
         [] {
             // A wrong check code is refused inside the envelope with status "0", not by an HTTP
             // failure; run() must still report no failure.
             return KLHttpApi::modifyPassword(QStringLiteral("13800000001"), md5(QStringLiteral("abc123")),
                                              QStringLiteral("000000x"));
         },
         "POST", QStringLiteral("serve/student/findpass.json"),
         QStringLiteral(R"({"checkCode":"000000x","password":"%1","phoneNum":"13800000001"})")
             .arg(md5(QStringLiteral("abc123")))
             .toUtf8(),
         "0"},
        {"log report", t, 0,
         [] {
             return KLHttpApi::requestLog(QStringLiteral("teacher"), context().lesson,
                                          QStringLiteral("https://logs.test/1.zip"));
         },
         "POST", QStringLiteral("serve/debugLog/report.json"),
         withLesson(R"({"lessonId":%L,"logUrl":"https://logs.test/1.zip","userType":"teacher"})"), "1"},
        {"server time", QString(), -1, [] { return KLHttpApi::requestNowTime(); }, "POST",
         QStringLiteral("serve/nowtime.json"), QByteArray(), "1"},
        {"comment query by address", t, 0,
         [] {
             // The comment service is reached by full URL with a GET. The expected path sits under
             // "comment-api/", and its %1 is filled with the lesson id in the test function.
             return KLHttpApi::requestByUrl(
                 context().commentBase + QStringLiteral("/comment/queryRegularComment/%1/2001").arg(context().lesson));
         },
         "GET", QStringLiteral("comment-api/comment/queryRegularComment/%1/2001"), QByteArray(), "1"},
        {"comment by post", t, 0,
         [] {
             // The body follows the map's sorted key order, and the newline in learnComment must
             // arrive escaped as \n.
             return KLHttpApi::requestByPost(context().commentBase + QStringLiteral("/comment/addOrUpdateRegular"),
                                             {{QStringLiteral("betterComment"), QStringLiteral("c")},
                                              {QStringLiteral("goodComment"), QStringLiteral("b")},
                                              {QStringLiteral("learnComment"), QStringLiteral("a\nb")},
                                              {QStringLiteral("stdId"), 2001},
                                              {QStringLiteral("tchId"), 1001},
                                              {QStringLiteral("teacherLessonId"), context().lesson}});
         },
         "POST", QStringLiteral("comment-api/comment/addOrUpdateRegular"),
         withLesson(R"({"betterComment":"c","goodComment":"b","learnComment":"a\nb","stdId":2001,"tchId":1001,)"
                    R"("teacherLessonId":%L})"),
         "1"},
    };
}

} // namespace

// The client's API calls as devcloud receives them, byte for byte, and devcloud's answers to them.
class tst_KLHttpApiWire : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void requestsArriveAsSent_data();
    void requestsArriveAsSent();
    void noTokenBeforeLogin();
    void storageProbeIsAGetWithItsQuery();
    void callOnAKeptConnectionWaitsForNoAcknowledgement();

private:
    // What run() saw of one request: whether it finished, the success text, and the failure
    // values.
    struct Outcome
    {
        bool finished = false;
        QString response;
        QList<QVariant> fail; // errType, errCode, err
    };
    Outcome run(KLHttpRequest* request);

    // The local server with its seeded school, recorded requests and accounts.
    SchoolFixture m_school;
    // Maps each account to the token its login returned in initTestCase; the rows look tokens up
    // here.
    QHash<QString, QString> m_tokens;
};

void tst_KLHttpApiWire::initTestCase()
{
    QVERIFY(m_school.start());
    // Adds the fixture's CA file so the manager accepts the fixture server's certificate; any call
    // made before this would fail.
    QVERIFY(KLHttpManager::instance()->addCaFile(m_school.server().caFile()));
    KLHttpApi::setBaseUrl(m_school.server().baseUrl());
    // Must run before recordHost is read below, which takes the log bucket URL from the loaded
    // deploy config.
    KLDeployConfig::loadFromJson(m_school.server().clientDeploy());
    context().lesson = m_school.lessonId(1);
    context().recordHost = KLDeployConfig::current().logBucketUrl();
    context().commentBase = m_school.server().commentBaseUrl();
    context().day = QDate::currentDate().startOfDay().toMSecsSinceEpoch();
    for (const QString& account : {SchoolFixture::teacher, SchoolFixture::student1, SchoolFixture::staff}) {
        // Role codes as the client uses them: 0 teacher, 3 staff, 1 student.
        const int role = account == SchoolFixture::teacher ? 0 : account == SchoolFixture::staff ? 3 : 1;
        m_tokens.insert(account, m_school.login(account, role));
        // An empty token here would make every later row for that account run unauthenticated.
        QVERIFY(!m_tokens.value(account).isEmpty());
    }
}

void tst_KLHttpApiWire::cleanupTestCase()
{
    // As the program does at exit; it also closes the connections devcloud would wait for.
    KLHttpManager::instance()->dispose();
    m_school.stop();
}

tst_KLHttpApiWire::Outcome tst_KLHttpApiWire::run(KLHttpRequest* request)
{
    Outcome outcome;
    // The handlers write into the local outcome. onSuccess carries the response text, and onFail
    // carries the failure type, code and message.
    connect(request, &KLHttpRequest::onSuccess, this, [&outcome](const QString& text) { outcome.response = text; });
    connect(request, &KLHttpRequest::onFail, this, [&outcome](int type, int code, const QString& err) {
        outcome.fail = {type, code, err};
    });
    connect(request, &KLHttpRequest::onFinish, this, [&outcome] { outcome.finished = true; });
    // A real event loop while waiting: qWaitFor's polling would slow the transfer down.
    QSignalSpy finished(request, &KLHttpRequest::onFinish);
    // The flag is checked first, so a request that has already finished does not wait. Otherwise
    // finished becomes true only if the spy sees onFinish within SchoolFixture::waitMs.
    outcome.finished = outcome.finished || finished.wait(SchoolFixture::waitMs);
    return outcome;
}

void tst_KLHttpApiWire::requestsArriveAsSent_data()
{
    // Rows carry only an index; the test function rebuilds cases() and picks that entry.
    QTest::addColumn<int>("index");
    const QVector<ApiCase> all = cases(m_school);
    for (int i = 0; i < all.size(); ++i)
        QTest::newRow(all.at(i).name) << i;
}

void tst_KLHttpApiWire::requestsArriveAsSent()
{
    QFETCH(int, index);
    const ApiCase apiCase = cases(m_school).at(index);
    // A row with an empty account finds no token, since QHash::value returns an empty string, and
    // so it sends no Auth-Token header.
    const QString token = m_tokens.value(apiCase.account);
    KLHttpApi::setToken(token);
    KLAppUserInfo self;
    // The believed role chooses the language header: 0 gives "en-us", and any other role gives
    // "zh-cn".
    self.role = apiCase.role;
    KLAppConfig::instance()->setSelfInfo(self);
    // Clearing the record first means only this call's request is counted below.
    m_school.server().requests().clear();

    const Outcome outcome = run(apiCase.call());
    QVERIFY(outcome.finished);
    // The transport's error message becomes the failure text.
    QVERIFY2(outcome.fail.isEmpty(), qPrintable(outcome.fail.value(2).toString()));
    const QJsonObject reply = QJsonDocument::fromJson(outcome.response.toUtf8()).object();
    // The envelope's status is compared as a string, so "1" means accepted and "0" refused.
    QCOMPARE(reply.value(QStringLiteral("status")).toString(), apiCase.status);

    const QList<RecordedRequest> received = m_school.server().requests().all();
    // Exactly one request must reach the server, so a retry or an extra request also fails the
    // row.
    QCOMPARE(received.size(), 1);
    const RecordedRequest& request = received.first();
    QCOMPARE(request.method, apiCase.method);
    QString path = apiCase.path;
    if (path.contains(QLatin1String("%1")))
        path = path.arg(context().lesson);
    QCOMPARE(QString::fromUtf8(request.path), QLatin1Char('/') + path);
    QCOMPARE(request.body, apiCase.body);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("Client-Version"), QByteArray("1000"));
    QCOMPARE(request.header("language"), apiCase.role == 0 ? QByteArray("en-us") : QByteArray("zh-cn"));
    QCOMPARE(request.header("Auth-Token"), token.toUtf8());
    // With no token, the header must be absent, not merely empty.
    QCOMPARE(request.hasHeader("Auth-Token"), !token.isEmpty());
    // For a POST, Content-Length must equal the exact byte count of the expected body.
    if (apiCase.method == "POST")
        QCOMPARE(request.header("Content-Length"), QByteArray::number(apiCase.body.size()));
}

void tst_KLHttpApiWire::noTokenBeforeLogin()
{
    KLHttpApi::setToken(QString());
    // Default user info stands for the client before login, and it must still send "zh-cn".
    KLAppConfig::instance()->setSelfInfo(KLAppUserInfo());
    m_school.server().requests().clear();
    const Outcome outcome = run(KLHttpApi::getTeacherInfo());
    QVERIFY(outcome.finished);
    // A refusal is an answer, not a transport failure.
    QVERIFY(outcome.fail.isEmpty());
    // devcloud refuses the untokened call with status "-1" in its envelope.
    QCOMPARE(QJsonDocument::fromJson(outcome.response.toUtf8()).object().value(QStringLiteral("status")).toString(),
             QStringLiteral("-1"));
    // Only requests to this path are counted.
    const QList<RecordedRequest> received = m_school.server().requests().forPath("/teacher/info.json");
    QCOMPARE(received.size(), 1);
    QVERIFY(!received.first().hasHeader("Auth-Token"));
    QCOMPARE(received.first().header("language"), QByteArray("zh-cn"));
}

void tst_KLHttpApiWire::storageProbeIsAGetWithItsQuery()
{
    // The probe runs without a token.
    KLHttpApi::setToken(QString());
    m_school.server().requests().clear();
    const Outcome outcome = run(KLHttpApi::requestTestNetwork());
    QVERIFY(outcome.finished);
    // devcloud has nothing at the picture host's root: a 404, reported as a network error with its status.
    QCOMPARE(outcome.fail.value(0).toInt(), 1);
    QCOMPARE(outcome.fail.value(1).toInt(), 404);
    const QList<RecordedRequest> received = m_school.server().requests().all();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().method, QByteArray("GET"));
    // path holds the path without its query; target below holds both.
    QCOMPARE(received.first().path, QByteArray("/upyun-files/tolvane"));
    // The query must be "_upnode" followed by "t=" and exactly ten digits.
    QVERIFY2(QRegularExpression(QStringLiteral("^/upyun-files/tolvane\\?_upnode&t=[0-9]{10}$"))
                 .match(QString::fromUtf8(received.first().target))
                 .hasMatch(),
             received.first().target.constData());
}

void tst_KLHttpApiWire::callOnAKeptConnectionWaitsForNoAcknowledgement()
{
    // devcloud keeps a connection open after its answer, and the next call goes on it: the head and the body
    // of that call must not wait for the server to acknowledge the head.
    KLHttpApi::setToken(m_tokens.value(SchoolFixture::teacher));
    // QUrl::port() gives -1 when the URL names no port, hence the check.
    const int port = QUrl(m_school.server().baseUrl()).port();
    QVERIFY(port > 0);
    for (int call = 0; call < 3; ++call) {
        // The connections are counted after the call is made but before run() lets the event loop
        // carry it.
        KLHttpRequest* request = KLHttpApi::getTeacherInfo();
        const Connections kept = connectionsTo(port);
        // From the second call on, a connection left by the previous call must still be open.
        if (call > 0)
            QVERIFY2(kept.open >= 1, "no connection was kept from the call before");
        // Every open connection to the port must have Nagle's algorithm off. Otherwise the small
        // head and the body could be held back until the server acknowledges the head.
        QCOMPARE(kept.withoutNagle, kept.open);
        const Outcome outcome = run(request);
        QVERIFY(outcome.finished);
        QVERIFY(outcome.fail.isEmpty());
    }
}

QTEST_GUILESS_MAIN(tst_KLHttpApiWire)
#include "tst_klhttpapiwire.moc"
