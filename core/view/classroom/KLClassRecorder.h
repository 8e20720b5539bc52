#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

// The class recording on the teacher's machine: one MP4 per class entry of the classroom window
// ("Tolvane Live Room") with the current microphone as sound input, written through the
// screen-recording library into "<parent of the application data folder>/Record/tch_<user id>/
// <channel>/<yyyy-MM-dd-hh-mm-ss>-<channel>[-exp].mp4". The destructor stops a running recording, so
// its file is always finished. Main thread only.
//
// The window may not be on the screen yet when the recording is asked for (a teacher who enters after
// the students hears of them while the window is still being shown): the start then tries again every
// retry interval, from the event loop, for a bounded number of tries.
class KLClassRecorder : public QObject
{
    Q_OBJECT
public:
    enum class StartResult
    {
        Started,
        AlreadyRecording, // a recording runs, or waits for the window, already; it goes on unchanged
        WaitingForWindow, // the window is not on the screen yet: tried again until it is, or startFailed
        Failed,           // the library refused; nothing is marked as recording
    };

    static constexpr int kWindowRetryMs = 250;
    static constexpr int kWindowTries = 60; // 15 s

    explicit KLClassRecorder(QObject* parent = nullptr);
    ~KLClassRecorder() override;

    // Starts recording the current room for the own user (KLAppConfig), now.
    StartResult start();
    // Stops a running recording and finishes its file, or gives up waiting for the window; nothing
    // without either.
    void stop();
    bool isRecording() const { return m_recording; }
    bool isWaitingForWindow() const { return m_retry.isActive(); }
    // The file of the running (or last started) recording.
    QString filePath() const { return m_filePath; }

    // Test seam: the retry interval and the number of tries while the window is missing.
    void setWindowWait(int retryMs, int tries);

    // The folder and the file for the current room and own user at a given local time.
    static QString recordFolder();
    static QString recordFile(const QDateTime& localTime);

signals:
    // A start that waited for the window ended without a recording (the window never came, or the
    // library refused on a later try).
    void startFailed();

private:
    // One try of the library's start into m_pendingPath; the result of the library.
    int tryStart();
    void onRetry();

    bool m_mediaStarted = false; // the library's start-up succeeded
    bool m_recording = false;
    QString m_filePath;
    QString m_pendingPath; // the file a start waiting for the window will record into
    QTimer m_retry;
    int m_triesLeft = 0;
    int m_tries = kWindowTries;
};
