#pragma once

#include "AVError.h"
#include "QtAV.h"
#include "QtAVExport.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QIODevice;
class QtAVStandInBackend;
class QtAVStandInSeam;

namespace QtAV {

class AudioOutput;
class VideoRenderer;

// Plays one media file (a local path or a web address) at a time, showing its pictures on one
// renderer. Main thread only.
//
// State: stopped, or started (playing or paused). isPlaying() is true while started, paused or not.
// State queries answer at once after a call; the signals are always delivered later, from the event
// loop, in the order of the changes (as from a player that decodes on threads of its own), never
// inside the call that caused them.
//
// A file that cannot be opened (missing, vanished, not media) leaves the picture black and reports
// error() and then stopped() without started(); the player never waits on it. A file that fails while it
// plays reports error() and then stopped() too. Without a sound output (no sound server, or one that
// refuses) a file plays its pictures without sound rather than failing.
class QTAV_EXPORT AVPlayer : public QObject
{
    Q_OBJECT

public:
    explicit AVPlayer(QObject* parent = nullptr);
    ~AVPlayer() override;

    // The renderer that shows this player's pictures (not owned; null detaches). A renderer shows one
    // player: attaching it here takes it from any other player.
    void setRenderer(VideoRenderer* renderer);

    // The file the next play() opens. Setting it neither opens nor plays anything and leaves a running
    // file playing.
    void setFile(const QString& path);
    // The open file the next play() reads, in place of a path: the player reads that very file (its
    // own duplicate of the descriptor, so the caller may close it once this returns), never what is
    // found under its name later. Only an open file (a QFileDevice with a descriptor) can be played;
    // anything else fails when played. file() is then the device's file name.
    void setIODevice(QIODevice* device);
    QString file() const;

    // The sound output; never null, owned by the player.
    AudioOutput* audio() const;

    void setMediaEndAction(MediaEndAction action);

    // Decoder names in order of preference. The decoders come from the platform's media framework; the
    // list is accepted for callers' sake and names the framework lacks are ignored.
    void setVideoDecoderPriority(const QStringList& names);

    bool isPlaying() const;
    bool isPaused() const;

    // Milliseconds. position() is 0 while stopped; duration() is the last length reported for the
    // file that plays or played last, 0 until known.
    qint64 position() const;
    qint64 duration() const;

public slots:
    // Opens the file and plays it from its start; a running file is stopped first (stopped() is
    // reported for it). Without a file nothing happens.
    void play();
    // setFile(path), then play().
    void play(const QString& path);
    // Pauses (true) or resumes (false) a started file; does nothing while stopped or already so.
    void pause(bool p = true);
    void togglePause();
    void stop();
    // Moves a started file to ms (clamped to 0..duration()); ignored while stopped.
    void seek(qint64 ms);
    // Moves a started file to a fraction of its length (clamped to 0..1); ignored while stopped, while
    // the length is unknown, or for a value that is not a number.
    void seek(qreal relative);

signals:
    void started();
    void stopped();
    void paused(bool p);
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    // The current file cannot be played, with why; stopped() follows.
    void error(const QtAV::AVError& e);

private:
    friend class AudioOutput;
    friend class VideoRenderer;
    friend class ::QtAVStandInSeam;

    void applyVolume(qreal volume);
    void rendererDestroyed(VideoRenderer* renderer);
    QtAVStandInBackend* backend() const;

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace QtAV
