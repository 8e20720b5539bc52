/*
 * Checks a shape against its size limits and registers the type with Qt once.
 */
#include "KLPaintShape.h"

bool KLPaintShape::withinLimits() const
{
    return points.size() <= MaxStrokePoints && text.size() <= MaxTextChars;
}

void KLPaintShape::registerMetaType()
{
    static const int id = qRegisterMetaType<KLPaintShape>("KLPaintShape");
    Q_UNUSED(id)
}
