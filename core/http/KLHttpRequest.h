#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QVariant>

class QJsonDocument;

// One call of the school API in flight, created already sending by KLHttpManager::get/post.
//
// Reports exactly one outcome - onSuccess then onSuccessByte, or one onFail, or onQuit - followed by one
// onFinish, after which it deletes itself (deferred); callers never delete it and drop their pointer at
// onFinish. Main thread only.
//
// onFail(errType, errCode, err):
//   0, -333,   "json parse error !"  the whole body is not a JSON document (an empty body included)
//   1, status, "network error !"     the reply reported an error; errCode is the HTTP status or 0
//   2, -1000,  "ssl error !"         the reply reported TLS errors (never ignored)
//   3, -10000, "http timeout !"      no end of reply within the time-out (checked on a coarse poll)
//
// A success whose envelope has the "status" text "-1" (the API's "please log in") also drops the API
// token, if the request carried it and it is still the one set, before onSuccess: the session behind
// it is over, and the callers' next request that needs one logs in again.
class KLHttpRequest : public QObject
{
    Q_OBJECT
public:
    // Takes ownership of reply. A null reply (no network manager any more) fails as a network error
    // on the next pass of the event loop.
    KLHttpRequest(QNetworkReply* reply, const QString& url, int timeoutMs);
    ~KLHttpRequest() override;

    // Abandons the request: onQuit then onFinish follow, never onSuccess or onFail.
    void quit();

    QVariant getUserData() const { return m_userData; }
    void setUserData(const QVariant& data) { m_userData = data; }
    QString getUrl() { return m_url; }
    QNetworkReply* getReply() const { return m_reply; }
    bool isQuit() { return m_quit; }

signals:
    void onQuit();
    void onSuccess(const QString& response);    // body as UTF-8 up to its first NUL byte
    void onSuccessByte(const QByteArray& byte); // the whole body
    void onFail(int errType, int errCode, const QString& err);
    void onFinish();

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void onReplyRedyRead();
    void onReplyFinished();
    void onReplyError(QNetworkReply::NetworkError code);
    void onReplysslError(const QList<QSslError>& errors);
    void onTimeout();

private:
    void failWithoutReply();
    void forgetEndedSession(const QJsonDocument& reply);

    QPointer<QNetworkReply> m_reply; // owned; a QPointer because dispose() deletes replies with their manager
    QString m_url;
    int m_timeout = 0;
    qint64 m_startTime = 0;
    QByteArray m_body;
    bool m_quit = false;
    bool m_failed = false;
    bool m_timedOut = false;
    QVariant m_userData;
};
