#include "QTAVFrameManager.h"

#include "QTAVFrameCapture.h"

#include <QFileInfo>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

QTAVFrameManager* QTAVFrameManager::instance()
{
    static QTAVFrameManager manager;
    return &manager;
}

QTAVFrameManager::QTAVFrameManager()
{
    avformat_network_init();
    // FFmpeg's log is process-wide; posters of broken files would otherwise fill the console.
    av_log_set_level(AV_LOG_QUIET);
}

QTAVFrameManager::~QTAVFrameManager()
{
    // At process end no event loop deletes the capture threads any more: stop and reap them here,
    // so none keeps decoding into a receiver that is gone.
    for (const QPointer<QTAVFrameCapture>& thread : qAsConst(threads)) {
        if (thread) {
            thread->requestInterruption();
            thread->wait();
            delete thread.data();
        }
    }
    avformat_network_deinit();
}

QString QTAVFrameManager::posterPath(const QString& videoPath)
{
    const QFileInfo info(videoPath);
    return info.absolutePath() + QLatin1Char('/') + info.baseName() + QStringLiteral(".png");
}

void QTAVFrameManager::captureFrame(const QString& path)
{
    const auto cached = frames.constFind(path);
    if (cached != frames.constEnd()) {
        const QString savePath = cached.value(); // a receiver may clear the cache
        emit onCaptureFrame(path, savePath);
        return;
    }
    queue.append(path);
    startCapture();
}

void QTAVFrameManager::clear()
{
    frames.clear();
}

void QTAVFrameManager::startCapture()
{
    // A receiver of onCaptureFrame may ask again from inside the signal and start a capture itself.
    while (!capture && !queue.isEmpty()) {
        const QString path = queue.takeFirst();
        const QString savePath = posterPath(path);
        if (QFileInfo(savePath).isFile()) {
            frames.insert(path, savePath);
            emit onCaptureFrame(path, savePath);
            continue;
        }

        threads.removeAll(nullptr);
        auto* thread = new QTAVFrameCapture;
        capture = thread;
        threads.append(thread);
        const quint64 serial = ++captureSerial;
        thread->setPath(path);
        thread->setSavePath(savePath);
        connect(thread, &QTAVFrameCapture::onQImageCaptured, this, &QTAVFrameManager::onQImageCaptured);
        // Every capture reports its end, with or without a poster, so a video that yields none does not
        // hold up the ones behind it.
        connect(
            thread, &QTAVFrameCapture::onCaptureFinished, this, [this, serial] { onCaptureEnded(serial); },
            Qt::QueuedConnection);
        thread->start(QThread::InheritPriority);
    }
}

void QTAVFrameManager::onQImageCaptured(QString path, QString savePath)
{
    frames.insert(path, savePath);
    capture = nullptr;
    emit onCaptureFrame(path, savePath);
    startCapture();
}

void QTAVFrameManager::onCaptureEnded(quint64 serial)
{
    // The end of a capture that already reported its poster, when a newer one runs, changes nothing.
    if (!capture || serial != captureSerial) {
        return;
    }
    capture = nullptr;
    startCapture();
}
