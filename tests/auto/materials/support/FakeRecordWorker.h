#pragma once

#include "KLUploadWorker.h"

#include <QPointer>
#include <QString>
#include <QVector>

// A storage worker that transfers nothing: it keeps what it was given and reports what the test says.
// stop() reports failure later, from the event loop, as the real worker does.
class FakeRecordWorker : public KLUploadWorker
{
public:
    void setUploadNode(const QString& value) override { node = value; }
    void setFileName(const QString& value) override { file = value; }
    void setEndPoint(const QString& value) override { endPoint = value; }
    void setBucketName(const QString& value) override { bucket = value; }
    void setRemoteName(const QString& value) override { remote = value; }
    void start() override { ++starts; }
    void stop() override
    {
        ++stops;
        QMetaObject::invokeMethod(
            this, [this] { fail(); }, Qt::QueuedConnection);
    }

    // Reports the object stored under the key it was given, or under stored when that is set (as Upyun's
    // worker names objects itself).
    void succeed() { emit onUploadSuccess(file, stored.isEmpty() ? remote : stored, node); }
    void fail() { emit onUploadFailed(file); }
    void progress(float share) { emit onUploadProgress(file, share); }

    QString node, file, endPoint, bucket, remote;
    QString stored;
    int starts = 0;
    int stops = 0;
};

// Makes FakeRecordWorkers and remembers each (null once deleted).
class FakeRecordWorkers
{
public:
    KLUploadWorkerFactory factory()
    {
        return [this]() -> KLUploadWorker* {
            auto* worker = new FakeRecordWorker;
            made.append(worker);
            return worker;
        };
    }
    FakeRecordWorker* last() const { return made.isEmpty() ? nullptr : made.last().data(); }
    int count() const { return made.size(); }
    int alive() const
    {
        int n = 0;
        for (const auto& worker : made)
            n += worker.isNull() ? 0 : 1;
        return n;
    }

    QVector<QPointer<FakeRecordWorker>> made;
};
