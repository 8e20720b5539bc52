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
// Ids are unique across weeks: teacher-lesson ids are 10000 + 100 x generation + the number above.
class SchoolSeed
{
public:
    static QStringList accountNames();
    // Adds the accounts and packages when data has none.
    static void seedSchool(SchoolData* data, const SchoolSecrets& secrets);
    // Keeps the week data holds when it is one scheduleWeek made (weekFault() finds nothing wrong)
    // and one of its lessons has yet to end at nowMs; schedules a new one otherwise. Logs which, and
    // why a stored week is not kept. True when the stored week was kept.
    static bool keepOrScheduleWeek(SchoolData* data, qint64 nowMs);
    // Starts a new generation: drops the lessons of earlier ones and schedules the lessons above.
    static void scheduleWeek(SchoolData* data, qint64 nowMs);
    // Empty when the lessons of data are the week of its generation as scheduleWeek made it: the
    // lessons above with their ids, times, members, packages and pictures, where only what the
    // services change during a week may differ (attendance, recordings, each within bounds). Else
    // what does not fit, for the log: a stored state file may be cut short, or edited by hand.
    static QString weekFault(const SchoolData& data);

    static constexpr int lessonsPerGeneration = 12;
    // Beyond it the ids above would not fit an int.
    static constexpr int maxGeneration = 1000000;
    static int tchLessonId(int generation, int number) { return 10000 + 100 * generation + number; }
};
