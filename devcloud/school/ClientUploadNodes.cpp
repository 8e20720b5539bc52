/*
 * Derives a client's two upload nodes, one for object storage and one for Upyun, from fields of a
 * deploy object, and writes them as a JSON array in the deploy file's folder. make reads only the
 * deploy's own string fields, so the nodes match the deploy they are written beside.
 */
#include "ClientUploadNodes.h"

#include "NamedFileWriter.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

namespace {
// The Upyun space the client's uploads go to; its public files are below the deployment's picture host.
const QString kUpyunBucket = QStringLiteral("tolvane");
} // namespace

QJsonArray ClientUploadNodes::make(const QJsonObject& deploy)
{
    // A missing or non-string key gives an empty string rather than a failure, so a deploy lacking
    // a field yields a node with an empty value.
    const auto text = [&deploy](const char* key) { return deploy.value(QLatin1String(key)).toString(); };
    return QJsonArray{QJsonObject{{QStringLiteral("bucketName"), text("ossDefaultBucket")},
                                  {QStringLiteral("endPoint"), text("ossDefaultEndPoint")},
                                  {QStringLiteral("nodeName"), QStringLiteral("China (Shanghai)")},
                                  {QStringLiteral("webUrl"), text("logBucketUrl")}},
                      QJsonObject{{QStringLiteral("bucketName"), kUpyunBucket},
                                  {QStringLiteral("endPoint"), text("upyunBaseUrl")},
                                  {QStringLiteral("nodeName"), QStringLiteral("upyun")},
                                  {QStringLiteral("webUrl"), text("upyunPictureHost")}}};
}

bool ClientUploadNodes::writeBeside(const QString& deployPath, const QJsonObject& deploy, QString* error)
{
    // The name is joined to the deploy file's absolute folder, so a relative "out/deploy.json"
    // puts the nodes in that same folder.
    const QString path = QFileInfo(deployPath).absoluteDir().filePath(fileName());
    const QByteArray bytes = QJsonDocument(make(deploy)).toJson(QJsonDocument::Indented);
    QString why;
    // A failure is reported with the full path of the nodes' file.
    if (!NamedFileWriter::replace(path, bytes, NamedFileWriter::Access::Readable, &why)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, why);
        return false;
    }
    return true;
}
