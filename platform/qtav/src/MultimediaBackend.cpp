#include "MultimediaBackend.h"

#include "ForwardingSurface.h"
#include "QtAVLog.h"

#include "QtAVStandInSeam.h"

#include <QAbstractVideoSurface>
#include <QFileInfo>
#include <QMediaContent>

#include <fcntl.h>
#include <unistd.h>

MultimediaBackend::MultimediaBackend(QObject* parent)
    : QtAVStandInBackend(parent), m_player(new QMediaPlayer(this, QMediaPlayer::VideoSurface)),
      m_surface(new ForwardingSurface(this))
{
    m_player->setVideoOutput(m_surface);
    m_openWatch.setSingleShot(true);
    connect(&m_openWatch, &QTimer::timeout, this, &MultimediaBackend::onOpenTimeout);
    // Often enough for a progress bar and for callers that wait for the first few hundred ms.
    m_player->setNotifyInterval(100);
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &MultimediaBackend::onStatus);
    connect(m_player, qOverload<QMediaPlayer::Error>(&QMediaPlayer::error), this, &MultimediaBackend::onError);
    connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        if (m_running)
            emit positionChanged(ms);
    });
    connect(m_player, &QMediaPlayer::durationChanged, this, &MultimediaBackend::durationChanged);
}

MultimediaBackend::~MultimediaBackend()
{
    m_running = false;
    m_player->disconnect(this);
    m_player->stop();
    closeSourceFile();
}

QUrl MultimediaBackend::toUrl(const QString& source)
{
    const QUrl url(source, QUrl::StrictMode);
    // A one-letter scheme would be a drive letter; anything without a scheme is a path.
    if (url.isValid() && url.scheme().size() > 1)
        return url;
    return QUrl::fromLocalFile(QFileInfo(source).absoluteFilePath());
}

void MultimediaBackend::setSource(const QString& source)
{
    closeSourceFile();
    m_fromFile = false;
    m_source = source;
}

void MultimediaBackend::setSourceFile(int descriptor, const QString& name)
{
    closeSourceFile();
    m_fromFile = true;
    m_source = name;
    if (descriptor >= 0)
        m_sourceFile = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

void MultimediaBackend::closeSourceFile()
{
    if (m_sourceFile >= 0)
        ::close(m_sourceFile);
    m_sourceFile = -1;
}

QUrl MultimediaBackend::sourceUrl() const
{
    // GStreamer opens the file by a name; this one is bound to the open file itself, not to a place in
    // a folder where another file could be put.
    if (m_fromFile)
        return QUrl::fromLocalFile(QStringLiteral("/proc/self/fd/%1").arg(m_sourceFile));
    return toUrl(m_source);
}

void MultimediaBackend::start()
{
    const QUrl url = sourceUrl();
    m_running = true;
    m_openedReported = false;
    if (m_fromFile && m_sourceFile < 0) {
        fail(QStringLiteral("not an open file"));
        return;
    }
    // A local file that is gone fails at once rather than through the pipeline's own timing.
    if (url.isLocalFile() && !QFileInfo(url.toLocalFile()).isFile()) {
        fail(QStringLiteral("no such file"));
        return;
    }
    m_loads = 0;
    load(url);
}

void MultimediaBackend::load(const QUrl& url)
{
    ++m_loads;
    m_player->stop();
    // Loading the file anew each time restarts it from its start even when it is the same file.
    m_player->setMedia(QMediaContent());
    m_player->setMedia(QMediaContent(url));
    m_openWatch.start(QtAVStandInSeam::openTimeoutMs());
    m_player->play();
}

void MultimediaBackend::onOpenTimeout()
{
    if (!m_running || m_openedReported)
        return;
    if (m_loads < 2) {
        QTAV_DEBUG() << "no answer opening" << m_source << "; loading it once more";
        const bool paused = m_player->state() == QMediaPlayer::PausedState;
        load(sourceUrl());
        if (paused)
            m_player->pause();
        return;
    }
    fail(QStringLiteral("no answer opening the file"));
}

void MultimediaBackend::setPaused(bool paused)
{
    if (!m_running)
        return;
    if (paused)
        m_player->pause();
    else
        m_player->play();
}

void MultimediaBackend::stop()
{
    m_running = false;
    m_openWatch.stop();
    m_player->stop();
}

void MultimediaBackend::seek(qint64 positionMs)
{
    m_player->setPosition(positionMs);
}

void MultimediaBackend::setVolume(qreal volume)
{
    m_player->setVolume(qRound(volume * 100));
}

qint64 MultimediaBackend::position() const
{
    return m_player->position();
}

qint64 MultimediaBackend::duration() const
{
    return m_player->duration();
}

void MultimediaBackend::setVideoSurface(QAbstractVideoSurface* surface)
{
    m_surface->setTarget(surface);
}

void MultimediaBackend::onStatus(QMediaPlayer::MediaStatus status)
{
    QTAV_DEBUG() << "media status" << status;
    if (!m_running)
        return;
    switch (status) {
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
        if (!m_openedReported) {
            m_openedReported = true;
            m_openWatch.stop();
            emit opened();
        }
        break;
    case QMediaPlayer::EndOfMedia:
        m_running = false;
        m_openWatch.stop();
        emit finished();
        break;
    case QMediaPlayer::InvalidMedia: fail(QStringLiteral("not playable media")); break;
    default: break;
    }
}

void MultimediaBackend::onError(QMediaPlayer::Error error)
{
    if (error == QMediaPlayer::NoError || !m_running)
        return;
    fail(m_player->errorString());
}

void MultimediaBackend::fail(const QString& reason)
{
    m_running = false;
    m_openWatch.stop();
    m_player->stop();
    emit failed(reason);
}
