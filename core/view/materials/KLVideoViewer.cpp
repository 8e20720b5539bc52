#include "KLVideoViewer.h"

#include "KLVideoListWidget.h"
#include "KLVideoManager.h"
#include "ui_KLVideoViewer.h"

#include <QtAV/AVPlayer.h>
#include <QtAV/AudioOutput.h>
#include <QtAV/QtAV.h>
#include <QtAV/VideoRenderer.h>

#include <QMouseEvent>
#include <QResizeEvent>
#include <QtMath>

namespace {
constexpr int overlayLeft = 15;
constexpr int overlayBottomGap = 55; // just above the tool bar
} // namespace

KLVideoViewer::KLVideoViewer(QWidget* parent) : KLCommonDialog(parent), ui(new Ui::KLVideoViewer)
{
    ui->setupUi(this);

    videoListWidget = new KLVideoListWidget(this);
    placeOverlay();
    videoListWidget->hide();

    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_QuitOnClose);
    setAttribute(Qt::WA_ShowModal);
    setWindowState(Qt::WindowActive);

    KLVideoManager* manager = KLVideoManager::instance();
    player = manager->getVideoPlayer();
    renderer = manager->getRender();
    manager->takeOver(this);
    player->audio()->setVolume(1.0);
    player->setRenderer(renderer);
    player->setMediaEndAction(QtAV::MediaEndAction_KeepDisplay);
    player->setVideoDecoderPriority(QStringList{QStringLiteral("FFmpeg")});
    ui->videoContentLayout->addWidget(renderer->widget());

    connect(ui->btnPlay, &QPushButton::clicked, this, &KLVideoViewer::onPlayVideo);
    connect(ui->btnSize, &QPushButton::clicked, this, &KLVideoViewer::onSizeChange);
    connect(ui->btnClose, &QPushButton::clicked, this, &KLVideoViewer::close);
    connect(ui->btnNextVideo, &QPushButton::clicked, this, &KLVideoViewer::setNextVideo);
    connect(ui->btnPreVideo, &QPushButton::clicked, this, &KLVideoViewer::setPreVideo);
    connect(ui->btnVideoList, &QPushButton::clicked, this, &KLVideoViewer::showVideoList);
    connect(videoListWidget, &KLVideoListWidget::onSelectVideo, this, &KLVideoViewer::onSelectVideo);
    connectPlayer();

    ui->progressBar->installEventFilter(this);
}

KLVideoViewer::~KLVideoViewer()
{
    QWidget* widget = renderer->widget();
    if (KLVideoManager::instance()->isOwner(this)) {
        player->stop();
        if (widget->isHidden())
            widget->show();
        // Stops the player again and takes the shared widget out of this dialog, so it outlives it.
        KLVideoManager::instance()->release(this);
    } else if (widget->parent() != nullptr && isAncestorOf(widget)) {
        widget->setParent(nullptr);
    }
    delete ui;
}

void KLVideoViewer::connectPlayer()
{
    connect(player, &QtAV::AVPlayer::durationChanged, this, &KLVideoViewer::durationChanged);
    connect(player, &QtAV::AVPlayer::positionChanged, this, &KLVideoViewer::positionChanged);
    connect(player, &QtAV::AVPlayer::stopped, this, &KLVideoViewer::onVideoStoped);
    connect(player, &QtAV::AVPlayer::paused, this, &KLVideoViewer::onVideoPaused);
    connect(player, &QtAV::AVPlayer::started, this, &KLVideoViewer::onVideoStarted);
}

void KLVideoViewer::setVideoList(QStringList list)
{
    videoList = list;
    videoListWidget->setVideoList(list);
    curIndex = 0;
    if (videoList.isEmpty())
        return;
    player->setFile(videoList.at(0));
    renderer->widget()->hide();
    videoListWidget->setCurVideo(videoList.at(0));
    ui->labelVideoName->setText(KLVideoListWidget::displayName(videoList.at(0)));
}

QString KLVideoViewer::timeText(qint64 ms)
{
    const qint64 totalSeconds = qMax<qint64>(0, ms) / 1000;
    const qint64 hours = totalSeconds / 3600;
    const qint64 minutes = (totalSeconds / 60) % 60;
    const qint64 seconds = totalSeconds % 60;
    const QString minSec =
        QStringLiteral("%1 : %2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    if (hours == 0)
        return minSec;
    return QStringLiteral("%1 : %2").arg(hours).arg(minSec);
}

void KLVideoViewer::onPlayVideo()
{
    // Another view may have taken the shared pair since (it never does while this modal dialog runs);
    // take it back with the file this dialog shows.
    if (KLVideoManager::instance()->takeOver(this)) {
        connectPlayer();
        player->setRenderer(renderer);
        ui->videoContentLayout->addWidget(renderer->widget());
        if (curIndex < videoList.size())
            player->setFile(videoList.at(curIndex));
    }
    renderer->widget()->show();
    if (player->isPlaying())
        player->togglePause();
    else
        player->play();
}

void KLVideoViewer::playEntry(int index)
{
    curIndex = index;
    const QString entry = videoList.at(index);
    player->stop();
    player->setFile(entry);
    player->play();
    renderer->widget()->show();
    ui->labelVideoName->setText(KLVideoListWidget::displayName(entry));
}

void KLVideoViewer::setNextVideo()
{
    if (curIndex + 1 >= videoList.size())
        return;
    playEntry(curIndex + 1);
    videoListWidget->setCurVideo(videoList.at(curIndex));
}

void KLVideoViewer::setPreVideo()
{
    if (curIndex <= 0 || videoList.isEmpty())
        return;
    playEntry(curIndex - 1);
    videoListWidget->setCurVideo(videoList.at(curIndex));
}

void KLVideoViewer::onSelectVideo(const QString& entry)
{
    const int index = videoList.indexOf(entry);
    if (index < 0)
        return;
    playEntry(index);
}

void KLVideoViewer::showVideoList()
{
    videoListWidget->setVisible(videoListWidget->isHidden());
    if (videoListWidget->isVisible())
        videoListWidget->raise();
}

void KLVideoViewer::onSizeChange()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void KLVideoViewer::onVideoStarted()
{
    ui->btnPlay->setChecked(true);
}

void KLVideoViewer::onVideoPaused(bool paused)
{
    ui->btnPlay->setChecked(!paused);
}

void KLVideoViewer::onVideoStoped()
{
    ui->btnPlay->setChecked(false);
    position = 0;
    updateTimeProgress();
}

void KLVideoViewer::durationChanged(qint64 ms)
{
    duration = ms;
    updateTimeProgress();
}

void KLVideoViewer::positionChanged(qint64 ms)
{
    position = ms;
    updateTimeProgress();
}

void KLVideoViewer::updateTimeProgress()
{
    ui->labelTime->setText(QStringLiteral("%1 | %2").arg(timeText(position), timeText(duration)));
    if (duration > 0) {
        const double share = double(qBound<qint64>(0, position, duration)) / double(duration);
        ui->progressBar->setValue(int(share * ui->progressBar->maximum()));
    }
}

bool KLVideoViewer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->progressBar && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        const int width = ui->progressBar->width();
        if (width > 0)
            player->seek(qreal(float(qRound(press->localPos().x())) / float(width)));
    }
    return KLCommonDialog::eventFilter(watched, event);
}

void KLVideoViewer::resizeEvent(QResizeEvent* event)
{
    Q_UNUSED(event)
    placeOverlay();
}

void KLVideoViewer::placeOverlay()
{
    videoListWidget->move(overlayLeft, height() - videoListWidget->height() - overlayBottomGap);
}
