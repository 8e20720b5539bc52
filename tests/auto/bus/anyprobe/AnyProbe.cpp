/*
 * Builds, copies and casts payloads, and hands out payload type records, from inside the probe
 * library so tests can compare them with the program's own.
 */
#include "AnyProbe.h"

MBAny AnyProbe::makeString(const QString& text)
{
    return MBAny(text);
}

MBAny AnyProbe::makeMap(const QVariantMap& map)
{
    return MBAny(map);
}

MBAny AnyProbe::copy(const MBAny& any)
{
    MBAny copied(any);
    return copied;
}

QString AnyProbe::castString(const MBAny& any)
{
    return any.cast<QString>();
}

const std::type_info& AnyProbe::stringContentType()
{
    return typeid(MBAnyContent<QString>);
}

const std::type_info& AnyProbe::intContentType()
{
    return typeid(MBAnyContent<int>);
}

const std::type_info& AnyProbe::baseContentType()
{
    return typeid(MBBaseContent);
}
