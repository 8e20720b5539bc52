#pragma once

#include "../../support/SuiteMain.h"

#include <QApplication>
#include <QByteArray>
#include <QTemporaryDir>
#include <QtTest>

// Every shell suite runs with a home of its own: settings, data folders, logs and the keyring lookups
// of the program must never touch the user's. Set before the application object exists, because Qt
// reads these paths once.
inline void isolateHome(const QTemporaryDir& home)
{
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
}

#define TOLVANE_SHELL_TEST_MAIN(TestClass)                                                                             \
    TOLVANE_SUITE_MAIN(                                                                                                \
        QTemporaryDir home;                                                                                            \
        isolateHome(home);                                                                                             \
        QApplication app(argc, argv);                                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestClass test;                                                                                                \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    )
