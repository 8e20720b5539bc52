// Included before every suite of a suite group (cmake/TolvaneSuiteGroups.cmake), after the headers they
// all include: several suites compiled into one program, each in a namespace of its own. Qt's test mains
// are given a second step here: each lists itself under the name of its source file, and the program
// runs the suite it is started as (SuiteGroupMain.cpp). A suite's meta-type declarations, which Qt
// must have outside any namespace, leave the suite's namespace for the declaration.
#pragma once

#include "SuiteList.h"

#include <QtTest/qtest.h>

#define TOLVANE_SUITE_JOIN_TOKENS(a, b) a##b
#define TOLVANE_SUITE_JOIN(a, b) TOLVANE_SUITE_JOIN_TOKENS(a, b)

// A suite's main (SuiteMain.h), listed.
#undef TOLVANE_SUITE_MAIN
#define TOLVANE_SUITE_MAIN(...)                                                                                        \
    int main(int argc, char* argv[])                                                                                   \
    {                                                                                                                  \
        __VA_ARGS__                                                                                                    \
    }                                                                                                                  \
    [[maybe_unused]] static const bool tolvaneSuiteListed = ::tolvane::suitegroup::listSuite(__FILE__, &main);

// As Qt's own, listed.
#undef QTEST_MAIN
#define QTEST_MAIN(TestObject) TOLVANE_SUITE_MAIN(QTEST_MAIN_IMPL(TestObject))

// clang-format off
#undef QTEST_GUILESS_MAIN
#define QTEST_GUILESS_MAIN(TestObject)                                                                                 \
    TOLVANE_SUITE_MAIN(                                                                                                \
        TESTLIB_SELFCOVERAGE_START(#TestObject)                                                                        \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                             \
        QCoreApplication app(argc, argv);                                                                              \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    )

#undef QTEST_APPLESS_MAIN
#define QTEST_APPLESS_MAIN(TestObject)                                                                                 \
    TOLVANE_SUITE_MAIN(                                                                                                \
        TESTLIB_SELFCOVERAGE_START(TestObject)                                                                         \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    )
// clang-format on

// As Qt's own, for a type named as the suite names it, under the name the suite gives it.
#undef Q_DECLARE_METATYPE
#define Q_DECLARE_METATYPE(...)                                                                                        \
    using TOLVANE_SUITE_JOIN(TolvaneSuiteMetaType, __LINE__) = __VA_ARGS__;                                            \
    }                                                                                                                  \
    template <> struct QMetaTypeId<TOLVANE_SUITE_ID::TOLVANE_SUITE_JOIN(TolvaneSuiteMetaType, __LINE__)>               \
    {                                                                                                                  \
        using Type = TOLVANE_SUITE_ID::TOLVANE_SUITE_JOIN(TolvaneSuiteMetaType, __LINE__);                             \
        enum                                                                                                           \
        {                                                                                                              \
            Defined = 1                                                                                                \
        };                                                                                                             \
        static int qt_metatype_id()                                                                                    \
        {                                                                                                              \
            static QBasicAtomicInt metatype_id = Q_BASIC_ATOMIC_INITIALIZER(0);                                        \
            if (const int id = metatype_id.loadAcquire())                                                              \
                return id;                                                                                             \
            const int newId = qRegisterMetaType<Type>(#__VA_ARGS__, reinterpret_cast<Type*>(quintptr(-1)));            \
            metatype_id.storeRelease(newId);                                                                           \
            return newId;                                                                                              \
        }                                                                                                              \
    };                                                                                                                 \
    namespace TOLVANE_SUITE_ID {
