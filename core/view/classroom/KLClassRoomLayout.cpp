#include "KLClassRoomLayout.h"

#include <QTime>

#include <algorithm>

KLClassRoomLayout::Sizes KLClassRoomLayout::forScreen(const QRect& available, int headHeight)
{
    const int bodyHeight = std::max(0, available.height() - std::max(0, headHeight));
    // Truncated toward zero, as the courseware pane's 4:3 box expects the column no wider than that.
    const double width = (bodyHeight - 100) * 4.0 / 3.0;
    Sizes sizes;
    sizes.coursewareWidth = std::max(0, int(width));
    sizes.wallWidth = std::max(0, available.width() - 30 - sizes.coursewareWidth);
    sizes.wallHeight = std::max(0, bodyHeight - 20);
    return sizes;
}

QString KLClassRoomLayout::clockText(qint64 nowMs, qint64 startMs)
{
    qint64 elapsedMs = 0;
    if (nowMs > 0 && startMs > 0 && nowMs - startMs >= 1)
        elapsedMs = nowMs - startMs;
    // QTime::addMSecs takes an int: reduce to one day first, which is also where the clock wraps.
    constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
    return QTime(0, 0, 0, 0).addMSecs(int(elapsedMs % kDayMs)).toString(QStringLiteral("hh:mm:ss"));
}
