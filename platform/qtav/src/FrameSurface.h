#pragma once

#include <QAbstractVideoSurface>
#include <QImage>
#include <QMutex>
#include <QVideoFrame>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class QThread;

// Receives decoded frames from the media pipeline and keeps the latest one as an image. present() is
// called on the surface's own (main) thread; frameArrived() is delivered there too, once a new image is
// ready, at most one pending at a time however fast frames come.
//
// present() only keeps the frame (a shared handle on the pipeline's buffer, not a copy) and returns: Qt's
// GStreamer sink waits at most 300 ms for the surface's thread to take each frame, and fails the pipeline
// with a stream error when that wait ends while present() still runs. A large frame turned into an image
// on a busy machine takes that long, so the images are made on a converter thread of the surface's own,
// from the latest frame presented (frames it did not reach are dropped). Neither present() nor latest()
// waits for the converter, so the main thread is never held up by a frame.
class FrameSurface : public QAbstractVideoSurface
{
    Q_OBJECT

public:
    explicit FrameSurface(QObject* parent = nullptr);
    // Stops and waits for the converter first.
    ~FrameSurface() override;

    QList<QVideoFrame::PixelFormat>
    supportedPixelFormats(QAbstractVideoBuffer::HandleType type = QAbstractVideoBuffer::NoHandle) const override;
    bool present(const QVideoFrame& frame) override;

    // The image of the latest frame converted; null when none, or since clear(). Any thread.
    QImage latest() const;
    // Drops the image and any frame not converted yet: latest() is null until a frame presented after
    // this call is converted.
    void clear();
    // Makes the image of the last frame presented before it returns: waits for the converter's current
    // frame and converts the one after it, if any, on the calling thread. For the end of a run, when no
    // pipeline waits for present(); surface's thread only.
    void settle();

signals:
    void frameArrived();

private:
    // The converter thread's loop, until the surface goes.
    void convertFrames();
    // Takes the pending frame and makes its image the latest, unless a clear() came meanwhile. Called and
    // returns with m_mutex held by lock.
    void convertPending(QMutexLocker* lock);
    void notifyArrived();

    mutable QMutex m_mutex;
    QWaitCondition m_wake;
    // The latest frame presented and not yet taken by the converter; invalid for none.
    QVideoFrame m_pending;
    QImage m_latest;
    // A frame is being converted (by the converter or by settle()).
    bool m_converting = false;
    QWaitCondition m_converted;
    // Counts clear() calls, so a conversion that a clear() overtook is dropped.
    quint64 m_generation = 0;
    bool m_quit = false;
    std::atomic<bool> m_notifyPending{false};
    std::unique_ptr<QThread> m_converter;
};
