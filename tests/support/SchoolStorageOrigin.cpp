/*
 * Starts a SchoolServer in a temporary folder of its own and mounts a StorageService on that
 * server's routes, built from the server's secrets. The accessors that reach through m_school need
 * start() to have been called first.
 */
#include "SchoolStorageOrigin.h"

#include "LiveTokens.h"
#include "SchoolSecrets.h"
#include "SchoolServer.h"
#include "StorageService.h"
#include "StorageSettings.h"

#include <QDir>

SchoolStorageOrigin::SchoolStorageOrigin() : m_tokens(std::make_unique<LiveTokens>(QByteArray(32, 's'))) {}

SchoolStorageOrigin::~SchoolStorageOrigin()
{
    // The server is stopped and destroyed before the storage, so no route can run against a
    // storage already gone.
    if (m_school)
        m_school->stop();
    m_school.reset();
    m_storage.reset();
}

bool SchoolStorageOrigin::start(QString* error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    m_school = std::make_unique<SchoolServer>(m_dir.filePath(QStringLiteral("devcloud")), *m_tokens);
    const QString storageDir = this->storageDir();
    // As devcloud's main() mounts it.
    m_school->setExtraRoutes([this, storageDir](httplib::Server& routes, const SchoolSecrets& secrets) {
        StorageSettings settings;
        settings.dataDir = storageDir;
        settings.accessKeyId = secrets.ossAccessKeyId;
        settings.accessKeySecret = secrets.ossAccessKeySecret;
        settings.upyunPassword = secrets.upyunOperatorPassword;
        m_storage = std::make_unique<StorageService>(settings);
        m_storage->mount(routes);
    });
    // origin() reads the port back from the server after this call.
    return m_school->start(0, error);
}

const SchoolSecrets& SchoolStorageOrigin::secrets() const
{
    return m_school->secrets();
}

QString SchoolStorageOrigin::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(m_school->port());
}

QString SchoolStorageOrigin::caFile() const
{
    return m_school->caFile();
}

QString SchoolStorageOrigin::storageDir() const
{
    return m_dir.filePath(QStringLiteral("devcloud/storage"));
}
