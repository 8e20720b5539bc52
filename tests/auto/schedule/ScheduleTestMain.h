#pragma once

#include "../../support/SuiteMain.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

// Each schedule suite runs with a home of its own (settings, data folders, caches), set before the
// application object exists because Qt reads these paths once.
#define TOLVANE_SCHEDULE_TEST_MAIN(TestClass)                                                                          \
    TOLVANE_SUITE_MAIN(                                                                                                \
        QTemporaryDir home;                                                                                            \
        const QByteArray root = home.path().toUtf8();                                                                  \
        qputenv("HOME", root);                                                                                         \
        qputenv("XDG_CONFIG_HOME", root + "/config");                                                                  \
        qputenv("XDG_DATA_HOME", root + "/data");                                                                      \
        qputenv("XDG_CACHE_HOME", root + "/cache");                                                                    \
        QApplication app(argc, argv);                                                                                  \
        app.setOrganizationName(QStringLiteral("TolvaneTest"));                                                        \
        app.setApplicationName(QStringLiteral("Teacher"));                                                             \
        TestClass test;                                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    )
