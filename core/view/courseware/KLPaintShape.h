#pragma once

#include "KLPaintShapeType.h"

#include <QColor>
#include <QMetaType>
#include <QPoint>
#include <QString>
#include <QVector>

// One finished drawing on the courseware page: a pen stroke or a text. A plain value, registered with
// the meta-object system as "KLPaintShape" so that it can be a signal argument.
struct KLPaintShape
{
    // Longest shapes accepted from anywhere; a longer received one is dropped whole.
    static constexpr int MaxStrokePoints = 2000;
    static constexpr int MaxTextChars = 500;
    // Every pen stroke is this wide (pixels); texts are drawn at this point size.
    static constexpr int PenThicknessPx = 4;
    static constexpr int TextPointSize = 21;

    KLPaintShapeType kind = KLPaintShapePen;
    // Colour of the line or the text, alpha included; invalid until one is chosen.
    QColor color;
    // Pen: the polyline in canvas pixels, in drawing order. Text: exactly one point, the left end of
    // the baseline.
    QVector<QPoint> points;
    // Text shapes only; always drawn as plain text.
    QString text;
    // Pen width in pixels; unused by texts (0).
    int thickness = 0;
    // Courseware page the shape was drawn on.
    int page = 0;

    // True when the shape is within MaxStrokePoints / MaxTextChars.
    bool withinLimits() const;

    // Registers the type (idempotent); the canvas calls it on construction.
    static void registerMetaType();
};

Q_DECLARE_METATYPE(KLPaintShape)
