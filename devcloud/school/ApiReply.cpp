/*
 * Serializes the reply as one compact JSON object of status, msg and data.
 */
#include "ApiReply.h"

#include <QJsonDocument>

QByteArray ApiReply::toJson() const
{
    const QJsonObject envelope{
        {QStringLiteral("status"), status}, {QStringLiteral("msg"), msg}, {QStringLiteral("data"), data}};
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}
