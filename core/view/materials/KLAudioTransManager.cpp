/*
 * Keeps a list of video paths and at most one KLAudioTransThread worker, held through a guarded
 * pointer that clears itself when the worker is deleted. transAudio starts a worker for the first
 * queued path. The worker's complete or failed report removes that path and starts the next, so
 * append followed by start runs the whole list in order. cancel and the destructor disconnect the
 * worker before stopping it.
 */
#include "KLAudioTransManager.h"

#include "KLAudioTransThread.h"

KLAudioTransManager::KLAudioTransManager(QObject* parent) : QObject(parent) {}

KLAudioTransManager::~KLAudioTransManager()
{
    if (current) {
        KLAudioTransThread* worker = current.data();
        disconnectWorker(worker);
        // cancel ends ffmpeg early, so wait returns without sitting out the rest of the run.
        worker->cancel();
        worker->wait();
        // Its deferred deletion would need an event loop that may never run again.
        delete worker;
    }
}

void KLAudioTransManager::append(const QString& videoPath)
{
    // Duplicates are refused, so the indexOf removals below take out the only entry.
    if (!queue.contains(videoPath))
        queue.append(videoPath);
}

void KLAudioTransManager::start()
{
    transAudio();
}

void KLAudioTransManager::transAudio()
{
    // At most one worker at a time. The first path is read but not removed, so it stays queued
    // while it is extracted.
    if (current || queue.isEmpty())
        return;
    auto* worker = new KLAudioTransThread;
    current = worker;
    worker->setVideoPath(queue.first());
    connect(worker, &KLAudioTransThread::onTransCancel, this, &KLAudioTransManager::onTransCancel);
    connect(worker, &KLAudioTransThread::onTransComplete, this, &KLAudioTransManager::onTransVideoComplete);
    connect(worker, &KLAudioTransThread::onTransFailed, this, &KLAudioTransManager::onTransVideoFailed);
    connect(worker, &KLAudioTransThread::onTransSize, this, &KLAudioTransManager::onTransSize);
    worker->start(QThread::InheritPriority);
    // Announced after the start, with the MP3 path the worker derived.
    emit onTransingVideo(worker->getVideoPath(), worker->getAudioPath());
}

void KLAudioTransManager::disconnectWorker(KLAudioTransThread* worker)
{
    disconnect(worker, &KLAudioTransThread::onTransCancel, this, &KLAudioTransManager::onTransCancel);
    disconnect(worker, &KLAudioTransThread::onTransComplete, this, &KLAudioTransManager::onTransVideoComplete);
    disconnect(worker, &KLAudioTransThread::onTransFailed, this, &KLAudioTransManager::onTransVideoFailed);
    disconnect(worker, &KLAudioTransThread::onTransSize, this, &KLAudioTransManager::onTransSize);
}

void KLAudioTransManager::cancel()
{
    if (!current)
        return;
    KLAudioTransThread* worker = current.data();
    disconnectWorker(worker);
    worker->cancel();
    // The cancelled path stays first in the queue, so a later start() extracts it again.
    current = nullptr;
}

void KLAudioTransManager::onTransCancel()
{
    // Clears the slot only; the queue is left alone and no next video is started.
    current = nullptr;
}

void KLAudioTransManager::onTransVideoComplete(QString videoPath, QString audioPath)
{
    // The next worker starts before onTransComplete is emitted, so listeners already see it
    // running and the finished path gone.
    current = nullptr;
    const int index = queue.indexOf(videoPath);
    if (index >= 0)
        queue.removeAt(index);
    transAudio();
    emit onTransComplete(videoPath, audioPath);
}

void KLAudioTransManager::onTransVideoFailed(QString videoPath, QString audioPath)
{
    current = nullptr;
    // Emitted before the removal, so listeners still find the failed path queued and no worker
    // running.
    emit onTransFailed(videoPath, audioPath);
    const int index = queue.indexOf(videoPath);
    if (index >= 0)
        queue.removeAt(index);
    transAudio();
}
