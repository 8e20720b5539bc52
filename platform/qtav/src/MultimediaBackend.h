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
// Sound: each start() plays through the machine's sound output. A pipeline whose sound output cannot
// open (no sound server, or one that refuses) fails as a whole, pictures and all, so a run that fails
// before it opened is loaded once more into a pipeline that renders its sound nowhere, in time with the
// clock; only when that fails too is the file reported failed.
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
    // The current run's pipeline failed: with sound and before it opened, the run is tried once more
    // without sound; otherwise the run fails with reason.
    void onRunFailed(const QString& reason);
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
