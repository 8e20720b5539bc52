#include "SchoolStore.h"

#include "SchoolLog.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

SchoolStore::SchoolStore(const QString& filePath) : m_filePath(filePath) {}

bool SchoolStore::load(QString* error)
{
    QMutexLocker lock(&m_mutex);
    QFile file(m_filePath);
    if (!file.exists()) {
        m_data = SchoolData();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(m_filePath);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("%1 is not a school state; remove it to start afresh").arg(m_filePath);
        return false;
    }
    m_data = SchoolData::fromJson(document.object());
    return true;
}

bool SchoolStore::save(QString* error)
{
    QMutexLocker lock(&m_mutex);
    return saveLocked(error);
}

bool SchoolStore::saveLocked(QString* error)
{
    QSaveFile file(m_filePath);
    const QByteArray bytes = QJsonDocument(m_data.toJson()).toJson(QJsonDocument::Indented);
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
        file.write(bytes) == bytes.size() && file.commit())
        return true;
    const QString message = QStringLiteral("cannot write %1").arg(m_filePath);
    qCWarning(lcSchool).noquote() << message;
    if (error)
        *error = message;
    return false;
}
