#pragma once

#include "ApiDispatcher.h"
#include "SchoolContext.h"
#include "SchoolData.h"

namespace httplib {
class Server;
} // namespace httplib

// The lesson-comment API: teachers' evaluations of their students, below its own base path
// "https://127.0.0.1:<port>/comment-api". Trial lessons get one evaluation per student, never changed
// once submitted; regular lessons a comment that the teacher may update. Only the lesson's teacher
// writes; the teacher, the student concerned and staff read. Same envelope and tokens as the school API.
class CommentApi
{
public:
    explicit CommentApi(const SchoolContext& context);

    // The routes capture this object: it must outlive the server.
    void registerRoutes(httplib::Server& server);

    static QString basePath() { return QStringLiteral("/comment-api"); }
    // Longest text kept per comment field.
    static constexpr int maxTextLength = 20000;

private:
    // The stored evaluation of a lesson's student from one of the two lists.
    ApiReply query(const ApiCall& call, QVector<QJsonObject> SchoolData::*comments) const;
    ApiReply addTrial(const ApiCall& call) const;
    ApiReply addOrUpdateRegular(const ApiCall& call) const;

    SchoolContext m_context;
    ApiDispatcher m_dispatcher;
};
