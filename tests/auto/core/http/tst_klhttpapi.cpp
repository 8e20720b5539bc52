/*
 * Checks that each KLHttpApi request builder sends exactly the expected method, path, body and
 * JSON headers to a local TestHttpServer. A static table of Endpoint rows drives the data-driven
 * endpoint test: a row's call builds a request, and send() waits for that request object to be
 * destroyed and returns the first request the server logged. init() points the API's base URL at
 * the server and clears its log before each test, so every test sees only its own traffic. The
 * remaining tests cover absolute-URL requests, the network probe, how the base URL is joined, and
 * the MD5 digest.
 */
#include "KLConfig.h"
#include "KLDeployConfig.h"
#include "KLHttpApi.h"
#include "KLHttpRequest.h"
#include "TestHttpServer.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QSysInfo>
#include <QtTest>

#include <functional>
#include <vector>

namespace {

// One expected exchange: name becomes the data row's tag, call builds the request, and method,
// path and body are the exact bytes the server must receive; an empty body means Content-Length 0.
struct Endpoint
{
    const char* name;
    std::function<KLHttpRequest*()> call;
    QByteArray method;
    QByteArray path;
    QByteArray body;
};

// Every endpoint with the exact bytes it must send; JSON keys come out sorted.
const std::vector<Endpoint>& endpoints()
{
    // Built once on first use, so endpoint_data and endpoint index the same vector; the login body
    // is assembled at run time because it embeds the OS version and the computed password digest.
    static const std::vector<Endpoint> table = {
        {"login", [] { return KLHttpApi::login("ann", "pässword", "key-1", "2", "mac-9"); }, "POST", "/auth/login.json",
         "{\"account\":\"ann\",\"appKey\":\"key-1\",\"channelCode\":\"official\",\"language\":\"zh\",\"macId\":\"mac-"
         "9\","
         "\"osVer\":\"" +
             QSysInfo::productVersion().toUtf8() + "\",\"password\":\"" +
             KLConfig::toMD5(QStringLiteral("pässword")).toLatin1() + "\",\"platform\":\"mac\",\"userType\":\"2\"}"},
        {"getTeacherInfo", [] { return KLHttpApi::getTeacherInfo(); }, "POST", "/teacher/info.json", ""},
        {"getStudentInfo", [] { return KLHttpApi::getStudentInfo(); }, "POST", "/student/info.json", ""},
        {"editStudentInfo",
         [] {
             // A JSON object given as pairs; the expected body lists "age" before "name" because
             // keys come out sorted.
             return KLHttpApi::editStudentInfo({{"name", "Li"}, {"age", 9}});
         },
         "POST", "/student/edit.json", "{\"age\":9,\"name\":\"Li\"}"},
        {"getMaterialInfo", [] { return KLHttpApi::getMaterialInfo(77); }, "POST",
         "/serve/course/file/getmaterial.json", "{\"id\":77}"},
        {"getClassInfo", [] { return KLHttpApi::getClassInfo(12); }, "POST", "/course/lesson/detail.json",
         "{\"id\":12}"},
        {"checkEnterClass", [] { return KLHttpApi::checkEnterClass(12, 1001); }, "POST",
         "/course/lesson/agoraEnter.json", "{\"id\":12,\"uid\":1001}"},
        {"requestAgoraToken", [] { return KLHttpApi::requestAgoraToken(1001); }, "POST", "/serve/agora/sign.json",
         "{\"account\":1001}"},
        {"requestSuperCourselist", [] { return KLHttpApi::requestSuperCourselist(1, 2000); }, "POST",
         "/course/employee/courselist.json", "{\"currentPage\":1,\"pageSize\":2000}"},
        {"requestStuLessonInfo", [] { return KLHttpApi::requestStuLessonInfo(1700000000123LL); }, "POST",
         "/student/date/lesson/list.json", "{\"currentPage\":0,\"date\":1700000000123,\"pageSize\":100}"},
        {"requestTeaLessonList", [] { return KLHttpApi::requestTeaLessonList(1700000000000LL, 1700600000000LL); },
         "POST", "/teacher/lesson/list.json", "{\"endTime\":1700600000000,\"startTime\":1700000000000}"},
        {"requestLeave", [] { return KLHttpApi::requestLeave(1000, "125"); }, "POST", "/course/lesson/agoraLeave.json",
         "{\"id\":\"125\",\"uid\":1000}"},
        {"requestVideoRecord",
         [] { return KLHttpApi::requestVideoRecord("a/b.mp4", "b.mp4", "oss.example", "125", 5000000000LL); }, "POST",
         "/serve/course/video/upload.json",
         "{\"fileName\":\"b.mp4\",\"fileSize\":5000000000,\"host\":\"oss.example\",\"teacherLessonId\":\"125\","
         "\"url\":\"a/b.mp4\"}"},
        {"requestAudioRecord",
         [] { return KLHttpApi::requestAudioRecord("a/b.mp3", "b.mp3", "oss.example", "125", 10, 3); }, "POST",
         "/serve/course/audio/upload.json",
         "{\"fileName\":\"b.mp3\",\"fileSize\":10,\"host\":\"oss.example\",\"tchVideoId\":3,\"teacherLessonId\":"
         "\"125\","
         "\"url\":\"a/b.mp3\"}"},
        {"sendVerifyCode findpass", [] { return KLHttpApi::sendVerifyCode("13800000000", false); }, "POST",
         "/serve/sendcode.json", "{\"phoneNum\":\"13800000000\",\"type\":\"findpass\"}"},
        {"sendVerifyCode register", [] { return KLHttpApi::sendVerifyCode("13800000000", true); }, "POST",
         "/serve/sendcode.json", "{\"phoneNum\":\"13800000000\",\"type\":\"register\"}"},
        {"modifyPassword", [] { return KLHttpApi::modifyPassword("138", "0123abcd", "4711"); }, "POST",
         "/serve/student/findpass.json", "{\"checkCode\":\"4711\",\"password\":\"0123abcd\",\"phoneNum\":\"138\"}"},
        {"requestLog", [] { return KLHttpApi::requestLog("1", 12, "logs/x.zip"); }, "POST",
         "/serve/debugLog/report.json", "{\"lessonId\":12,\"logUrl\":\"logs/x.zip\",\"userType\":\"1\"}"},
        {"requestNowTime", [] { return KLHttpApi::requestNowTime(); }, "POST", "/serve/nowtime.json", ""},
    };
    return table;
}

} // namespace

// Every endpoint's method, path and body, byte for byte.
class tst_KLHttpApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void endpoint_data();
    void endpoint();
    void fullUrlRequests();
    void nodeProbe();
    void baseUrlIsPrependedVerbatim();
    void passwordDigest();

private:
    // Returns the server's first logged request once the given request object is gone.
    TestHttpRequest send(KLHttpRequest* request);
    TestHttpServer m_server;
};

void tst_KLHttpApi::initTestCase()
{
    QVERIFY(m_server.start());
    // Unrouted paths all get 200 with "{}", so every request completes without a route of its own.
    m_server.setDefaultHandler([](const TestHttpRequest&, TestHttpExchange* e) { e->respond(200, "{}"); });
}

void tst_KLHttpApi::init()
{
    // Reset before every test because baseUrlIsPrependedVerbatim points the base URL elsewhere.
    KLHttpApi::setBaseUrl(m_server.baseUrl());
    // Emptied so that requests().value(0) in send() is this test's request.
    m_server.clearRequests();
}

TestHttpRequest tst_KLHttpApi::send(KLHttpRequest* request)
{
    // The spy is connected before control returns to the event loop, so the destruction cannot be
    // missed; a timeout after 10 s leaves value(0) returning a default request, which fails the
    // comparisons.
    QSignalSpy destroyed(request, &QObject::destroyed);
    destroyed.wait(10000);
    return m_server.requests().value(0);
}

void tst_KLHttpApi::endpoint_data()
{
    QTest::addColumn<int>("index");
    // Rows carry only the table index, so the data column stays a plain int.
    for (size_t i = 0; i < endpoints().size(); ++i)
        QTest::newRow(endpoints()[i].name) << int(i);
}

void tst_KLHttpApi::endpoint()
{
    QFETCH(int, index);
    const Endpoint& e = endpoints()[size_t(index)];
    const TestHttpRequest r = send(e.call());
    // Exactly one request: a builder must not send anything beyond its own call.
    QCOMPARE(m_server.requests().size(), 1);
    QCOMPARE(r.method, e.method);
    QCOMPARE(r.path(), e.path);
    QCOMPARE(r.body, e.body);
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    // For an empty body this must be "0".
    QCOMPARE(r.header("Content-Length"), QByteArray::number(e.body.size()));
}

void tst_KLHttpApi::fullUrlRequests()
{
    // An absolute URL is used as given: the query string survives unchanged into the request
    // target.
    TestHttpRequest r = send(KLHttpApi::requestByUrl(m_server.url(QStringLiteral("comment/list?lesson=3"))));
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.target, QByteArray("/comment/list?lesson=3"));

    // Cleared so that send() picks up the POST and not the earlier GET.
    m_server.clearRequests();
    r = send(KLHttpApi::requestByPost(m_server.url(QStringLiteral("comment/save")), {{"score", 5}, {"text", "好"}}));
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path(), QByteArray("/comment/save"));
    // The non-ASCII text must arrive as raw UTF-8 bytes inside the JSON.
    QCOMPARE(r.body, QStringLiteral("{\"score\":5,\"text\":\"好\"}").toUtf8());
}

void tst_KLHttpApi::nodeProbe()
{
    // The probe goes to whatever URL the deployment config holds under upyunPictureHost.
    KLDeployConfig::loadFromJson({{"upyunPictureHost", m_server.url(QStringLiteral("probe"))}});
    // Taken before sending, so the probe's seconds timestamp must be at least this; for example,
    // before=1700000000 accepts "_upnode&t=1700000005".
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const TestHttpRequest r = send(KLHttpApi::requestTestNetwork());
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.path(), QByteArray("/probe"));
    const QRegularExpressionMatch m = QRegularExpression("^_upnode&t=(\\d+)$").match(QString::fromLatin1(r.query()));
    QVERIFY2(m.hasMatch(), r.query().constData());
    QVERIFY(m.captured(1).toLongLong() >= before);
}

void tst_KLHttpApi::baseUrlIsPrependedVerbatim()
{
    KLHttpApi::setBaseUrl(QStringLiteral("https://api.example/v1/"));
    QCOMPARE(KLHttpApi::getUrl(QStringLiteral("auth/login.json")),
             QStringLiteral("https://api.example/v1/auth/login.json"));
    KLHttpApi::setBaseUrl(QStringLiteral("https://api.example/v1"));
    // No separator is added: a base without a trailing slash yields "v1auth/login.json".
    QCOMPARE(KLHttpApi::getUrl(QStringLiteral("auth/login.json")),
             QStringLiteral("https://api.example/v1auth/login.json"));
}

void tst_KLHttpApi::passwordDigest()
{
    // The digest is 32 lowercase hex characters.
    QCOMPARE(KLHttpApi::toMD5(QStringLiteral("123456")), QStringLiteral("e10adc3949ba59abbe56e057f20f883e"));
    // Both digest helpers must agree on non-ASCII input.
    QCOMPARE(KLHttpApi::toMD5(QStringLiteral("pässword")), KLConfig::toMD5(QStringLiteral("pässword")));
}

// Runs under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_KLHttpApi)
#include "tst_klhttpapi.moc"
