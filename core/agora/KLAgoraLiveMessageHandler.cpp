/*
 * Turns a handler's outgoing content into compact JSON text and hands it through the notify hub to
 * the live manager.
 */
#include "KLAgoraLiveMessageHandler.h"

#include "KLAgoraLiveNotify.h"

#include <QJsonDocument>
#include <QJsonObject>

void KLAgoraLiveMessageHandler::send(const QString& type, const QJsonObject& content, int target)
{
    const QString text = QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact));
    KLAgoraLiveNotify::instance().sendData(type, text, target);
}
