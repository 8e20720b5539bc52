#pragma once

#include "SchoolUser.h"

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LiveTokens;
class SchoolServer;
class StorageService;

// devcloud's school API with its storage (Upyun and the picture host) on the same HTTPS origin, started in
// this process on 127.0.0.1 and a free port, as the devcloud program runs them; the client's core services
// point at it (API base, CA, deployment). Main thread.
class ProfileDevcloud
{
public:
    ProfileDevcloud();
    ~ProfileDevcloud();

    bool start(QString* error);
    SchoolServer& school() const { return *m_school; }
    StorageService& storage() const { return *m_storage; }

    // Logs the seeded account in as a student, as the login window does: the API token is set, and the
    // own user record holds the id, role, avatar and the whole "student/info.json" reply. False on failure.
    bool loginStudent(const QString& account);
    // The student's profile as devcloud answers "student/info.json" now ("data"); empty on failure.
    QJsonObject profileData();
    SchoolUser user(const QString& account) const;
    QString pictureHost() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<LiveTokens> m_tokens;
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<SchoolServer> m_school;
};
