#include "KLApp.h"

#include <QWebEngineProfile>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

// Tear-down after the event loop (web engine threads, the object-storage client, static destructors)
// is not allowed to keep a closed program alive. Longer than a normal tear-down ever takes.
constexpr std::chrono::milliseconds kTearDownGrace{3000};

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
    // The web engine shares OpenGL contexts with the widgets; Qt needs to know before the application
    // object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    int result = 0;
    {
        KLApp app(argc, argv);
        // Brings up the web engine before any window, so a broken installation shows at start rather
        // than when a class opens.
        QWebEngineProfile::defaultProfile();
        result = app.appExec();
        killSelfAfterGrace();
    }
    // What is left are process-wide services living until the end: they are not torn down one by one.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(result);
}
