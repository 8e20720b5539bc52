/*
 * Decides whether a live uid may be in a channel by reading the school's data. A channel that
 * names an existing lesson admits only that lesson's participants and any staff account; every
 * other channel admits anyone. checkOf() wraps this over the school's current snapshot.
 */
#include "LessonRoster.h"

#include "SchoolData.h"
#include "SchoolServer.h"

bool LessonRoster::admits(const SchoolData& data, const QString& channel, quint32 uid)
{
    bool ok = false;
    const int lessonId = channel.toInt(&ok);
    // Only the exact decimal text names a lesson: "0101" or "+101" is another channel.
    if (!ok || lessonId <= 0 || QString::number(lessonId) != channel)
        return true;
    const SchoolLesson* lesson = data.lesson(lessonId);
    if (lesson == nullptr)
        return true;
    // The uid packs user id and role: uid 83 splits into user 10 and role 3, and is refused unless
    // user 10 is stored with role 3.
    const int userId = int(uid / 8);
    const int role = int(uid % 8);
    const SchoolUser* user = data.user(userId);
    if (user == nullptr || user->role != role)
        return false;
    return user->role == SchoolUser::Staff || SchoolData::takesPart(*user, *lesson);
}

std::function<bool(const QString& channel, quint32 uid)> LessonRoster::checkOf(const SchoolServer& school)
{
    return [&school](const QString& channel, quint32 uid) { return admits(school.snapshot(), channel, uid); };
}
