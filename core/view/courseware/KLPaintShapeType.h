#pragma once

#include <QtGlobal>

// Kind of one drawn shape. Stored and carried in 32 bits: a value other than the two below is kept
// as it is (a peer may send one) but paints nothing.
enum KLPaintShapeType : qint32
{
    KLPaintShapePen = 0,  // an open polyline
    KLPaintShapeText = 1, // one line of plain text, its baseline starting at the shape's only point
};
