#include "KLPaintPoints.h"

#include <QVariant>

#include <algorithm>
#include <cmath>

namespace {

// The layer's height maps onto this share of the normalised range (yn from -1 to -0.15).
constexpr double HeightShare = 0.85;

int side(int pixels)
{
    return std::max(1, pixels);
}

// A part that is not a finite number reads as 0, like any other text that is not a number.
double readPart(const QStringRef& part)
{
    bool ok = false;
    const float value = part.toFloat(&ok);
    if (!ok || !std::isfinite(value))
        return 0.0;
    return value;
}

} // namespace

QString KLPaintPoints::encode(const QPoint& point, const QSize& layerSize)
{
    const double w = side(layerSize.width());
    const double h = side(layerSize.height());
    const double xn = 2.0 * point.x() / w - 1.0;
    const double yn = point.y() / (h / HeightShare) - 1.0;
    return QString::number(xn, 'f', 4) + QLatin1Char(',') + QString::number(yn, 'f', 4);
}

QStringList KLPaintPoints::encode(const QVector<QPoint>& points, const QSize& layerSize)
{
    QStringList texts;
    texts.reserve(points.size());
    for (const QPoint& point : points)
        texts.append(encode(point, layerSize));
    return texts;
}

std::optional<QPoint> KLPaintPoints::decode(const QString& text, const QSize& layerSize)
{
    const int comma = text.indexOf(QLatin1Char(','));
    if (comma < 0)
        return std::nullopt;
    // Like splitting at every comma: the second coordinate ends at the next one.
    const int next = text.indexOf(QLatin1Char(','), comma + 1);
    const QStringRef first = text.leftRef(comma);
    const QStringRef second = text.midRef(comma + 1, next < 0 ? -1 : next - comma - 1);

    const double xn = std::clamp(readPart(first), -1.0, 1.0);
    const double yn = std::clamp(readPart(second), -1.0, HeightShare - 1.0);
    const int w = std::max(0, layerSize.width());
    const int h = std::max(0, layerSize.height());
    const int x = static_cast<int>(w * (xn + 1.0) * 0.5);
    const int y = static_cast<int>(h * (yn + 1.0) / HeightShare);
    return QPoint(std::clamp(x, 0, w), std::clamp(y, 0, h));
}

QVector<QPoint> KLPaintPoints::decode(const QStringList& texts, const QSize& layerSize)
{
    QVector<QPoint> points;
    points.reserve(texts.size());
    for (const QString& text : texts) {
        if (const std::optional<QPoint> point = decode(text, layerSize))
            points.append(*point);
    }
    return points;
}

QVector<QPoint> KLPaintPoints::decode(const QVariantList& texts, const QSize& layerSize)
{
    QVector<QPoint> points;
    points.reserve(texts.size());
    for (const QVariant& entry : texts) {
        if (entry.userType() != QMetaType::QString)
            continue;
        if (const std::optional<QPoint> point = decode(entry.toString(), layerSize))
            points.append(*point);
    }
    return points;
}

QString KLPaintPoints::encodeColor(const QColor& color)
{
    return color.name(QColor::HexArgb);
}

QColor KLPaintPoints::decodeColor(const QString& text)
{
    // Checked first: setNamedColor would log the peer's text as it stands.
    if (!QColor::isValidColor(text))
        return QColor();
    return QColor(text);
}
