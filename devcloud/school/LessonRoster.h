#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class SchoolServer;
struct SchoolData;

// Who may be in a lesson's live channels, read from the school's data. A lesson's media and
// signalling channels are both named after its teacher-lesson id in decimal; a live uid is
// user id * 8 + role (SchoolUser::liveUid), and a signalling account is that uid in decimal.
// Admitted: the lesson's teacher, its students and any staff account. A channel named after no
// lesson holds no class and admits everyone with a valid key or token (the multi-process tests
// use such channels with keys devcloud prints).
class LessonRoster
{
public:
    static bool admits(const SchoolData& data, const QString& channel, quint32 uid);

    // A check over school's current data, for LiveService::setMembershipCheck. school must
    // outlive its use; callable from any thread (the school's accessors are thread-safe).
    static std::function<bool(const QString& channel, quint32 uid)> checkOf(const SchoolServer& school);
};
