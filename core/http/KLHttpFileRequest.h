#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QLockFile>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <memory>

// One resumable file download, created already sending by KLHttpManager::download.
//
// Partial download of a target path P: "P.temp" holds the bytes received so far (its size is the resume
// offset) and "P.ini" holds the file's total size under "download/<base name of P>" and the validator the
// server gave it (its ETag, else its Last-Modified) under "validator/<base name of P>". A resumed request
// sends the validator as "If-Range", so a server whose file changed answers with the whole new file. P
// itself appears only once the whole file is there, replacing a file that came to stand at P meanwhile;
// the side file is then removed.
//
// The partial file is dropped and the download starts over from byte 0 when the answer shows that the
// file changed since the partial file was begun: a 200 answer, a part whose total or validator differs
// from the stored one, or a 416 answer whose "Content-Range: bytes */<size>" is not the partial file's
// size (or that gives no size). A 416 whose size is the partial file's, with no stored total or validator
// against it, completes the file. A request starts over at most once; a second such answer fails it as a
// network error (QNetworkReply::ProtocolFailure).
//
// One download per target: while one runs, KLHttpManager::download refuses another to the same path, in
// this process and, through the lock file P + ".lock" that the request holds until it finishes, in any
// other. A lock nobody holds is taken over: one whose owner process is gone from this host, one naming
// another host, an empty or unreadable one (once it is no longer just being written), a link. A partial
// file without its side file is not resumed: the download starts from byte 0.
//
// The file is asked for without any content coding ("Accept-Encoding: identity"), so its length can be
// checked against the one the answer gives; an answer in a content coding anyway is no file and fails as
// a network error (QNetworkReply::ProtocolFailure) with nothing of it written.
//
// Reports exactly one outcome - onSuccess, one onFail, or onQuit - then onFinish, after which it deletes
// itself (deferred). Main thread only.
//
// onFail(errType, errCode, err):
//   1, QNetworkReply::NetworkError, "network error !"   the reply failed, a redirect was refused
//                                                        (not https, or more than 5), or the answer
//                                                        was no file (a status other than 2xx)
//   2, -10000, "download ssl error !"
//   3, -10000, "download file out of time !"   the time-out passed, or the partial file stopped growing
//   5, -10001, "write file error !"            the partial file cannot be written
//   5, -10001, "file parse error !"            the finished file is missing or its size is not the total,
//                                              or it cannot be moved to P (a folder stands there): the log
//                                              line says why, and the partial file stays
//   5, -10001, "write file error !"            also: the lock path P + ".lock" holds something that is no
//                                              lock file and cannot be removed (a folder); nothing was sent
//   6, -10002, "file already downloading !"   another download to the same path runs; nothing was sent and
//                                              the files of the running one are untouched
// A 200 answer that carries "Content-Range" (a broken server) fails as a network error
// (QNetworkReply::ProtocolFailure); nothing of it is written and a partial file from before stays.
// After any failure the partial file and its side file stay for a later resume, except when the partial
// file is bad (more bytes than the total, or not fitting the file after starting over): then both are
// removed.
class KLHttpFileRequest : public QObject
{
    Q_OBJECT
public:
    enum class Refusal
    {
        None,
        TargetBusy,  // another download to the same path runs
        LockUnusable // something other than a lock file (a folder) stands at the target's lock path
    };

    // Takes ownership of reply; a null reply fails as a network error on the next pass of the event loop,
    // or, with a refusal, as that refusal. targetLock, when given, is held until onFinish and released
    // before any other receiver of onFinish runs.
    KLHttpFileRequest(QNetworkReply* reply, const QString& url, const QString& filePath, const QString& tempPath,
                      int timeoutMs, Refusal refusal = Refusal::None,
                      std::unique_ptr<QLockFile> targetLock = std::unique_ptr<QLockFile>());
    ~KLHttpFileRequest() override;

    // Abandons the download; the partial file and the side file stay. onQuit then onFinish follow.
    void quit();

    QVariant getUserData() const { return m_userData; }
    void setUserData(const QVariant& data) { m_userData = data; }
    QString getUrl() { return m_url; }
    QString getFilePath() const { return m_filePath; }
    // True from the moment onFinish is emitted.
    bool isFinished() const { return m_finished; }
    // The validator stored beside the partial file of filePath, to be sent as "If-Range"; empty if none.
    static QByteArray storedValidator(const QString& filePath);
    void setTimeout(int timeoutMs) { m_timeout = timeoutMs; } // used from the next reply set-up on
    QString mkdir(QString path);

    // Stall check: every tickMs the size of the partial file is compared with the one taken more than
    // stallMs before; no growth ends the download as a time-out. Defaults come from KLHttpManager.
    void setStallCheck(int tickMs, int stallMs);

    static constexpr int MaxRedirects = 5;
    static constexpr qint64 WriteThresholdBytes = 1024000;
    // What the network thread may hand over for this download before it waits for this object to read.
    // Each hand-over wakes both threads. With room to spare the network thread passes on every TLS
    // record (16 KiB) the moment it is decrypted; at the size of the network layer's own TLS socket
    // buffer (64 KiB) it waits for each read and then passes on the records that arrived meanwhile in one
    // piece, a quarter of the hand-overs. Other caps measured far worse (16, 48, 96 and 128 KiB, 1 MiB):
    // smaller ones hand over less at a time, and with more room the records are passed on one by one again.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;

signals:
    void onSuccess(const QString& response); // the file is complete at getFilePath(); the text is empty
    void onQuit();
    void onFail(int errType, int errCode, const QString& err);
    void onProgress(float progress); // 0..1 of the whole file, resumed bytes included
    void onFinish();

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void onReadFileBytes();
    void onReplyFinished();
    void onReplyError(QNetworkReply::NetworkError code);
    void onReplysslError(const QList<QSslError>& errors);
    void onTimeout();
    void onDownloadProgress(qint64 received, qint64 total);

private:
    void initDownload();
    void startStallCheck();
    void stopStallCheck();
    bool writeBytes(bool force);
    void appendAvailable();
    bool checkRedirection();
    bool acceptAnswer();
    QByteArray answerValidator() const;
    bool startOver(const char* logText);
    void onRangeNotSatisfiable();
    void dropPartial();
    bool isFileAnswer() const;
    int httpStatus() const;
    void removeIni();
    QVariant getIniValue(const QString& key);
    void setIniValue(const QString& key, const QVariant& value);
    QString iniKey() const;
    QString validatorKey() const;
    qint64 tempSize() const;
    void completeFile();
    void keepReceived();
    void fail(int errType, int errCode, const QString& err, const char* logText);
    void releaseReply();

    QByteArray m_buffer;
    QVariant m_userData;
    QTimer m_timeoutTimer;
    QPointer<QNetworkReply> m_reply; // owned; a QPointer because dispose() deletes replies with their manager
    QString m_url;
    QString m_tempPath;
    QString m_filePath;
    QByteArray m_response;
    int m_timeout = 0;
    bool m_quit = false;
    bool m_timedOut = false;
    bool m_failed = false;
    qint64 m_total = 0;
    qint64 m_offset = 0;
    qint64 m_stallRefSize = 0;
    qint64 m_stallRefTime = -1; // -1: no reference yet
    int m_stallTimerId = 0;
    int m_stallTickMs = 2000;
    int m_stallMs = 5000;
    QElapsedTimer m_clock;
    int m_redirects = 0;
    mutable int m_status = 0; // of m_reply, once known
    bool m_replyChecked = false;
    bool m_wrongRange = false;
    bool m_restarted = false;
    bool m_finished = false;
    Refusal m_refusal = Refusal::None;
    std::unique_ptr<QLockFile> m_targetLock;
};
