#include "QtAV/AVPlayer.h"

#include "QtAVLog.h"

#include "QtAV/AudioOutput.h"
#include "QtAV/VideoRenderer.h"
#include "QtAVStandInBackend.h"
#include "QtAVStandInSeam.h"

#include <QFileDevice>
#include <QMetaObject>

#include <cmath>
#include <functional>

namespace QtAV {

class AVPlayer::Private
{
public:
    enum class State
    {
        Stopped,
        Playing,
        Paused
    };

    explicit Private(AVPlayer* player) : q(player), audio(new AudioOutput(player)) {}
    ~Private() { delete audio; }

    // Every signal leaves through here: later, from the event loop, in the order the changes happened.
    // Dropped with the player when it is destroyed first.
    void post(std::function<void()> emitter) { QMetaObject::invokeMethod(q, std::move(emitter), Qt::QueuedConnection); }

    // Ends the current run; the picture is cleared unless keepPicture.
    void endRun(bool keepPicture)
    {
        state = State::Stopped;
        opened = false;
        if (renderer) {
            // The picture kept is the last one presented, shown by the time stopped() arrives.
            if (keepPicture)
                renderer->settleDisplay();
            else
                renderer->clearDisplay();
        }
        post([p = q] { emit p->stopped(); });
    }

    AVPlayer* q;
    AudioOutput* audio;
    std::unique_ptr<QtAVStandInBackend> backend;
    VideoRenderer* renderer = nullptr;
    QString file;
    // The source is an open file given by setIODevice (a play() without a name still reads it).
    bool fromDevice = false;
    MediaEndAction endAction = MediaEndAction_Default;
    State state = State::Stopped;
    // The back end reported that the current run's file is open and playing.
    bool opened = false;
};

AVPlayer::AVPlayer(QObject* parent) : QObject(parent), d(new Private(this))
{
    qRegisterMetaType<QtAV::AVError>();
    d->backend.reset(QtAVStandInSeam::createBackend());
    QtAVStandInBackend* backend = d->backend.get();

    connect(backend, &QtAVStandInBackend::opened, this, [this] {
        if (d->state == Private::State::Stopped || d->opened)
            return;
        d->opened = true;
        d->post([p = this] { emit p->started(); });
        // A pause asked for while the file was still opening is reported after the start.
        if (d->state == Private::State::Paused)
            d->post([p = this] { emit p->paused(true); });
    });
    connect(backend, &QtAVStandInBackend::finished, this, [this] {
        if (d->state == Private::State::Stopped)
            return;
        QTAV_DEBUG() << "end of" << d->file;
        d->endRun(d->endAction & MediaEndAction_KeepDisplay);
    });
    connect(backend, &QtAVStandInBackend::failed, this, [this](const QString& reason) {
        if (d->state == Private::State::Stopped)
            return;
        QTAV_WARNING() << "cannot play" << d->file << ":" << reason;
        const AVError failure(d->opened ? AVError::ReadError : AVError::OpenError, reason);
        d->post([p = this, failure] { emit p->error(failure); });
        d->endRun(false);
    });
    connect(backend, &QtAVStandInBackend::positionChanged, this, [this](qint64 ms) {
        if (d->state == Private::State::Stopped || !d->opened)
            return;
        d->post([p = this, ms] { emit p->positionChanged(ms); });
    });
    connect(backend, &QtAVStandInBackend::durationChanged, this,
            [this](qint64 ms) { d->post([p = this, ms] { emit p->durationChanged(ms); }); });

    d->backend->setVolume(d->audio->volume());
}

AVPlayer::~AVPlayer()
{
    // The back end goes first: it may still hold the renderer's surface.
    d->backend->disconnect(this);
    d->backend->setVideoSurface(nullptr);
    d->backend.reset();
    if (d->renderer)
        d->renderer->m_player = nullptr;
}

void AVPlayer::setRenderer(VideoRenderer* renderer)
{
    if (renderer == d->renderer)
        return;
    if (d->renderer) {
        d->backend->setVideoSurface(nullptr);
        d->renderer->m_player = nullptr;
        d->renderer = nullptr;
    }
    if (!renderer)
        return;
    if (renderer->m_player)
        renderer->m_player->setRenderer(nullptr);
    renderer->m_player = this;
    d->renderer = renderer;
    d->backend->setVideoSurface(renderer->videoSurface());
}

void AVPlayer::setFile(const QString& path)
{
    d->file = path;
    d->fromDevice = false;
    d->backend->setSource(path);
}

void AVPlayer::setIODevice(QIODevice* device)
{
    auto* file = qobject_cast<QFileDevice*>(device);
    const int descriptor = file != nullptr && file->isOpen() ? file->handle() : -1;
    if (descriptor < 0) {
        QTAV_DEBUG() << "not an open file; it will not play:" << (file != nullptr ? file->fileName() : QString());
    }
    d->file = file != nullptr ? file->fileName() : QString();
    d->fromDevice = true;
    d->backend->setSourceFile(descriptor, d->file);
}

QString AVPlayer::file() const
{
    return d->file;
}

AudioOutput* AVPlayer::audio() const
{
    return d->audio;
}

void AVPlayer::setMediaEndAction(MediaEndAction action)
{
    d->endAction = action;
}

void AVPlayer::setVideoDecoderPriority(const QStringList& names)
{
    // The media framework picks its decoders itself (libav's among them); the wish is only noted.
    QTAV_DEBUG() << "decoder priority" << names << "left to the media framework";
}

bool AVPlayer::isPlaying() const
{
    return d->state != Private::State::Stopped;
}

bool AVPlayer::isPaused() const
{
    return d->state == Private::State::Paused;
}

qint64 AVPlayer::position() const
{
    return d->state == Private::State::Stopped ? 0 : d->backend->position();
}

qint64 AVPlayer::duration() const
{
    return d->backend->duration();
}

void AVPlayer::play()
{
    if (d->file.isEmpty() && !d->fromDevice) {
        QTAV_DEBUG() << "play without a file";
        return;
    }
    if (d->state != Private::State::Stopped) {
        d->backend->stop();
        d->endRun(false);
    }
    d->state = Private::State::Playing;
    d->opened = false;
    // The back end may answer inside start(), so the state is set first.
    d->backend->start();
}

void AVPlayer::play(const QString& path)
{
    setFile(path);
    play();
}

void AVPlayer::pause(bool p)
{
    const Private::State wanted = p ? Private::State::Paused : Private::State::Playing;
    if (d->state == Private::State::Stopped || d->state == wanted)
        return;
    d->state = wanted;
    d->backend->setPaused(p);
    if (d->opened)
        d->post([q = this, p] { emit q->paused(p); });
}

void AVPlayer::togglePause()
{
    pause(!isPaused());
}

void AVPlayer::stop()
{
    if (d->state == Private::State::Stopped)
        return;
    d->backend->stop();
    d->endRun(false);
}

void AVPlayer::seek(qint64 ms)
{
    if (d->state == Private::State::Stopped)
        return;
    ms = qMax<qint64>(0, ms);
    const qint64 length = d->backend->duration();
    if (length > 0)
        ms = qMin(ms, length);
    d->backend->seek(ms);
}

void AVPlayer::seek(qreal relative)
{
    const qint64 length = d->backend->duration();
    if (d->state == Private::State::Stopped || length <= 0 || !std::isfinite(relative))
        return;
    seek(qint64(std::llround(qBound<qreal>(0.0, relative, 1.0) * qreal(length))));
}

void AVPlayer::applyVolume(qreal volume)
{
    d->backend->setVolume(volume);
}

void AVPlayer::rendererDestroyed(VideoRenderer* renderer)
{
    if (renderer != d->renderer)
        return;
    d->backend->setVideoSurface(nullptr);
    d->renderer = nullptr;
}

QtAVStandInBackend* AVPlayer::backend() const
{
    return d->backend.get();
}

} // namespace QtAV
