#pragma once

#include <QString>

// One request as the storage service answered it, for tests to read back.
struct StorageRequestRecord
{
    QString operation; // as named in StorageFault.h; "Unknown" for requests no route understood
    QString bucket;
    QString key;
    int partNumber = -1; // the OSS part number or the Upyun part id; -1 when the request has none
    int status = 0;      // the status answered
};
