/*
 * Base of the overlay kinds: setupInfo keeps a copy of the record, the virtual hooks do nothing,
 * and place sets the geometry from the record and the parent's current size through placement.
 */
#include "KLWebItem.h"

#include <QRect>
#include <QtGlobal>

KLWebItem::KLWebItem(QWidget* parent) : QWidget(parent) {}

KLWebItem::~KLWebItem() = default;

void KLWebItem::setupInfo(const KLWebDecoratorItemInfo& record)
{
    info = record;
}

void KLWebItem::syncPosition(qint64) {}

void KLWebItem::playMedia(bool) {}

void KLWebItem::onWindowMove() {}

QRect KLWebItem::placement(const KLWebDecoratorItemInfo& record, const QSize& parentSize)
{
    const float width = static_cast<float>(parentSize.width());
    const float height = static_cast<float>(parentSize.height());
    const auto scaled = [](int units, float extent) {
        // For example x = 2500 on a width of 800 gives 2500 / 10000 * 800 = 200.
        const float value = static_cast<float>(units) / 10000.0f * extent;
        // A hostile record could ask for far more than an int holds; converting that would be undefined.
        constexpr float limit = 1.0e9f;
        // Clamped to plus or minus 1e9 first, so the cast always stays within int's range.
        return static_cast<int>(qBound(-limit, value, limit));
    };
    return QRect(scaled(record.x, width), scaled(record.y, height), scaled(record.w, width), scaled(record.h, height));
}

void KLWebItem::place()
{
    const QWidget* parent = parentWidget();
    // Without a parent the size is QSize(), -1 by -1, so a full-width record (w = 10000) comes out
    // -1 wide.
    setGeometry(placement(info, parent != nullptr ? parent->size() : QSize()));
}
