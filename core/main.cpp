#include "KLApp.h"
#include "KLMainWidget.h"
#include "KLPageCompositing.h"
#include "KLScheduleProgram.h"

#include <QWebEngineProfile>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Tear-down after the event loop (web engine threads, the object-storage client, static destructors)
// is not allowed to keep a closed program alive. Longer than a normal tear-down ever takes; a sanitizer
// build also checks for leaks in it, which takes far longer on a busy machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kTearDownGrace{120000};
#else
constexpr std::chrono::milliseconds kTearDownGrace{3000};
#endif

void killSelfAfterGrace()
{
    // Our own id, signalled directly: no command is looked up or started.
    std::thread([] {
        std::this_thread::sleep_for(kTearDownGrace);
        ::kill(::getpid(), SIGKILL);
    }).detach();
}

} // namespace

int main(int argc, char** argv)
{
    // A peer that closes or resets a connection while we write to it must fail that one request: by
    // default the write would raise SIGPIPE and end the whole program. Set before any thread exists and
    // whatever the libraries started later do (the web engine happens to ignore it too once it starts).
    std::signal(SIGPIPE, SIG_IGN);

    // The web engine shares OpenGL contexts with the widgets; Qt needs to know before the application
    // object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    int result = 0;
    {
        KLApp app(argc, argv);
        // After login, once the role has named the data folders the material manager works in.
        KLApp::setMainWindowFactory([] {
            KLScheduleProgram::install();
            return new KLMainWidget(nullptr);
        });
        // How pages are composed is settled before the engine starts.
        KLPageCompositing::choose();
        // Brings up the web engine before any window, so a broken installation shows at start rather
        // than when a class opens.
        QWebEngineProfile::defaultProfile();
        result = app.appExec();
        killSelfAfterGrace();
    }
    // What is left are process-wide services living until the end: they are not torn down one by one.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the check LeakSanitizer makes at a normal exit; what the services still hold is reachable
    // from their globals and is not reported. A leak ends the process with the sanitizer's exit code.
    __lsan_do_leak_check();
#endif
    ::_exit(result);
}
