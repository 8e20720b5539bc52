/*
 * Shows an animated picture overlay: a QMovie plays into a label inside a box widget, all sized to
 * the item so frames are stretched. setupInfo starts the movie only for a path inside the package,
 * and the item places itself when the movie first reports a frame size.
 */
#include "KLWebGifItem.h"

#include <QDebug>
#include <QLabel>
#include <QMovie>
#include <QResizeEvent>

KLWebGifItem::KLWebGifItem(QWidget* parent)
    : KLWebItem(parent), movieBox(new QWidget(this)), movie(new QMovie(movieBox)), label(new QLabel(movieBox))
{
    // Connected before setupInfo sets a file, so the first size report is never missed.
    connect(movie, &QMovie::resized, this, &KLWebGifItem::onMovieResized);
}

KLWebGifItem::~KLWebGifItem() = default;

void KLWebGifItem::setupInfo(const KLWebDecoratorItemInfo& record)
{
    KLWebItem::setupInfo(record);
    if (info.hasSafePath()) {
        movie->setFileName(info.path);
        movie->start();
    } else {
        qInfo() << "overlay animation outside the package refused:" << info.data;
    }
    label->setMovie(movie);
    label->resize(size());
    movieBox->resize(size());
    movie->setScaledSize(size());
}

void KLWebGifItem::onWindowMove() {}

void KLWebGifItem::moveEvent(QMoveEvent*) {}

void KLWebGifItem::resizeEvent(QResizeEvent* event)
{
    KLWebItem::resizeEvent(event);
    label->resize(size());
    movieBox->resize(size());
    movie->setScaledSize(size());
}

void KLWebGifItem::onMovieResized(const QSize& size)
{
    // Only the first report places the item; the geometry itself comes from the record, not from
    // the frame size.
    if (movieSize != QSize(0, 0)) // later size reports change nothing
        return;
    movieSize = size;
    place();
}
