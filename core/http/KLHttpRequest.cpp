/*
 * Drives one API reply to exactly one reported outcome. The constructor wires the reply's
 * readyRead, finished, errorOccurred and sslErrors signals and starts a coarse poll timer. The
 * three flags m_quit, m_failed and m_timedOut are shared by every handler: whichever handler sets
 * one first reports, and every later handler returns at its guard. Every path ends in onFinish,
 * which is connected to deleteLater, so the object removes itself after its last signal.
 */
#include "KLHttpRequest.h"

#include "KLHttpManager.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QTimer>
#include <QTimerEvent>
#include <QtDebug>

KLHttpRequest::KLHttpRequest(QNetworkReply* reply, const QString& url, int timeoutMs)
    : m_reply(reply), m_url(url), m_timeout(timeoutMs)
{
    qInfo().noquote() << "request url : " + KLHttpManager::logUrl(url);
    // Self-deletion is deferred, so slots connected to onFinish may still read the request.
    connect(this, &KLHttpRequest::onFinish, this, &QObject::deleteLater);
    m_startTime = QDateTime::currentMSecsSinceEpoch();
    if (!m_reply) {
        // Queued rather than called now, so the caller can connect to the signals of the returned
        // request before the failure is emitted.
        QTimer::singleShot(0, this, &KLHttpRequest::failWithoutReply);
        return;
    }
    connect(m_reply, &QNetworkReply::readyRead, this, &KLHttpRequest::onReplyRedyRead);
    connect(m_reply, &QNetworkReply::finished, this, &KLHttpRequest::onReplyFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &KLHttpRequest::onReplyError);
    connect(m_reply, &QNetworkReply::sslErrors, this, &KLHttpRequest::onReplysslError);
    // The timer is never killed and keeps firing until deletion; timerEvent ignores it once an
    // outcome is set.
    startTimer(KLHttpManager::instance()->timeoutPollIntervalMs(), Qt::CoarseTimer);
}

KLHttpRequest::~KLHttpRequest()
{
    if (m_reply) {
        // Disconnected before the abort, so the abort cannot re-enter the slots of an object being
        // destroyed.
        m_reply->disconnect(this);
        if (m_reply->isRunning())
            m_reply->abort();
        delete m_reply.data();
    }
}

void KLHttpRequest::quit()
{
    qInfo().noquote() << "quit request : " + KLHttpManager::logUrl(m_url);
    // Set before the abort, so the error and finished signals that the abort raises take the quit
    // path.
    m_quit = true;
    if (m_reply)
        m_reply->abort(); // the reply then reports finished, which ends the request as quit
    else
        failWithoutReply();
}

void KLHttpRequest::timerEvent(QTimerEvent* event)
{
    Q_UNUSED(event)
    if (m_quit || m_failed || m_timedOut)
        return;
    // Checked only on each poll, so a time-out is reported late. For example, with a 10000 ms
    // time-out and a 3000 ms poll, the polls at 3000, 6000 and 9000 pass, and the one at about
    // 12000 ms reports it.
    if (QDateTime::currentMSecsSinceEpoch() - m_startTime > m_timeout)
        onTimeout();
}

void KLHttpRequest::onReplyRedyRead()
{
    m_body.append(m_reply->readAll());
}

void KLHttpRequest::onReplyFinished()
{
    if (m_quit) {
        emit onQuit();
        emit onFinish();
        return;
    }
    // An error, TLS failure or time-out has already reported the outcome; the finished signal that
    // follows adds nothing.
    if (m_failed || m_timedOut)
        return;
    // Picks up whatever arrived after the last readyRead.
    m_body.append(m_reply->readAll());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(m_body, &error);
    if (error.error != QJsonParseError::NoError) {
        // The body is not logged: a reply may carry a token.
        qInfo().noquote()
            << QStringLiteral("request json fail : %1 (%2 bytes)").arg(KLHttpManager::logUrl(m_url)).arg(m_body.size());
        m_failed = true;
        emit onFail(0, -333, QStringLiteral("json parse error !"));
        emit onFinish();
        return;
    }
    m_failed = true; // a finished request reports nothing more
    qInfo().noquote() << "request finish : " + KLHttpManager::logUrl(m_url);
    // Runs before onSuccess, so handlers of the success already see the token dropped.
    forgetEndedSession(document);
    emit onSuccess(QString::fromUtf8(m_body.constData()));
    emit onSuccessByte(m_body);
    emit onFinish();
}

void KLHttpRequest::onReplyError(QNetworkReply::NetworkError code)
{
    if (m_quit || m_timedOut || m_failed)
        return;
    m_failed = true;
    // 0 when no HTTP response arrived, for example on a refused connection.
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qInfo().noquote() << QStringLiteral("request network error : %1 %2 %3")
                             .arg(KLHttpManager::logUrl(m_url),
                                  QLatin1String(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code)))
                             .arg(status);
    emit onFail(1, status, QStringLiteral("network error !"));
    emit onFinish();
}

void KLHttpRequest::onReplysslError(const QList<QSslError>& errors)
{
    Q_UNUSED(errors)
    if (m_quit || m_timedOut || m_failed)
        return;
    m_failed = true;
    qInfo().noquote() << "request ssl error : " + KLHttpManager::logUrl(m_url);
    emit onFail(2, -1000, QStringLiteral("ssl error !"));
    emit onFinish();
}

void KLHttpRequest::onTimeout()
{
    if (m_failed || m_quit)
        return;
    // Set before the abort, so the finished and error signals that the abort triggers return at
    // their guards.
    m_timedOut = true;
    if (m_reply)
        m_reply->abort();
    qInfo().noquote() << "request time out : " + KLHttpManager::logUrl(m_url);
    emit onFail(3, -10000, QStringLiteral("http timeout !"));
    emit onFinish();
}

void KLHttpRequest::forgetEndedSession(const QJsonDocument& reply)
{
    // "please log in": the API no longer knows the token this request carried (it expired, or the
    // account's newer logins ended it). Kept, it would only earn the same answer again; dropped, the
    // next step that needs a token gets a new one (the password reset logs in anonymously again).
    if (!m_reply || reply.object().value(QStringLiteral("status")).toString() != QLatin1String("-1"))
        return;
    // The header the request was actually sent with, compared byte for byte with the current token
    // as UTF-8.
    const QByteArray carried = m_reply->request().rawHeader("Auth-Token");
    KLHttpManager* manager = KLHttpManager::instance();
    // Only the token the request carried: one set since (a new login) stays.
    if (carried.isEmpty() || manager->getToken().toUtf8() != carried)
        return;
    qInfo().noquote() << "session ended, token dropped : " + KLHttpManager::logUrl(m_url);
    manager->setToken(QString());
}

void KLHttpRequest::failWithoutReply()
{
    // Guards against a second run: after quit() has failed a request without a reply, the queued
    // call from the constructor still arrives and returns here.
    if (m_failed || m_timedOut)
        return;
    m_failed = true;
    if (m_quit) {
        emit onQuit();
    } else {
        qInfo().noquote() << "request network error : no network manager " + KLHttpManager::logUrl(m_url);
        emit onFail(1, 0, QStringLiteral("network error !"));
    }
    emit onFinish();
}
