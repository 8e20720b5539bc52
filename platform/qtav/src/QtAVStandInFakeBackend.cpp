/*
 * A scripted player back end for tests. Each command is appended as text to a call log, and the
 * source, position and volume it was given are kept. Signals go out only from the report methods
 * or from start: start fails when the source equals the failing one, otherwise it emits opened
 * only while open-on-start is set. reportFrame hands frames to whatever surface setVideoSurface
 * last gave it, restarting that surface when the frame size changes.
 */
#include "QtAVStandInFakeBackend.h"

#include "FrameSurface.h"

#include <QAbstractVideoSurface>
#include <QVideoFrame>
#include <QVideoSurfaceFormat>

#include <sys/stat.h>

QtAVStandInFakeBackend::QtAVStandInFakeBackend(QObject* parent) : QtAVStandInBackend(parent) {}

QtAVStandInFakeBackend::~QtAVStandInFakeBackend() = default;

void QtAVStandInFakeBackend::reportOpened()
{
    emit opened();
}

void QtAVStandInFakeBackend::reportDuration(qint64 durationMs)
{
    m_duration = durationMs;
    emit durationChanged(durationMs);
}

void QtAVStandInFakeBackend::reportPosition(qint64 positionMs)
{
    m_position = positionMs;
    emit positionChanged(positionMs);
}

void QtAVStandInFakeBackend::reportFrame(const QImage& frame)
{
    if (!m_surface || frame.isNull())
        return;
    // Converting every frame to RGB32 makes the surface format depend on the frame's size alone.
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
    const QVideoSurfaceFormat format(rgb.size(), QVideoFrame::Format_RGB32);
    // A new size needs the surface stopped and started with the new format; if start refuses, this
    // frame is dropped and the next one tries again.
    if (m_surface->surfaceFormat() != format) {
        if (m_surface->isActive())
            m_surface->stop();
        if (!m_surface->start(format))
            return;
    }
    m_surface->present(QVideoFrame(rgb));
    // A renderer's surface makes images on a thread of its own; a test's step shows its frame at once.
    if (auto* renderer = qobject_cast<FrameSurface*>(m_surface.data()))
        renderer->settle();
}

void QtAVStandInFakeBackend::reportFinished()
{
    emit finished();
}

void QtAVStandInFakeBackend::reportFailure(const QString& reason)
{
    emit failed(reason);
}

void QtAVStandInFakeBackend::setSource(const QString& source)
{
    // Both source kinds log as setFile(...), so the log alone doesn't tell a path from an open
    // file; m_openFile does.
    m_calls << QStringLiteral("setFile(%1)").arg(source);
    m_source = source;
    m_openFile = false;
    // A path carries no file identity, so device and inode are reset to 0.
    m_sourceDevice = m_sourceInode = 0;
}

void QtAVStandInFakeBackend::setSourceFile(int descriptor, const QString& name)
{
    m_calls << QStringLiteral("setFile(%1)").arg(name);
    m_source = name;
    m_openFile = true;
    struct stat status;
    // The identity comes from the descriptor, not the name; a negative descriptor or a failing
    // fstat leaves both at 0.
    const bool known = descriptor >= 0 && ::fstat(descriptor, &status) == 0;
    m_sourceDevice = known ? quint64(status.st_dev) : 0;
    m_sourceInode = known ? quint64(status.st_ino) : 0;
}

void QtAVStandInFakeBackend::start()
{
    m_calls << QStringLiteral("play()");
    // Each start plays from 0; the failing-source check comes before opening, and with neither
    // nothing is emitted.
    m_position = 0;
    if (!m_failing.isEmpty() && m_source == m_failing)
        emit failed(QStringLiteral("cannot open %1").arg(m_source));
    else if (m_openOnStart)
        emit opened();
}

void QtAVStandInFakeBackend::setPaused(bool paused)
{
    m_calls << (paused ? QStringLiteral("pause(true)") : QStringLiteral("pause(false)"));
}

void QtAVStandInFakeBackend::stop()
{
    m_calls << QStringLiteral("stop()");
    m_position = 0;
}

void QtAVStandInFakeBackend::seek(qint64 positionMs)
{
    m_calls << QStringLiteral("seek(%1)").arg(positionMs);
    // A seek reports its target as the new position at once.
    reportPosition(positionMs);
}

void QtAVStandInFakeBackend::setVolume(qreal volume)
{
    m_calls << QStringLiteral("setVolume(%1)").arg(volume);
    m_volume = volume;
}

void QtAVStandInFakeBackend::setVideoSurface(QAbstractVideoSurface* surface)
{
    // Only a different surface (or null) stops the old one; handing the same surface again leaves
    // it running.
    if (m_surface && m_surface != surface && m_surface->isActive())
        m_surface->stop();
    m_surface = surface;
}
