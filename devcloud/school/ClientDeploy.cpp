/*
 * Builds a client's deploy object from the school's secrets and base URL, and writes it with its
 * upload-node list beside it. make derives every host from the one HTTPS origin, so each service
 * the client reaches is this devcloud. write stores the deploy file first and the nodes file
 * second.
 */
#include "ClientDeploy.h"

#include "ClientUploadNodes.h"
#include "CommentApi.h"
#include "SchoolSecrets.h"
#include "StorageService.h"

#include "NamedFileWriter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

QJsonObject ClientDeploy::make(const QString& baseUrl, const SchoolSecrets& secrets, const QString& caFile)
{
    const QUrl base(baseUrl);
    // Storage and the other hosts have paths of their own below the one HTTPS origin.
    const QString origin = base.toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
    return QJsonObject{
        {QStringLiteral("appKeyTeacher"), secrets.appKeyTeacher},
        {QStringLiteral("appKeyStudent"), secrets.appKeyStudent},
        {QStringLiteral("appKeyEmployee"), secrets.appKeyEmployee},
        {QStringLiteral("ossAccessKeyId"), secrets.ossAccessKeyId},
        {QStringLiteral("ossAccessKeySecret"), secrets.ossAccessKeySecret},
        {QStringLiteral("ossDefaultBucket"), QStringLiteral("tolvane-dev")},
        {QStringLiteral("ossDefaultEndPoint"), StorageService::ossEndPoint(origin)},
        {QStringLiteral("logBucketUrl"), StorageService::publicBaseUrl(origin, QStringLiteral("tolvane-dev"))},
        {QStringLiteral("upyunBaseUrl"), StorageService::upyunBaseUrl(origin)},
        {QStringLiteral("upyunOperatorPassword"), secrets.upyunOperatorPassword},
        {QStringLiteral("upyunPictureHost"), StorageService::pictureHost(origin, QStringLiteral("tolvane"))},
        {QStringLiteral("lessonCommentBase"), origin + CommentApi::basePath()},
        {QStringLiteral("helpHost"), origin + QStringLiteral("/files/help")},
        {QStringLiteral("backOfficeHost"), base.host() + QLatin1Char(':') + QString::number(base.port())},
        {QStringLiteral("downloadNodeHosts"), QJsonArray{base.host()}},
        {QStringLiteral("caFile"), caFile}};
}

bool ClientDeploy::write(const QString& filePath, const QJsonObject& object, QString* error)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // Owner-only from its first byte, so the keys are never readable by others.
    QString why;
    if (!NamedFileWriter::replace(filePath, bytes, NamedFileWriter::Access::OwnerOnly, &why)) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath, why);
        return false;
    }
    // The recordings' upload nodes go beside it (no keys in them).
    return ClientUploadNodes::writeBeside(filePath, object, error);
}
