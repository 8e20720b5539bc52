#include "KLApp.h"
#include "KLLogger.h"
#include "KLMainWidget.h"
#include "KLPageCompositing.h"
#include "KLScheduleProgram.h"
#include "MediaJudge.h"

#include <QWebEngineProfile>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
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

// The program never runs the destructors of its process-wide services: it ends with _exit once the
// event loop is over (below). A library that calls exit() instead would run them while the live engine,
// the log writer, the web engine and the application object itself are still at work, and crash in
// them. Qt does that when the display goes away (a closed X server: "The X11 connection broke", Xlib's
// "XIO: fatal IO error"). Such an end writes the log out, removes the run's lock from its log folder and
// ends the process as main does.
[[noreturn]] void endWithoutTearDown(const char* what)
{
    if (KLLogger* logger = KLLogger::existing())
        logger->end("main", what);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
}

// Xlib calls this when the connection to the display breaks, on whichever thread was using it, and
// calls exit() if it returns. Qt's handler returns. Looked up in the Xlib Qt has loaded, if it has.
using DisplayIOErrorHandler = int (*)(void* display);
using SetDisplayIOErrorHandler = DisplayIOErrorHandler (*)(DisplayIOErrorHandler handler);

int onDisplayConnectionLost(void*)
{
    endWithoutTearDown("the connection to the display is lost: the program ends");
}

void watchDisplayConnection()
{
    // After the application object: it installs Qt's handler, which this one replaces.
    void* symbol = ::dlsym(RTLD_DEFAULT, "XSetIOErrorHandler");
    if (symbol != nullptr)
        reinterpret_cast<SetDisplayIOErrorHandler>(symbol)(&onDisplayConnectionLost);
}

// exit() on the main thread (Qt's event dispatcher finding the display connection broken calls it
// there) destroys the thread's thread-local objects before any static one: this one's destructor is
// the first thing such an exit runs. The program's own end never gets here.
struct ExitCalledOnMainThread
{
    ExitCalledOnMainThread() = default;
    ExitCalledOnMainThread(const ExitCalledOnMainThread&) = delete;
    ExitCalledOnMainThread& operator=(const ExitCalledOnMainThread&) = delete;
    ~ExitCalledOnMainThread() { endWithoutTearDown("exit() called while the program runs: the program ends"); }
};

} // namespace

int main(int argc, char** argv)
{
    thread_local ExitCalledOnMainThread exitGuard;
    (void)exitGuard;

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
        watchDisplayConnection();
        // A medium judged while the program closes is not waited for: its judge ends at once.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] { MediaJudge::stopAll(); });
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
    // The shut-down has stopped the log, and the display may still have gone away while the windows
    // went (that end writes its own last line). Otherwise this is the log's last line, and the run's lock
    // leaves the log folder with it: no destructor runs after _exit to take it away.
    if (KLLogger* logger = KLLogger::existing())
        logger->end("main", "closed: the program ends");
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
