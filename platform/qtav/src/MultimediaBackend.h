#pragma once

#include "QtAVStandInBackend.h"

#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class ForwardingSurface;

// The real back end: Qt Multimedia's player (GStreamer underneath) rendering into the surface the
// player hands it. It reports opened() once the file has loaded and runs, finished() at its end and
// failed() for a file that cannot be opened or decoded, once per start(). A file that neither opens nor
// fails within QtAVStandInSeam::openTimeoutMs() is loaded once more, then reported failed.
//
// Sound: each start() plays through the machine's sound output. A pipeline whose sound output fails
// (no sound server, one that refuses, or one that goes away) fails as a whole, pictures and all, and
// may do so before the file opened, after it told its length or later in the run. So the first failure
// of a run with sound loads the file once more into a pipeline that renders its sound nowhere, in time
// with the clock, and resumes it at the position reached (paused if it was), without a second
// opened(). The new load waits paused at its start until it is sent there, and the run's position
// stays where it was until the load reports a position there or past it: the positions told never go
// back through the new load's own on its way there. A run without sound that fails away from where it
// last went on (not in the second after it) is loaded again where it was, in the same way, a few times
// at most (never a loop); otherwise the file is reported failed. Where it was is where a seek sent it,
// even before it reported a position there. A run that fails in the last half second of the length it
// told ends as at its end.
class MultimediaBackend : public QtAVStandInBackend
{
    Q_OBJECT

public:
    explicit MultimediaBackend(QObject* parent = nullptr);
    ~MultimediaBackend() override;

    void setSource(const QString& source) override;
    void setSourceFile(int descriptor, const QString& name) override;
    void start() override;
    void setPaused(bool paused) override;
    void stop() override;
    void seek(qint64 positionMs) override;
    void setVolume(qreal volume) override;
    qint64 position() const override;
    qint64 duration() const override;
    void setVideoSurface(QAbstractVideoSurface* surface) override;

    // A local path or a URL text as a URL; local paths made absolute.
    static QUrl toUrl(const QString& source);

private:
    enum class Sound
    {
        Output,
        Silent
    };
    // One Qt Multimedia player with the surface it renders into for its whole life.
    struct Pipeline
    {
        QMediaPlayer* player = nullptr;
        ForwardingSurface* surface = nullptr;
    };

    Pipeline& pipeline(Sound sound);
    void use(Sound sound);
    QMediaPlayer* player() const { return m_current->player; }

    void onStatus(QMediaPlayer* from, QMediaPlayer::MediaStatus status);
    void onError(QMediaPlayer* from, QMediaPlayer::Error error);
    // The current run's pipeline failed: the first time, with sound, the run goes on without sound from
    // where it was; otherwise the run fails with reason.
    void onRunFailed(const QString& reason);
    // The current load has opened: the run is reported opened once, and a resumed run seeks back to
    // where it was.
    void onLoadOpened();
    // Sends the opened load of a resumed run, waiting paused at its start, to where the run goes on, and
    // plays it unless the run is paused.
    void sendBackToResume();
    void fail(const QString& reason);
    void load(const QUrl& url);
    // What start() opens: the path or URL, or the open file through our own descriptor of it.
    QUrl sourceUrl() const;
    void closeSourceFile();
    void onOpenTimeout();

    Pipeline m_withSound;
    // Made the first time a run needs it.
    Pipeline m_silent;
    Pipeline* m_current = &m_withSound;
    QPointer<QAbstractVideoSurface> m_target;
    int m_volumePercent = 100;
    QString m_source;
    // Our duplicate of the descriptor an open file was given by, -1 for none; kept until the source
    // changes, so a reload reads that file again and never one that later took its number.
    int m_sourceFile = -1;
    bool m_fromFile = false;
    // Between start() and the run's end, failure or stop(): reports belong to this run.
    bool m_running = false;
    bool m_openedReported = false;
    // The current load (the first, a retry, or the one without sound) has opened.
    bool m_loadOpened = false;
    // Where a run that lost its sound output goes on, until its load without sound, sent there, reports a
    // position there or past it; -1 for none. The run's position stays there meanwhile.
    qint64 m_resumeAt = -1;
    // The current load of a resumed run has been sent to m_resumeAt (it waits at its start before).
    bool m_resumeSent = false;
    // The last position the current run reported, or was sent to by a seek since.
    qint64 m_lastPosition = 0;
    // Where the current run last went on from after a failure (0 for its start), and how often it did so
    // without sound.
    qint64 m_lastResumeAt = 0;
    int m_resumes = 0;
    static constexpr int kMaxResumes = 5;
    // The length the current run told, 0 while unknown.
    qint64 m_lengthMs = 0;
    // The current run was paused by a call (and not resumed since).
    bool m_paused = false;
    // Loads of the current run so far; a run that does not open in time is loaded once more.
    int m_loads = 0;
    // Counts every load, so a late report of an earlier one is known.
    quint64 m_attempt = 0;
    // Why the current run failed with sound, while it is tried without.
    QString m_soundFailure;
    QTimer m_openWatch;
};
