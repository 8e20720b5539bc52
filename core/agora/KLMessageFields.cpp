/*
 * Reads typed fields out of decoded message content strictly. A number counts only when it is held
 * as an integer type, or as a finite whole floating value, within the caller's bounds; text counts
 * only when it is held as a string. Anything else reads as 0 or as an empty string. integer builds
 * on number with the int range, and kindKey picks which field names a message's kind.
 */
#include "KLMessageFields.h"

#include <cmath>
#include <limits>

qint64 KLMessageFields::number(const QVariantMap& content, const QString& key, qint64 lowest, qint64 highest)
{
    const QVariant value = content.value(key);
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong: {
        const qint64 number = value.toLongLong();
        return number >= lowest && number <= highest ? number : 0;
    }
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const quint64 number = value.toULongLong();
        // Compared unsigned, so an unsigned value above highest, such as 2^32 + 4 against the int
        // range, reads as 0.
        return highest >= 0 && number <= quint64(highest) && (lowest <= 0 || number >= quint64(lowest)) ? qint64(number)
                                                                                                        : 0;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // highest + 1 is exact in a double where highest itself may not be.
        if (!std::isfinite(number) || std::trunc(number) != number || number < double(lowest) ||
            number >= double(highest) + 1.0)
            return 0;
        return qint64(number);
    }
    default: return 0;
    }
}

int KLMessageFields::integer(const QVariantMap& content, const QString& key)
{
    return int(number(content, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString KLMessageFields::text(const QVariantMap& content, const QString& key)
{
    const QVariant value = content.value(key);
    return value.userType() == QMetaType::QString ? value.toString() : QString();
}

QString KLMessageFields::kindKey(const QString& type)
{
    return type == QLatin1String("cmdcontrol") ? QStringLiteral("type") : QStringLiteral("contentType");
}
