#include "DataDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>

namespace {

constexpr int kSecretBytes = 32;
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOthersOrGroup = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                    QFileDevice::WriteOther | QFileDevice::ExeOther;
constexpr QFileDevice::Permissions kOwnerOnlyFolder = kOwnerOnly | QFileDevice::ExeOwner;

const char* const kPortsFile = "devcloud-ports.json";

// A recorded port, or 0 for anything that is not one (a hand-edited or cut-off file).
quint16 portOf(const QJsonObject& record, const char* key)
{
    const double value = record.value(QLatin1String(key)).toDouble(0);
    return value >= 1 && value <= 65535 && value == double(int(value)) ? quint16(value) : 0;
}

// Files of the folder that hold secrets, password digests or the log (which carries the password
// reset codes). The run scripts may make the folder and the log before devcloud starts, with the
// user's umask, so their modes are narrowed at every start rather than only when devcloud makes them.
const char* const kPrivateFiles[] = {
    "devcloud.log",         "live-secret", "school-secrets.json", "school-state.json",
    "school-reports.jsonl", "ca-key.pem",  "server-key.pem",      "school-sessions.json",
};

} // namespace

DataDir::DataDir(const QString& path) : m_path(QDir::cleanPath(path)) {}

bool DataDir::prepare(QString* error)
{
    const QFileInfo info(m_path);
    if (info.exists() && !info.isDir()) {
        *error = QStringLiteral("%1 is not a folder").arg(m_path);
        return false;
    }
    if (!info.exists() && !QDir().mkpath(m_path)) {
        *error = QStringLiteral("cannot create %1").arg(m_path);
        return false;
    }
    if (!QFile::setPermissions(m_path, kOwnerOnlyFolder)) {
        *error = QStringLiteral("cannot make %1 private to its owner").arg(m_path);
        return false;
    }
    const QDir folder(m_path);
    for (const char* name : kPrivateFiles) {
        const QString filePath = folder.filePath(QString::fromLatin1(name));
        const QFileInfo file(filePath);
        if (file.isFile() && !file.isSymLink() && (file.permissions() & kOthersOrGroup) != 0 &&
            !QFile::setPermissions(filePath, kOwnerOnly)) {
            *error = QStringLiteral("cannot make %1 private to its owner").arg(filePath);
            return false;
        }
    }
    return true;
}

QByteArray DataDir::secret(const QString& name, QString* error) const
{
    const QString filePath = QDir(m_path).filePath(name);
    QFile existing(filePath);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(filePath);
            return QByteArray();
        }
        const QByteArray secret = QByteArray::fromHex(existing.readAll().trimmed());
        if (secret.size() < kSecretBytes) {
            *error = QStringLiteral("%1 does not hold a secret; remove it to make a new one").arg(filePath);
            return QByteArray();
        }
        if ((existing.permissions() & ~(kOwnerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser)) != 0)
            existing.setPermissions(kOwnerOnly);
        return secret;
    }

    QByteArray secret(kSecretBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(secret.data()),
                                         reinterpret_cast<quint32*>(secret.data() + secret.size()));
    QSaveFile file(filePath);
    // Narrowed before a byte is written, so the secret is never readable by others.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly) || file.write(secret.toHex() + '\n') < 0 ||
        !file.commit()) {
        *error = QStringLiteral("cannot write %1").arg(filePath);
        return QByteArray();
    }
    return secret;
}

DataDir::Ports DataDir::lastPorts() const
{
    QFile file(QDir(m_path).filePath(QString::fromLatin1(kPortsFile)));
    Ports ports;
    // The record is a few bytes; anything much larger is not ours.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return ports;
    const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
    ports.live = portOf(record, "live");
    ports.https = portOf(record, "https");
    return ports;
}

bool DataDir::recordPorts(const Ports& ports, QString* error) const
{
    const QString filePath = QDir(m_path).filePath(QString::fromLatin1(kPortsFile));
    const QJsonObject record{{QStringLiteral("live"), int(ports.live)}, {QStringLiteral("https"), int(ports.https)}};
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(record).toJson()) < 0 || !file.commit()) {
        *error = QStringLiteral("cannot write %1").arg(filePath);
        return false;
    }
    return true;
}
