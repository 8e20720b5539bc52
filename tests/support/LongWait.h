#pragma once

// Waits of a minute and more, reported when they end.
//
// Qt Test's QTRY_*_WITH_TIMEOUT waits twice its timeout again after a failure, to say how long a longer one
// would have needed. A failed wait of 120 s so takes 360 s, past Qt Test's limit for one test function
// (QTEST_FUNCTION_TIMEOUT, 300 s unless set), which then ends the whole suite with "Test function timed
// out" and without the failure's message. These wait once, handling events as QTRY_* does between looks
// at the condition (QTest::qWait, which also runs chains of posted events without a pause between them),
// then check as QVERIFY, QVERIFY2 and QCOMPARE do: a failure says what was waited for and for how long, and
// a QEXPECT_FAIL before the wait applies to the wait. The timeout is in milliseconds, an int.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QTest>

namespace TolvaneLongWait {

// Looks at the condition, and between looks handles events for 50 ms at a time, until it holds or the
// timeout has passed.
template <typename Condition> void waitFor(Condition condition, int timeoutMs)
{
    if (condition()) {
        return;
    }
    const QDeadlineTimer deadline(timeoutMs);
    QTest::qWait(0);
    while (!condition() && !deadline.hasExpired()) {
        QTest::qWait(50);
    }
}

inline QByteArray failure(int timeoutMs, const QByteArray& message)
{
    QByteArray text = "still false after " + QByteArray::number(timeoutMs) + " ms";
    return message.isEmpty() ? text : text + ": " + message;
}
inline QByteArray failure(int timeoutMs, const char* message)
{
    return failure(timeoutMs, QByteArray(message));
}

} // namespace TolvaneLongWait

// clang-format off
#define TOLVANE_TRY_VERIFY2(expr, message, timeoutMs)                                                              \
    do {                                                                                                           \
        TolvaneLongWait::waitFor([&]() { return bool(expr); }, (timeoutMs));                                       \
        QVERIFY2(expr, TolvaneLongWait::failure((timeoutMs), (message)).constData());                              \
    } while (false)

#define TOLVANE_TRY_VERIFY(expr, timeoutMs) TOLVANE_TRY_VERIFY2(expr, QByteArray(), timeoutMs)

#define TOLVANE_TRY_COMPARE(actual, expected, timeoutMs)                                                           \
    do {                                                                                                           \
        TolvaneLongWait::waitFor([&]() { return (actual) == (expected); }, (timeoutMs));                           \
        QCOMPARE(actual, expected);                                                                                \
    } while (false)
// clang-format on
