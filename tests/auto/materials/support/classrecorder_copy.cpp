// Another copy of the program recording a class: the teacher's class recorder, started in this
// process, recording through the screen-recording library with the encoder program given.
//
// Usage: classrecorder_copy <application data folder> <user id> <channel> <encoder program>
// Prints "encoder <process id>" and "recording <file the encoder writes>" once it records; on a line
// on its input it stops the recording, prints "stopped <file of the recording>" and exits. It may as
// well be killed at any time. Exits 2 when the recording does not start.
#include "KLAppConfig.h"
#include "KLClassRecorder.h"
#include "KLConfig.h"
#include "ScreenRecStandInSeam.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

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
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fputs("usage: classrecorder_copy <data folder> <user id> <channel> <encoder>\n", stderr);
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

    KLClassRecorder recorder;
    if (recorder.start() != KLClassRecorder::StartResult::Started)
        return 2;
    say(QStringLiteral("encoder %1").arg(ScreenRecStandInSeam::encoderProcessId()));
    say(QStringLiteral("recording ") + recorder.writingPath());

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        input.setEnabled(false);
        recorder.stop();
        say(QStringLiteral("stopped ") + recorder.filePath());
        app.quit();
    });
    return app.exec();
}
