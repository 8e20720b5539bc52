/*
 * Wraps one KLVideoContent as a hidden slot of the video wall: it keeps the tile filling its own
 * rectangle, forwards the wall's state calls to it and relays the tile's five click signals
 * unchanged. It also runs at most one award animation at a time, deleting an unfinished one before
 * starting another and dropping a finished one once its signal has returned.
 */
#include "KLVideoItem.h"

#include "KLPrizeWidget.h"
#include "KLVideoContent.h"

KLVideoItem::KLVideoItem(int uid, QWidget* parent) : QWidget(parent), m_content(new KLVideoContent(this, uid))
{
    setStyleSheet("background : transparent;");
    hide();
    m_content->hide();

    connect(m_content, &KLVideoContent::onEnableAudio, this, &KLVideoItem::onEnableAudio);
    connect(m_content, &KLVideoContent::onEnablePaint, this, &KLVideoItem::onEnablePaint);
    connect(m_content, &KLVideoContent::onPrizeUser, this, &KLVideoItem::onPrizeUser);
    connect(m_content, &KLVideoContent::onOpenVideoSetting, this, &KLVideoItem::onOpenVideoSetting);
    connect(m_content, &KLVideoContent::onKickOffUser, this, &KLVideoItem::onKickOffUser);
}

KLVideoItem::~KLVideoItem()
{
    delete m_prize;
    m_prize = nullptr;
    delete m_content;
    m_content = nullptr;
}

int KLVideoItem::uid() const
{
    return m_content->uid();
}

void KLVideoItem::showVideo()
{
    show();
    m_content->show();
    reLocalVideo();
}

void KLVideoItem::hideVideo()
{
    hide();
    m_content->hide();
}

void KLVideoItem::reLocalVideo()
{
    m_content->setGeometry(0, 0, width(), height());
}

void KLVideoItem::showPrizeAnimation()
{
    // A running animation is deleted first; its destructor reports nothing, so onAnimationFinished
    // is not called for it.
    delete m_prize;
    m_prize = new KLPrizeWidget(this);
    // The item's global centre, taken now; the picture flies there even if the item moves later.
    m_prize->setPos(mapToGlobal(QPoint(width() / 2, height() / 2)));
    connect(m_prize, &KLPrizeWidget::onAnimationFinished, this, &KLVideoItem::onAnimationFinished);
    m_prize->show();
}

void KLVideoItem::onAnimationFinished()
{
    if (!m_prize)
        return;
    // Reported from inside the flight's own finished signal: the widget goes once that returns.
    m_prize->hide();
    m_prize->deleteLater();
    // Cleared at once so a later showPrizeAnimation or the destructor does not delete it a second
    // time.
    m_prize = nullptr;
}

void KLVideoItem::enableAudio(bool on)
{
    m_content->enableAudio(on);
}

void KLVideoItem::enablePaint(bool on)
{
    m_content->enablePaint(on);
}

void KLVideoItem::prizeUser(int count)
{
    m_content->prizeUser(count);
}

void KLVideoItem::showHandup(bool show)
{
    m_content->showHandup(show);
}

void KLVideoItem::setColor(const QString& color)
{
    m_content->setColor(color);
}

void KLVideoItem::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    reLocalVideo();
}

void KLVideoItem::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    reLocalVideo();
}

void KLVideoItem::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    reLocalVideo();
}
