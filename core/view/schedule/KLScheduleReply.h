#pragma once

#include <QJsonObject>
#include <QString>

// Reading the school API's replies as the schedules do. Pure.
class KLScheduleReply
{
public:
    // The reply text as a JSON object; an empty object when it is not one.
    static QJsonObject parse(const QString& reply);
    // Only the JSON text "1" in "status" is success (the number 1 is not).
    static bool isSuccess(const QJsonObject& reply);
    // The reply's "msg" when it is a text; else fallback.
    static QString message(const QJsonObject& reply, const QString& fallback);
    // A courseware text such as "[57]": every "[" and "]" removed, the rest as a decimal integer; 0 otherwise.
    static int materialIdFromText(const QString& text);
    // A JSON number as 64-bit milliseconds: truncated toward zero, or rounded to the nearest.
    static qint64 truncatedMs(const QJsonValue& value);
    static qint64 roundedMs(const QJsonValue& value);
};
