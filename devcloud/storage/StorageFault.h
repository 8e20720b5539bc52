#pragma once

#include <QByteArray>
#include <QString>

// A fault the storage service acts out for tests. Requests are counted per fault from the moment it is
// added, only those of its operation (any request when the operation is empty).
//
// Operations: "StatObject", "GetObject", "PutObject", "DeleteObject", "ListMultipartUploads",
// "InitiateMultipartUpload", "UploadPart", "ListParts", "CompleteMultipartUpload", "AbortMultipartUpload",
// "PublicGet", "UpyunInitiate", "UpyunPart", "UpyunComplete", "UpyunFile".
struct StorageFault
{
    enum class Kind
    {
        // The nth request is answered with status and body, without any protocol header.
        Fail,
        // The nth request waits, before its body is read, until StorageService::releaseStalls() or close();
        // then it is served as usual.
        Stall,
        // The nth request and every one after it are answered with status and body.
        Refuse
    };

    Kind kind = Kind::Fail;
    QString operation;
    int nth = 1;
    int status = 500;
    QByteArray body;
};
