#pragma once

// What the suites that run the real web engine share: the process set-up the engine needs, a main that
// ends without the engine's teardown, and the wait for a still page before a screenshot.

#include "../../../support/SuiteMain.h"

#include <QString>

#include <functional>

class QWebEnginePage;

namespace EngineSuite {

// Before the application object: under the sanitizer the view composes in software, and the engine
// shares its OpenGL contexts as it requires.
void prepareProcess();

// How a suite's pages are composed: in software under the sanitizer (see prepareProcess), or as the
// code under test chooses with whatever OpenGL the display gives.
enum class Compositing
{
    SoftwareUnderSanitizer,
    AsChosenInTheSuite
};

// Runs the suite in an application object and ends the process without tearing the web engine down.
[[noreturn]] void runAndExit(int argc, char** argv, const std::function<int(int, char**)>& suite,
                             Compositing compositing = Compositing::SoftwareUnderSanitizer);

// True once the page's animations have ended and the page has drawn a frame after them.
bool waitUntilStill(QWebEnginePage* page, int timeoutMs);

// A file of that name in the build's screenshot folder, which exists on return.
QString screenshotPath(const QString& fileName);

} // namespace EngineSuite

// A main for a suite that has the web engine running when it ends.
#define TOLVANE_ENGINE_TEST_MAIN(TestClass)                                                                            \
    TOLVANE_SUITE_MAIN(                                                                                                \
        EngineSuite::runAndExit(argc, argv, [](int count, char** args) {                                               \
            TestClass test;                                                                                            \
            return QTest::qExec(&test, count, args);                                                                   \
        });                                                                                                            \
    )
