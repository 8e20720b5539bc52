/*
 * Pairs one separately made AgoraAPI with a probe on it, and adds login and join helpers that wait
 * for the matching success report. Tokens come from the service's token maker for the client's
 * fixed application id and the given account.
 */
#include "SignalingTestClient.h"

#include "AgoraAPI.h"
#include "LiveService.h"
#include "SignalingStandInSeam.h"

#include <QDateTime>

SignalingTestClient::SignalingTestClient(const LiveService& service)
    : m_service(service), m_api(SignalingStandInSeam::makeSeparateInstance(kAppId))
{
    // Made after the instance, because the probe's constructor installs its callbacks on that
    // instance.
    m_probe = std::make_unique<SignalingProbe>(*m_api);
}

SignalingTestClient::~SignalingTestClient()
{
    // Released explicitly, so the instance goes before the probe whatever order the members are
    // declared in.
    m_api.reset();
}

QString SignalingTestClient::tokenFor(const QString& account) const
{
    // The expiry is an absolute time in seconds since the epoch: at a clock of 1000000 it is
    // 1003600.
    return m_service.tokens().signalingToken(QLatin1String(kAppId), account, QDateTime::currentSecsSinceEpoch() + 3600);
}

void SignalingTestClient::login(const QString& account)
{
    m_api->login(kAppId, account.toStdString(), tokenFor(account).toStdString(), 0, std::string());
}

bool SignalingTestClient::loginAndWait(const QString& account)
{
    // Counting before the call means only a report that arrives after it ends the wait; a success
    // left over from an earlier login does not. The result is whatever waitUntil returns.
    const int before = m_probe->count("onLoginSuccess");
    login(account);
    return m_probe->waitUntil([&] { return m_probe->count("onLoginSuccess") > before; });
}

bool SignalingTestClient::joinAndWait(const QString& channel)
{
    const int before = m_probe->count("onChannelJoined");
    m_api->channelJoin(channel.toStdString());
    return m_probe->waitUntil([&] { return m_probe->count("onChannelJoined") > before; });
}
