#pragma once

#include <QString>

// Addresses of the lesson-comment service. Its base comes from the deployment configuration
// ("lessonCommentBase") and is used only when it is https with a host: the forms' texts and the ids of
// teachers and students must not travel in clear text. Main thread only.
class KLLessonCommentService
{
public:
    // base + path; empty when the configured base is not usable.
    static QString address(const QString& path);
};
