#pragma once

#include <QHash>
#include <QList>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class KLHttpRequest;
class KLHttpFileRequest;

// The process-wide network front: owns the network access manager and the API token, and turns a URL and
// a body into a sent request with the common headers. Main thread only; lives until the process ends.
//
// Headers of get/post: "Content-Type: application/json", "Client-Version: 1000", "language" ("en-us" for a
// logged-in teacher, "zh-cn" otherwise) and "Auth-Token" - the latter only when a token is set and the URL
// has the scheme, host and port of the API base URL, so the token never reaches another host. Redirects
// of API calls are not followed.
//
// HTTPS trusts the system's CAs plus the CA file of deploy.json plus any added with addCaCertificates.
class KLHttpManager
{
public:
    static KLHttpManager* instance();

    void setToken(const QString& token);
    QString getToken() const;

    // The API's origin; KLHttpApi::setBaseUrl sets it.
    void setApiBaseUrl(const QString& url);
    QString getApiBaseUrl() const;

    // The caller connects to the returned request's signals before returning to the event loop.
    KLHttpRequest* get(const QString& url, int timeoutMs);
    KLHttpRequest* post(const QString& url, const QString& body, int timeoutMs);
    // One download per target: while a download to savePath runs, in this process or in another one
    // (which holds the lock file savePath + ".lock"), another to the same path sends nothing and fails at
    // once as "file already downloading !" (see KLHttpFileRequest). A lock nobody holds is taken over;
    // a folder at the lock path fails the download once as "write file error !", naming the path in the
    // log. A partial file without its side file is removed first, so the download starts from byte 0.
    KLHttpFileRequest* download(const QString& url, const QString& savePath, int timeoutMs);

    // Deletes the network access manager; requests made afterwards fail as network errors.
    void dispose();

    void addCaCertificates(const QList<QSslCertificate>& certificates);
    // Adds the PEM certificates of a file; false when it holds none.
    bool addCaFile(const QString& path);
    QSslConfiguration sslConfiguration() const;

    // Intervals of the time-out poll of API requests (3000 ms) and of the download stall check
    // (a tick of 2000 ms, no growth for more than 5000 ms); changeable for tests, for later requests.
    void setTimeoutPollIntervalMs(int ms) { m_timeoutPollMs = ms; }
    int timeoutPollIntervalMs() const { return m_timeoutPollMs; }
    void setStallCheck(int tickMs, int stallMs);
    int stallTickMs() const { return m_stallTickMs; }
    int stallMs() const { return m_stallMs; }

    // The request of a file download: "Range: bytes=<offset>-", "Accept-Encoding: identity", and
    // "If-Range: <validator>" when resuming with a validator; TLS configuration, no redirects.
    QNetworkRequest fileRequest(const QUrl& url, qint64 offsetBytes, const QByteArray& validator = QByteArray()) const;

    // For log lines: the URL without user info and query.
    static QString logUrl(const QString& url);

private:
    KLHttpManager();
    QNetworkRequest apiRequest(const QString& url) const;
    bool isApiOrigin(const QUrl& url) const;

    QNetworkAccessManager* m_manager = nullptr;
    QHash<QString, QPointer<KLHttpFileRequest>> m_downloads; // by the target's absolute path
    QString m_token;
    QUrl m_apiBase;
    QSslConfiguration m_ssl;
    int m_timeoutPollMs = 3000;
    int m_stallTickMs = 2000;
    int m_stallMs = 5000;
};
