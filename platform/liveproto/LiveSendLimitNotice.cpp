/*
 * Writes the body of a SendLimited notice and turns a received one into words for a log line.
 * body() always writes all six fields. describe() passes each figure through figure(), so nothing
 * but a whole number or "?" from the service reaches the text.
 */
#include "LiveSendLimitNotice.h"

#include "LiveCodec.h"

#include <climits>

namespace liveproto {

namespace {

const QLatin1String kKind("kind");
const QLatin1String kPerSecond("perSecond");
const QLatin1String kBurst("burst");
const QLatin1String kLimit("limit");
const QLatin1String kBytesPerSecond("bytesPerSecond");
const QLatin1String kByteBurst("byteBurst");
const QLatin1String kMessages("messages");
const QLatin1String kBytes("bytes");

// A figure as a log line may hold it: a whole number the service could mean, else "?".
QString figure(const QJsonValue& value)
{
    qint64 number = 0;
    // Only JSON numbers pass the isDouble() check, so the text "50" gives "?" rather than 50.
    if (!value.isDouble() || !LiveCodec::wholeNumber(value, 0, INT_MAX, &number))
        return QStringLiteral("?");
    return QString::number(number);
}

} // namespace

QJsonObject LiveSendLimitNotice::body(int messageKind, Limit met, int perSecond, int burst, int bytesPerSecond,
                                      int byteBurst)
{
    return QJsonObject{{kKind, messageKind},
                       {kPerSecond, perSecond},
                       {kBurst, burst},
                       {kLimit, met == Limit::Bytes ? kBytes : kMessages},
                       {kBytesPerSecond, bytesPerSecond},
                       {kByteBurst, byteBurst}};
}

QString LiveSendLimitNotice::describe(const QJsonObject& body)
{
    const QJsonValue limit = body.value(kLimit);
    // A missing limit or an unknown text matches neither value, so it falls through to the message
    // wording.
    if (limit == QJsonValue(kBytes)) {
        return QStringLiteral("%1 bytes a second after a burst of %2 bytes")
            .arg(figure(body.value(kBytesPerSecond)), figure(body.value(kByteBurst)));
    }
    const QString messages = QStringLiteral("%1 messages a second after a burst of %2")
                                 .arg(figure(body.value(kPerSecond)), figure(body.value(kBurst)));
    if (limit == QJsonValue(kMessages))
        return messages;
    // With no limit field, perSecond 50 and burst 500, this gives "50 messages a second after a
    // burst of 500, or its byte limit".
    return messages + QStringLiteral(", or its byte limit");
}

} // namespace liveproto
