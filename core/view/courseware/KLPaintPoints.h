#pragma once

#include <QColor>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include <optional>

// The resolution-independent text of drawing points and colours that peers exchange.
//
// A point (x, y) on a sender's layer of W x H pixels travels as "xn,yn" with xn = 2x/W - 1 and
// yn = y/(H/0.85) - 1, four digits after the decimal point (on 1000 x 750, (250, 375) is
// "-0.5000,-0.5750"). A receiver on W' x H' places it at (W'(xn + 1)/2, H'(yn + 1)/0.85), truncated.
//
// What a peer sends is not trusted: a text without a comma is no point at all; a part that is not a
// finite number reads as 0; points outside the layer are clamped onto its edge. Pure functions, any
// thread.
class KLPaintPoints
{
public:
    // layerSize with a zero or negative side encodes as if that side were 1 pixel.
    static QString encode(const QPoint& point, const QSize& layerSize);
    static QStringList encode(const QVector<QPoint>& points, const QSize& layerSize);

    // std::nullopt for a text without a comma.
    static std::optional<QPoint> decode(const QString& text, const QSize& layerSize);
    // Every text that holds a point, in order; the others are skipped. Entries of the variant list
    // that are not texts are skipped too.
    static QVector<QPoint> decode(const QStringList& texts, const QSize& layerSize);
    static QVector<QPoint> decode(const QVariantList& texts, const QSize& layerSize);

    // "#aarrggbb", lower-case hex (opaque red is "#ffff0000").
    static QString encodeColor(const QColor& color);
    // QColor's named-colour parsing ("#rrggbb", "#aarrggbb", colour names); invalid when unparsable.
    static QColor decodeColor(const QString& text);
};
