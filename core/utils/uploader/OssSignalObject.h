#pragma once

#include <QObject>
#include <QString>

// The sender of one upload worker's results. It lives on the thread that created the worker (the main
// thread), so a worker emitting from its own thread reaches receivers there through queued calls.
class OssSignalObject : public QObject
{
    Q_OBJECT
public:
    OssSignalObject() = default;

signals:
    void onUploadFailed(QString fileName);
    // remoteName: the object name as stored.
    void onUploadSuccess(QString fileName, QString remoteName);
    // progress: the uploaded share, 0 to 1.
    void onUploadProgress(QString fileName, float progress);
};
