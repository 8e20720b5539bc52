/*
 * Shows one video overlay item played on a KLVideoPlayer, which draws into a KLVideoRender inside
 * a child box covering the item. When the player reports a first frame, the item keeps it as its
 * poster, hides the box and paints the poster instead. A press on the item toggles playing, with
 * the box shown, against paused, with the current frame painted as the poster. setupInfo places
 * the item and starts the player only for a record that passes hasSafePath.
 */
#include "KLWebVideoItemAL.h"

#include "KLVideoPlayer.h"
#include "KLVideoRender.h"

#include <QDebug>
#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

KLWebVideoItemAL::KLWebVideoItemAL(QWidget* parent, KLVideoPlayer* videoPlayer)
    : KLWebItem(parent), player(videoPlayer != nullptr ? videoPlayer : KLVideoPlayer::instance()),
      videoBox(new QWidget(this))
{
    videoLayout = new QVBoxLayout(videoBox);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    render = new KLVideoRender(videoBox);
    videoLayout->addWidget(render);
    player->setupVideoRender(render);
    installEventFilter(this);
    videoBox->installEventFilter(this);
    setCursor(Qt::PointingHandCursor);
    connect(player, &KLVideoPlayer::onVideoFirstFrame, this, &KLWebVideoItemAL::onFrameCaptured);
}

KLWebVideoItemAL::~KLWebVideoItemAL()
{
    // Another item may have given the player its own view since.
    if (player->getVideoRender() == render)
        player->setupVideoRender(nullptr);
    player->stop();
}

void KLWebVideoItemAL::setupInfo(const KLWebDecoratorItemInfo& record)
{
    KLWebItem::setupInfo(record);
    place();
    // The item is placed before this check, so a refused record still shows the dark background.
    if (!info.hasSafePath()) {
        qInfo() << "overlay video outside the package refused:" << info.data;
        return;
    }
    player->play(info.path);
}

void KLWebVideoItemAL::onFrameCaptured(QImage img)
{
    poster = img.copy();
    playing = false;
    hideVideo();
    repaint();
}

void KLWebVideoItemAL::playMedia(bool play)
{
    playing = play;
    if (play) {
        player->pause(false);
        showVideo();
    } else {
        // The last rendered frame becomes the poster and is repainted before the box hides, so the
        // paused picture stays in view.
        poster = render->getFrame();
        repaint();
        hideVideo();
        player->pause(true);
    }
}

void KLWebVideoItemAL::hideVideo()
{
    videoHidden = true;
    videoBox->hide();
}

void KLWebVideoItemAL::showVideo()
{
    videoHidden = false;
    videoBox->show();
}

bool KLWebVideoItemAL::eventFilter(QObject* watched, QEvent* event)
{
    // A press on the box (or the view in it) goes on to the item: it is taken there, once.
    if (event->type() == QEvent::MouseButtonPress && watched == this) {
        playMedia(!playing);
        // This is emitted after the toggle, so it carries true when playback has just started.
        emit onPlayMedia(info.data, QVariantMap(), playing);
    }
    return KLWebItem::eventFilter(watched, event);
}

void KLWebVideoItemAL::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setBrush(QColor(49, 49, 49));
    painter.drawRect(rect());
    // Before any frame arrives the poster is empty and only the dark fill shows.
    if (poster.width() > 0 && poster.height() > 0)
        painter.drawImage(rect(), poster, poster.rect());
}

void KLWebVideoItemAL::moveEvent(QMoveEvent*) {}

void KLWebVideoItemAL::resizeEvent(QResizeEvent* event)
{
    KLWebItem::resizeEvent(event);
    // The box follows the item's full size, so the video covers it.
    videoBox->resize(size());
}
