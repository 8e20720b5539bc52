#pragma once

#include <QString>

// The lesson row's clock rules on server time: the entry button's state and the count label. Pure.
class KLLessonClock
{
public:
    enum class EntryState
    {
        Waiting, // more than 15 minutes before the start
        Enter,   // from 15 minutes before the start to 5 minutes after the end
        Finish   // more than 5 minutes after the end
    };

    static constexpr qint64 EnterBeforeMs = 900000;
    static constexpr qint64 FinishAfterMs = 300000;
    static constexpr qint64 CountdownMaxMs = 43199999;

    struct Count
    {
        bool visible = false;
        QString text;
        QString style;
        bool evaluate = false; // the teacher may now click a student's avatar
    };

    static EntryState entryState(qint64 nowMs, qint64 startMs, qint64 endMs);
    // The count label for one tick; role is the logged-in user's (0 teacher). nowMs 0 is not passed here.
    static Count count(qint64 nowMs, qint64 startMs, qint64 endMs, int role);
    // A span as a time of day from midnight, "hh:mm:ss" (milliseconds dropped).
    static QString spanText(qint64 ms);
    // The untranslated button text of a state: "Waiting", "Enter" or "Finish".
    static QString stateText(EntryState state);
};
