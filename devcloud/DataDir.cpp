#include "DataDir.h"

#include "NamedFileReader.h"
#include "NamedFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace {

constexpr int kSecretBytes = 32;
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOthersOrGroup = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                    QFileDevice::WriteOther | QFileDevice::ExeOther;
constexpr QFileDevice::Permissions kOwnerOnlyFolder = kOwnerOnly | QFileDevice::ExeOwner;

const char* const kPortsFile = "devcloud-ports.json";
// A secret is 64 hex digits and a line end; the ports record a few bytes. Anything much larger is not ours.
constexpr qint64 kMaxSecretFileBytes = 4096;
constexpr qint64 kMaxPortsFileBytes = 4096;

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
    const NamedFileReader::Result existing = NamedFileReader::read(filePath, kMaxSecretFileBytes);
    if (existing.isRefused()) {
        *error = QStringLiteral("cannot read %1: %2").arg(filePath, existing.reason);
        return QByteArray();
    }
    if (existing.isRead()) {
        const QByteArray secret = QByteArray::fromHex(existing.bytes.trimmed());
        if (secret.size() < kSecretBytes) {
            *error = QStringLiteral("%1 does not hold a secret; remove it to make a new one").arg(filePath);
            return QByteArray();
        }
        // Read as a regular file, not a link: narrowing its mode touches nothing else.
        const QFileInfo info(filePath);
        if (!info.isSymLink() &&
            (info.permissions() & ~(kOwnerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser)) != 0)
            QFile::setPermissions(filePath, kOwnerOnly);
        return secret;
    }

    QByteArray secret(kSecretBytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(secret.data()),
                                         reinterpret_cast<quint32*>(secret.data() + secret.size()));
    // Owner-only from its first byte, so the secret is never readable by others.
    QString why;
    if (!NamedFileWriter::replace(filePath, secret.toHex() + '\n', NamedFileWriter::Access::OwnerOnly, &why)) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath, why);
        return QByteArray();
    }
    return secret;
}

DataDir::Ports DataDir::lastPorts() const
{
    const NamedFileReader::Result file =
        NamedFileReader::read(QDir(m_path).filePath(QString::fromLatin1(kPortsFile)), kMaxPortsFileBytes);
    Ports ports;
    if (!file.isRead())
        return ports;
    const QJsonObject record = QJsonDocument::fromJson(file.bytes).object();
    ports.live = portOf(record, "live");
    ports.https = portOf(record, "https");
    return ports;
}

bool DataDir::recordPorts(const Ports& ports, QString* error) const
{
    const QString filePath = QDir(m_path).filePath(QString::fromLatin1(kPortsFile));
    const QJsonObject record{{QStringLiteral("live"), int(ports.live)}, {QStringLiteral("https"), int(ports.https)}};
    QString why;
    if (!NamedFileWriter::replace(filePath, QJsonDocument(record).toJson(), NamedFileWriter::Access::Readable, &why)) {
        *error = QStringLiteral("cannot write %1: %2").arg(filePath, why);
        return false;
    }
    return true;
}
