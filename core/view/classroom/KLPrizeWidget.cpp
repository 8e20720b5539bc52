#include "KLPrizeWidget.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMovie>
#include <QPropertyAnimation>
#include <QScreen>

KLPrizeWidget::KLPrizeWidget(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_AlwaysStackOnTop);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);

    // The screen the tile is on, not the whole desktop: on a second screen the desktop's top-left is
    // not this window's, and the picture would land beside the tile.
    QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen)
        setGeometry(screen->geometry());

    m_label = new QLabel(this);
    m_label->resize(kPictureSide, kPictureSide);
    m_movie = new QMovie("://image/reward.gif");
    m_label->setMovie(m_movie);
    m_label->setScaledContents(true);
    m_label->move(width() / 2 - kPictureSide / 2, height() / 2 - kPictureSide / 2);

    m_movie->setSpeed(kMovieSpeedPercent);
    m_movie->start();
    connect(m_movie, &QMovie::finished, this, &KLPrizeWidget::onMovieFinished);
}

KLPrizeWidget::~KLPrizeWidget()
{
    // Neither the picture nor the flight may report into a widget that is going away.
    m_movie->disconnect(this);
    m_movie->stop();
    if (m_animation) {
        m_animation->disconnect(this);
        m_animation->stop();
        delete m_animation;
    }
    m_label->setMovie(nullptr);
    delete m_movie;
}

void KLPrizeWidget::setPos(const QPoint& pos)
{
    m_target = pos;
}

void KLPrizeWidget::onMovieFinished()
{
    if (m_animation)
        return;
    const int w = m_label->width();
    const int h = m_label->height();
    const QRect start(width() / 2 - w / 2, height() / 2 - h / 2, w, h);
    // The target is global; this window starts at its screen's top-left, which need not be (0, 0).
    const QPoint target = mapFromGlobal(m_target);
    const QRect end(target.x() - w / 6, target.y() - h / 6, w / 3, h / 3);

    m_animation = new QPropertyAnimation(m_label, "geometry", this);
    m_animation->setDuration(kFlightMs);
    m_animation->setStartValue(start);
    m_animation->setEndValue(end);
    connect(m_animation, &QPropertyAnimation::finished, this, &KLPrizeWidget::onAnimationFinished);
    m_animation->start(QAbstractAnimation::KeepWhenStopped);
}
