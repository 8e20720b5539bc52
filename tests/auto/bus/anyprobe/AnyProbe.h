#pragma once

#include "MBAny.h"

#include <QString>
#include <QVariantMap>

#include <typeinfo>

#if defined(ANYPROBE_LIBRARY)
#define ANYPROBE_EXPORT Q_DECL_EXPORT
#else
#define ANYPROBE_EXPORT Q_DECL_IMPORT
#endif

// Makes, copies and reads payloads inside a shared library of its own, built with hidden
// visibility as a release library would be: only what is marked for export is shared with the
// rest of the process.
class ANYPROBE_EXPORT AnyProbe
{
public:
    static MBAny makeString(const QString& text);
    static MBAny makeMap(const QVariantMap& map);
    static MBAny copy(const MBAny& any);
    // Throws "error type" like any cast.
    static QString castString(const MBAny& any);

    // The type records this library uses for the content of a QString and an int payload
    // and for the content's base.
    static const std::type_info& stringContentType();
    static const std::type_info& intContentType();
    static const std::type_info& baseContentType();
};
