#pragma once

#include <QDateTime>
#include <QString>

// The class recording on the teacher's machine: one MP4 per class entry of the classroom window
// ("Tolvane Live Room") with the current microphone as sound input, written through the
// screen-recording library into "<parent of the application data folder>/Record/tch_<user id>/
// <channel>/<yyyy-MM-dd-hh-mm-ss>-<channel>[-exp].mp4". The destructor stops a running recording, so
// its file is always finished. Main thread only.
class KLClassRecorder
{
public:
    enum class StartResult
    {
        Started,
        AlreadyRecording, // a recording runs already; it goes on unchanged
        Failed,           // the library refused; nothing is marked as recording
    };

    KLClassRecorder() = default;
    ~KLClassRecorder();
    KLClassRecorder(const KLClassRecorder&) = delete;
    KLClassRecorder& operator=(const KLClassRecorder&) = delete;

    // Starts recording the current room for the own user (KLAppConfig), now.
    StartResult start();
    // Stops a running recording and finishes its file; nothing without one.
    void stop();
    bool isRecording() const { return m_recording; }
    // The file of the running (or last started) recording.
    QString filePath() const { return m_filePath; }

    // The folder and the file for the current room and own user at a given local time.
    static QString recordFolder();
    static QString recordFile(const QDateTime& localTime);

private:
    bool m_mediaStarted = false; // the library's start-up succeeded
    bool m_recording = false;
    QString m_filePath;
};
