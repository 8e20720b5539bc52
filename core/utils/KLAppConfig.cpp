/*
 * Holds the login and room records and a server clock. getNowTime sends at most one server-time
 * request at a time and tracks it through a QPointer. A success stores the server time together
 * with the local time of the reply, and later calls add the local time elapsed since then. A
 * failure arms a single-shot timer that calls getNowTime again.
 */
#include "KLAppConfig.h"

#include "KLHttpApi.h"
#include "KLHttpRequest.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QtDebug>

#include <cmath>

KLAppConfig* KLAppConfig::instance()
{
    static KLAppConfig config;
    return &config;
}

KLAppConfig::KLAppConfig()
{
    m_retryTimer.setSingleShot(true);
    // Single-shot, so each failed request is followed by exactly one new attempt.
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { getNowTime(); });
}

KLAppUserInfo& KLAppConfig::getSelfInfo()
{
    return m_self;
}

void KLAppConfig::setSelfInfo(const KLAppUserInfo& info)
{
    m_self = info;
}

KLAppRoomInfo& KLAppConfig::getRoomInfo()
{
    return m_room;
}

void KLAppConfig::setRoomInfo(const KLAppRoomInfo& info)
{
    m_room = info;
}

QVector<KLAppUserInfo>& KLAppConfig::getRoomUsers()
{
    return m_room.users;
}

KLAppUserInfo KLAppConfig::getRoomUser(int uid)
{
    // Linear scan: the first match wins; duplicates after it are never returned.
    for (const KLAppUserInfo& user : qAsConst(m_room.users)) {
        if (user.uid == uid)
            return user;
    }
    return KLAppUserInfo();
}

KLAppUserInfo KLAppConfig::getRoomTeacher()
{
    for (const KLAppUserInfo& user : qAsConst(m_room.users)) {
        if (user.role == 0)
            return user;
    }
    return KLAppUserInfo();
}

void KLAppConfig::updateRoomUser(const KLAppUserInfo& user)
{
    // By uid alone, whatever the record's role. A default record (what getRoomUser returns for an unknown
    // uid) has a uid that no room user has, so it overwrites nobody.
    for (KLAppUserInfo& roomUser : m_room.users) {
        if (roomUser.uid == user.uid) {
            roomUser = user;
            return;
        }
    }
}

KLAppVersionInfo KLAppConfig::getVersionInfo()
{
    return m_version;
}

void KLAppConfig::setVersionInfo(const KLAppVersionInfo& info)
{
    m_version = info;
}

qint64 KLAppConfig::localNow() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

qint64 KLAppConfig::getNowTime()
{
    // For example, a server time of 1000000 stored when the local clock read 500 gives 1002000
    // when the local clock reads 2500.
    if (m_serverTime != 0)
        return m_serverTime + (localNow() - m_localTimeAtReply);
    if (m_pendingRequest)
        return 0;
    KLHttpRequest* request = KLHttpApi::requestNowTime();
    m_pendingRequest = request;
    connect(request, &KLHttpRequest::onSuccess, this, &KLAppConfig::onRequestNowTimeSuccess);
    connect(request, &KLHttpRequest::onFail, this, &KLAppConfig::onRequestNowTimeFail);
    return 0;
}

void KLAppConfig::onRequestNowTimeSuccess(const QString& response)
{
    // Cleared first, so a getNowTime called from a handler of onNowTimeChanged can send again if
    // the time is still 0.
    m_pendingRequest = nullptr;
    const QJsonObject data =
        QJsonDocument::fromJson(response.toUtf8()).object().value(QLatin1String("data")).toObject();
    // A missing data or nowtimems gives 0, which leaves the clock unset, so the next getNowTime
    // asks again; the signal is still emitted.
    const double serverMs = data.value(QLatin1String("nowtimems")).toDouble();
    // Out-of-range values would not fit the 64-bit clock; they count as no time at all.
    m_serverTime = std::isfinite(serverMs) && std::fabs(serverMs) < 9.0e18 ? qint64(std::trunc(serverMs)) : 0;
    m_localTimeAtReply = localNow();
    emit onNowTimeChanged();
}

void KLAppConfig::onRequestNowTimeFail(int errType, int errCode, const QString& err)
{
    Q_UNUSED(errType)
    Q_UNUSED(errCode)
    Q_UNUSED(err)
    m_pendingRequest = nullptr;
    m_retryTimer.start(m_retryDelayMs);
    qInfo() << "request server time failed !";
}

void KLAppConfig::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void KLAppConfig::setRetryDelayMs(int ms)
{
    m_retryDelayMs = ms;
}

void KLAppConfig::resetServerTime()
{
    if (m_pendingRequest) {
        // Disconnected before quitting, so nothing the abandoned request still emits reaches these
        // slots.
        m_pendingRequest->disconnect(this);
        m_pendingRequest->quit();
    }
    m_pendingRequest = nullptr;
    // Stopped so that a pending retry does not start a new request after the reset.
    m_retryTimer.stop();
    m_serverTime = 0;
    m_localTimeAtReply = 0;
}
