#pragma once

#include "KLUploadWorker.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

// Uploads log folders one at a time: each is zipped beside itself (folder + ".zip") on the calling
// thread and the archive handed to an upload worker under the key
// "tolvane-log/<user name>-<user id>/<archive name>". Bucket and end point are the deployment's
// default ones; the public address reported is the deployment's log bucket address plus the key.
// Main thread only. Owned by KLLogger.
class KLLogUploader : public QObject
{
    Q_OBJECT
public:
    explicit KLLogUploader(QObject* parent);
    ~KLLogUploader() override;

    // Both queue the folder at the end.
    void append(const QString& folder);
    void push(const QString& folder);

    void setupUserName(const QString& name);
    void setupUserID(const QString& id);

    // Starts the next queued folder unless an upload runs; each result starts the one after it.
    void upload();
    // Stops the running upload (it ends as a failure) and starts nothing more until upload() again.
    void cancel();

    // Where workers come from: the cloud-storage upload front unless set. Without a factory nothing is
    // uploaded and the queue waits.
    void setWorkerFactory(KLUploadWorkerFactory factory);

    QVector<QString> pendingFolders() const { return m_queue; }
    bool isUploading() const { return !m_worker.isNull(); }

    // The object key; every part loses its "/", "\" and ".." so a key never leaves its user's folder.
    static QString objectKey(const QString& userName, const QString& userId, const QString& archiveName);

public slots:
    void onUploadSuccess(QString fileName, QString remoteName);
    void onUploadFailed(QString fileName);

signals:
    // One archive was uploaded: its local path and its public address.
    void onLogUploaded(QString fileName, QString url);

private:
    bool isCurrentWorker() const;
    void releaseWorker();

    QVector<QString> m_queue;
    QString m_userName;
    QString m_userId;
    QPointer<KLUploadWorker> m_worker;
    bool m_running = false;
    KLUploadWorkerFactory m_factory;
};
