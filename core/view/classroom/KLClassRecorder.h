#pragma once

#include "KLWriterLock.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The class recording on the teacher's machine: one MP4 per class entry of the classroom window
// ("Tolvane Live Room") with the current microphone as sound input, written through the
// screen-recording library into "<parent of the application data folder>/Record/tch_<user id>/
// <channel>/<yyyy-MM-dd-hh-mm-ss>-<channel>[-exp].mp4". The destructor stops a running recording, so
// its file is always finished. Main thread only.
//
// The recorder buffers what it encodes: while it runs, its file on disk is a fraction of the recording
// (often only a header). So it writes under a hidden name that does not end in ".mp4" (partFile), which
// no listing of recordings takes for one, in this program or another copy of it; a recording the
// recorder stopped and finished is moved to its ".mp4" name, or to a later second's name when that is
// taken, never over another file (KLRecordingFile).
//
// For as long as the recording is written, its hidden file is locked (KLWriterLock on the file itself),
// and the encoder the library starts holds the lock with this program: when the program dies (a crash,
// a kill, Ctrl-C), the encoder finishes the file on its own and the lock goes only when it is done.
// The recordings page takes a hidden file nobody holds and that plays whole to its ".mp4" name; one
// still locked, by this copy of the program or another, is never touched.
//
// The window may not be on the screen yet when the recording is asked for (a teacher who enters after
// the students hears of them while the window is still being shown): the start then tries again every
// retry interval, from the event loop, for a bounded number of tries. So it does when this program's
// classroom window is shown but has not drawn itself yet (the recorder takes what the screen shows of a
// window already shown at the start), for a few tries.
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
    // Stops a running recording, finishes its file and moves it to filePath() (a later second's name
    // when that one is taken), or gives up waiting for the window; nothing without either.
    void stop();
    bool isRecording() const { return m_recording; }
    bool isWaitingForWindow() const { return m_retry.isActive(); }
    // The ".mp4" file of the running (or last started) recording: where it comes into place once it
    // is finished; after stop(), where it came.
    QString filePath() const { return m_filePath; }
    // The file the recorder writes the running (or last started) recording into.
    QString writingPath() const { return m_writingPath; }

    // Test seam: the retry interval and the number of tries while the window is missing.
    void setWindowWait(int retryMs, int tries);
    // Test seam: the local time a recording is named after (the current time unless set; an empty
    // function returns to it).
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock);

    // The folder and the file for the current room and own user at a given local time.
    static QString recordFolder();
    static QString recordFile(const QDateTime& localTime);
    // The name a recording of filePath is written under until it is finished: ".<file name>.part" in
    // the same folder, or ".<file name>.<n>.part" for n from 2 when that name is taken.
    static QString partFile(const QString& filePath, int n = 1);
    // Whether a writer holds the recording's hidden file.
    bool holdsWritingLock() const { return m_lock.isLocked(); }

signals:
    // A start that waited for the window ended without a recording (the window never came, or the
    // library refused on a later try).
    void startFailed();

private:
    // One try of the library's start of m_pendingPath; the result of the library.
    int tryStart();
    // Creates an empty file to record filePath into, under a name nothing else holds (a leftover
    // of a recorder that was killed, or one another copy of the program writes, stays untouched), and
    // locks it in m_lock; the name, or an empty text when none could be created.
    QString createPartFile(const QString& filePath);
    void onRetry();

    bool m_mediaStarted = false; // the library's start-up succeeded
    bool m_recording = false;
    QString m_filePath;
    QString m_writingPath;
    QString m_pendingPath; // the file a start waiting for the window will record into
    QTimer m_retry;
    KLWriterLock m_lock; // on m_writingPath while it is written
    Clock m_clock;
    int m_triesLeft = 0;
    int m_undrawnTriesLeft = 0; // tries left to wait for a shown classroom window to draw itself
    int m_tries = kWindowTries;
};
