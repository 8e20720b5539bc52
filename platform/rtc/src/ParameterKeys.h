#pragma once

#include <QByteArray>
#include <QJsonValue>

// The engine parameters this engine knows: each key's type and the values it takes. A key outside
// this table is refused, so a misspelt key fails where it is set instead of doing nothing.
class ParameterKeys
{
public:
    enum class Type
    {
        Bool,
        Int,
        String,
        Object,
        ReadOnlyInt
    };

    struct Key
    {
        const char* name;
        Type type;
        int min; // Int: the range of the value
        int max;
    };

    static const Key* find(const QByteArray& name);

    // True when value (as JSON gives it: bool, number, string or object) fits the key.
    static bool accepts(const Key& key, const QJsonValue& value);

    // A JSON number that is a whole number within [min, max].
    static bool wholeNumber(const QJsonValue& value, double min, double max, qint64* out);
};
