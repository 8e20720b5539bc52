#pragma once

#include "ScreenRecStandInSeam.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QProcess;

// The process-wide recorder behind the library's calls: one recording at a time of a window (or the
// screen) of the X display into an H.264 MP4. Lives on the application's main thread and is used only
// there. A guard (a program beside the library) takes the window's own pictures at the recording's rate
// and gives them to an ffmpeg process it runs, which it asks once to finish its file however the program
// ends; the encoder holds only a few frames: when it falls behind, the guard repeats frames later.
class ScreenRecorder
{
public:
    static ScreenRecorder& instance();
    ~ScreenRecorder();

    bool startup();
    void setAudioInput(const QByteArray& latin1DeviceId);
    void setWindowTitle(const QString& title);
    int start(const QString& path, int framesPerSecond, int mode);
    int stop();

    // Call log and refusals (see ScreenRecStandInSeam).
    void recordCall(ScreenRecStandInSeam::Call call);
    bool refusal(const std::string& call, int* result) const;
    void setRefusal(const std::string& call, bool refused, int result);
    void setRecordingCalls(bool on) { m_recordingCalls = on; }
    std::vector<ScreenRecStandInSeam::Call> calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }

    void reset();
    void setEncoderProgram(const QString& program);
    void setStartTimeoutMs(int timeoutMs);
    void setStopTimeoutMs(int timeoutMs);
    void setSoundInputWaitMs(int waitMs);
    bool isRecording() const;
    long long framesRecorded() const { return m_process ? m_frames.written : 0; }
    ScreenRecStandInSeam::FrameCounts frameCounts() const { return m_frames; }
    QStringList encoderArguments() const { return m_arguments; }
    long long encoderProcessId() const;

private:
    ScreenRecorder() = default;

    // Starts the guard with its arguments (the encoder's after "--") and waits until the encoder took
    // its first frame. False when it could not start, exited or did not begin in time; it is then no
    // longer running.
    bool launch(const QStringList& guardArguments);
    // Reads the guard's lines (the encoder's id, "recording", the frame counts); true once the encoder
    // took its first frame.
    bool readProgress();
    void keepErrorOutput();
    void onEncoderFinished();
    void discardProcess();
    static void stopAtExit();

    bool m_startedUp = false;
    bool m_postRoutineAdded = false;
    QByteArray m_audioInput;
    QString m_windowTitle;
    QString m_encoderProgram;
    QString m_guardProgram;
    int m_startTimeoutMs = 0;
    int m_stopTimeoutMs = 0;
    int m_soundInputWaitMs = 0;

    std::unique_ptr<QProcess> m_process;
    QStringList m_arguments;
    QStringList m_fallbackArguments;
    QString m_path;
    // Of the running recording, or of the last one until the next starts.
    ScreenRecStandInSeam::FrameCounts m_frames;
    long long m_encoderPid = 0; // as the guard reported it
    bool m_progressSeen = false;
    bool m_soundFailed = false;
    long long m_soundWaitedMs = 0; // how long the guard waited for the sound input, where it gave up
    bool m_stopping = false;
    bool m_endedEarly = false;
    QByteArray m_errorTail;

    bool m_recordingCalls = false;
    std::vector<ScreenRecStandInSeam::Call> m_calls;
    std::map<std::string, int> m_refusals;
};
