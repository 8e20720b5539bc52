#include "MultimediaBackend.h"

#include "ForwardingSurface.h"
#include "PlayerVariables.h"
#include "QtAVLog.h"

#include "QtAVStandInSeam.h"

#include <QAbstractVideoSurface>
#include <QFileInfo>
#include <QMediaContent>
#include <QtGlobal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Qt's GStreamer player makes its playbin's sound output from the element this variable names, read when
// a player is made; unset, it is "autoaudiosink", which picks the machine's sound server or device.
constexpr char kAudioSinkVariable[] = "QT_GSTREAMER_PLAYBIN_AUDIOSINK";
// Takes the sound and renders it nowhere, at the pace of the pipeline's clock, so the pictures keep their
// time (GStreamer's "bad" plugins, gstreamer1.0-plugins-bad).
constexpr char kSilentSink[] = "fakeaudiosink";

// The sound output of players with sound: the machine's own choice, if it made one.
QByteArray& soundOutputSink()
{
    static QByteArray sink = "autoaudiosink";
    return sink;
}

// Run when the library is loaded, before any thread of the program or of GStreamer reads the
// environment: the variables are given their values here, and from then on only changed, never added
// or removed. glibc changes a value by swapping one pointer, while adding or removing a variable moves
// the environment array under every thread reading it. A value the user set is kept.
void fixPlayerVariables()
{
    const QByteArray configured = qgetenv(kAudioSinkVariable);
    if (!configured.isEmpty())
        soundOutputSink() = configured;
    qputenv(kAudioSinkVariable, soundOutputSink());
    fixWindowSinkVariables();
}
Q_CONSTRUCTOR_FUNCTION(fixPlayerVariables)

QMediaPlayer* makePlayer(QObject* parent, bool silent)
{
    if (!silent)
        return new QMediaPlayer(parent, QMediaPlayer::VideoSurface);
    qputenv(kAudioSinkVariable, kSilentSink);
    auto* player = new QMediaPlayer(parent, QMediaPlayer::VideoSurface);
    qputenv(kAudioSinkVariable, soundOutputSink());
    return player;
}

} // namespace

MultimediaBackend::MultimediaBackend(QObject* parent) : QtAVStandInBackend(parent)
{
    m_openWatch.setSingleShot(true);
    connect(&m_openWatch, &QTimer::timeout, this, &MultimediaBackend::onOpenTimeout);
    pipeline(Sound::Output);
}

MultimediaBackend::~MultimediaBackend()
{
    m_running = false;
    for (Pipeline* made : {&m_withSound, &m_silent}) {
        if (made->player == nullptr)
            continue;
        made->player->disconnect(this);
        made->player->stop();
    }
    closeSourceFile();
}

MultimediaBackend::Pipeline& MultimediaBackend::pipeline(Sound sound)
{
    Pipeline& wanted = sound == Sound::Output ? m_withSound : m_silent;
    if (wanted.player != nullptr)
        return wanted;
    QMediaPlayer* player = makePlayer(this, sound == Sound::Silent);
    wanted.player = player;
    wanted.surface = new ForwardingSurface(this);
    player->setVideoOutput(wanted.surface);
    // Often enough for a progress bar and for callers that wait for the first few hundred ms.
    player->setNotifyInterval(100);
    player->setVolume(m_volumePercent);
    // Reports of the pipeline not in use (one left behind by a run that moved on) are dropped.
    connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [this, player](QMediaPlayer::MediaStatus status) { onStatus(player, status); });
    connect(player, qOverload<QMediaPlayer::Error>(&QMediaPlayer::error), this,
            [this, player](QMediaPlayer::Error error) { onError(player, error); });
    connect(player, &QMediaPlayer::positionChanged, this, [this, player](qint64 ms) {
        if (!m_running || player != this->player())
            return;
        // A run resumed without sound holds its place until its new load, sent back there, reports a
        // position there or past it: one from before the seek took effect (its start, or a report of a
        // sink not yet flushed) is not where the run is.
        if (m_resumeAt >= 0) {
            if (!m_resumeSent || ms < m_resumeAt)
                return;
            m_resumeAt = -1;
            m_resumeSent = false;
        }
        const qint64 failsAtMs = QtAVStandInSeam::soundOutputFailsAtMs();
        if (failsAtMs >= 0 && ms >= failsAtMs && m_current == &m_withSound && m_openedReported) {
            onRunFailed(QStringLiteral("sound output failed (test seam)"));
            return;
        }
        if (m_openedReported && m_loadOpened && QtAVStandInSeam::takeStreamErrorAt(ms)) {
            onRunFailed(QStringLiteral("stream error (test seam)"));
            return;
        }
        m_lastPosition = ms;
        emit positionChanged(ms);
    });
    connect(player, &QMediaPlayer::durationChanged, this, [this, player](qint64 ms) {
        if (player != this->player())
            return;
        // The new load of a run that opened clears its media first: the run's length stays.
        if (ms <= 0 && m_running && m_openedReported)
            return;
        m_lengthMs = ms;
        emit durationChanged(ms);
    });
    return wanted;
}

void MultimediaBackend::use(Sound sound)
{
    Pipeline* next = &pipeline(sound);
    if (next == m_current)
        return;
    m_current->player->stop();
    m_current->surface->setTarget(nullptr);
    m_current = next;
    m_current->surface->setTarget(m_target);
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
    m_paused = false;
    m_openedReported = false;
    m_resumeAt = -1;
    m_resumeSent = false;
    m_lastPosition = 0;
    m_lastResumeAt = 0;
    m_resumes = 0;
    m_lengthMs = 0;
    m_soundFailure.clear();
    // Every run tries the sound output first: a sound server may have come since the last one.
    use(Sound::Output);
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
    ++m_attempt;
    m_loadOpened = false;
    player()->stop();
    // Loading the file anew each time restarts it from its start even when it is the same file.
    player()->setMedia(QMediaContent());
    player()->setMedia(QMediaContent(url));
    m_openWatch.start(QtAVStandInSeam::openTimeoutMs());
    m_resumeSent = false;
    // A resumed run's load waits at its start until it is sent back to where the run was: played, it would
    // run on from its start meanwhile (far on, when the program sees it open late), and a report from
    // there could follow the seek back.
    if (m_resumeAt >= 0) {
        player()->pause();
        return;
    }
    player()->play();
    // A run paused while its file was opening stays paused in the new load.
    if (m_paused)
        player()->pause();
}

void MultimediaBackend::onOpenTimeout()
{
    if (!m_running || m_loadOpened)
        return;
    if (m_loads < 2) {
        QTAV_DEBUG() << "no answer opening" << m_source << "; loading it once more";
        load(sourceUrl());
        return;
    }
    fail(QStringLiteral("no answer opening the file"));
}

void MultimediaBackend::setPaused(bool paused)
{
    if (!m_running)
        return;
    m_paused = paused;
    // A resumed run waits paused until it is sent back to where it was, and plays on from there if it is
    // to.
    if (m_resumeAt >= 0 && !m_resumeSent)
        return;
    if (paused)
        player()->pause();
    else
        player()->play();
}

void MultimediaBackend::stop()
{
    m_running = false;
    m_openWatch.stop();
    player()->stop();
}

void MultimediaBackend::seek(qint64 positionMs)
{
    // While a resumed run is on its way back, the seek is where it goes on (its load is sent there at
    // once if it was already sent back), and its place is held until it is there.
    if (m_running && m_resumeAt >= 0) {
        m_resumeAt = m_lastPosition = positionMs;
        if (m_resumeSent)
            player()->setPosition(positionMs);
        return;
    }
    // The run is where it was sent from now on: a failure that comes before it reports a position there
    // goes on from there, not from where it was before.
    if (m_running)
        m_lastPosition = positionMs;
    player()->setPosition(positionMs);
}

void MultimediaBackend::setVolume(qreal volume)
{
    m_volumePercent = qRound(volume * 100);
    for (Pipeline* made : {&m_withSound, &m_silent}) {
        if (made->player != nullptr)
            made->player->setVolume(m_volumePercent);
    }
}

qint64 MultimediaBackend::position() const
{
    if (m_running && m_resumeAt >= 0)
        return m_resumeAt;
    return player()->position();
}

qint64 MultimediaBackend::duration() const
{
    return player()->duration();
}

void MultimediaBackend::setVideoSurface(QAbstractVideoSurface* surface)
{
    m_target = surface;
    m_current->surface->setTarget(surface);
}

void MultimediaBackend::onStatus(QMediaPlayer* from, QMediaPlayer::MediaStatus status)
{
    QTAV_DEBUG() << "media status" << status;
    if (!m_running || from != player())
        return;
    switch (status) {
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
        if (!m_loadOpened)
            onLoadOpened();
        break;
    case QMediaPlayer::EndOfMedia:
        m_running = false;
        m_openWatch.stop();
        emit finished();
        break;
    case QMediaPlayer::InvalidMedia: {
        // The error that says why follows this report; it is awaited, and this run fails without one.
        const quint64 attempt = m_attempt;
        QMetaObject::invokeMethod(
            this,
            [this, attempt] {
                if (m_running && attempt == m_attempt)
                    onRunFailed(QStringLiteral("not playable media"));
            },
            Qt::QueuedConnection);
        break;
    }
    default: break;
    }
}

void MultimediaBackend::onError(QMediaPlayer* from, QMediaPlayer::Error error)
{
    if (error == QMediaPlayer::NoError || !m_running || from != player())
        return;
    onRunFailed(from->errorString());
}

void MultimediaBackend::onLoadOpened()
{
    m_loadOpened = true;
    m_openWatch.stop();
    if (!m_soundFailure.isEmpty()) {
        QTAV_WARNING() << "no sound output (" << m_soundFailure << "):" << m_source << "plays without sound";
    }
    if (m_resumeAt >= 0) {
        const int delayMs = QtAVStandInSeam::resumeSeekDelayMs();
        if (delayMs > 0) {
            const quint64 attempt = m_attempt;
            QTimer::singleShot(delayMs, this, [this, attempt] {
                if (m_running && attempt == m_attempt && m_resumeAt >= 0 && !m_resumeSent)
                    sendBackToResume();
            });
        } else {
            sendBackToResume();
        }
    }
    if (!m_openedReported) {
        m_openedReported = true;
        emit opened();
    }
}

void MultimediaBackend::sendBackToResume()
{
    m_resumeSent = true;
    if (m_resumeAt > 0)
        player()->setPosition(m_resumeAt);
    if (!m_paused)
        player()->play();
}

void MultimediaBackend::onRunFailed(const QString& reason)
{
    // A run that failed within half a second of the length it told has shown its pictures: it ends as at
    // its end, on its last picture, rather than being loaded again to show its first one on the way there.
    if (m_openedReported && m_lengthMs > 0 && m_lastPosition >= m_lengthMs - 500) {
        QTAV_DEBUG() << "playing" << m_source << "failed at its end (" << reason << ")";
        m_running = false;
        m_openWatch.stop();
        player()->stop();
        emit finished();
        return;
    }
    if (m_current != &m_withSound) {
        // A stream error of a run that was playing on without sound, away from where it last went on (not
        // in the second after it; a seek back before it is away too): Qt's video sink fails a frame when its
        // bounded wait for the surface's thread to take it runs out while that thread is taking it, which a
        // stalled main thread on a loaded machine makes happen now and then. The run goes on from where it
        // was, a few times at most; a file that fails again near where it went on, or before it opened,
        // cannot be played.
        const bool nearLastGoingOn = m_lastPosition >= m_lastResumeAt && m_lastPosition < m_lastResumeAt + 1000;
        if (m_openedReported && m_loadOpened && m_resumes < kMaxResumes && !nearLastGoingOn) {
            ++m_resumes;
            m_resumeAt = m_lastResumeAt = m_lastPosition;
            QTAV_DEBUG() << "playing" << m_source << "without sound failed at" << m_resumeAt << "ms (" << reason
                         << "); going on from there";
            load(sourceUrl());
            return;
        }
        fail(reason);
        return;
    }
    // Whenever it comes (before the file opened, after it told its length, or later in the run).
    m_soundFailure = reason;
    if (m_openedReported) {
        m_resumeAt = m_lastResumeAt = m_lastPosition;
        QTAV_DEBUG() << "playing" << m_source << "failed at" << m_resumeAt << "ms (" << reason
                     << "); going on without sound";
    } else {
        QTAV_DEBUG() << "cannot open" << m_source << "(" << reason << "); trying it without sound";
    }
    use(Sound::Silent);
    load(sourceUrl());
}

void MultimediaBackend::fail(const QString& reason)
{
    m_running = false;
    m_openWatch.stop();
    player()->stop();
    emit failed(reason);
}
