#pragma once

#include "KLWebDecoratorItemInfo.h"

#include <QRect>
#include <QSize>
#include <QVariantMap>
#include <QWidget>

// An overlay laid over a courseware page: the base of the picture, animated picture and video kinds.
// Created by the media decorator as a child of the page view, given its record by setupInfo and
// deleted (deferred) at every page or step change. Main thread only.
class KLWebItem : public QWidget
{
    Q_OBJECT

public:
    explicit KLWebItem(QWidget* parent = nullptr);
    ~KLWebItem() override;

    // Keeps a copy of the record; the kinds call this first, then place themselves.
    virtual void setupInfo(const KLWebDecoratorItemInfo& info);
    // Follow a playing position in milliseconds; nothing in the base.
    virtual void syncPosition(qint64 ms);
    // Start (true) or pause (false) the item's medium; nothing in the base.
    virtual void playMedia(bool play);
    // The hosting window moved; every kind ignores it.
    virtual void onWindowMove();

    KLWebDecoratorItemInfo getItemInfo() const { return info; }

    // The geometry of a record on a parent of the given size: 1/10000 units, computed in single
    // precision and truncated, as every peer computes it.
    static QRect placement(const KLWebDecoratorItemInfo& info, const QSize& parentSize);

signals:
    // The user started or paused the item (video kind only). webKey holds "webKey", "content" and
    // "x", "y", "w", "h" of the record.
    void onPlayMedia(QString media, QVariantMap webKey, bool isPlay);

protected:
    // Moves and sizes the item over its parent widget from the record.
    void place();

    KLWebDecoratorItemInfo info;
};
