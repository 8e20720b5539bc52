#pragma once

#include <QJsonObject>
#include <QString>

class SchoolSecrets;

// The deploy.json of a client that uses this devcloud: the application keys, the object-storage key
// pair and the Upyun operator password from SchoolSecrets, every host pointing at this devcloud's
// HTTPS side, and its CA file as the extra trusted CA. The keys follow KLDeployConfig's.
class ClientDeploy
{
public:
    // baseUrl: "https://127.0.0.1:<port>/"; caFile: absolute path of devcloud's ca.pem.
    static QJsonObject make(const QString& baseUrl, const SchoolSecrets& secrets, const QString& caFile);
    // Writes object to filePath, readable by the owner only (it holds keys), and the upload nodes of
    // ClientUploadNodes beside it. False with *error.
    static bool write(const QString& filePath, const QJsonObject& object, QString* error);
};
