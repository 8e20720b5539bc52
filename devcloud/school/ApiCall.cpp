/*
 * Reads typed values from an API call: number, integer and text check the type of a body field,
 * and captureInt parses a path capture. integer narrows number's result, so both refuse
 * non-integral values and those beyond 2^53. On a missing key or a mismatch the first three return
 * false and leave *value alone.
 */
#include "ApiCall.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

bool ApiCall::number(const char* key, qint64* value) const
{
    const QJsonValue field = body.value(QLatin1String(key));
    if (!field.isDouble())
        return false;
    const double number = field.toDouble();
    // Beyond 2^53 a double no longer holds every integer; no field of the API needs more.
    if (std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        return false;
    *value = qint64(number);
    return true;
}

bool ApiCall::integer(const char* key, int* value) const
{
    qint64 wide = 0;
    // A body value of 3000000000 passes number but exceeds int's maximum, so it is refused rather
    // than wrapped.
    if (!number(key, &wide) || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return false;
    *value = int(wide);
    return true;
}

bool ApiCall::text(const char* key, QString* value) const
{
    const QJsonValue field = body.value(QLatin1String(key));
    if (!field.isString())
        return false;
    *value = field.toString();
    return true;
}

bool ApiCall::captureInt(int index, int* value) const
{
    if (index < 0 || index >= captures.size())
        return false;
    bool ok = false;
    *value = captures.at(index).toInt(&ok);
    return ok;
}
