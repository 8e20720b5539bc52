#pragma once

#include "MBAny.h"

#include <QString>
#include <QVariantMap>

#if defined(ANYPROBE_LIBRARY)
#define ANYPROBE_EXPORT Q_DECL_EXPORT
#else
#define ANYPROBE_EXPORT Q_DECL_IMPORT
#endif

// Makes, copies and reads payloads inside a shared library of its own.
class ANYPROBE_EXPORT AnyProbe
{
public:
    static MBAny makeString(const QString& text);
    static MBAny makeMap(const QVariantMap& map);
    static MBAny copy(const MBAny& any);
    // Throws "error type" like any cast.
    static QString castString(const MBAny& any);
};
