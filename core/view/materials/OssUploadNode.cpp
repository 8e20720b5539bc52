/*
 * Reads the list of upload nodes. listFromFile reads the file through NamedFileReader with a size
 * cap and passes the bytes to listFromJson, which turns each array element into one node, keeping
 * their order.
 */
#include "OssUploadNode.h"

#include "NamedFileReader.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QVector<OssUploadNode> OssUploadNode::listFromJson(const QByteArray& text)
{
    QVector<OssUploadNode> nodes;
    const QJsonDocument document = QJsonDocument::fromJson(text);
    // Invalid JSON, or a root that is an object or any other non-array, gives an empty list, the
    // same as an unreadable file.
    if (!document.isArray())
        return nodes;
    const QJsonArray array = document.array();
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject(); // a non-object element gives four empty texts
        OssUploadNode node;
        node.bucketName = object.value(QStringLiteral("bucketName")).toString();
        node.endPoint = object.value(QStringLiteral("endPoint")).toString();
        node.nodeName = object.value(QStringLiteral("nodeName")).toString();
        node.webUrl = object.value(QStringLiteral("webUrl")).toString();
        // No element is skipped, so a non-object element still adds a node with four empty texts
        // and selected false.
        nodes.append(node);
    }
    return nodes;
}

QVector<OssUploadNode> OssUploadNode::listFromFile(const QString& path)
{
    // A few nodes: anything far larger than this is not a list of them.
    constexpr qint64 kMaxListBytes = 1024 * 1024;
    // A file that is larger than 1 MiB or cannot be read yields no nodes.
    const NamedFileReader::Result file = NamedFileReader::read(path, kMaxListBytes);
    if (!file.isRead())
        return {};
    return listFromJson(file.bytes);
}

void OssUploadNode::registerMetaType()
{
    qRegisterMetaType<OssUploadNode>("OssUploadNode");
}
