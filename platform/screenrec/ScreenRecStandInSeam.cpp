/*
 * Implements the screen-recording test seam as thin calls into the recorder singleton, converting
 * between standard and Qt strings. Only the listed call names can be refused, while allowCall
 * passes any name on.
 */
#include "ScreenRecStandInSeam.h"

#include "ScreenRecorder.h"

#include <algorithm>
#include <iterator>

namespace {

// Only these three entry points can be refused; refuseCall answers false for any other name and
// changes nothing.
const char* const kRefusableCalls[] = {"libmedia_startup", "libmedia_start_record", "libmedia_stop_record"};

bool isRefusable(const std::string& call)
{
    return std::any_of(std::begin(kRefusableCalls), std::end(kRefusableCalls),
                       [&call](const char* name) { return call == name; });
}

} // namespace

void ScreenRecStandInSeam::reset()
{
    ScreenRecorder::instance().reset();
}

void ScreenRecStandInSeam::recordCalls(bool on)
{
    ScreenRecorder::instance().setRecordingCalls(on);
}

std::vector<ScreenRecStandInSeam::Call> ScreenRecStandInSeam::calls()
{
    return ScreenRecorder::instance().calls();
}

void ScreenRecStandInSeam::clearCalls()
{
    ScreenRecorder::instance().clearCalls();
}

bool ScreenRecStandInSeam::refuseCall(const std::string& call, int result)
{
    if (!isRefusable(call)) {
        return false;
    }
    ScreenRecorder::instance().setRefusal(call, true, result);
    return true;
}

void ScreenRecStandInSeam::allowCall(const std::string& call)
{
    // Unlike refuseCall, this checks no name before passing it on.
    ScreenRecorder::instance().setRefusal(call, false, 0);
}

void ScreenRecStandInSeam::setEncoderProgram(const std::string& program)
{
    ScreenRecorder::instance().setEncoderProgram(QString::fromStdString(program));
}

void ScreenRecStandInSeam::setStartTimeoutMs(int timeoutMs)
{
    ScreenRecorder::instance().setStartTimeoutMs(timeoutMs);
}

void ScreenRecStandInSeam::setStopTimeoutMs(int timeoutMs)
{
    ScreenRecorder::instance().setStopTimeoutMs(timeoutMs);
}

void ScreenRecStandInSeam::setSoundInputWaitMs(int waitMs)
{
    ScreenRecorder::instance().setSoundInputWaitMs(waitMs);
}

bool ScreenRecStandInSeam::isRecording()
{
    return ScreenRecorder::instance().isRecording();
}

long long ScreenRecStandInSeam::framesRecorded()
{
    return ScreenRecorder::instance().framesRecorded();
}

ScreenRecStandInSeam::FrameCounts ScreenRecStandInSeam::frameCounts()
{
    return ScreenRecorder::instance().frameCounts();
}

std::vector<std::string> ScreenRecStandInSeam::encoderArguments()
{
    std::vector<std::string> result;
    // Each argument is converted with toStdString, which gives UTF-8.
    for (const QString& arg : ScreenRecorder::instance().encoderArguments()) {
        result.push_back(arg.toStdString());
    }
    return result;
}

long long ScreenRecStandInSeam::encoderProcessId()
{
    return ScreenRecorder::instance().encoderProcessId();
}
