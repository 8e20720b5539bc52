#pragma once

#include "ChildProcess.h"

#include <QTemporaryDir>

#include <memory>

// tolvane-devcloud started as a process of its own on a free port, with a data folder of the test's.
class DevcloudProcess
{
public:
    explicit DevcloudProcess(const QString& executable);

    // True once devcloud has printed its "ready" line: every service serves and the addresses are
    // printed. Before it, devcloud may still be preparing its school side and answer no connection.
    bool waitForReady(int timeoutMs = 30000);
    // The live service's address, "ws://127.0.0.1:<port>"; empty before the "ready" line.
    QString liveUrl() const;
    // What devcloud prints for option and value from the same data folder, e.g. a channel key from
    // "--print-channel-key" "app:channel:uid"; empty when it fails.
    QString print(const QString& option, const QString& value) const;
    // The environment of a class member process: this one's, with the live service's address.
    QProcessEnvironment memberEnvironment() const;
    // A class member's command line, "--app --channel --uid --key --token", with a channel key and a
    // signalling token issued for it; empty when devcloud would not issue them.
    QStringList memberArguments(const QString& app, const QString& channel, const QString& uid) const;
    ChildProcess& process() { return *m_child; }

private:
    bool isReady() const;

    QString m_executable;
    QTemporaryDir m_data;
    bool m_filesSeeded; // before the child starts
    std::unique_ptr<ChildProcess> m_child;
};
