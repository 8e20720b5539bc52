#pragma once

#include "ApiDispatcher.h"
#include "SchoolContext.h"

namespace httplib {
class Server;
} // namespace httplib

// The school's JSON API: every endpoint the client calls, below the base "https://127.0.0.1:<port>/".
// All are POSTs answered with the envelope of ApiReply. Each checks the caller's token and lets each
// user read and change only what is theirs: a student their own lessons and profile, a teacher their
// own lessons, staff every course. Handlers run on the server's threads.
class SchoolApi
{
public:
    explicit SchoolApi(const SchoolContext& context);

    // The routes capture this object: it must outlive the server.
    void registerRoutes(httplib::Server& server);

    // Lifetime of the signalling tokens and channel keys issued for the live service.
    static constexpr qint64 liveCredentialSecs = 24 * 3600;
    // Reports name where the client uploaded a log or a recording: addresses, never the file itself.
    static constexpr int maxAddressChars = 2048;
    // The longest texts a student's profile takes: the names, and every other text (school, address,
    // grade, region codes). Others read them in lesson lists and class.
    static constexpr int maxNameChars = 64;
    static constexpr int maxProfileTextChars = 256;
    // The longest span "teacher/lesson/list.json" answers at once.
    static constexpr qint64 maxListSpanMs = 62LL * 24 * 3600 * 1000;

private:
    // Whether address may be stored as a student's picture: the stored one again, or an https
    // address below the deployment's picture host.
    bool isPictureAddress(const ApiCall& call, const QString& address) const;
    // Whether host is the public address of one of the upload nodes this service serves.
    bool isUploadNodeHost(const ApiCall& call, const QString& host) const;

    ApiReply login(const ApiCall& call) const;
    ApiReply teacherInfo(const ApiCall& call) const;
    ApiReply studentInfo(const ApiCall& call) const;
    ApiReply editStudent(const ApiCall& call) const;
    ApiReply materialInfo(const ApiCall& call) const;
    ApiReply lessonDetail(const ApiCall& call) const;
    ApiReply enterLesson(const ApiCall& call) const;
    ApiReply leaveLesson(const ApiCall& call) const;
    ApiReply signalingToken(const ApiCall& call) const;
    ApiReply staffCourses(const ApiCall& call) const;
    ApiReply studentDayLessons(const ApiCall& call) const;
    ApiReply teacherLessons(const ApiCall& call) const;
    ApiReply recordingUploaded(const ApiCall& call, bool audio) const;
    ApiReply sendCode(const ApiCall& call) const;
    ApiReply resetPassword(const ApiCall& call) const;
    ApiReply logReport(const ApiCall& call) const;
    ApiReply nowTime(const ApiCall& call) const;

    SchoolContext m_context;
    ApiDispatcher m_dispatcher;
};
