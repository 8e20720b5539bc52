/*
 * Builds the school API's HTTP requests and hands each to the KLHttpManager singleton, which sends
 * it and returns the request object at once. Endpoint functions put their arguments into a
 * QJsonObject, and postJson serialises it compactly and posts it to the stored base URL joined to
 * the endpoint's path; bodiless endpoints post an empty text instead. setBaseUrl must run before
 * any endpoint, because until then the base is an empty string and the URL is the path alone. The
 * full-address functions and the network probe bypass the base URL but keep the same time-out.
 */
#include "KLHttpApi.h"

#include "KLDeployConfig.h"
#include "KLHttpManager.h"
#include "KLHttpRequest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QSysInfo>

namespace {

// A function-local static, built on first use; setBaseUrl is its only writer, and getUrl and
// getBaseUrl read it.
QString& baseUrl()
{
    static QString url;
    return url;
}

// Compact output has no spaces or line breaks; the UTF-8 bytes from toJson become a QString again
// because the manager's post takes text.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// The base is kept twice, here for getUrl and in the manager, and this call is what keeps the two
// copies equal.
void KLHttpApi::setBaseUrl(const QString& url)
{
    baseUrl() = url;
    KLHttpManager::instance()->setApiBaseUrl(url);
}

QString KLHttpApi::getBaseUrl()
{
    return baseUrl();
}

void KLHttpApi::setToken(const QString& token)
{
    KLHttpManager::instance()->setToken(token);
}

// Hashes the UTF-8 bytes of the text; toHex writes the 16-byte digest as 32 lowercase hex digits.
QString KLHttpApi::toMD5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString KLHttpApi::getUrl(const QString& path)
{
    return QStringLiteral("%1%2").arg(baseUrl(), path);
}

KLHttpRequest* KLHttpApi::postJson(const QString& path, const QJsonObject& body)
{
    return KLHttpManager::instance()->post(getUrl(path), compact(body), TimeoutMs);
}

// Sends a null QString as the body rather than "{}", so no JSON object goes with these requests.
KLHttpRequest* KLHttpApi::postEmpty(const QString& path)
{
    return KLHttpManager::instance()->post(getUrl(path), QString(), TimeoutMs);
}

// The password is sent only as its MD5 hex, never as typed. channelCode, platform and language are
// fixed values, and osVer comes from the running system.
KLHttpRequest* KLHttpApi::login(const QString& account, const QString& password, const QString& appKey,
                                const QString& userType, const QString& macId)
{
    QJsonObject body;
    body.insert(QStringLiteral("account"), account);
    body.insert(QStringLiteral("password"), toMD5(password));
    body.insert(QStringLiteral("channelCode"), QStringLiteral("official"));
    body.insert(QStringLiteral("platform"), QStringLiteral("mac"));
    body.insert(QStringLiteral("language"), QStringLiteral("zh"));
    body.insert(QStringLiteral("macId"), macId);
    body.insert(QStringLiteral("appKey"), appKey);
    body.insert(QStringLiteral("userType"), userType);
    body.insert(QStringLiteral("osVer"), QSysInfo::productVersion());
    return postJson(QStringLiteral("auth/login.json"), body);
}

KLHttpRequest* KLHttpApi::getTeacherInfo()
{
    return postEmpty(QStringLiteral("teacher/info.json"));
}

KLHttpRequest* KLHttpApi::getStudentInfo()
{
    return postEmpty(QStringLiteral("student/info.json"));
}

KLHttpRequest* KLHttpApi::editStudentInfo(const QJsonObject& info)
{
    return postJson(QStringLiteral("student/edit.json"), info);
}

KLHttpRequest* KLHttpApi::getMaterialInfo(int id)
{
    // The braced list builds the QJsonObject from key/value pairs, so the int id becomes a JSON
    // number.
    return postJson(QStringLiteral("serve/course/file/getmaterial.json"), {{QStringLiteral("id"), id}});
}

KLHttpRequest* KLHttpApi::getClassInfo(int id)
{
    return postJson(QStringLiteral("course/lesson/detail.json"), {{QStringLiteral("id"), id}});
}

KLHttpRequest* KLHttpApi::checkEnterClass(int id, int uid)
{
    return postJson(QStringLiteral("course/lesson/agoraEnter.json"),
                    {{QStringLiteral("id"), id}, {QStringLiteral("uid"), uid}});
}

KLHttpRequest* KLHttpApi::requestAgoraToken(int account)
{
    return postJson(QStringLiteral("serve/agora/sign.json"), {{QStringLiteral("account"), account}});
}

KLHttpRequest* KLHttpApi::requestSuperCourselist(int currentPage, int pageSize)
{
    return postJson(QStringLiteral("course/employee/courselist.json"),
                    {{QStringLiteral("currentPage"), currentPage}, {QStringLiteral("pageSize"), pageSize}});
}

// Always asks for page 0 with 100 entries per page; no later page is requested here.
KLHttpRequest* KLHttpApi::requestStuLessonInfo(qint64 date)
{
    return postJson(
        QStringLiteral("student/date/lesson/list.json"),
        {{QStringLiteral("date"), date}, {QStringLiteral("currentPage"), 0}, {QStringLiteral("pageSize"), 100}});
}

KLHttpRequest* KLHttpApi::requestTeaLessonList(qint64 startTime, qint64 endTime)
{
    return postJson(QStringLiteral("teacher/lesson/list.json"),
                    {{QStringLiteral("startTime"), startTime}, {QStringLiteral("endTime"), endTime}});
}

// Here id is sent as a JSON string, while getClassInfo and checkEnterClass send it as a number.
KLHttpRequest* KLHttpApi::requestLeave(int uid, const QString& id)
{
    return postJson(QStringLiteral("course/lesson/agoraLeave.json"),
                    {{QStringLiteral("uid"), uid}, {QStringLiteral("id"), id}});
}

KLHttpRequest* KLHttpApi::requestVideoRecord(const QString& url, const QString& fileName, const QString& host,
                                             const QString& teacherLessonId, qint64 fileSize)
{
    return postJson(QStringLiteral("serve/course/video/upload.json"),
                    {{QStringLiteral("url"), url},
                     {QStringLiteral("fileName"), fileName},
                     {QStringLiteral("host"), host},
                     {QStringLiteral("teacherLessonId"), teacherLessonId},
                     {QStringLiteral("fileSize"), fileSize}});
}

KLHttpRequest* KLHttpApi::requestAudioRecord(const QString& url, const QString& fileName, const QString& host,
                                             const QString& teacherLessonId, qint64 fileSize, int tchVideoId)
{
    return postJson(QStringLiteral("serve/course/audio/upload.json"),
                    {{QStringLiteral("url"), url},
                     {QStringLiteral("fileName"), fileName},
                     {QStringLiteral("host"), host},
                     {QStringLiteral("teacherLessonId"), teacherLessonId},
                     {QStringLiteral("fileSize"), fileSize},
                     {QStringLiteral("tchVideoId"), tchVideoId}});
}

// isRegister chooses the "type" value: true gives "register", false gives "findpass".
KLHttpRequest* KLHttpApi::sendVerifyCode(const QString& phoneNum, bool isRegister)
{
    return postJson(QStringLiteral("serve/sendcode.json"),
                    {{QStringLiteral("phoneNum"), phoneNum},
                     {QStringLiteral("type"), isRegister ? QStringLiteral("register") : QStringLiteral("findpass")}});
}

// The password goes into the body exactly as the caller passed it; toMD5 is not applied here.
KLHttpRequest* KLHttpApi::modifyPassword(const QString& phoneNum, const QString& password, const QString& checkCode)
{
    return postJson(QStringLiteral("serve/student/findpass.json"), {{QStringLiteral("phoneNum"), phoneNum},
                                                                    {QStringLiteral("password"), password},
                                                                    {QStringLiteral("checkCode"), checkCode}});
}

KLHttpRequest* KLHttpApi::requestLog(const QString& userType, int lessonId, const QString& logUrl)
{
    return postJson(QStringLiteral("serve/debugLog/report.json"), {{QStringLiteral("userType"), userType},
                                                                   {QStringLiteral("lessonId"), lessonId},
                                                                   {QStringLiteral("logUrl"), logUrl}});
}

KLHttpRequest* KLHttpApi::requestNowTime()
{
    return postEmpty(QStringLiteral("serve/nowtime.json"));
}

// A GET, not a POST. The t query holds the current seconds since the epoch, so two probes made in
// different seconds have different URLs.
KLHttpRequest* KLHttpApi::requestTestNetwork()
{
    const QString probe = KLDeployConfig::current().upyunPictureHost() +
                          QStringLiteral("?_upnode&t=%1").arg(QDateTime::currentSecsSinceEpoch());
    return KLHttpManager::instance()->get(probe, TimeoutMs);
}

KLHttpRequest* KLHttpApi::requestByUrl(const QString& url)
{
    return KLHttpManager::instance()->get(url, TimeoutMs);
}

// Like postJson, but the caller's URL is used as it is, with no base URL in front.
KLHttpRequest* KLHttpApi::requestByPost(const QString& url, const QJsonObject& body)
{
    return KLHttpManager::instance()->post(url, compact(body), TimeoutMs);
}

// Uses the caller's timeoutMs rather than TimeoutMs. The returned file request handles the resume,
// redirect and completion logic.
KLHttpFileRequest* KLHttpApi::downloadFile(const QString& url, const QString& savePath, int timeoutMs)
{
    return KLHttpManager::instance()->download(url, savePath, timeoutMs);
}
