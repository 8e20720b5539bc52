#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

struct SchoolData;
class SchoolSecrets;

// The seed of a new school and the week's schedule.
//
// Accounts (made once): two teachers, three students and a staff member, with the first passwords
// from SchoolSecrets. Courseware: three packages, all the sample package.
//
// Schedule (made at a start that finds no week of its own in the data folder, or only one whose every
// lesson is over, replacing the lessons of earlier weeks; relative to the school's clock at that
// moment, "now" rounded down to the minute; attendance "wait" before the end, "normal" after it,
// unless given). Later starts keep it: its lesson ids name the live channels, and programs still open
// from before a restart meet the ones logged in afterwards in the same lesson.
//   1  regular, first teacher, students 1 and 2, starting 5 minutes after now, 30 minutes long
//   2  trial, first teacher, student 1, ended 90 minutes before now (ready for its evaluation)
//   3  regular, first teacher, students 1, 2 and 3, one day after now
//   4  regular, first teacher, student 2, one day before now, with a recording
//   5  trial, second teacher, student 3, three hours after now
//   6  regular, first teacher, students 1 and 3, two days before now, recorded; teacher "late",
//      students "absent" and "leaveEarly"
//   7  trial, first teacher, student 2, three days before now, recorded; student "student_absent";
//      its trial evaluation stored
//   8  regular, first teacher, student 1, a day and three hours before now, recorded; student
//      "temp_leave"; its regular evaluation stored
//   9  regular, first teacher, students 2 and 3, two days after now; "teacher_ask_leave",
//      "student_ask_leave" and "wait"
//  10  trial, second teacher, student 1, three days after now; all "cancel"
//  11  regular, second teacher, student 2, a day and two hours after now; "teacher_on_leave",
//      "student_on_leave"
//  12  regular, second teacher, student 3, started 10 minutes before now, 45 minutes long; all "inclass"
// Ids never repeat on one machine, also when the data folder is removed for a fresh week (the
// teacher's program keeps its recordings in a folder named after the teacher-lesson id). A week's
// number (its generation) is the minute it was scheduled, counted from kIdEpochMs, but at least one
// more than the data folder's last week and than the lowest number the caller gives (devcloud passes
// one more than the last week scheduled on the machine, from a record beside the data folder, so two
// fresh folders of the same minute differ too). Its ids lie in a block of 100 of their own:
// teacher-lesson ids 100 x generation + the number above (1 to 12), course-lesson ids 100 x generation
// + 20 + the number, course ids 100 x generation + 40 + the course (1 to 4). All of them fit a positive
// int, which the client parses them into, and the channel name is the teacher-lesson id's text.
class SchoolSeed
{
public:
    static QStringList accountNames();
    // Adds the accounts and packages when data has none.
    static void seedSchool(SchoolData* data, const SchoolSecrets& secrets);
    // Keeps the week data holds when it is one scheduleWeek made (weekFault() finds nothing wrong)
    // and one of its lessons has yet to end at nowMs; schedules a new one otherwise. Logs which, and
    // why a stored week is not kept. True when the stored week was kept.
    // lowestGeneration: the least number a new week may take (0: no bound of the caller's).
    static bool keepOrScheduleWeek(SchoolData* data, qint64 nowMs, int lowestGeneration = 0);
    // Whether keepOrScheduleWeek() keeps data's week at nowMs: one devcloud made, not over yet.
    static bool keepsWeek(const SchoolData& data, qint64 nowMs);
    // Starts a new generation: drops the lessons of earlier ones and schedules the lessons above.
    static void scheduleWeek(SchoolData* data, qint64 nowMs, int lowestGeneration = 0);
    // The number of a week scheduled at nowMs: its minute since kIdEpochMs, at least lowestGeneration
    // and one more than lastGeneration, within 1 to maxGeneration (when none of those fits, 1).
    static int nextGeneration(int lastGeneration, qint64 nowMs, int lowestGeneration);
    // Empty when the lessons of data are the week of its generation as scheduleWeek made it: the
    // lessons above with their ids, times, members, packages and pictures, where only what the
    // services change during a week may differ (attendance, recordings, each within bounds). Else
    // what does not fit, for the log: a stored state file may be cut short, or edited by hand.
    static QString weekFault(const SchoolData& data);

    static constexpr int lessonsPerGeneration = 12;
    // 2025-01-01 00:00 UTC: weeks scheduled until 2065 are numbered by their minute.
    static constexpr qint64 kIdEpochMs = 1735689600000;
    static constexpr int idsPerGeneration = 100;
    // Beyond it the ids above would not fit an int.
    static constexpr int maxGeneration = (2147483647 - idsPerGeneration + 1) / idsPerGeneration - 1;
    static int tchLessonId(int generation, int number) { return idsPerGeneration * generation + number; }
    static int lessonId(int generation, int number) { return idsPerGeneration * generation + 20 + number; }
    static int tchCourseId(int generation, int course) { return idsPerGeneration * generation + 40 + course; }
};
