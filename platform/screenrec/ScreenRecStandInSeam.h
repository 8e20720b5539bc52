#pragma once

#include "ScreenRecExport.h"

#include <string>
#include <vector>

// Test seam of the screen-recording library: records the calls it receives, refuses calls, and
// replaces the encoder program and its waits, so that callers and the library itself can be tested
// without a real recording. Every call is made on the application's main thread, like the library's.
class SCREENREC_EXPORT ScreenRecStandInSeam
{
public:
    // One call the library received: its name ("libmedia_start_record"), its arguments as text
    // (numbers in decimal, texts as given, "(null)" for a null pointer) and the result it answered
    // (0 for calls without a result; libmedia_startup answers its truth value).
    struct Call
    {
        std::string name;
        std::vector<std::string> args;
        int result = 0;
    };

    // Stops a running recording (finishing its file), clears refusals, calls, title and sound input,
    // forgets libmedia_startup, turns call recording off and restores the encoder and its waits.
    static void reset();

    // Records every call, in order (off by default).
    static void recordCalls(bool on);
    static std::vector<Call> calls();
    static void clearCalls();

    // Makes the named call ("libmedia_startup", "libmedia_start_record", "libmedia_stop_record")
    // answer result and do nothing else until allowed again (libmedia_startup answers 0 when refused,
    // whatever result). False for any other call name.
    static bool refuseCall(const std::string& call, int result = -1);
    static void allowCall(const std::string& call);

    // The encoder program, found on PATH unless it contains a slash ("ffmpeg" by default); an empty
    // text returns to the default.
    static void setEncoderProgram(const std::string& program);

    // How long libmedia_start_record waits for the encoder to begin writing frames (30000 ms by
    // default) and libmedia_stop_record for it to finish the file (10000 ms by default) before ending
    // it. A value below 1 returns to the default.
    static void setStartTimeoutMs(int timeoutMs);
    static void setStopTimeoutMs(int timeoutMs);
    // How long the encoder with the sound input may take to open it before the one with a silent track
    // takes over (5000 ms by default). A value below 1 returns to the default.
    static void setSoundInputWaitMs(int waitMs);

    // Whether a recording runs, and how many frames its encoder has been given so far (0 when none
    // runs). The count moves while the application's event loop runs.
    static bool isRecording();
    static long long framesRecorded();

    // The frames of the running recording, or of the last one once it stopped (its final count; all 0
    // before the first and after reset), as the recorder's guard counts them: it takes the window's
    // picture and gives the encoder a frame at a constant rate. Where it had no new picture in time for a
    // frame (the window not shown, a busy machine, a stalled X server, an encoder behind), it repeats the
    // one before; frames an encoder more than 10 s behind (or the backlog at the stop) never took are left
    // out. So written frames always look complete; the grabbed ones (written - repeated) show what the
    // grab delivered.
    struct FrameCounts
    {
        long long written = 0;  // frames in the file
        long long repeated = 0; // of those, copies of the frame before
        long long dropped = 0;  // frames left out
        long long grabbed() const { return written - repeated; }
    };
    static FrameCounts frameCounts();

    // The arguments the encoder of the running (or last) recording was started with.
    static std::vector<std::string> encoderArguments();
    // The process id of the running encoder, 0 when none runs.
    static long long encoderProcessId();
};
