// Starts a recording of the whole screen into the file named by its argument and lets the
// application end without stopping it, as a program that quits mid-lesson would. Exits non-zero when
// the recording could not start or produced no frames.
#include "ScreenRecStandInSeam.h"
#include "libmedia.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2 || libmedia_startup() == 0) {
        return 2;
    }
    libmedia_set_record_window_titile("");
    if (libmedia_start_record(argv[1], 15, 0) != LIBMEDIA_OK) {
        return 3;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    // Progress reports arrive twice a second, so each wait ends soon.
    while (ScreenRecStandInSeam::framesRecorded() < 15 && elapsed.elapsed() < 120000) {
        app.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return ScreenRecStandInSeam::framesRecorded() >= 15 ? 0 : 4;
}
