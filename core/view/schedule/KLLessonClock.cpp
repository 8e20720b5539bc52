/*
 * Turns server time and a lesson's start and end, all in milliseconds, into the entry button's
 * state and the count label. entryState and count are independent pure functions, and count
 * formats its spans with spanText.
 */
#include "KLLessonClock.h"

#include <QTime>

KLLessonClock::EntryState KLLessonClock::entryState(qint64 nowMs, qint64 startMs, qint64 endMs)
{
    // Start 10:00, now 09:44: 16 minutes remain, more than 15, so Waiting. At 09:45 exactly it is
    // Enter, because the test is strictly greater.
    if (startMs - nowMs > EnterBeforeMs)
        return EntryState::Waiting;
    if (nowMs - endMs > FinishAfterMs)
        return EntryState::Finish;
    return EntryState::Enter;
}

KLLessonClock::Count KLLessonClock::count(qint64 nowMs, qint64 startMs, qint64 endMs, int role)
{
    Count result;
    // The three checks run in order, and a later match overwrites an earlier one. At nowMs equal
    // to startMs or to endMs none of them matches, so the label stays hidden.
    const qint64 toStart = startMs - nowMs;
    // The countdown shows only within 12 hours of the start, minus one millisecond.
    if (toStart > 0 && toStart <= CountdownMaxMs) {
        result.visible = true;
        result.text = spanText(toStart);
        result.style = QStringLiteral("color : #8c8c8c;");
    }
    if (startMs < nowMs && nowMs < endMs) {
        result.visible = true;
        result.text = spanText(nowMs - startMs);
        result.style = QStringLiteral("color : green;");
    }
    if (endMs < nowMs) {
        result.visible = true;
        result.evaluate = role == 0;
        result.text = result.evaluate ? QStringLiteral("Click avatar to evaluate") : QString();
        result.style = QStringLiteral("color : #8c8c8c;");
    }
    return result;
}

QString KLLessonClock::spanText(qint64 ms)
{
    // Only spans below a day reach here (the count shows at most 12 hours, a lesson lasts less than a day);
    // a longer one wraps like a time of day.
    const qint64 wrapped = ((ms % 86400000) + 86400000) % 86400000;
    return QTime::fromMSecsSinceStartOfDay(int(wrapped)).toString(QStringLiteral("hh:mm:ss"));
}

QString KLLessonClock::stateText(EntryState state)
{
    switch (state) {
    case EntryState::Waiting: return QStringLiteral("Waiting");
    case EntryState::Enter: return QStringLiteral("Enter");
    // Finish falls through to the shared return, which any value outside the enum also reaches.
    case EntryState::Finish: break;
    }
    return QStringLiteral("Finish");
}
