#pragma once

#include "KLSyncQueue.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class KLAudioRender;
class KLVideoDemuxer;
class KLVideoRender;
class KLVideoRenderThread;
struct KLAudioFrame;
struct KLVideoFrame;

// The local media player: a demuxer per play() filling two queues, the sound output (the clock) and the
// picture pacing that feeds one view. After every opening of the file (also when it starts again at its
// end) the player is paused on the first picture until pause(false): the demuxer pauses the outputs from
// its own thread through their pause switches, values it holds itself, never through the output objects,
// which this player ends and deletes on the main thread (a sound output without a device ends at once).
//
// One per process through instance(); tests may make their own. Main thread only; the threads it starts
// are stopped and joined when it is destroyed.
class KLVideoPlayer : public QObject
{
    Q_OBJECT

public:
    explicit KLVideoPlayer(QObject* parent = nullptr);
    ~KLVideoPlayer() override;

    static KLVideoPlayer* instance();

    // The view that receives the pictures (not owned); null detaches it.
    void setupVideoRender(KLVideoRender* view);
    // Opens path; while a file plays, stops it first and opens path once its demuxer has ended.
    void play(const QString& path);
    void pause(bool paused);
    // Pauses, empties both queues and ends the demuxer.
    void stop();
    // Ends every thread of the player; a later play() starts them again.
    void release();

    bool hasDemuxer() const { return demuxer != nullptr; }
    bool hasAudioRender() const { return audioRender != nullptr; }
    KLAudioRender* getAudioRender() const { return audioRender; }
    KLVideoRender* getVideoRender() const;
    QString getPath() const { return path; }

signals:
    void onVideoFirstFrame(QImage img);
    void onVideoFinished();

public slots:
    void onAudioRenderFinished();
    void onVideoRenderThreadFinished();
    void onVideoDemuxerFinished();

private:
    QString path;
    KLVideoDemuxer* demuxer = nullptr;
    KLAudioRender* audioRender = nullptr;
    KLVideoRenderThread* renderThread = nullptr;
    QPointer<KLVideoRender> view;
    KLSyncQueue<std::shared_ptr<KLVideoFrame>> videoQueue;
    KLSyncQueue<std::shared_ptr<KLAudioFrame>> audioQueue;
    bool restartPending = false;
};
