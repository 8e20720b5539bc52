#pragma once

#include <QString>

#include <functional>

class QJsonObject;
class QObject;

// Addresses of the lesson-comment service. Its base comes from the deployment configuration
// ("lessonCommentBase") and is used only when it is https with a host: the forms' texts and the ids of
// teachers and students must not travel in clear text. Main thread only.
class KLLessonCommentService
{
public:
    // base + path; empty when the configured base is not usable.
    static QString address(const QString& path);

    // Sends a GET of path (body null) or a POST of body to the service; the replies reach ok and fail while
    // context lives. When the service is not usable nothing is sent and fail(1, 0, "") is queued on context,
    // so a form takes its usual failure path; returns false then.
    static bool send(QObject* context, const QString& path, const QJsonObject* body,
                     std::function<void(const QString&)> ok, std::function<void(int, int, const QString&)> fail);

    // What the evaluation forms tell the teacher.
    static QString queryFailedText() { return QStringLiteral("query evaluation failed,pls re-try!"); }
    static QString submitFailedText() { return QStringLiteral("update evaluation failed,pls re-try!"); }
    static QString submittedText() { return QStringLiteral("update evaluation success!"); }
};
