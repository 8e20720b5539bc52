#pragma once

#include "RecordedRequest.h"
#include "SchoolUser.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LiveTokens;
class SchoolServer;

// devcloud's school services, started in this process on 127.0.0.1 and a free port with a data folder
// of their own, and the client's core services pointed at them: the API base URL, devcloud's CA and
// the deploy.json devcloud writes for clients (application keys). Main thread.
class DevcloudSchool
{
public:
    DevcloudSchool();
    ~DevcloudSchool();

    bool start(QString* error);
    SchoolServer& server() { return *m_server; }

    // A seeded account: its record and its first password (from devcloud's secrets).
    SchoolUser user(const QString& account) const;
    QString password(const QString& account) const;

    QList<RecordedRequest> requests() const;
    void clearRequests();

    // The last verification code devcloud wrote to its log for the phone number; empty when none yet.
    static QString loggedCode(const QString& phone);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<LiveTokens> m_tokens;
    std::unique_ptr<SchoolServer> m_server;
};
