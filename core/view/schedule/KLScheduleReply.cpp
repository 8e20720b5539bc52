/*
 * Reads school API replies: JSON parsing, the string status check, the message fallback, bracketed
 * material ids and millisecond values clamped into qint64.
 */
#include "KLScheduleReply.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

qint64 clampToMs(double value)
{
    // A value outside the 64-bit range (or not a number) would be undefined to convert.
    if (!std::isfinite(value))
        return 0;
    // 9.2e18 sits just below the qint64 maximum (about 9.22e18), so anything at or beyond it
    // saturates instead of converting.
    if (value >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return qint64(value);
}

} // namespace

QJsonObject KLScheduleReply::parse(const QString& reply)
{
    return QJsonDocument::fromJson(reply.toUtf8()).object();
}

bool KLScheduleReply::isSuccess(const QJsonObject& reply)
{
    const QJsonValue status = reply.value(QStringLiteral("status"));
    return status.isString() && status.toString() == QLatin1String("1");
}

QString KLScheduleReply::message(const QJsonObject& reply, const QString& fallback)
{
    const QString msg = reply.value(QStringLiteral("msg")).toString();
    return msg.isEmpty() ? fallback : msg;
}

int KLScheduleReply::materialIdFromText(const QString& text)
{
    QString digits = text;
    // For example, "[57]" becomes "57" and yields 57, while "[5a]" or an empty text fails toInt
    // and yields 0.
    digits.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    bool ok = false;
    const int id = digits.toInt(&ok, 10);
    return ok ? id : 0;
}

qint64 KLScheduleReply::truncatedMs(const QJsonValue& value)
{
    return clampToMs(std::trunc(value.toDouble()));
}

qint64 KLScheduleReply::roundedMs(const QJsonValue& value)
{
    return clampToMs(std::round(value.toDouble()));
}
