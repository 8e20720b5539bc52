#pragma once

#include <QAbstractVideoSurface>
#include <QImage>
#include <QMutex>

#include <atomic>

// Receives decoded frames from the media pipeline and keeps the latest one as an image. present() may
// run on a pipeline thread; frameArrived() is delivered on the surface's own (main) thread, at most one
// pending at a time however fast frames come.
class FrameSurface : public QAbstractVideoSurface
{
    Q_OBJECT

public:
    explicit FrameSurface(QObject* parent = nullptr);
    ~FrameSurface() override;

    QList<QVideoFrame::PixelFormat>
    supportedPixelFormats(QAbstractVideoBuffer::HandleType type = QAbstractVideoBuffer::NoHandle) const override;
    bool present(const QVideoFrame& frame) override;

    QImage latest() const;
    void clear();

signals:
    void frameArrived();

private:
    mutable QMutex m_mutex;
    QImage m_latest;
    std::atomic<bool> m_notifyPending{false};
};
