#pragma once

#include "ScreenRecExport.h"

// The screen-recording library: records one top-level window of the X display (or the whole
// screen) with a sound input into an H.264 MP4 file. Every call is made on the application's main
// thread; none of them calls back.
//
// Results of libmedia_start_record and libmedia_stop_record: 0, or one of these negative codes.
enum LibMediaResult
{
    LIBMEDIA_OK = 0,
    // libmedia_startup was not called, or failed.
    LIBMEDIA_ERR_NOT_STARTED_UP = -1,
    // A recording is already running; it goes on unchanged.
    LIBMEDIA_ERR_BUSY = -2,
    // No file path, or a frame rate outside 1..120.
    LIBMEDIA_ERR_INVALID_ARGUMENT = -3,
    // DISPLAY is not set, or its X server cannot be reached.
    LIBMEDIA_ERR_NO_DISPLAY = -4,
    // No viewable top-level window has the title that was set.
    LIBMEDIA_ERR_NO_WINDOW = -5,
    // The encoder could not be started, exited at once or did not begin recording.
    LIBMEDIA_ERR_ENCODER = -6,
    // The folder of the file path does not exist.
    LIBMEDIA_ERR_OUTPUT = -7,
    // libmedia_stop_record without a running recording (nothing happens).
    LIBMEDIA_ERR_NOT_RECORDING = -8,
    // The encoder stopped on its own during the recording, or did not finish the file when asked and
    // was ended; the file may not play to its end.
    LIBMEDIA_ERR_UNFINISHED = -9,
};

#ifdef __cplusplus
extern "C" {
#endif

// Prepares the library; non-zero when it is ready. Calling it again is harmless.
SCREENREC_EXPORT int libmedia_startup(void);

// The sound input recorded with the picture: a PulseAudio source name, or an ALSA device
// ("default", "hw:0", "plughw:1,0", or any name after "alsa:"), in Latin-1. An empty text, or an
// input that cannot be opened when the recording starts, gives a silent sound track. Kept until set
// again; null counts as empty.
SCREENREC_EXPORT void libmedia_set_audioin(const char* deviceId);

// The title (UTF-8) of the top-level window that the next recordings show; an empty text (or null)
// records the whole screen. Kept until set again.
SCREENREC_EXPORT void libmedia_set_record_window_titile(const char* title);

// Starts recording into path (UTF-8, an existing file is replaced) at framesPerSecond. mode is
// recorded with the call and otherwise unused (callers pass 0). Returns LIBMEDIA_OK once frames are
// being written, or a negative LibMediaResult at once, without a recording: without a display, for
// a title no window has, when the encoder is missing or fails. A second start while recording
// answers LIBMEDIA_ERR_BUSY and leaves the running recording alone.
SCREENREC_EXPORT int libmedia_start_record(const char* path, int framesPerSecond, int mode);

// Stops the recording and finishes its file: when it returns LIBMEDIA_OK the file plays to its end.
// Waits for the encoder for a bounded time (10 s), then ends it and answers LIBMEDIA_ERR_UNFINISHED.
// Either value of finish (callers pass 1 or 0) finishes the file; it is recorded with the call.
// Without a recording it does nothing and answers LIBMEDIA_ERR_NOT_RECORDING.
SCREENREC_EXPORT int libmedia_stop_record(int finish);

#ifdef __cplusplus
} // extern "C"
#endif
