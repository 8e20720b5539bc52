/*
 * Builds and reads the classroom message envelope as compact JSON, and converts live uids between
 * JSON numbers, decimal text and the program's int form. build writes the same five keys that
 * parse reads back. toUid and uidFromText fold unsigned 32-bit values above 2^31 - 1 onto negative
 * ints, and uidText turns those ints back into the unsigned text.
 */
#include "KLAgoraEnvelope.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUuid>

#include <cmath>

QByteArray KLAgoraEnvelope::build(const QString& type, const QString& contentJson, int userId, const QString& msgId,
                                  int sender)
{
    QJsonParseError error{};
    const QJsonDocument content = QJsonDocument::fromJson(contentJson.toUtf8(), &error);
    QJsonObject envelope;
    envelope.insert(QStringLiteral("type"), type);
    // Content that fails to parse, or is an array or a scalar, does not stop the message: it still
    // goes out, with an empty object as content.
    envelope.insert(QStringLiteral("content"),
                    error.error == QJsonParseError::NoError && content.isObject() ? content.object() : QJsonObject());
    envelope.insert(QStringLiteral("userId"), userId);
    envelope.insert(QStringLiteral("_msgId"), msgId);
    envelope.insert(QStringLiteral("_sender"), sender);
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}

QString KLAgoraEnvelope::newMessageId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

bool KLAgoraEnvelope::parse(const QByteArray& text, Parsed* out)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject envelope = document.object();
    out->type = envelope.value(QLatin1String("type")).toString();
    out->content = envelope.value(QLatin1String("content")).toObject().toVariantMap();
    out->target = toUid(envelope.value(QLatin1String("userId")));
    out->msgId = envelope.value(QLatin1String("_msgId")).toString();
    const QJsonValue sender = envelope.value(QLatin1String("_sender"));
    // toUid gives 0 both for a missing "_sender" and for an explicit 0, so hasSender is the only
    // way to tell them apart.
    out->hasSender = sender.isDouble();
    out->sender = toUid(sender);
    return true;
}

int KLAgoraEnvelope::toUid(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Range checks before any conversion: casting an out-of-range double is undefined.
    if (!std::isfinite(number) || number != std::floor(number) || number < -2147483648.0 || number > 4294967295.0)
        return 0;
    // 4294967295.0 becomes qint64 4294967295, then quint32 0xFFFFFFFF, then int -1; -5.0 becomes
    // quint32 4294967291, then int -5.
    return static_cast<int>(static_cast<quint32>(static_cast<qint64>(number)));
}

int KLAgoraEnvelope::uidFromText(const QString& text, bool* ok)
{
    bool parsed = false;
    const qint64 number = text.toLongLong(&parsed);
    const bool valid = parsed && number >= -2147483648LL && number <= 4294967295LL;
    if (ok != nullptr)
        *ok = valid;
    // "3000000000" gives -1294967296, the same int that toUid gives for the number 3000000000.
    return valid ? static_cast<int>(static_cast<quint32>(number)) : 0;
}

QString KLAgoraEnvelope::uidText(int uid)
{
    // The inverse of uidFromText: -1 gives "4294967295".
    return QString::number(static_cast<quint32>(uid));
}
