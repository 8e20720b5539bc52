#pragma once

// Waits of a minute and more, reported when they end.
//
// Qt Test's QTRY_*_WITH_TIMEOUT waits twice its timeout again after a failure, to say how long a longer one
// would have needed. A failed wait of 120 s so takes 360 s, past Qt Test's limit for one test function
// (QTEST_FUNCTION_TIMEOUT, 300 s unless set), which then ends the whole suite with "Test function timed
// out" and without the failure's message. These wait once, then fail as QVERIFY, QVERIFY2 and QCOMPARE
// do, so a suite's waits of 100 s and more still say what they waited for.
#include <QString>
#include <QTest>

// clang-format off
#define TOLVANE_TRY_VERIFY2(expr, message, timeoutMs)                                                              \
    do {                                                                                                           \
        if (!QTest::qWaitFor([&]() { return bool(expr); }, (timeoutMs)))                                          \
            QVERIFY2(expr, qPrintable(QStringLiteral("still false after %1 ms: %2")                               \
                                          .arg(timeoutMs).arg(QString::fromLocal8Bit(message))));                  \
    } while (false)

#define TOLVANE_TRY_VERIFY(expr, timeoutMs) TOLVANE_TRY_VERIFY2(expr, "", timeoutMs)

#define TOLVANE_TRY_COMPARE(actual, expected, timeoutMs)                                                           \
    do {                                                                                                           \
        (void)QTest::qWaitFor([&]() { return (actual) == (expected); }, (timeoutMs));                                \
        QCOMPARE(actual, expected);                                                                                \
    } while (false)
// clang-format on
