#pragma once

#include "WindowGrabber.h"

#include <sys/types.h>

#include <cstddef>
#include <string>

// The guard's work from the encoders' start to its own end (see screenrec_guard.cpp for what it promises):
// starts the encoder (and beside it the one with a silent sound track), writes it the window's frames at
// the frame rate by its own clock, reports what it wrote, takes the program's stop as the end of the
// encoder's input, and ends the process as the encoder ended. One thread: the loop waits on the encoders'
// ends, the program's input and the encoder's pipe at once.
class EncoderGuard
{
public:
    struct Options
    {
        const char* display = nullptr;
        unsigned long window = 0;
        std::string title;
        unsigned long program = 0;
        int width = 0;
        int height = 0;
        int fps = 0;
        // How long the encoder with the sound input may take to open it before the held encoder with a
        // silent track takes over, where --sound-wait does not say (the library chooses it: see
        // ScreenRecorder.cpp).
        long long soundWaitMs = 5000;
        // Null-terminated argument lists: the encoder, and the one with the silent track (null: none).
        char** encoder = nullptr;
        char** fallback = nullptr;
    };

    explicit EncoderGuard(Options options);
    EncoderGuard(const EncoderGuard&) = delete;
    EncoderGuard& operator=(const EncoderGuard&) = delete;

    // Runs the recording to its end and ends the process as the encoder ended; returns only when the guard
    // itself fails, with the exit code for that.
    int run();

private:
    struct Counts
    {
        long long written = 0;
        long long repeated = 0;
        long long dropped = 0;
    };
    enum class Reaped
    {
        Nothing,         // no encoder ended, or the held one only
        SoundInputFailed // the encoder ended before its first frame: the silent one takes over
    };

    // Signal dispositions, the pipe that tells of a child's end, the program's input made non-blocking.
    bool prepareProcess();
    bool startEncoders();
    void openDisplay();
    // Whether the encoder has taken nothing within the sound wait (it is then killed and reaped).
    bool soundInputStalled(long long nowUs);
    // The same recording with a silent sound track in place of the encoder, which is gone: the held
    // encoder (or, where it ended, a new one), its clock started again. False when none could start.
    bool switchToSilent();
    void dropHeld();
    // Counts the frames due by nowUs and starts the next one owed, grabbing a new picture for it.
    void scheduleFrame(long long nowUs);
    // The frames due by nowUs that are not written yet are owed, up to the backlog kept; the rest are dropped.
    void countDue(long long nowUs);
    // The stop came (now): the frames due until then are owed.
    void noteStop(long long now);
    // The frame under way is whole after the stop: the next owed frame is started, or, when none is owed or
    // the time for them is over, the encoder's input ends.
    void writeOwedOrEnd(long long now);
    // The encoder's input ends, once; frames still owed are left out.
    void endEncoderInput();
    // How long the loop may wait for the next frame; -1 for ever.
    int frameWaitMs(long long nowUs) const;
    // Reports the counts when it is time; how long until the next report.
    int reportWhenDue(long long nowUs);
    // "frames=<n> repeated=<r> dropped=<d>"
    void report();
    // Reads the ends of child processes; ends the guard as the encoder ended where it is the end.
    Reaped reapChildren();
    void readProgram();
    void writeFrame();
    // Whether the encoder has taken the whole first frame: the recording then starts its clock.
    void checkFirstFrameTaken();

    const Options m_options;
    WindowGrabber m_grabber;
    bool m_displayOpen = false;
    size_t m_frameBytes = 0;
    long long m_frameUs = 0;
    long long m_maxBacklog = 0;

    pid_t m_encoder = -1;
    int m_encoderInput = -1;
    long long m_encoderStartedUs = 0;
    // The encoder with the silent track, started beside the first and held without frames until the first
    // either takes one (it is then killed) or exits before; none once it took over or is not needed.
    char** m_fallback = nullptr;
    pid_t m_held = -1;
    int m_heldInput = -1;

    Counts m_counts;
    bool m_started = false;   // the encoder took its first whole frame
    bool m_finishing = false; // the stop came (or the program is gone)
    long long m_stopUs = 0;
    bool m_inputOpen = true;
    // The frame under way: how much of it is written, and whether it repeats the one before.
    size_t m_offset = 0;
    bool m_writing = false;
    bool m_repeat = false;
    unsigned long long m_bytesWritten = 0;
    // The clock: frames are due from m_startUs on, one each m_frameUs; m_due counts those accounted for,
    // m_owed those not yet written.
    long long m_startUs = 0;
    long long m_due = 0;
    long long m_owed = 0;
    long long m_nextReportMs = 0;
};
