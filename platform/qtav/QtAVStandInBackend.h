#pragma once

#include "QtAV/QtAVExport.h"

#include <QObject>
#include <QString>

class QAbstractVideoSurface;

// What an AVPlayer drives: one media pipeline. The library's own back end decodes with Qt Multimedia;
// tests install another through QtAVStandInSeam. Each player owns its back end and uses it from the
// main thread only; a back end reports on the main thread, and may report inside the call that caused
// the report (the player delivers its own signals later in any case).
class QTAV_EXPORT QtAVStandInBackend : public QObject
{
    Q_OBJECT

public:
    explicit QtAVStandInBackend(QObject* parent = nullptr);
    ~QtAVStandInBackend() override;

    // The file (a local path or a URL text) the next start() opens; opens nothing yet.
    virtual void setSource(const QString& source) = 0;
    // The open file behind descriptor as the next start()'s source, in place of a path; the back end
    // keeps a duplicate of the descriptor (the caller's may be closed) and reads through it, never by
    // name. name is the file's name, for reports. A descriptor below 0 makes the next start() fail.
    virtual void setSourceFile(int descriptor, const QString& name) = 0;
    // Opens the source and plays it from its start; reports opened() once frames flow, or failed().
    virtual void start() = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void stop() = 0;
    virtual void seek(qint64 positionMs) = 0;
    // 0.0 .. 1.0, already clamped by the player.
    virtual void setVolume(qreal volume) = 0;
    virtual qint64 position() const = 0;
    virtual qint64 duration() const = 0;
    // Where pictures go (not owned; null for none). The player sets null before the surface dies.
    virtual void setVideoSurface(QAbstractVideoSurface* surface) = 0;

signals:
    void opened();
    // The file played to its end.
    void finished();
    void failed(const QString& reason);
    void positionChanged(qint64 positionMs);
    void durationChanged(qint64 durationMs);
};
