#pragma once

#include "QtAVStandInBackend.h"

#include <QImage>
#include <QPointer>
#include <QStringList>

// A back end that decodes nothing: it records what the player asks of it and lets a test report what
// a pipeline would (opened, length, position, frames, end, failure). Installed for every new player by
// QtAVStandInSeam::useFakeBackend(). Main thread only.
class QTAV_EXPORT QtAVStandInFakeBackend : public QtAVStandInBackend
{
    Q_OBJECT

public:
    explicit QtAVStandInFakeBackend(QObject* parent = nullptr);
    ~QtAVStandInFakeBackend() override;

    // Calls in order, named after the player's own calls: "setFile(<path>)" (also for an open file
    // given by setIODevice, with its name; sourceIsOpenFile() tells them apart), "play()",
    // "pause(true)", "pause(false)", "stop()", "seek(<ms>)", "setVolume(<0..1>)".
    QStringList calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }

    // Whether start() reports opened() at once (true by default); off, the test calls reportOpened().
    void setOpenOnStart(bool on) { m_openOnStart = on; }
    // A source whose start() reports failed() instead, as a missing or corrupt file would.
    void setFailingSource(const QString& source) { m_failing = source; }

    void reportOpened();
    void reportDuration(qint64 durationMs);
    // Sets position() and reports it.
    void reportPosition(qint64 positionMs);
    // Presents one picture to the attached surface, as a decoder would; a renderer shows it from its next
    // paint on.
    void reportFrame(const QImage& frame);
    void reportFinished();
    void reportFailure(const QString& reason);

    QString source() const { return m_source; }
    // Whether the source is an open file (setSourceFile), and which one: its device and inode numbers,
    // read from the descriptor when it was given; 0 and 0 otherwise.
    bool sourceIsOpenFile() const { return m_openFile; }
    quint64 sourceDevice() const { return m_sourceDevice; }
    quint64 sourceInode() const { return m_sourceInode; }
    qreal volume() const { return m_volume; }
    bool hasVideoSurface() const { return !m_surface.isNull(); }

    void setSource(const QString& source) override;
    void setSourceFile(int descriptor, const QString& name) override;
    void start() override;
    void setPaused(bool paused) override;
    void stop() override;
    void seek(qint64 positionMs) override;
    void setVolume(qreal volume) override;
    qint64 position() const override { return m_position; }
    qint64 duration() const override { return m_duration; }
    void setVideoSurface(QAbstractVideoSurface* surface) override;

private:
    QStringList m_calls;
    QString m_source;
    QString m_failing;
    bool m_openFile = false;
    quint64 m_sourceDevice = 0;
    quint64 m_sourceInode = 0;
    bool m_openOnStart = true;
    qint64 m_position = 0;
    qint64 m_duration = 0;
    qreal m_volume = 1.0;
    QPointer<QAbstractVideoSurface> m_surface;
};
