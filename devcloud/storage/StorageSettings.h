#pragma once

#include <QString>
#include <QtGlobal>

// What the storage service is started with. The key pair and the operator password are the same
// values the client's deploy.json holds; they are never logged.
struct StorageSettings
{
    // Objects, uploads and received bodies live under this folder (created when missing).
    QString dataDir;
    // The object-storage key pair every OSS request must be signed with.
    QString accessKeyId;
    QString accessKeySecret;
    // The Upyun operator whose signature every Upyun request must carry.
    QString upyunOperator = QStringLiteral("upload");
    QString upyunPassword;
    // Bodies arrive no faster than this, over all requests together, as through a link of that speed
    // (0: as fast as they come). For measuring uploads at a real link's speed.
    qint64 receiveBytesPerSec = 0;
};
