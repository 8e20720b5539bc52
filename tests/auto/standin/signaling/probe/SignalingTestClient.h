#pragma once

#include "SignalingProbe.h"

#include <QString>

#include <memory>

class AgoraAPI;
class LiveService;

// One client of the signalling service for tests: a separate AgoraAPI with a probe on it, and the
// steps most tests begin with. The service must outlive the client.
class SignalingTestClient
{
public:
    static constexpr const char* kAppId = "tolvane1";

    explicit SignalingTestClient(const LiveService& service);
    ~SignalingTestClient();

    AgoraAPI& api() { return *m_api; }
    SignalingProbe& probe() { return *m_probe; }

    // A token the service accepts for the account, valid for an hour.
    QString tokenFor(const QString& account) const;
    void login(const QString& account);
    // Login (or channel join) and the wait for its success report.
    bool loginAndWait(const QString& account);
    bool joinAndWait(const QString& channel);

private:
    const LiveService& m_service;
    std::unique_ptr<SignalingProbe> m_probe;
    std::unique_ptr<AgoraAPI> m_api; // goes first, so no callback runs while the probe goes
};
