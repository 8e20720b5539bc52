// Another copy of the program recording a class: the teacher's class recorder, started in this
// process, recording through the screen-recording library with the encoder program given.
//
// Usage: classrecorder_copy <application data folder> <user id> <channel> <encoder program> [<time>]
// Prints "encoder <process id>" and "recording <file the encoder writes>" once it records. On the line
// "frames <n>" on its input it prints "frames <n>" once the encoder has reported n pictures; on any
// other line it stops the recording, prints "stopped <file of the recording>" and exits. It may as
// well be killed at any time. It shows a classroom window of its own: the recorder takes only a window
// its own program made. Exits 2 when the recording does not start. With a time
// ("yyyy-MM-dd-hh-mm-ss"), the recording is named as if it started then.
#include "KLAppConfig.h"
#include "KLClassRecorder.h"
#include "KLConfig.h"
#include "ScreenRecStandInSeam.h"

#include <QApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>

#include <unistd.h>

namespace {

void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 && args.size() != 6) {
        std::fputs("usage: classrecorder_copy <data folder> <user id> <channel> <encoder> [<time>]\n", stderr);
        return 1;
    }
    KLConfig::setAppDataPathOverride(args.at(1));
    KLAppUserInfo self;
    self.role = 0;
    self.id = args.at(2).toInt();
    KLAppConfig::instance()->setSelfInfo(self);
    KLAppRoomInfo room;
    room.channel = args.at(3);
    KLAppConfig::instance()->setRoomInfo(room);
    ScreenRecStandInSeam::setEncoderProgram(args.at(4).toStdString());
    // Tests run it on loaded machines: the encoder may be slow to show its first pictures.
    ScreenRecStandInSeam::setStartTimeoutMs(150000);

    QWidget classroom;
    classroom.setWindowTitle(QStringLiteral("Tolvane Live Room"));
    classroom.setFixedSize(160, 120);
    classroom.show();
    // Shown and drawn before the recording starts, as the classroom is when a student joins; a loaded
    // machine may take a while.
    for (int waitedMs = 0; waitedMs < 60000; waitedMs += 20) {
        if (classroom.windowHandle() != nullptr && classroom.windowHandle()->isExposed())
            break;
        app.processEvents(QEventLoop::AllEvents, 20);
        ::usleep(20000);
    }
    app.processEvents();

    KLClassRecorder recorder;
    if (args.size() == 6) {
        const QDateTime at = QDateTime::fromString(args.at(5), QStringLiteral("yyyy-MM-dd-hh-mm-ss"));
        recorder.setClock([at] { return at; });
    }
    if (recorder.start() != KLClassRecorder::StartResult::Started)
        return 2;
    say(QStringLiteral("encoder %1").arg(ScreenRecStandInSeam::encoderProcessId()));
    say(QStringLiteral("recording ") + recorder.writingPath());

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTimer framesTimer;
    framesTimer.setInterval(20);
    long long framesWanted = 0;
    QObject::connect(&framesTimer, &QTimer::timeout, &app, [&] {
        if (ScreenRecStandInSeam::framesRecorded() >= framesWanted) {
            framesTimer.stop();
            say(QStringLiteral("frames %1").arg(framesWanted));
        }
    });
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0)
            pending.append(buffer, int(got));
        while (pending.contains('\n') || got <= 0) {
            const int end = pending.indexOf('\n');
            const QByteArray line = end >= 0 ? pending.left(end) : pending;
            pending = end >= 0 ? pending.mid(end + 1) : QByteArray();
            if (line.startsWith("frames ")) {
                framesWanted = line.mid(7).toLongLong();
                framesTimer.start();
                continue;
            }
            input.setEnabled(false);
            recorder.stop();
            say(QStringLiteral("stopped ") + recorder.filePath());
            app.quit();
            return;
        }
    });
    return app.exec();
}
