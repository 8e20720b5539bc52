#pragma once

#include "OssAliUploader.h"
#include "UpyunConnection.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <functional>

class QFile;

// Speaks Upyun's multipart upload for one file: initiate, one request per 1 MiB part, complete, each
// signed by the operator, over one kept connection (UpyunConnection); only a 2xx answer counts. Runs on the
// thread that calls startUpload() and needs its event loop; stopUpload() fails it at once. The file
// is stored under "/<bucket>/dorn/<remote name without its suffix>/<random name>.<suffix>" and reported
// as that key without "/<bucket>/". Base URL and operator password come from the deployment.
class UpyunMutipartUploader : public QObject, public OssAliUploader
{
public:
    static constexpr qint64 kPartSizeBytes = 1048576;
    using Clock = std::function<QDateTime()>;

    UpyunMutipartUploader();
    ~UpyunMutipartUploader() override;

    void startUpload() override;
    void stopUpload() override;
    void disponse() override;

    void initUpload();
    void uploadFilePart();
    QByteArray readFilePart();
    void completeUpload();
    void genAuthCode(QNetworkRequest* request, const QString& method);
    QByteArray toMD5(QString text);
    QByteArray hmacSha1(QByteArray& key, const QByteArray& message);

    // The object key of this upload, set by startUpload().
    QString key() const { return m_key; }
    // Test seam: the time the signature is dated with (null: the system clock).
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Test seam: the time a request may go without a byte moving before it fails (0: 60 s); before startUpload().
    void setIdleTimeoutMs(int ms) { m_idleTimeoutMs = ms; }

private:
    void onAnswer(const UpyunConnection::Answer& answer);
    // A 2xx answer; otherwise logs why not.
    static bool succeeded(const UpyunConnection::Answer& answer);
    void parseInitReply(const UpyunConnection::Answer& answer);
    void parseUploadReply(const UpyunConnection::Answer& answer);
    void parseCompleteReply(const UpyunConnection::Answer& answer);
    void send(const QNetworkRequest& request, const QByteArray& body, int stage);
    // The bytes of part partId read from the file into a buffer that nothing else holds; empty when they
    // cannot be read.
    QByteArray readPart(int partId);
    // While a part is on its way: the one after it read ahead, for when the answer asks for it.
    void readAhead(int sentPartId);
    void fail();
    void prepareBaseRequest();

    QString m_key;
    QString m_url;
    UpyunConnection* m_connection = nullptr; // from startUpload() on
    int m_idleTimeoutMs = 0;
    int m_stage = 0;
    QString m_uploadId;
    int m_nextPartId = 0;
    qint64 m_partsSent = 0;
    QFile* m_file = nullptr;

    QString m_password;
    QString m_suffix;
    qint64 m_fileSize = 0;
    bool m_finished = false;
    Clock m_clock;
    QNetworkRequest m_baseRequest; // what every request of the upload starts from
    // The bodies of the last two parts, reused in turn (see readPart()).
    QByteArray m_partBuffers[2];
    // The part read ahead (readAhead()), or -1.
    int m_readAheadId = -1;
    QByteArray m_readAhead;
};
