#pragma once

#include "QtAVStandInBackend.h"

#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>

class ForwardingSurface;

// The real back end: Qt Multimedia's player (GStreamer underneath) rendering into the surface the
// player hands it. It reports opened() once the file has loaded and runs, finished() at its end and
// failed() for a file that cannot be opened or decoded, once per start(). A file that neither opens nor
// fails within QtAVStandInSeam::openTimeoutMs() is loaded once more, then reported failed.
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
    void onStatus(QMediaPlayer::MediaStatus status);
    void onError(QMediaPlayer::Error error);
    void fail(const QString& reason);
    void load(const QUrl& url);
    // What start() opens: the path or URL, or the open file through our own descriptor of it.
    QUrl sourceUrl() const;
    void closeSourceFile();
    void onOpenTimeout();

    QMediaPlayer* m_player;
    ForwardingSurface* m_surface;
    QString m_source;
    // Our duplicate of the descriptor an open file was given by, -1 for none; kept until the source
    // changes, so a reload reads that file again and never one that later took its number.
    int m_sourceFile = -1;
    bool m_fromFile = false;
    // Between start() and the run's end, failure or stop(): reports belong to this run.
    bool m_running = false;
    bool m_openedReported = false;
    // Loads of the current run so far; a run that does not open in time is loaded once more.
    int m_loads = 0;
    QTimer m_openWatch;
};
