#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Uploads one local video (".mp4") to Upyun in 1 MiB parts, synchronously on a thread of its own, and
// keeps a resume file beside it (the path with ".ini" for ".mp4"): an upload cut off continues from the
// next part when the same file (same size and modification time as the record says) is uploaded again
// within 86,099 s of its last part (a record exactly that old still counts). Reports a status word
// ("uploading", "restoring", "saved", "failed"), the speed of the last part, the progress and, at the
// end, the stored name. Base URL, operator password and bucket (the deployment's default bucket, the one
// setting the object-storage uploads use too) come from the deployment.
//
// A step that gets no answer in time is aborted and fails the upload; a part is sent again at most
// kMaxPartRetries times in a row. Create without a parent and start(); it deletes itself when its thread
// has finished. stop() may come from any thread, before start() too.
class UploadThread : public QThread
{
    Q_OBJECT
public:
    static constexpr qint64 kPartSizeBytes = 1048576;
    static constexpr int kMaxPartRetries = 5;
    using Clock = std::function<QDateTime()>;

    explicit UploadThread(QString filePath, QObject* parent = nullptr);
    ~UploadThread() override;

    void stop();

    // Test seams, before start(): how long the initiate and the other steps may wait for their answer,
    // and the clock (null: the system's).
    void setTimeoutsMs(int initiateMs, int transferMs);
    void setClock(Clock clock);

signals:
    void signal_uploadProcess(float progress);
    void signal_speed(QString speed);
    void signal_statusChange(QString status);
    void signal_finishUpload(QString filePath, QString storedName);
    void signal_QuitTimer();

protected:
    void run() override;

private:
    bool readyToLoad();
    bool tryResumeUpload();
    bool initUpload();
    bool processUpload();
    bool completeUpload();
    // Runs a local event loop until the reply finishes, the time is up or stop() comes. True when the
    // reply finished; otherwise the reply has been aborted.
    bool syncWait(QNetworkAccessManager* manager, QNetworkReply* reply, int milliseconds);
    QByteArray readBlockByIndex(int index);
    QNetworkRequest newRequest() const;
    void generateAuthCode(QNetworkRequest* request, const QString& method);
    QByteArray md5(QString text);
    QByteArray hmacSha1(QByteArray& key, const QByteArray& message);
    void announceFailure();
    void writeResumeFile(float progress);
    QDateTime now() const;

    QString m_filePath;
    QString m_key;
    QString m_url;
    QString m_uploadId;
    QString m_resumeFilePath;
    int m_nextPartId = 0;
    QFile* m_file = nullptr;

    QString m_baseUrl;
    QString m_password;
    QString m_bucket;
    int m_initiateTimeoutMs = 10000;
    int m_transferTimeoutMs = 3600000;
    Clock m_clock;
    std::atomic<bool> m_stopRequested{false};
};
