#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

class QProcess;

// Extracts the sound of every video of a package into an MP3 beside it, running the ffmpeg tool beside
// the executable once per video, one at a time, on a thread of its own.
//
// For each "*.mp4" (any letter case) of folder + "/data/pres", in name order: folder + "/data/pres/" + the
// name up to its first '.' + ".mp3". ffmpeg reads the video only as a local file in one of the container
// formats of KLMediaInput (whatever the name says: an MPEG-TS or WebM named .mp4 converts, a playlist does
// not), and only the file the media judge allowed, opened here once and read by the tool as that open file
// (a file put at the name after the judgement is never read); it gets no console input and runs without a
// shell. It writes a temporary file beside the MP3
// (the MP3's name + ".XXXXXX.part"), which replaces the MP3 only when the conversion succeeds: a conversion
// that fails (the tool missing or failing, no sound written, the time limit passed) or is stopped leaves an
// MP3 already there (one the package shipped, or one of an earlier run) byte for byte, or none, and the run
// goes on; the run reports success unless it was stopped.
//
// Create it without a parent and call trans() once; it deletes itself when its thread has finished. The
// report signals are emitted on the worker thread.
class KLMaterialTrans : public QThread
{
    Q_OBJECT
public:
    explicit KLMaterialTrans(QObject* parent = nullptr);
    ~KLMaterialTrans() override;

    // Main thread. Stores the folder (absolute, without a trailing "/") and the id and starts the thread.
    void trans(const QString& folder, int materialId);
    // Any thread. Ends the run early: the running ffmpeg is killed, the remaining videos are skipped, and
    // the run reports onTransFailed. Never waits for the worker. The only way a run fails.
    void stop();
    int getMaterialId() const;

    // The tool run: the application folder + "/ffmpeg", or the override when one is set (tests).
    static QString program();
    static void setProgramOverride(const QString& path);
    // How long one conversion may take before it is stopped: one hour; tests set it shorter (0 or less
    // restores the hour). Set it while no conversion runs.
    static void setConversionLimitMs(int limitMs);
    static int conversionLimitMs();
    // The arguments of one conversion; video is the name the tool reads it by.
    static QStringList arguments(const QString& video, const QString& output);
    // Where the sound of a video goes.
    static QString outputPath(const QString& video);
    // The videos of a package folder that are converted, in order (absolute paths).
    static QStringList videos(const QString& folder);
    // False only for a video that opens and holds no sound stream: it has nothing to convert. A file
    // that does not open counts as having sound, so the tool's own run reports it.
    static bool hasSound(const QString& video);

signals:
    void onTransSuccess(int materialId);
    void onTransFailed(int materialId);

protected:
    void run() override;

private:
    // input: the name the tool reads the video by (the judged open file's, KLMediaInput::toolFileName).
    bool transVideo(const QString& video, const QString& input);

    QString m_folder;
    QProcess* m_process = nullptr; // the running ffmpeg, under m_mutex; lives on the worker thread
    QMutex m_mutex;
    int m_materialId = 0;
};
