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

// The process-wide recorder behind the library's calls: one recording at a time, made by an ffmpeg
// process that grabs the X display (x11grab) and writes an H.264 MP4. Lives on the application's main
// thread and is used only there. The encoder runs under a guard (a program beside the library) that asks
// it once to finish its file when the program ends without stopping it; it holds only a few grabbed
// pictures: when it falls behind, pictures are skipped.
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
    bool isRecording() const;
    long long framesRecorded() const { return m_process ? m_frames.written : 0; }
    ScreenRecStandInSeam::FrameCounts frameCounts() const { return m_frames; }
    QStringList encoderArguments() const { return m_arguments; }
    long long encoderProcessId() const;

private:
    ScreenRecorder() = default;

    // Starts the encoder with arguments and waits until it reports its first frames. False when it
    // could not start, exited or did not report in time; it is then no longer running.
    bool launch(const QStringList& arguments);
    // Reads the encoder's progress reports ("frame=", "dup_frames=", "drop_frames=" lines); true once a
    // complete report has counted frames.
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

    std::unique_ptr<QProcess> m_process;
    QStringList m_arguments;
    QString m_path;
    // Of the running recording, or of the last one until the next starts.
    ScreenRecStandInSeam::FrameCounts m_frames;
    long long m_encoderPid = 0; // as the guard reported it
    bool m_progressSeen = false;
    bool m_stopping = false;
    bool m_endedEarly = false;
    QByteArray m_errorTail;

    bool m_recordingCalls = false;
    std::vector<ScreenRecStandInSeam::Call> m_calls;
    std::map<std::string, int> m_refusals;
};
