#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVector>

// One upload node (a cloud storage bucket) of the node file "upload.json" beside the program. A plain
// value, registered with the meta-type system as "OssUploadNode" so a combo box item can carry it.
struct OssUploadNode
{
    QString bucketName; // the bucket recordings go into
    QString endPoint;   // the storage end point
    QString nodeName;   // shown to the user and stored as the chosen node; "upyun" selects Upyun
    QString webUrl;     // the bucket's public base address, reported as the recording's host
    bool selected = false;

    // The nodes of the file's text, in order: a JSON array of objects whose four string members are
    // taken (a missing or non-string member reads as empty). Anything that is not a JSON array gives
    // no nodes.
    static QVector<OssUploadNode> listFromJson(const QByteArray& text);
    // listFromJson of the file's content; no nodes when it cannot be read.
    static QVector<OssUploadNode> listFromFile(const QString& path);
    // Registers the meta-type under its name; any number of calls.
    static void registerMetaType();
};

Q_DECLARE_METATYPE(OssUploadNode)
