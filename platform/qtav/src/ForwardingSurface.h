#pragma once

#include <QAbstractVideoSurface>
#include <QPointer>

// The surface a pipeline renders into for its whole life. It passes frames on to whichever surface is
// attached now, or drops them, so renderers can come, go or be destroyed during playback without the
// pipeline ever seeing its output change (which GStreamer answers with a stream error).
class ForwardingSurface : public QAbstractVideoSurface
{
    Q_OBJECT

public:
    explicit ForwardingSurface(QObject* parent = nullptr);
    ~ForwardingSurface() override;

    // Not owned; null drops frames.
    void setTarget(QAbstractVideoSurface* target);

    QList<QVideoFrame::PixelFormat>
    supportedPixelFormats(QAbstractVideoBuffer::HandleType type = QAbstractVideoBuffer::NoHandle) const override;
    bool start(const QVideoSurfaceFormat& format) override;
    void stop() override;
    bool present(const QVideoFrame& frame) override;

private:
    QPointer<QAbstractVideoSurface> m_target;
};
