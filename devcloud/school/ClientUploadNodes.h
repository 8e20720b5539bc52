#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The upload.json of a client that uses this devcloud: the upload nodes of the recordings tab, written
// beside its deploy.json. The default node ("China (Shanghai)", the name the client falls back to) is
// devcloud's object storage in the deployment's default bucket; the node "upyun" is devcloud's Upyun.
// Each node's "webUrl" is the public address its uploads are served from.
class ClientUploadNodes
{
public:
    static QString fileName() { return QStringLiteral("upload.json"); }
    // The nodes for a client configured with deploy (ClientDeploy::make).
    static QJsonArray make(const QJsonObject& deploy);
    // Writes make(deploy) as fileName() into the folder of deployPath. False with *error.
    static bool writeBeside(const QString& deployPath, const QJsonObject& deploy, QString* error);
};
