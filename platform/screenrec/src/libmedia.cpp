/*
 * Exposes the recorder to C callers. Each entry point goes to the process-wide ScreenRecorder, and
 * those that return a result first ask whether a refusal is set under their own name; if so, they
 * return it instead of calling the recorder. Every call is then logged with its arguments as text
 * and the result it gave.
 */
#include "libmedia.h"

#include "ScreenRecorder.h"

#include <QFile>
#include <QString>

#include <string>

namespace {

// A null pointer is logged as "(null)", so the log tells it apart from an empty string.
std::string text(const char* s)
{
    return s != nullptr ? std::string(s) : std::string("(null)");
}

} // namespace

int libmedia_startup()
{
    ScreenRecorder& recorder = ScreenRecorder::instance();
    int result = 0;
    // A refused startup reports 0, whatever result the refusal holds.
    if (recorder.refusal("libmedia_startup", &result)) {
        result = 0;
    } else {
        result = recorder.startup() ? 1 : 0;
    }
    recorder.recordCall({"libmedia_startup", {}, result});
    return result;
}

void libmedia_set_audioin(const char* deviceId)
{
    ScreenRecorder& recorder = ScreenRecorder::instance();
    // A null id or title reaches the recorder as empty.
    recorder.setAudioInput(QByteArray(deviceId != nullptr ? deviceId : ""));
    recorder.recordCall({"libmedia_set_audioin", {text(deviceId)}, 0});
}

void libmedia_set_record_window_titile(const char* title)
{
    ScreenRecorder& recorder = ScreenRecorder::instance();
    recorder.setWindowTitle(QString::fromUtf8(title != nullptr ? title : ""));
    recorder.recordCall({"libmedia_set_record_window_titile", {text(title)}, 0});
}

int libmedia_start_record(const char* path, int framesPerSecond, int mode)
{
    ScreenRecorder& recorder = ScreenRecorder::instance();
    int result = 0;
    if (!recorder.refusal("libmedia_start_record", &result)) {
        // The path is in the local 8-bit encoding (UTF-8 on our systems), as file names are.
        result = recorder.start(path != nullptr ? QFile::decodeName(path) : QString(), framesPerSecond, mode);
    }
    recorder.recordCall(
        {"libmedia_start_record", {text(path), std::to_string(framesPerSecond), std::to_string(mode)}, result});
    return result;
}

int libmedia_stop_record(int finish)
{
    ScreenRecorder& recorder = ScreenRecorder::instance();
    int result = 0;
    if (!recorder.refusal("libmedia_stop_record", &result)) {
        result = recorder.stop();
    }
    recorder.recordCall({"libmedia_stop_record", {std::to_string(finish)}, result});
    return result;
}
