#include "KLWebVideoItem.h"

#include "KLMediaInput.h"
#include "KLPageMediaCheck.h"
#include "KLVideoManager.h"
#include "QTAVFrameManager.h"

#include "KLAgoraLiveManager.h"
#include "KLAppConfig.h"
#include "KLConfig.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>

#include <QDebug>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>

namespace {

const QString kCaptureFrameKey = QStringLiteral("captureFrame");

bool isTeacher()
{
    return KLAppConfig::instance()->getSelfInfo().role == 0;
}

// A companion file (poster, sound track) named after the record's video must lie in the package too: the
// package could carry it as a link to a file elsewhere.
bool companionInside(const KLWebDecoratorItemInfo& info, const QString& path)
{
    const QString dir = info.packageDir();
    return !dir.isEmpty() && path.startsWith(dir + QLatin1Char('/')) &&
           KLWebDecoratorItemInfo::isInsidePackage(dir, path.mid(dir.size()));
}

} // namespace

KLWebVideoItem::KLWebVideoItem(QWidget* parent) : KLWebItem(parent), videoBox(new QWidget(this))
{
    setCursor(Qt::PointingHandCursor);
    videoBox->setCursor(Qt::PointingHandCursor);
    videoBox->setContextMenuPolicy(Qt::NoContextMenu);
    videoLayout = new QVBoxLayout(videoBox);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    videoBox->hide();
    installEventFilter(this);
    videoBox->installEventFilter(this);
}

KLWebVideoItem::~KLWebVideoItem()
{
    // An item that lost the player to another one leaves it, and the mixing, alone.
    if (player != nullptr && ownsPlayer()) {
        disconnect(KLVideoManager::instance(), &KLVideoManager::ownerChanged, this, &KLWebVideoItem::onOwnerChanged);
        KLAgoraLiveManager::instance().stopAudioMixing();
        KLVideoManager::instance()->release(this);
    }
}

bool KLWebVideoItem::ownsPlayer() const
{
    return player != nullptr && KLVideoManager::instance()->isOwner(this);
}

void KLWebVideoItem::setupInfo(const KLWebDecoratorItemInfo& record)
{
    KLWebItem::setupInfo(record);
    place();

    if (KLConfig::getIniValue(kCaptureFrameKey).toString().isEmpty())
        KLConfig::setIniValue(kCaptureFrameKey, QStringLiteral("TRUE"));
    const bool posters = KLConfig::getIniValue(kCaptureFrameKey).toString() == QLatin1String("TRUE");
    if (posters) {
        if (info.hasSafePath() && companionInside(info, QTAVFrameManager::posterPath(info.path))) {
            QTAVFrameManager* frames = QTAVFrameManager::instance();
            // Connected before asking: a cached poster is answered from inside captureFrame.
            connect(frames, &QTAVFrameManager::onCaptureFrame, this, &KLWebVideoItem::onFrameCaptured,
                    Qt::UniqueConnection);
            frames->captureFrame(info.path);
        } else if (!refusedLogged) {
            refusedLogged = true;
            qInfo() << "overlay video or its poster outside the package refused:" << info.data;
        }
    }

    const QFileInfo file(info.path);
    mp3Path = file.absolutePath() + QLatin1Char('/') + file.baseName() + QStringLiteral(".mp3");
}

bool KLWebVideoItem::wantsMix() const
{
    // A page video's sound is mixed by the teacher alone, into the channel; an overlay file's by every
    // joined member, into the local output (loopback).
    const bool pageVideo = !info.webKey.isEmpty();
    return KLAgoraLiveManager::instance().isJoined() && (!pageVideo || isTeacher());
}

void KLWebVideoItem::playMedia(bool play)
{
    playing = play;
    if (!info.hasSafePath()) {
        playing = false;
        if (!refusedLogged) {
            refusedLogged = true;
            qInfo() << "overlay video outside the package refused:" << info.data;
        }
        return;
    }
    if (check != nullptr) {
        // A start waits for its check: a second start waits with it, a pause drops it (nothing of this
        // item plays yet) and ends its judgement.
        if (!play)
            check.reset();
        return;
    }

    KLVideoManager* manager = KLVideoManager::instance();
    const bool owner = manager->isOwner(this);
    // Nothing of this item plays; pausing must not touch what another view plays.
    if (!owner && !play)
        return;
    if (play && (!owner || !player->isPlaying())) {
        // The player would follow what the file names (a reference movie, a playlist) on its own. It
        // gets the very file that was checked, opened once inside the package folder without following
        // a link: neither a link put at the name after it was judged above nor another file put in its
        // place afterwards is ever read. The mixer gets the sound track beside it only once checked.
        const bool mixWanted = wantsMix();
        const bool mixChecked = mixWanted && companionInside(info, mp3Path);
        QStringList names;
        if (!owner)
            names.append(info.data);
        if (mixChecked)
            names.append(mp3Path.mid(info.packageDir().size()));
        if (names.isEmpty()) {
            onChecked(false, mixWanted, false, {});
            return;
        }
        // The media judge may take seconds: the GUI thread goes on meanwhile.
        check = std::make_unique<KLPageMediaCheck>(info.packageDir(), names);
        startAtMs = -1;
        connect(check.get(), &KLPageMediaCheck::finished, this, [this, takesOver = !owner, mixWanted, mixChecked] {
            const QVector<KLPageMediaCheck::Answer> answers = check->answers();
            // Inside its own signal: deleted once that has returned.
            check.release()->deleteLater();
            onChecked(takesOver, mixWanted, mixChecked, answers);
        });
        // Another view that takes the player meanwhile overtakes this start.
        if (!owner) {
            connect(manager, &KLVideoManager::ownerChanged, check.get(), [this](QObject* other) {
                if (other != nullptr && other != this) {
                    check.reset();
                    playing = false;
                }
            });
        }
        return;
    }

    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    const bool joined = live.isJoined();
    player->audio()->setVolume(joined ? 0.0 : 1.0);
    if (play) {
        if (wantsMix())
            live.resumeAudioMixing();
        player->pause(false);
    } else {
        if (joined)
            live.pauseAudioMixing();
        player->pause(true);
    }
}

void KLWebVideoItem::onChecked(bool takesOver, bool mixWanted, bool mixChecked,
                               const QVector<KLPageMediaCheck::Answer>& answers)
{
    // Another item took the player over meanwhile (its take-over drops this check too).
    if (!takesOver && !ownsPlayer())
        return;

    if (takesOver) {
        const KLPageMediaCheck::Answer& video = answers.first();
        if (video.medium == KLMediaInput::Medium::Refused) {
            playing = false;
            if (!refusedLogged) {
                refusedLogged = true;
                qInfo() << "overlay video refused:" << info.data << video.reason;
            }
            return;
        }
        KLVideoManager* manager = KLVideoManager::instance();
        manager->takeOver(this);
        player = manager->getVideoPlayer();
        renderer = manager->getRender();
        // The previous owner's file would otherwise count as "started" below and be resumed in this box.
        if (player->isPlaying())
            player->stop();
        if (renderer != nullptr)
            videoLayout->addWidget(renderer->widget());
        // A missing file is handed on unopened: the player fails on it as on any file it cannot read,
        // and reads nothing that appears there later.
        QFile missing(QFileInfo(info.path).absoluteFilePath());
        player->setIODevice(video.file != nullptr ? video.file.get() : &missing);
        connect(player, &QtAV::AVPlayer::paused, this, &KLWebVideoItem::onVideoPaused);
        connect(player, &QtAV::AVPlayer::stopped, this, &KLWebVideoItem::onVideoStop);
        connect(player, &QtAV::AVPlayer::positionChanged, this, &KLWebVideoItem::onVidepPositionChanged);
        connect(manager, &KLVideoManager::ownerChanged, this, &KLWebVideoItem::onOwnerChanged, Qt::UniqueConnection);
    }
    const KLPageMediaCheck::Answer* sound = mixChecked ? &answers.last() : nullptr;
    const bool mix = sound != nullptr && sound->medium != KLMediaInput::Medium::Refused;
    if (mixWanted && !mix)
        qInfo() << "overlay sound track refused:" << info.data << (sound != nullptr ? sound->reason : QString());
    start(mix);
}

void KLWebVideoItem::start(bool mix)
{
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    player->audio()->setVolume(live.isJoined() ? 0.0 : 1.0);
    if (mix)
        live.startAudioMixing(mp3Path, info.webKey.isEmpty());
    player->play();
    const qint64 atMs = startAtMs;
    startAtMs = -1;
    if (atMs >= 0)
        syncPosition(atMs);
}

void KLWebVideoItem::syncPosition(qint64 ms)
{
    if (check != nullptr) {
        startAtMs = ms;
        return;
    }
    if (!ownsPlayer())
        return;
    if (std::llabs(player->position() - ms) < 501)
        return;
    player->seek(ms);
}

void KLWebVideoItem::onWindowMove() {}

void KLWebVideoItem::onFrameCaptured(QString path, QString savePath)
{
    if (path != info.path)
        return;
    poster.load(savePath);
    repaint();
}

void KLWebVideoItem::hideVideo()
{
    videoHidden = true;
    videoBox->hide();
}

void KLWebVideoItem::showVideo()
{
    videoHidden = false;
    videoBox->show();
}

QtAV::VideoRenderer* KLWebVideoItem::createRender()
{
    return QtAV::VideoRenderer::create(QtAV::VideoRendererId_Widget);
}

bool KLWebVideoItem::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress && (watched == this || watched == videoBox)) {
        KLAppConfig* config = KLAppConfig::instance();
        const bool teacherInClass = !config->getRoomInfo().channel.isEmpty() && config->getRoomTeacher().online;
        if (isTeacher() || !teacherInClass) {
            playMedia(!playing);
            QVariantMap map;
            map.insert(QStringLiteral("webKey"), info.webKey);
            map.insert(QStringLiteral("content"), info.data);
            map.insert(QStringLiteral("x"), info.x);
            map.insert(QStringLiteral("y"), info.y);
            map.insert(QStringLiteral("w"), info.w);
            map.insert(QStringLiteral("h"), info.h);
            emit onPlayMedia(info.data, map, playing);
            // Taken here: a press on the video box left to go on would reach this item as well, and
            // toggle the video a second time.
            return true;
        }
    }
    return KLWebItem::eventFilter(watched, event);
}

void KLWebVideoItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setBrush(QColor(49, 49, 49));
    painter.drawRect(rect());
    if (poster.width() > 0 && poster.height() > 0)
        painter.drawImage(QRect(0, 0, width(), height()), poster, poster.rect());
}

void KLWebVideoItem::moveEvent(QMoveEvent*) {}

void KLWebVideoItem::resizeEvent(QResizeEvent* event)
{
    KLWebItem::resizeEvent(event);
    videoBox->resize(size());
}

void KLWebVideoItem::onVideoPaused(bool) {}

void KLWebVideoItem::onVideoStop()
{
    // A stop reported for a file that another play request already replaced is stale.
    if (player != nullptr && player->isPlaying())
        return;
    playing = false;
    hideVideo();
}

void KLWebVideoItem::onVidepPositionChanged(qint64 ms)
{
    // Reports arrive queued: one sent for the file another item played before this one took the player
    // over must not reveal this item's box early, so the player's position now has to agree.
    if (playing && ms > 300 && videoHidden && player != nullptr && player->position() > 300)
        showVideo();
}

void KLWebVideoItem::onOwnerChanged(QObject* owner)
{
    if (owner == this)
        return;
    // Another view plays now. Whatever this item had playing is gone; its own mixed sound goes too, and
    // so does a restart of it still being checked.
    check.reset();
    KLAgoraLiveManager& live = KLAgoraLiveManager::instance();
    if (live.isJoined() && live.getAudioMixPath() == mp3Path)
        live.stopAudioMixing();
    playing = false;
    hideVideo();
    disconnect(KLVideoManager::instance(), &KLVideoManager::ownerChanged, this, &KLWebVideoItem::onOwnerChanged);
}
