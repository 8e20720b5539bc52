/*
 * Shows a still picture overlay: setupInfo loads it only from inside the package and places the
 * item; each resize scales the kept original afresh, so repeated resizes never degrade it.
 */
#include "KLWebImageItem.h"

#include <QDebug>
#include <QLabel>
#include <QResizeEvent>

KLWebImageItem::KLWebImageItem(QWidget* parent) : KLWebItem(parent), label(new QLabel(this)) {}

KLWebImageItem::~KLWebImageItem() = default;

void KLWebImageItem::setupInfo(const KLWebDecoratorItemInfo& record)
{
    KLWebItem::setupInfo(record);
    if (info.hasSafePath())
        pixmap.load(info.path);
    else
        qInfo() << "overlay picture outside the package refused:" << info.data;
    label->setPixmap(pixmap);
    place();
}

void KLWebImageItem::resizeEvent(QResizeEvent* event)
{
    KLWebItem::resizeEvent(event);
    label->resize(size());
    // A null pixmap, refused or unreadable, leaves the label empty.
    if (!pixmap.isNull())
        label->setPixmap(pixmap.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}
