#include "KLVideoPlayer.h"

#include "KLAudioFrame.h"
#include "KLAudioRender.h"
#include "KLVideoDemuxer.h"
#include "KLVideoFrame.h"
#include "KLVideoRender.h"
#include "KLVideoRenderThread.h"

KLVideoPlayer::KLVideoPlayer(QObject* parent) : QObject(parent) {}

KLVideoPlayer::~KLVideoPlayer()
{
    restartPending = false;
    // The threads read the queues this object embeds: they end before the queues do.
    videoQueue.close();
    audioQueue.close();
    delete demuxer;
    delete renderThread;
    delete audioRender;
}

KLVideoPlayer* KLVideoPlayer::instance()
{
    static KLVideoPlayer player;
    return &player;
}

KLVideoRender* KLVideoPlayer::getVideoRender() const
{
    return view;
}

void KLVideoPlayer::setupVideoRender(KLVideoRender* newView)
{
    if (renderThread != nullptr && view != nullptr)
        disconnect(renderThread, &KLVideoRenderThread::onVideoFrame, view, &KLVideoRender::onFrame);
    view = newView;
    if (view != nullptr && renderThread != nullptr)
        connect(renderThread, &KLVideoRenderThread::onVideoFrame, view, &KLVideoRender::onFrame, Qt::UniqueConnection);
}

void KLVideoPlayer::play(const QString& file)
{
    path = file;
    if (demuxer != nullptr) {
        restartPending = true;
        stop();
        return;
    }
    videoQueue.reopen();
    if (audioRender == nullptr) {
        audioQueue.reopen();
        audioRender = new KLAudioRender;
        audioRender->setAudioQueue(&audioQueue);
        connect(audioRender, &QThread::finished, this, &KLVideoPlayer::onAudioRenderFinished);
        audioRender->open();
    }
    if (renderThread == nullptr) {
        renderThread = new KLVideoRenderThread;
        renderThread->setVideQueue(&videoQueue);
        renderThread->setAudioRender(audioRender);
        connect(renderThread, &QThread::finished, this, &KLVideoPlayer::onVideoRenderThreadFinished);
        if (view != nullptr)
            connect(renderThread, &KLVideoRenderThread::onVideoFrame, view, &KLVideoRender::onFrame);
        renderThread->open();
    }
    // A sound output made anew (the last one ended) becomes the clock of the running pacing thread too.
    renderThread->setAudioRender(audioRender);
    restartPending = false;
    // The last demuxer has ended: what it pushed after the stop emptied the queues belongs to the old file.
    videoQueue.empty();
    audioQueue.empty();
    demuxer = new KLVideoDemuxer;
    demuxer->setVideoFrameQueue(&videoQueue);
    demuxer->setAudioFrameQueue(&audioQueue);
    connect(demuxer, &KLVideoDemuxer::onVideoFirstFrame, this, &KLVideoPlayer::onVideoFirstFrame);
    connect(demuxer, &QThread::finished, this, &KLVideoPlayer::onVideoDemuxerFinished);
    // Runs on the demuxer's thread at every opening, before the pass's first picture is queued. It holds
    // the outputs' pause switches by value: the outputs themselves may be ended and deleted meanwhile.
    connect(
        demuxer, &KLVideoDemuxer::onVideoOpened, demuxer,
        [sound = audioRender->pauseSwitch(), pictures = renderThread->pauseSwitch()] {
            sound->set(true);
            pictures->set(true);
        },
        Qt::DirectConnection);
    demuxer->open(path);
}

void KLVideoPlayer::pause(bool paused)
{
    if (audioRender != nullptr)
        audioRender->pause(paused);
    if (renderThread != nullptr)
        renderThread->pause(paused);
}

void KLVideoPlayer::stop()
{
    pause(true);
    videoQueue.empty();
    audioQueue.empty();
    if (demuxer != nullptr)
        demuxer->close();
}

void KLVideoPlayer::release()
{
    restartPending = false;
    if (renderThread != nullptr)
        renderThread->close();
    if (audioRender != nullptr)
        audioRender->close();
    if (demuxer != nullptr)
        demuxer->close();
}

void KLVideoPlayer::onAudioRenderFinished()
{
    if (audioRender == nullptr || sender() != audioRender)
        return;
    if (renderThread != nullptr)
        renderThread->setAudioRender(nullptr);
    // Whatever ended it, nothing takes sound any more.
    audioQueue.close();
    // Deleted later, maybe after this player: it must not reach the queue then.
    audioRender->setAudioQueue(nullptr);
    audioRender->deleteLater();
    audioRender = nullptr;
}

void KLVideoPlayer::onVideoRenderThreadFinished()
{
    if (renderThread == nullptr || sender() != renderThread)
        return;
    renderThread->setVideQueue(nullptr);
    renderThread->setAudioRender(nullptr);
    renderThread->deleteLater();
    renderThread = nullptr;
}

void KLVideoPlayer::onVideoDemuxerFinished()
{
    if (demuxer == nullptr || sender() != demuxer)
        return;
    demuxer->setVideoFrameQueue(nullptr);
    demuxer->setAudioFrameQueue(nullptr);
    demuxer->deleteLater();
    demuxer = nullptr;
    if (restartPending)
        play(path);
}
