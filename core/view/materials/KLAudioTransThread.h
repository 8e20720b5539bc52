#pragma once

#include <QMutex>
#include <QString>
#include <QThread>

class QProcess;

// Extracts the sound track of one video into an MP3 beside it ("<folder>/<base name>.mp3") with the
// ffmpeg tool found beside the program, reporting the file's growing size every 200 ms. The run ends
// with exactly one report: onTransCancel after cancel(), onTransComplete when ffmpeg exited normally
// with status 0 and the MP3 is there and not empty, onTransFailed otherwise.
//
// Created without a parent on the thread that owns it, it deletes itself once its thread has ended.
class KLAudioTransThread : public QThread
{
    Q_OBJECT

public:
    KLAudioTransThread();
    ~KLAudioTransThread() override;

    void setVideoPath(const QString& videoPath);
    QString getVideoPath() const { return videoPath; }
    QString getAudioPath() const { return audioPath; }

    // Kills a running ffmpeg; a run not yet started ends without starting it. Any thread.
    void cancel();

    // The folder the ffmpeg tool is taken from; empty (the default) is the program's own folder.
    static void setToolFolder(const QString& folder);
    static QString toolPath();

signals:
    void onTransComplete(QString videoPath, QString audioPath);
    void onTransFailed(QString videoPath, QString audioPath);
    void onTransSize(QString audioPath, qlonglong size);
    void onTransCancel();

protected:
    void timerEvent(QTimerEvent* event) override;
    void run() override;

private:
    QString videoPath;
    QString audioPath;
    QProcess* process = nullptr; // guarded by mutex
    QMutex mutex;
    bool cancelled = false; // guarded by mutex
};
