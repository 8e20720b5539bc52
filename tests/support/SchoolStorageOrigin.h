#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class LiveTokens;
class SchoolServer;
class SchoolSecrets;
class StorageService;

// devcloud's storage services as devcloud serves them: mounted on the school's HTTPS origin, behind its
// server (its worker pools, body limits and error handling), with the keys and operator password of the
// school's secrets. In a temporary data folder of its own. Main thread only.
class SchoolStorageOrigin
{
public:
    SchoolStorageOrigin();
    ~SchoolStorageOrigin();

    // False with *error when the school's server did not start.
    bool start(QString* error);

    // After start():
    SchoolServer& school() { return *m_school; }
    StorageService& storage() { return *m_storage; }
    const SchoolSecrets& secrets() const;
    QString origin() const; // "https://127.0.0.1:<port>", without a slash at the end
    QString caFile() const;
    QString dataDir() const { return m_dir.path(); }
    // Where the storage keeps its files: "<storageDir>/storage/upyun/tmp" holds the Upyun uploads' files.
    QString storageDir() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<LiveTokens> m_tokens;
    // Declared before the server, so it outlives the routes that point at it.
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<SchoolServer> m_school;
};
