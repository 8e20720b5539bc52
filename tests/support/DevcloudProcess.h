#pragma once

#include "ChildProcess.h"

#include <QTemporaryDir>

#include <memory>

// tolvane-devcloud started as a process of its own on a free port, with a data folder of the test's.
class DevcloudProcess
{
public:
    explicit DevcloudProcess(const QString& executable);

    // True once devcloud has printed its live service's address.
    bool waitForLive(int timeoutMs = 15000);
    QString liveUrl() const;
    // What devcloud prints for option and value from the same data folder, e.g. a channel key from
    // "--print-channel-key" "app:channel:uid"; empty when it fails.
    QString print(const QString& option, const QString& value) const;
    ChildProcess& process() { return *m_child; }

private:
    QString m_executable;
    QTemporaryDir m_data;
    std::unique_ptr<ChildProcess> m_child;
};
