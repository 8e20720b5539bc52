/*
 * Runs a local StorageService for uploader tests, with credentials made up fresh for each fixture,
 * and points KLDeployConfig at it. start builds the service over a temporary data folder and
 * listens with port 0. Only then does it load the deployment, because the endpoint and the URLs
 * are all derived from baseUrl(). stop closes the service and the destructor calls stop. The other
 * helpers make test files with repeatable bytes, read back what the service stored, and count or
 * list the requests it logged.
 */
#include "StorageFixture.h"

#include "KLDeployConfig.h"

#include <QFile>
#include <QRandomGenerator>

const QString StorageFixture::kBucket = QStringLiteral("tolvane");

namespace {

QString randomText(int length)
{
    // 62 letters and digits. sizeof also counts the closing NUL, hence the -1 in the bound.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString text;
    for (int i = 0; i < length; ++i) {
        text += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))]);
    }
    return text;
}

} // namespace

// Random for each fixture, and the service settings and the deployment both use these same values.
StorageFixture::StorageFixture() : m_keyId(randomText(16)), m_secret(randomText(30)), m_password(randomText(12)) {}

StorageFixture::~StorageFixture()
{
    stop();
}

bool StorageFixture::start()
{
    StorageSettings settings;
    settings.dataDir = m_data.path();
    settings.accessKeyId = m_keyId;
    settings.accessKeySecret = m_secret;
    settings.upyunPassword = m_password;
    m_service = std::make_unique<StorageService>(settings);
    // When listening fails, start returns before loading anything, so KLDeployConfig keeps what it
    // held.
    if (!m_service->listen(0)) {
        return false;
    }
    KLDeployConfig::loadFromJson(deployment());
    return true;
}

void StorageFixture::stop()
{
    // The null check lets stop run before start or after a failed start, and the destructor calls
    // it in either case.
    if (m_service) {
        m_service->close();
    }
}

QString StorageFixture::endPoint() const
{
    return StorageService::ossEndPoint(baseUrl());
}

QJsonObject StorageFixture::deployment() const
{
    return QJsonObject{{"ossAccessKeyId", m_keyId},
                       {"ossAccessKeySecret", m_secret},
                       {"ossDefaultBucket", kBucket},
                       {"ossDefaultEndPoint", endPoint()},
                       {"logBucketUrl", StorageService::publicBaseUrl(baseUrl(), kBucket)},
                       {"upyunBaseUrl", StorageService::upyunBaseUrl(baseUrl())},
                       {"upyunOperatorPassword", m_password},
                       {"upyunPictureHost", StorageService::pictureHost(baseUrl(), kBucket)}};
}

void StorageFixture::loadDeployment(const QString& key, const QString& value) const
{
    // Starts from the full deployment so that only the one given key differs.
    QJsonObject changed = deployment();
    changed.insert(key, value);
    KLDeployConfig::loadFromJson(changed);
}

QByteArray StorageFixture::content(qint64 size, int seed)
{
    // The size is narrowed to int, so it must fit in an int.
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    // The seed shifts the start state, and each step is a 32-bit linear congruential update that
    // wraps modulo 2^32 and gives its top 8 bits as the byte. The same size and seed therefore
    // always give the same bytes.
    quint32 x = 2166136261u + static_cast<quint32>(seed);
    for (int i = 0; i < bytes.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

QString StorageFixture::makeFile(const QString& name, qint64 size, bool sparse, int seed) const
{
    const QString path = m_files.path() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return QString();
    }
    // A sparse file is only resized, so it reads back as zero bytes, not as content().
    if (sparse) {
        return file.resize(size) ? path : QString();
    }
    const QByteArray bytes = content(size, seed);
    // A short write returns an empty path, the same result as a failed open.
    return file.write(bytes) == bytes.size() ? path : QString();
}

QByteArray StorageFixture::readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray StorageFixture::stored(StorageService::Area area, const QString& bucket, const QString& key) const
{
    const QString path = m_service->storedFile(area, bucket, key);
    // An empty path from storedFile and an unreadable file both give an empty array.
    return path.isEmpty() ? QByteArray() : readFile(path);
}

int StorageFixture::count(const QString& operation, int partNumber) const
{
    int n = 0;
    for (const StorageRequestRecord& request : m_service->requests()) {
        // A partNumber of -2 matches every part number, which counts the operation as a whole.
        if (request.operation == operation && (partNumber == -2 || request.partNumber == partNumber)) {
            ++n;
        }
    }
    return n;
}

QList<int> StorageFixture::parts(const QString& operation, int status) const
{
    QList<int> numbers;
    for (const StorageRequestRecord& request : m_service->requests()) {
        // Part numbers come in the order the service logged them, and duplicates are kept, so a
        // part sent twice appears twice.
        if (request.operation == operation && request.status == status) {
            numbers << request.partNumber;
        }
    }
    return numbers;
}
