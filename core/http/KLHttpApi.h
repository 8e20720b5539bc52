#pragma once

#include <QJsonObject>
#include <QString>

class KLHttpRequest;
class KLHttpFileRequest;

// The school API's endpoints: one static function per endpoint, each POSTing the compact JSON body to the
// base URL followed by the endpoint's path, with a time-out of 30000 ms. Each returns the request at once;
// the caller connects to its signals. Main thread only.
class KLHttpApi
{
public:
    static constexpr int TimeoutMs = 30000;

    // Endpoint URLs are the base URL immediately followed by the path (no separator added).
    static void setBaseUrl(const QString& url);
    static QString getBaseUrl();
    static void setToken(const QString& token);
    static QString toMD5(const QString& text);
    static QString getUrl(const QString& path);

    static KLHttpRequest* login(const QString& account, const QString& password, const QString& appKey,
                                const QString& userType, const QString& macId);
    static KLHttpRequest* getTeacherInfo();
    static KLHttpRequest* getStudentInfo();
    static KLHttpRequest* editStudentInfo(const QJsonObject& info);
    static KLHttpRequest* getMaterialInfo(int id);
    static KLHttpRequest* getClassInfo(int id);
    static KLHttpRequest* checkEnterClass(int id, int uid);
    static KLHttpRequest* requestAgoraToken(int account);
    static KLHttpRequest* requestSuperCourselist(int currentPage, int pageSize);
    static KLHttpRequest* requestStuLessonInfo(qint64 date);
    static KLHttpRequest* requestTeaLessonList(qint64 startTime, qint64 endTime);
    static KLHttpRequest* requestLeave(int uid, const QString& id);
    static KLHttpRequest* requestVideoRecord(const QString& url, const QString& fileName, const QString& host,
                                             const QString& teacherLessonId, qint64 fileSize);
    static KLHttpRequest* requestAudioRecord(const QString& url, const QString& fileName, const QString& host,
                                             const QString& teacherLessonId, qint64 fileSize, int tchVideoId);
    static KLHttpRequest* sendVerifyCode(const QString& phoneNum, bool isRegister);
    static KLHttpRequest* modifyPassword(const QString& phoneNum, const QString& password, const QString& checkCode);
    static KLHttpRequest* requestLog(const QString& userType, int lessonId, const QString& logUrl);
    static KLHttpRequest* requestNowTime();
    // GET of the storage provider's node probe: the Upyun picture host of deploy.json + "?_upnode&t=<s>".
    static KLHttpRequest* requestTestNetwork();
    // Full addresses (the lesson-comment API): same headers and time-out, no base URL in front.
    static KLHttpRequest* requestByUrl(const QString& url);
    static KLHttpRequest* requestByPost(const QString& url, const QJsonObject& body);

    static KLHttpFileRequest* downloadFile(const QString& url, const QString& savePath, int timeoutMs);

private:
    static KLHttpRequest* postJson(const QString& path, const QJsonObject& body);
    static KLHttpRequest* postEmpty(const QString& path);
};
