#include "EngineSuite.h"

#include "EngineProcess.h"
#include <QApplication>
#include <QDir>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <cstdio>
#include <memory>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace EngineSuite {

namespace {

// Polls a script until its answer is true. Answers are kept in a shared slot, since one may come after
// the wait has ended.
bool waitForTrue(QWebEnginePage* page, const QString& script, int timeoutMs)
{
    const auto answer = std::make_shared<bool>(false);
    return QTest::qWaitFor(
        [&] {
            page->runJavaScript(script, [answer](const QVariant& result) { *answer = result.toBool(); });
            return *answer;
        },
        timeoutMs);
}

} // namespace

void prepareProcess()
{
    EngineProcess::prepare();
}

void runAndExit(int argc, char** argv, const std::function<int(int, char**)>& suite, Compositing compositing)
{
    if (compositing == Compositing::SoftwareUnderSanitizer)
        prepareProcess();
    else
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const int result = suite(argc, argv);
    // The web engine's shutdown with the application object now and then waits for its helper processes
    // for good; the program never tears it down either. Every view is gone by now: end here.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips LeakSanitizer's check at exit: run it here.
    __lsan_do_leak_check();
#endif
    ::_exit(result);
}

bool waitUntilStill(QWebEnginePage* page, int timeoutMs)
{
    if (!waitForTrue(page, QStringLiteral("document.getAnimations().length === 0"), timeoutMs))
        return false;
    page->runJavaScript(QStringLiteral("window.settledForShot = false; requestAnimationFrame(function () {"
                                       " requestAnimationFrame(function () { window.settledForShot = true; }); });"
                                       " true;"));
    return waitForTrue(page, QStringLiteral("window.settledForShot === true"), timeoutMs);
}

QString screenshotPath(const QString& fileName)
{
    const QString dir = QStringLiteral(TOLVANE_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return QDir(dir).filePath(fileName);
}

} // namespace EngineSuite
