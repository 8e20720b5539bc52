// Starts a recording of the whole screen into the file named by its first argument and lets the
// application end without stopping it, as a program that quits mid-lesson would. Exits non-zero when
// the recording could not start or produced no frames.
//
// With "--hold" as second argument it prints "encoder <pid>" once the recording runs and then waits,
// recording, until it is ended from outside (SIGTERM, SIGKILL), as a program that is killed would be.
#include "ScreenRecStandInSeam.h"
#include "libmedia.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const bool hold = argc == 3 && std::strcmp(argv[2], "--hold") == 0;
    if ((argc != 2 && !hold) || libmedia_startup() == 0) {
        return 2;
    }
    libmedia_set_record_window_titile("");
    if (libmedia_start_record(argv[1], 15, 0) != LIBMEDIA_OK) {
        return 3;
    }
    if (hold) {
        std::printf("encoder %lld\n", ScreenRecStandInSeam::encoderProcessId());
        std::fflush(stdout);
        return app.exec();
    }
    QElapsedTimer elapsed;
    elapsed.start();
    // Progress reports arrive twice a second, so each wait ends soon.
    while (ScreenRecStandInSeam::framesRecorded() < 15 && elapsed.elapsed() < 120000) {
        app.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return ScreenRecStandInSeam::framesRecorded() >= 15 ? 0 : 4;
}
